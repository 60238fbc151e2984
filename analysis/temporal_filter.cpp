// The temporal depth filter: a ring of each pixel's last N samples, and running statistics of
// that window so that a frame costs about the same whatever N is.
#include "analysis/depth_filters.h"
#include "analysis/temporal_filter_state.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <emmintrin.h>
#include <memory>
#include <vector>

// Counts per pixel of a long median window: 256 by high byte, then 256 by low byte.
constexpr int CountBins = 256;
constexpr int CountsPerPixel = 2 * CountBins;
// How many pixels ahead the counts of a pixel are requested, so that they have arrived when
// the pixel's turn comes.
constexpr std::size_t PrefetchAhead = 32;
// How many groups ahead the ring's line of a group is requested.
constexpr std::size_t PrefetchGroups = 4;

// The ring holds pixels in groups of HistoryGroup, one 64-byte line of samples, with a group's
// slots one after another: slot s of pixel p lies at ((p / 32) * slots + s) * 32 + p % 32. The
// slot a frame writes is then one line per group, read and written in order, whatever the
// window; a pixel's window is every 32nd sample of its group's run of lines.
constexpr std::size_t HistoryGroup = 32;
static_assert(HistoryPixels % HistoryGroup == 0);

static std::size_t HistoryOffset(std::size_t pixel, std::size_t slot, std::size_t slots) {
    return ((pixel / HistoryGroup) * slots + slot) * HistoryGroup + pixel % HistoryGroup;
}

std::uint16_t DepthHistorySample(const Sensor& sensor, int pixel, int slot) {
    return sensor
        .depthHistory[HistoryOffset(static_cast<std::size_t>(pixel), static_cast<std::size_t>(slot),
                                    static_cast<std::size_t>(sensor.historySlots))];
}

int TemporalWindow(std::int32_t temporalFilter) {
    const std::int64_t magnitude =
        temporalFilter < 0 ? -std::int64_t{temporalFilter} : std::int64_t{temporalFilter};
    return static_cast<int>(std::clamp<std::int64_t>(magnitude, 1, MaxHistorySlots));
}

void ReleaseDepthHistory(Sensor& sensor) {
    std::vector<std::uint16_t>().swap(sensor.depthHistory);
    sensor.historySlots = 0;
    sensor.historyIndex = 0;
    sensor.temporalState.reset();
}

// Makes room for at least `window` slots per pixel. Growing moves every group's slots to its
// wider run of lines and fills the new slots with NoMeasurement.
static void EnsureHistory(Sensor& sensor, int window) {
    const std::size_t expected = static_cast<std::size_t>(HistoryPixels) * sensor.historySlots;
    if (sensor.historySlots < 0 || sensor.depthHistory.size() != expected) {
        ReleaseDepthHistory(sensor);
    }
    if (sensor.historySlots < window) {
        const std::size_t oldSlots = sensor.historySlots;
        std::vector<std::uint16_t> grown(static_cast<std::size_t>(HistoryPixels) * window,
                                         NoMeasurement);
        for (std::size_t g = 0; oldSlots > 0 && g < HistoryPixels / HistoryGroup; ++g) {
            std::memcpy(grown.data() + g * window * HistoryGroup,
                        sensor.depthHistory.data() + g * oldSlots * HistoryGroup,
                        sizeof(std::uint16_t) * oldSlots * HistoryGroup);
        }
        sensor.depthHistory.swap(grown);
        sensor.historySlots = window;
        sensor.temporalState.reset();
    }
    if (sensor.historyIndex < 0 || sensor.historyIndex >= sensor.historySlots) {
        sensor.historyIndex = 0;
    }
}

// ---- long median windows: counts by high byte and, for the median's high byte, by low byte

// samples: the pixel's slot 0; its slot s lies s * HistoryGroup further.
static void RebuildLowCounts(const std::uint16_t* samples, int window, int high,
                             std::uint16_t* counts) {
    std::uint16_t* low = counts + CountBins;
    std::fill(low, low + CountBins, 0);
    for (int s = 0; s < window; ++s) {
        const std::uint16_t sample = samples[s * HistoryGroup];
        if (sample != NoMeasurement && sample >> 8 == high) {
            low[sample & 0xFF] += 1;
        }
    }
}

