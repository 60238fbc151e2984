// Cleaning of a sensor's depth values before they become points: over the last frames
// (temporal) and over a small block of neighbours (spatial). Both work in place.
#pragma once

#include "analysis/simd_level.h"
#include "camera/tof.h"
#include "records/sensor.h"

#include <cstdint>

// The window length of a TemporalFilter setting: its magnitude, bounded to 1..1000 (a window
// longer than the history cannot be kept, whichever the sign).
int TemporalWindow(std::int32_t temporalFilter);

// Records the first 76,800 depth values in the sensor's history ring and replaces each with
// the lower median (TemporalFilter > 0) or the truncated mean (< 0) of the valid samples among
// its last N, or NoMeasurement when none is valid. Prints "t" each time the ring wraps, for
// the sensor with index 0 only. The history is made, or grown keeping every sample, on demand.
void FilterDepthTemporal(Sensor& sensor, int sensorIndex);

// Frees the history and what the filter keeps beside it; the next use starts afresh.
void ReleaseDepthHistory(Sensor& sensor);

// The sample in slot `slot` of pixel `pixel` of the history (which exists and has that slot).
// Pixels are kept in groups of 32, each group's slots one after another, so that the slot
// written in a frame lies in one 64-byte line per group.
std::uint16_t DepthHistorySample(const Sensor& sensor, int pixel, int slot);

// Median of each 3 x 3 (strength 1) or 5 x 5 (strength 2 or more) block, or the block's largest
// valid value when fewer than half of its samples are valid, from the unfiltered frame. The
// outer 1 or 2 rows and columns keep their values. Strength 0 or less does nothing.
void FilterDepthSpatial(FrameDepth& depth, int strength);
void FilterDepthSpatial(FrameDepth& depth, int strength, SimdLevel level);
