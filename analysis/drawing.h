// The drawing primitives: a clipped integer line and text in the built-in bitmap font.
#pragma once

#include "records/rgb_image.h"

#include <cstdint>
#include <string_view>

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
};

// Bresenham's line from (x0, y0) to (x1, y1), both end points included. Only the pixels inside
// the image are visited, so a line reaching far outside costs no more than one that does not.
void DrawLine(RgbImage& image, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
              Rgb colour);

// Opaque white-on-black text in 6 x 8 cells with the top-left of the first cell at (x, y),
// stopping at a zero byte. A cell that would cross the right edge starts a new text line at
// column 0; a line that would cross the bottom goes back to row 0.
void DrawText(RgbImage& image, std::string_view text, std::int32_t x, std::int32_t y);
