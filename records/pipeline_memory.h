// The memory the frame pipeline keeps between runs: its pictures, the staged words the renderer
// paints into, and the decoded map background. Sizes change only when the settings or a
// camera's frame size do, so a steady run allocates nothing and touches no fresh page.
#pragma once

#include "records/rgb_image.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The map's background picture as last decoded, and the file it came from: decoded again only
// when the name, the file (its size, modification time or inode) or the map's size changes.
struct BackgroundCache {
    std::string fileName; // the name last looked at; empty: none yet
    std::int64_t fileSize = -1;
    std::int64_t modifiedNanos = 0;
    std::uint64_t inode = 0;
    bool found = false;       // the file existed when it was looked at last
    std::size_t capacity = 0; // the map's pixels when it was decoded: the most it kept
    // Its pixels, red, green, blue, in reading order; empty when it could not be read.
    std::vector<std::uint8_t> pixels;
    std::uint64_t decodeCount = 0; // decodes so far, for tests and the benchmark's reader
};

// The four pictures drawn for one sensor. A picture whose size is out of range has width and
// height 0 and takes no paint.
struct SensorPictures {
    RgbImage ir;
    RgbImage x;
    RgbImage y;
    RgbImage z;
};

struct PipelineMemory {
    // The current sensor's pictures, and the map shared by all sensors of a run.
    SensorPictures pictures;
    RgbImage map;
    // One 32-bit word per pixel (and one for what falls outside) of the x, y, z and map
    // pictures while a sensor is painted.
    std::vector<std::uint32_t> stagedX;
    std::vector<std::uint32_t> stagedY;
    std::vector<std::uint32_t> stagedZ;
    std::vector<std::uint32_t> stagedMap;
    BackgroundCache background;
};
