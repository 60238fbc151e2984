// Deterministic test pictures for the JPEG writer's tests and benchmark.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace jpeg_test {

enum class Picture {
    Noise,    // every sample uniform random
    Infrared, // grey gradient with strong noise, R = G = B
    Map,      // flat colour areas with sharp edges
    Gradient, // smooth colour ramps
    Checker,  // alternating black and white pixels: the largest coefficients
    Grey128,  // R = G = B = 128 everywhere
};

std::string_view PictureName(Picture picture);

// width x height packed RGB pixels of the given kind; the same seed gives the same pixels.
std::vector<std::uint8_t> MakePicture(Picture picture, int width, int height, std::uint32_t seed);

} // namespace jpeg_test
