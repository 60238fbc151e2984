// Reading binary PPM pictures (P6, maxval 255) into packed RGB pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct PpmImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // width * height * 3, rows top to bottom
};

// Parses a whole P6 file. On failure returns nothing and puts a one-line reason in error.
std::optional<PpmImage> ParsePpm(std::span<const std::uint8_t> bytes, std::string& error);
