// The depth filters: the temporal ring with its running statistics, and the spatial median
// with its run-time choice of vector width.
#include "analysis/depth_filters.h"

#include "analysis/spatial_kernel.h"
#include "analysis/spatial_rows.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <emmintrin.h>
#include <vector>

namespace {

// Plain per-pixel version of the median network.
struct ScalarOps {
    using V = std::uint16_t;
    static constexpr int Lanes = 1;
    static V Load(const std::uint16_t* p) { return *p; }
    static void Store(std::uint16_t* p, V v) { *p = v; }
    static V Min(V a, V b) { return a < b ? a : b; }
    static V Max(V a, V b) { return a < b ? b : a; }
    static V AddOne(V a) { return static_cast<V>(a + 1); }
    static V SubtractOne(V a) { return static_cast<V>(a - 1); }
};

// SSE2, which every x86-64 processor has: 8 pixels per vector. It has no unsigned 16-bit
// minimum, so a saturating difference stands in: min(a, b) = a - (a -sat b).
struct Sse2Ops {
    using V = __m128i;
    static constexpr int Lanes = 8;
    static V Load(const std::uint16_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static void Store(std::uint16_t* p, V v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
    // With a = 5, b = 3 the saturating difference is 2, giving a minimum of 3 and a maximum of 5;
    // with a = 3, b = 5 it is 0, giving 3 and 5 again.
    static V Min(V a, V b) { return _mm_sub_epi16(a, _mm_subs_epu16(a, b)); }
    static V Max(V a, V b) { return _mm_add_epi16(b, _mm_subs_epu16(a, b)); }
    static V AddOne(V a) { return _mm_add_epi16(a, _mm_set1_epi16(1)); }
    static V SubtractOne(V a) { return _mm_sub_epi16(a, _mm_set1_epi16(1)); }
};

MedianRowKernels KernelsFor(SimdLevel level) {
    switch (level) {
    case SimdLevel::Avx512:
        return Avx512MedianRows();
    case SimdLevel::Avx2:
        return Avx2MedianRows();
    case SimdLevel::Sse2:
        return Sse2MedianRows();
    case SimdLevel::Scalar:
        break;
    }
    return ScalarMedianRows();
}

SimdLevel NarrowerLevel(SimdLevel level) {
    switch (level) {
    case SimdLevel::Avx512:
        return SimdLevel::Avx2;
    case SimdLevel::Avx2:
        return SimdLevel::Sse2;
    default:
        return SimdLevel::Scalar;
    }
}

} // namespace

MedianRowKernels ScalarMedianRows() {
    return {ScalarOps::Lanes, MedianRow<ScalarOps, 1>, MedianRow<ScalarOps, 2>};
}

MedianRowKernels Sse2MedianRows() {
    return {Sse2Ops::Lanes, MedianRow<Sse2Ops, 1>, MedianRow<Sse2Ops, 2>};
}

// The processor is asked once, on the first call, and the answer is kept for later ones. AVX-512
// needs the BW extension as well as F, since BW holds the operations on 16-bit lanes.
SimdLevel BestSimdLevel() {
    static const SimdLevel best = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
            return SimdLevel::Avx512;
        }
        if (__builtin_cpu_supports("avx2")) {
            return SimdLevel::Avx2;
        }
        return SimdLevel::Sse2;
    }();
    return best;
}

void FilterDepthSpatial(FrameDepth& depth, int strength) {
    FilterDepthSpatial(depth, strength, BestSimdLevel());
}

// Output rows wait in a ring of radius + 1 rows and go back into the frame once no later
// output needs the original row they replace, so every block is read unfiltered.
void FilterDepthSpatial(FrameDepth& depth, int strength, SimdLevel level) {
    if (strength <= 0) {
        return;
    }
    const int radius = strength == 1 ? 1 : 2;
    const int width = depth.width;
    const int height = depth.height;
    // The frame must hold one whole block. Testing that first also rejects negative sizes before
    // they are cast to unsigned, and the product is taken in size_t so that large sizes do not
    // overflow int.
    if (width < 2 * radius + 1 || height < 2 * radius + 1 ||
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) > depth.data.size()) {
        return;
    }
    MedianRowKernels kernels = KernelsFor(level);
    // A vector row needs at least one full vector of interior pixels. A 9-pixel row has 7 at
    // radius 1, too few for the 8 lanes of SSE2, so the scalar row is used. The loop ends there at
    // the latest, as the interior is at least 1 pixel wide.
    while (width - 2 * radius < kernels.lanes) {
        level = NarrowerLevel(level);
        kernels = KernelsFor(level);
    }
    const MedianRowFunction row = radius == 1 ? kernels.row3x3 : kernels.row5x5;
    const int ringRows = radius + 1;
    std::vector<std::uint16_t> pending(static_cast<std::size_t>(ringRows) * width);
    std::uint16_t* data = depth.data.data();
    const std::size_t interiorBytes = sizeof(std::uint16_t) * (width - 2 * radius);
    // Leaves out the border columns, so the frame keeps its own values there whatever the ring
    // holds.
    auto writeBack = [&](int outputRow) {
        const std::uint16_t* from = pending.data() + (outputRow % ringRows) * width + radius;
        std::memcpy(data + static_cast<std::size_t>(outputRow) * width + radius, from,
                    interiorBytes);
    };
    for (int r = radius; r < height - radius; ++r) {
        row(data + static_cast<std::size_t>(r) * width, width,
            pending.data() + (r % ringRows) * width);
        // Row r + 1 reads from r + 1 - radius on, so row r - radius is now free to be replaced,
        // unless it still belongs to the top border. It has to be written back now, because row r
        // + 1 goes into the same ring slot.
        if (r - radius >= radius) {
            writeBack(r - radius);
        }
    }
    // The last rows are still in the ring. With height 10 and radius 2 the loop above computes
    // rows 2 to 7 and writes back 2 to 5, which leaves 6 and 7. In a 5-row frame max picks row 2,
    // the first output row.
    for (int r = std::max(radius, height - 2 * radius); r < height - radius; ++r) {
        writeBack(r);
    }
}