static void CountSample(std::uint16_t* counts, MedianPosition& position, std::uint16_t sample,
                        int change) {
    if (sample == NoMeasurement) {
        return;
    }
    const int high = sample >> 8;
    counts[high] += change;
    if (high < position.high) {
        position.belowHigh += change;
    } else if (high == position.high) {
        const int low = sample & 0xFF;
        counts[CountBins + low] += change;
        if (low < position.low) {
            position.belowLow += change;
        }
    }
}

// Walks the position to the sample of rank (valid - 1) / 2, the lower median. Between frames
// it moves by a bin or two at most; the low-byte counts are rebuilt from the ring only when
// the median's high byte changes.
static std::uint16_t LocateMedian(std::uint16_t* counts, MedianPosition& position, int valid,
                                  const std::uint16_t* samples, int window) {
    if (valid == 0) {
        return NoMeasurement;
    }
    const int rank = (valid - 1) / 2;
    const std::uint16_t* high = counts;
    const std::uint16_t* low = counts + CountBins;
    int h = position.high;
    int belowHigh = position.belowHigh;
    if (rank < belowHigh) {
        do {
            --h;
            belowHigh -= high[h];
        } while (rank < belowHigh);
    } else {
        while (rank >= belowHigh + high[h]) {
            belowHigh += high[h];
            ++h;
        }
    }
    int l = position.low;
    int belowLow = position.belowLow;
    if (h != position.high) {
        RebuildLowCounts(samples, window, h, counts);
        l = 0;
        belowLow = 0;
    }
    const int rankInBin = rank - belowHigh;
    if (rankInBin < belowLow) {
        do {
            --l;
            belowLow -= low[l];
        } while (rankInBin < belowLow);
    } else {
        while (rankInBin >= belowLow + low[l]) {
            belowLow += low[l];
            ++l;
        }
    }
    position = {static_cast<std::uint16_t>(belowHigh), static_cast<std::uint16_t>(belowLow),
                static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(l)};
    return static_cast<std::uint16_t>(h << 8 | l);
}

// ---- statistics of the window, built from the ring when the setting changes

static std::shared_ptr<TemporalFilterState> BuildState(const Sensor& sensor, int window) {
    auto state = std::make_shared<TemporalFilterState>();
    const bool median = sensor.TemporalFilter > 0;
    state->setting = median ? window : -window;
    const bool sorted = median && window <= SortedWindowLimit;
    state->valid.assign(HistoryPixels, 0);
    if (!median) {
        state->sum.assign(HistoryPixels, 0);
    } else if (sorted) {
        state->sorted.resize(static_cast<std::size_t>(HistoryPixels) * window);
    } else {
        state->counts.assign(static_cast<std::size_t>(HistoryPixels) * CountsPerPixel, 0);
        state->position.assign(HistoryPixels, MedianPosition{});
    }
    const std::size_t slots = sensor.historySlots;
    for (std::size_t p = 0; p < HistoryPixels; ++p) {
        // Slot s of the pixel lies s * HistoryGroup beyond its slot 0.
        const std::uint16_t* samples = sensor.depthHistory.data() + HistoryOffset(p, 0, slots);
        std::uint32_t sum = 0;
        std::uint16_t valid = 0;
        for (int s = 0; s < window; ++s) {
            const std::uint16_t sample = samples[s * HistoryGroup];
            if (sample != NoMeasurement) {
                sum += sample;
                valid += 1;
            }
        }
        state->valid[p] = valid;
        if (!median) {
            state->sum[p] = sum;
        } else if (sorted) {
            std::uint16_t* ordered = state->sorted.data() + p * window;
            for (int s = 0; s < window; ++s) {
                ordered[s] = samples[s * HistoryGroup];
            }
            std::sort(ordered, ordered + window);
        } else {
            std::uint16_t* counts = state->counts.data() + p * CountsPerPixel;
            for (int s = 0; s < window; ++s) {
                const std::uint16_t sample = samples[s * HistoryGroup];
                if (sample != NoMeasurement) {
                    counts[sample >> 8] += 1;
                }
            }
            RebuildLowCounts(samples, window, 0, counts);
            LocateMedian(counts, state->position[p], valid, samples, window);
        }
    }
    return state;
}

// ---- one frame

namespace {

struct FrameWork {
    std::uint16_t* depth; // the frame's first HistoryPixels values
    std::uint16_t* ring;  // the history
    std::size_t slots;
    std::size_t index; // the slot written in this frame
    std::size_t pixels;
    int window;
    bool inWindow; // the slot written is one of the window's

