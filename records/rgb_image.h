// A packed picture: 3 bytes per pixel (red, green, blue), rows top to bottom without gaps.
#pragma once

#include <cstdint>
#include <vector>

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // width * height * 3
};