// ---- temporal filter ----

int TemporalWindow(std::int32_t temporalFilter) {
    // Widened to 64 bits because the negative of the smallest 32-bit integer does not fit in 32.
    const std::int64_t magnitude =
        temporalFilter < 0 ? -std::int64_t{temporalFilter} : std::int64_t{temporalFilter};
    return static_cast<int>(std::clamp<std::int64_t>(magnitude, 1, MaxHistorySlots));
}

void ReleaseDepthHistory(Sensor& sensor) {
    // Swapping with an empty temporary gives the memory back; clear would keep the capacity.
    std::vector<std::uint16_t>().swap(sensor.depthHistory);
    std::vector<std::uint16_t>().swap(sensor.historyValid);
    std::vector<std::uint32_t>().swap(sensor.historySum);
    std::vector<std::uint16_t>().swap(sensor.historySorted);
    sensor.historySlots = 0;
    sensor.historyIndex = 0;
    sensor.historyWindow = 0;
}

// Makes room for at least `window` slots per pixel. Growing moves every pixel's samples to
// its wider row of slots and fills the new slots with NoMeasurement.
static void EnsureHistory(Sensor& sensor, int window) {
    // A buffer whose size disagrees with the slot count cannot be indexed, so it is dropped and
    // built again.
    const std::size_t expected = static_cast<std::size_t>(HistoryPixels) * sensor.historySlots;
    if (sensor.historySlots < 0 || sensor.depthHistory.size() != expected) {
        ReleaseDepthHistory(sensor);
    }
    if (sensor.historySlots < window) {
        const int oldSlots = sensor.historySlots;
        std::vector<std::uint16_t> grown(static_cast<std::size_t>(HistoryPixels) * window,
                                         NoMeasurement);
        if (oldSlots > 0) {
            for (std::size_t p = 0; p < HistoryPixels; ++p) {
                // From 3 to 5 slots, the samples of pixel 7 move from places 21-23 to 35-37. Slot
                // numbers stay the same, so historyIndex stays usable.
                std::memcpy(grown.data() + p * window, sensor.depthHistory.data() + p * oldSlots,
                            sizeof(std::uint16_t) * oldSlots);
            }
        }
        sensor.depthHistory.swap(grown);
        sensor.historySlots = window;
        // No window has the length 0, so this forces the statistics to be rebuilt.
        sensor.historyWindow = 0;
    }
    if (sensor.historyIndex < 0 || sensor.historyIndex >= sensor.historySlots) {
        sensor.historyIndex = 0;
    }
}

// Rebuilds the per-pixel statistics from slots 0..window-1 of the ring.
static void BuildWindowStatistics(Sensor& sensor, int window, bool median) {
    const std::uint16_t* history = sensor.depthHistory.data();
    const std::size_t slots = sensor.historySlots;
    sensor.historyValid.assign(HistoryPixels, 0);
    if (median) {
        std::vector<std::uint32_t>().swap(sensor.historySum);
        sensor.historySorted.resize(static_cast<std::size_t>(HistoryPixels) * window);
    } else {
        std::vector<std::uint16_t>().swap(sensor.historySorted);
        sensor.historySum.assign(HistoryPixels, 0);
    }
    for (std::size_t p = 0; p < HistoryPixels; ++p) {
        const std::uint16_t* samples = history + p * slots;
        std::uint32_t sum = 0;
        std::uint16_t valid = 0;
        for (int s = 0; s < window; ++s) {
            if (samples[s] != NoMeasurement) {
                sum += samples[s];
                valid += 1;
            }
        }
        sensor.historyValid[p] = valid;
        if (median) {
            std::uint16_t* sorted = sensor.historySorted.data() + p * window;
            std::memcpy(sorted, samples, sizeof(std::uint16_t) * window);
            // Places invalid samples last, given that NoMeasurement is larger than the valid
            // depths, so the usable samples are the first historyValid[p] entries.
            std::sort(sorted, sorted + window);
        } else {
            sensor.historySum[p] = sum;
        }
    }
    // The sign records the mode, so a change from 5 to -5 is noticed as well as a change of
    // length.
    sensor.historyWindow = median ? window : -window;
}