    // The line of the slot written, for the group of pixel `first` (a multiple of the group).
    std::uint16_t* Line(std::size_t first) const {
        return ring + ((first / HistoryGroup) * slots + index) * HistoryGroup;
    }
    // Slot 0 of a pixel; slot s lies s * HistoryGroup further.
    const std::uint16_t* Window(std::size_t pixel) const {
        return ring + HistoryOffset(pixel, 0, slots);
    }
};

// Replaces one copy of `removed` by `added` in an ascending array, moving only the values
// between the two places.
void ReplaceSorted(std::uint16_t* sorted, int count, std::uint16_t removed, std::uint16_t added) {
    if (added > removed) {
        const int from =
            static_cast<int>(std::upper_bound(sorted, sorted + count, removed) - sorted) - 1;
        const int to =
            static_cast<int>(std::lower_bound(sorted + from + 1, sorted + count, added) - sorted);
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

// Swaps the frame's samples of pixels first..first + count into the slot written, handing back
// the samples they replace: line by line, with no arithmetic between the lines' loads.
void SwapSlot(const FrameWork& work, std::size_t first, std::size_t count, std::uint16_t* removed) {
    for (std::size_t group = first; group < first + count; group += HistoryGroup) {
        if (group + PrefetchGroups * HistoryGroup < work.pixels) {
            __builtin_prefetch(work.Line(group + PrefetchGroups * HistoryGroup), 1);
        }
        std::uint16_t* line = work.Line(group);
        std::uint16_t* out = removed + (group - first);
        const std::uint16_t* in = work.depth + group;
        if (group + HistoryGroup <= first + count) {
            std::memcpy(out, line, sizeof(std::uint16_t) * HistoryGroup);
            std::memcpy(line, in, sizeof(std::uint16_t) * HistoryGroup);
        } else {
            for (std::size_t j = 0; j < first + count - group; ++j) {
                out[j] = line[j];
                line[j] = in[j];
            }
        }
    }
}

// A few groups at a time: their samples swapped into the ring first, then step(first, count,
// removed) works on those pixels with the samples they replaced.
constexpr std::size_t Chunk = 8 * HistoryGroup;
template <class ChunkStep> void ForEachChunk(const FrameWork& work, ChunkStep step) {
    std::uint16_t removed[Chunk];
    for (std::size_t first = 0; first < work.pixels; first += Chunk) {
        const std::size_t count = std::min(Chunk, work.pixels - first);
        SwapSlot(work, first, count, removed);
        step(first, count, removed);
    }
}

// Four means sum / valid (valid 0: NoMeasurement), from 32-bit sums and valid counts.
// Exact: a quotient of integers below 2^26 and 2^10 never lies within double rounding of the
// next integer, and dividing doubles is far cheaper than dividing integers.
__m128i FourMeans(__m128i sums, __m128i valid) {
    const __m128d low = _mm_div_pd(_mm_cvtepi32_pd(sums), _mm_cvtepi32_pd(valid));
    const __m128d high = _mm_div_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(sums, 0x0E)),
                                    _mm_cvtepi32_pd(_mm_shuffle_epi32(valid, 0x0E)));
    const __m128i means = _mm_unpacklo_epi64(_mm_cvttpd_epi32(low), _mm_cvttpd_epi32(high));
    const __m128i none = _mm_cmpeq_epi32(valid, _mm_setzero_si128());
    return _mm_or_si128(_mm_andnot_si128(none, means),
                        _mm_and_si128(none, _mm_set1_epi32(NoMeasurement)));
}

// The running sums, then the means of the chunk's pixels: loops over plain arrays.
void FilterMean(const FrameWork& work, TemporalFilterState& state) {
    std::uint32_t* __restrict const sum = state.sum.data();
    std::uint16_t* __restrict const valid = state.valid.data();
    std::uint16_t* __restrict const depth = work.depth;
    ForEachChunk(work, [&](std::size_t first, std::size_t count, const std::uint16_t* removed) {
        if (work.inWindow) {
            for (std::size_t j = 0; j < count; ++j) {
                const std::size_t p = first + j;
                const std::uint32_t added = depth[p];
                const std::uint32_t gone = removed[j];
                sum[p] +=
                    (added != NoMeasurement ? added : 0u) - (gone != NoMeasurement ? gone : 0u);
                valid[p] += (added != NoMeasurement) - (gone != NoMeasurement);
            }
        }
        std::size_t p = first;
        for (; p + 4 <= first + count; p += 4) {
            const __m128i sums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sum + p));
            const __m128i counts = _mm_unpacklo_epi16(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(valid + p)), _mm_setzero_si128());
            alignas(16) std::uint32_t means[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(means), FourMeans(sums, counts));
            for (int j = 0; j < 4; ++j) {
                depth[p + j] = static_cast<std::uint16_t>(means[j]);
            }
        }
        for (; p < first + count; ++p) {
            depth[p] = valid[p] ? static_cast<std::uint16_t>(static_cast<double>(sum[p]) / valid[p])
                                : NoMeasurement;
        }
    });
}

