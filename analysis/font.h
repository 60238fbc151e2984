// The built-in 6 x 8 bitmap font.
#pragma once

#include <cstdint>

constexpr int FontFirstCode = 32;
constexpr int FontGlyphCount = 96;
constexpr int FontCellWidth = 6;
constexpr int FontCellHeight = 8;

// Glyph of code c at c - FontFirstCode: six column bytes, bit b set for a foreground pixel in
// row b of the cell.
extern const std::uint8_t FontGlyphs[FontGlyphCount][FontCellWidth];
