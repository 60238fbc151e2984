// What the temporal filter keeps beside a sensor's history ring: per-pixel statistics of the
// current window, updated by one removal and one addition per frame.
#pragma once

#include <cstdint>
#include <vector>

// Windows up to this length keep each pixel's samples sorted; longer ones keep counts.
constexpr int SortedWindowLimit = 64;

// Where a long window's lower median lies in its counts: in high-byte bin `high` (belowHigh
// valid samples lie in lower bins) at low byte `low` (belowLow samples of bin `high` lie
// below it).
struct MedianPosition {
    std::uint16_t belowHigh = 0;
    std::uint16_t belowLow = 0;
    std::uint8_t high = 0;
    std::uint8_t low = 0;
};

struct TemporalFilterState {
    std::int32_t setting = 0;         // the window they describe: N for the median, -N for the mean
    std::vector<std::uint16_t> valid; // per pixel: valid samples in the window
    std::vector<std::uint32_t> sum;   // mean: per pixel, the sum of the valid samples
    std::vector<std::uint16_t> sorted; // median, short window: per pixel the N samples, ascending
    // Median, long window: per pixel 256 counts of valid samples by high byte, then 256 counts
    // by low byte of those whose high byte is the median's.
    std::vector<std::uint16_t> counts;
    std::vector<MedianPosition> position; // median, long window: per pixel
};
