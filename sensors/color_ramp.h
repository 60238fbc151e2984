// The depth colour ramp: a perceptual ramp in OKLab, light and warm near the camera, dark and
// blue far away, on a logarithmic depth scale so that room distances use most of it.
#pragma once

#include <cstdint>

struct Rgb8 {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
};

struct OkLab {
    double l = 0;
    double a = 0;
    double b = 0;
};

// Position t in [0, 1] on the ramp: lightness falls linearly from 0.93 to 0.35 while the hue
// turns from yellow (100 degrees) through green and cyan to violet (300 degrees).
Rgb8 DepthRampColor(double t);
// Where a depth lies on the ramp: ln(1 + (d - min) / 250) / ln(1 + (max - min) / 250), clamped.
double DepthRampPosition(int depth, int minDepth, int maxDepth);

OkLab OkLabFromRgb8(Rgb8 color);
Rgb8 Rgb8FromOkLab(OkLab lab);
