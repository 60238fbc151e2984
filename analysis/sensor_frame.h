// Whether a sensor's frame can be walked: its size is a valid picture size and its infrared,
// depth and point buffers hold every pixel of it.
#pragma once

#include "analysis/pixel_position.h"
#include "records/sensor.h"

#include <cstddef>

inline bool SensorFrameFits(const Sensor& sensor) {
    const int width = sensor.irFrame.width;
    const int height = sensor.irFrame.height;
    if (!PictureSizeValid(width, height)) {
        return false;
    }
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    return pixels <= sensor.irFrame.data.size() && pixels <= sensor.depthFrame.data.size() &&
           pixels <= sensor.pointFrame.points.size();
}