void FilterMedianSorted(const FrameWork& work, TemporalFilterState& state) {
    std::uint16_t* valid = state.valid.data();
    std::uint16_t* depth = work.depth;
    ForEachChunk(work, [&](std::size_t first, std::size_t count, const std::uint16_t* removed) {
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t p = first + j;
            std::uint16_t* sorted = state.sorted.data() + p * work.window;
            const std::uint16_t gone = removed[j];
            const std::uint16_t added = depth[p];
            if (work.inWindow && gone != added) {
                ReplaceSorted(sorted, work.window, gone, added);
                valid[p] += (added != NoMeasurement) - (gone != NoMeasurement);
            }
            depth[p] = valid[p] ? sorted[(valid[p] - 1) / 2] : NoMeasurement;
        }
    });
}

void FilterMedianCounts(const FrameWork& work, TemporalFilterState& state) {
    std::uint16_t* valid = state.valid.data();
    std::uint16_t* depth = work.depth;
    ForEachChunk(work, [&](std::size_t first, std::size_t count, const std::uint16_t* removed) {
        for (std::size_t j = 0; j < count; ++j) {
            if (j + PrefetchAhead < count) {
                // The counts that the coming and the leaving sample of a pixel ahead will change.
                const std::size_t q = first + j + PrefetchAhead;
                const std::uint16_t* counts = state.counts.data() + q * CountsPerPixel;
                const std::uint16_t coming = depth[q];
                const std::uint16_t leaving = removed[j + PrefetchAhead];
                __builtin_prefetch(counts + (coming >> 8), 1);
                __builtin_prefetch(counts + CountBins + (coming & 0xFF), 1);
                __builtin_prefetch(counts + (leaving >> 8), 1);
                __builtin_prefetch(counts + CountBins + (leaving & 0xFF), 1);
            }
            const std::size_t p = first + j;
            std::uint16_t* counts = state.counts.data() + p * CountsPerPixel;
            MedianPosition& position = state.position[p];
            const std::uint16_t gone = removed[j];
            const std::uint16_t added = depth[p];
            if (work.inWindow && gone != added) {
                CountSample(counts, position, gone, -1);
                CountSample(counts, position, added, +1);
                valid[p] += (added != NoMeasurement) - (gone != NoMeasurement);
            }
            depth[p] = LocateMedian(counts, position, valid[p], work.Window(p), work.window);
        }
    });
}

} // namespace

void FilterDepthTemporal(Sensor& sensor, int sensorIndex) {
    if (sensor.TemporalFilter == 0) {
        return;
    }
    const int window = TemporalWindow(sensor.TemporalFilter);
    EnsureHistory(sensor, window);
    const std::int32_t setting = sensor.TemporalFilter > 0 ? window : -window;
    if (!sensor.temporalState || sensor.temporalState->setting != setting) {
        sensor.temporalState = BuildState(sensor, window);
    }
    TemporalFilterState& state = *sensor.temporalState;

    const FrameWork work{sensor.depthFrame.data.data(),
                         sensor.depthHistory.data(),
                         static_cast<std::size_t>(sensor.historySlots),
                         static_cast<std::size_t>(sensor.historyIndex),
                         std::min<std::size_t>(HistoryPixels, sensor.depthFrame.data.size()),
                         window,
                         sensor.historyIndex < window};
    if (sensor.TemporalFilter < 0) {
        FilterMean(work, state);
    } else if (window <= SortedWindowLimit) {
        FilterMedianSorted(work, state);
    } else {
        FilterMedianCounts(work, state);
    }

    sensor.historyIndex += 1;
    if (sensor.historyIndex >= window) {
        sensor.historyIndex = 0;
        if (sensorIndex == 0) {
            std::printf("t");
        }
    }
}