// Replaces one copy of `removed` by `added` in an ascending array, moving only the values
// between the two places.
static void ReplaceSorted(std::uint16_t* sorted, int count, std::uint16_t removed,
                          std::uint16_t added) {
    // removed must be in the array. In {10, 20, 30, 40}, replacing 20 by 35 gives from = 1 and to
    // = 3: 30 moves one place down and 35 goes to place 2. Replacing 30 by 15 gives from = 2 and
    // to = 1: 20 moves one place up and 15 takes place 1. Equal values need no move.
    if (added > removed) {
        const int from = static_cast<int>(std::upper_bound(sorted, sorted + count, removed) -
                                          sorted) - 1;
        const int to = static_cast<int>(
            std::lower_bound(sorted + from + 1, sorted + count, added) - sorted);
        std::memmove(sorted + from, sorted + from + 1, sizeof(std::uint16_t) * (to - from - 1));
        sorted[to - 1] = added;
    } else if (added < removed) {
        const int from =
            static_cast<int>(std::lower_bound(sorted, sorted + count, removed) - sorted);
        const int to = static_cast<int>(std::upper_bound(sorted, sorted + from, added) - sorted);
        std::memmove(sorted + to + 1, sorted + to, sizeof(std::uint16_t) * (from - to));
        sorted[to] = added;
    }
}

void FilterDepthTemporal(Sensor& sensor, int sensorIndex) {
    if (sensor.TemporalFilter == 0) {
        return;
    }
    const int window = TemporalWindow(sensor.TemporalFilter);
    const bool median = sensor.TemporalFilter > 0;
    EnsureHistory(sensor, window);
    // Must come before this frame's samples are stored: the update below expects statistics that
    // still describe the old slot contents.
    if (sensor.historyWindow != (median ? window : -window) ||
        sensor.historyValid.size() != HistoryPixels) {
        BuildWindowStatistics(sensor, window, median);
    }

    const std::size_t slots = sensor.historySlots;
    const int slot = sensor.historyIndex;
    // After the window shrinks, the next slot can lie beyond it. That sample is stored but not
    // counted, and the index then goes back to 0.
    const bool inWindow = slot < window;
    std::uint16_t* history = sensor.depthHistory.data() + slot;
    std::uint16_t* depth = sensor.depthFrame.data.data();
    const std::size_t pixels = std::min<std::size_t>(HistoryPixels, sensor.depthFrame.data.size());
    std::uint16_t* valid = sensor.historyValid.data();
    if (median) {
        std::uint16_t* sorted = sensor.historySorted.data();
        for (std::size_t p = 0; p < pixels; ++p) {
            const std::uint16_t removed = history[p * slots];
            const std::uint16_t added = depth[p];
            history[p * slots] = added;
            std::uint16_t* samples = sorted + p * window;
            if (inWindow && removed != added) {
                ReplaceSorted(samples, window, removed, added);
                valid[p] += (added != NoMeasurement) - (removed != NoMeasurement);
            }
            // Lower median: of 4 valid samples, place (4 - 1) / 2 = 1 is taken, so 10, 20, 30, 40
            // give 20.
            depth[p] = valid[p] ? samples[(valid[p] - 1) / 2] : NoMeasurement;
        }
    } else {
        std::uint32_t* sum = sensor.historySum.data();
        for (std::size_t p = 0; p < pixels; ++p) {
            const std::uint16_t removed = history[p * slots];
            const std::uint16_t added = depth[p];
            history[p * slots] = added;
            if (inWindow) {
                // The difference may be negative; unsigned arithmetic wraps and the sum still
                // comes out right. At most 1000 samples below 65536 keep it under 2^26.
                sum[p] += (added != NoMeasurement ? added : 0u) -
                          (removed != NoMeasurement ? removed : 0u);
                valid[p] += (added != NoMeasurement) - (removed != NoMeasurement);
            }
            // Exact: the quotient of integers below 2^26 and 2^10 is never within double
            // rounding of the next integer, and division by a double is far cheaper.
            depth[p] = valid[p] ? static_cast<std::uint16_t>(static_cast<double>(sum[p]) /
                                                             valid[p])
                                : NoMeasurement;
        }
    }

    sensor.historyIndex += 1;
    // Wraps at the window, not at historySlots: slots beyond a shrunken window keep their samples
    // for when it widens again.
    if (sensor.historyIndex >= window) {
        sensor.historyIndex = 0;
        if (sensorIndex == 0) {
            std::printf("t");
        }
    }
}
