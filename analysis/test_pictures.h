// Small helpers for the analysis tests: pictures filled with a colour and pixel access.
#pragma once

#include "analysis/drawing.h"
#include "records/rgb_image.h"

#include <cstddef>
#include <set>
#include <utility>

using Pixels = std::set<std::pair<int, int>>;

// Builds single-colour pictures and reads them back: FilledPicture lays out three bytes per pixel,
// row after row, PixelAt finds a pixel by the same layout, and PixelsNot goes through PixelAt to
// collect the (x, y) positions that differ from a colour.
inline RgbImage FilledPicture(int width, int height, Rgb colour = {}) {
    RgbImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
        image.pixels[i] = colour.r;
        image.pixels[i + 1] = colour.g;
        image.pixels[i + 2] = colour.b;
    }
    return image;
}

inline Rgb PixelAt(const RgbImage& image, int x, int y) {
    // Nothing is checked, so x and y must lie inside the picture. In one 4 pixels wide, (1, 2)
    // starts at byte (2 * 4 + 1) * 3 = 27.
    const std::uint8_t* p =
        image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 3;
    return {p[0], p[1], p[2]};
}

inline bool operator==(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// Positions of the pixels that differ from the colour.
inline Pixels PixelsNot(const RgbImage& image, Rgb colour) {
    Pixels found;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (!(PixelAt(image, x, y) == colour)) {
                found.insert({x, y});
            }
        }
    }
    return found;
}
