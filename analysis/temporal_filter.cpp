// The temporal depth filter: a ring of each pixel's last N samples, and running statistics of
// that window so that a frame costs about the same whatever N is.
#include "analysis/depth_filters.h"
#include "analysis/temporal_filter_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// Counts per pixel of a long median window: 256 by high byte, then 256 by low byte.
constexpr int CountBins = 256;
constexpr int CountsPerPixel = 2 * CountBins;
// How many pixels ahead the memory of a pixel is requested, so that it has arrived when the
// pixel's turn comes; the ring slot is asked for first, since its sample picks the counts.
constexpr std::size_t PrefetchAhead = 32;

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

// Makes room for at least `window` slots per pixel. Growing moves every pixel's samples to its
// wider row of slots and fills the new slots with NoMeasurement.
static void EnsureHistory(Sensor& sensor, int window) {
    const std::size_t expected = static_cast<std::size_t>(HistoryPixels) * sensor.historySlots;
    if (sensor.historySlots < 0 || sensor.depthHistory.size() != expected) {
        ReleaseDepthHistory(sensor);
    }
    if (sensor.historySlots < window) {
        const std::size_t oldSlots = sensor.historySlots;
        std::vector<std::uint16_t> grown(static_cast<std::size_t>(HistoryPixels) * window,
                                         NoMeasurement);
        for (std::size_t p = 0; oldSlots > 0 && p < HistoryPixels; ++p) {
            std::memcpy(grown.data() + p * window, sensor.depthHistory.data() + p * oldSlots,
                        sizeof(std::uint16_t) * oldSlots);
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

static void RebuildLowCounts(const std::uint16_t* samples, int window, int high,
                             std::uint16_t* counts) {
    std::uint16_t* low = counts + CountBins;
    std::fill(low, low + CountBins, 0);
    for (int s = 0; s < window; ++s) {
        if (samples[s] != NoMeasurement && samples[s] >> 8 == high) {
            low[samples[s] & 0xFF] += 1;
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
        const std::uint16_t* samples = sensor.depthHistory.data() + p * slots;
        std::uint32_t sum = 0;
        std::uint16_t valid = 0;
        for (int s = 0; s < window; ++s) {
            if (samples[s] != NoMeasurement) {
                sum += samples[s];
                valid += 1;
            }
        }
        state->valid[p] = valid;
        if (!median) {
            state->sum[p] = sum;
        } else if (sorted) {
            std::uint16_t* ordered = state->sorted.data() + p * window;
            std::copy(samples, samples + window, ordered);
            std::sort(ordered, ordered + window);
        } else {
            std::uint16_t* counts = state->counts.data() + p * CountsPerPixel;
            for (int s = 0; s < window; ++s) {
                if (samples[s] != NoMeasurement) {
                    counts[samples[s] >> 8] += 1;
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
    std::uint16_t* depth;   // the frame's first HistoryPixels values
    std::uint16_t* ring;    // slot 0 of pixel 0; pixel p's slots start at p * slots
    std::uint16_t* history; // the slot written in this frame, of pixel 0
    std::size_t slots;
    std::size_t pixels;
    int window;
    bool inWindow; // the slot written is one of the window's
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

void FilterMean(const FrameWork& work, TemporalFilterState& state) {
    std::uint32_t* sum = state.sum.data();
    std::uint16_t* valid = state.valid.data();
    for (std::size_t p = 0; p < work.pixels; ++p) {
        if (p + PrefetchAhead < work.pixels) {
            __builtin_prefetch(work.history + (p + PrefetchAhead) * work.slots, 1);
        }
        const std::uint16_t removed = work.history[p * work.slots];
        const std::uint16_t added = work.depth[p];
        work.history[p * work.slots] = added;
        if (work.inWindow) {
            sum[p] +=
                (added != NoMeasurement ? added : 0u) - (removed != NoMeasurement ? removed : 0u);
            valid[p] += (added != NoMeasurement) - (removed != NoMeasurement);
        }
        // Exact: a quotient of integers below 2^26 and 2^10 never lies within double rounding
        // of the next integer, and dividing doubles is far cheaper than dividing integers.
        work.depth[p] = valid[p]
                            ? static_cast<std::uint16_t>(static_cast<double>(sum[p]) / valid[p])
                            : NoMeasurement;
    }
}

void FilterMedianSorted(const FrameWork& work, TemporalFilterState& state) {
    std::uint16_t* valid = state.valid.data();
    for (std::size_t p = 0; p < work.pixels; ++p) {
        if (p + PrefetchAhead < work.pixels) {
            __builtin_prefetch(work.history + (p + PrefetchAhead) * work.slots, 1);
        }
        std::uint16_t* sorted = state.sorted.data() + p * work.window;
        const std::uint16_t removed = work.history[p * work.slots];
        const std::uint16_t added = work.depth[p];
        work.history[p * work.slots] = added;
        if (work.inWindow && removed != added) {
            ReplaceSorted(sorted, work.window, removed, added);
            valid[p] += (added != NoMeasurement) - (removed != NoMeasurement);
        }
        work.depth[p] = valid[p] ? sorted[(valid[p] - 1) / 2] : NoMeasurement;
    }
}

void FilterMedianCounts(const FrameWork& work, TemporalFilterState& state) {
    std::uint16_t* valid = state.valid.data();
    for (std::size_t p = 0; p < work.pixels; ++p) {
        if (p + 2 * PrefetchAhead < work.pixels) {
            __builtin_prefetch(work.history + (p + 2 * PrefetchAhead) * work.slots, 1);
        }
        if (p + PrefetchAhead < work.pixels) {
            const std::size_t q = p + PrefetchAhead;
            const std::uint16_t* counts = state.counts.data() + q * CountsPerPixel;
            const std::uint16_t coming = work.depth[q];
            const std::uint16_t leaving = work.history[q * work.slots];
            __builtin_prefetch(counts + (coming >> 8), 1);
            __builtin_prefetch(counts + CountBins + (coming & 0xFF), 1);
            __builtin_prefetch(counts + (leaving >> 8), 1);
            __builtin_prefetch(counts + CountBins + (leaving & 0xFF), 1);
        }
        std::uint16_t* counts = state.counts.data() + p * CountsPerPixel;
        MedianPosition& position = state.position[p];
        const std::uint16_t removed = work.history[p * work.slots];
        const std::uint16_t added = work.depth[p];
        work.history[p * work.slots] = added;
        if (work.inWindow && removed != added) {
            CountSample(counts, position, removed, -1);
            CountSample(counts, position, added, +1);
            valid[p] += (added != NoMeasurement) - (removed != NoMeasurement);
        }
        work.depth[p] =
            LocateMedian(counts, position, valid[p], work.ring + p * work.slots, work.window);
    }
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
                         sensor.depthHistory.data() + sensor.historyIndex,
                         static_cast<std::size_t>(sensor.historySlots),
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
