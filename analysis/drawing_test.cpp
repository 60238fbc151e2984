/*
 * Draws into small in-memory pictures and compares the pixels that changed with known answers, for
 * the clipped line, the text cells and the time stamp; the glyph table and the time stamp's text
 * are compared directly. The line tests build on each other: hand-written pixel lists check both
 * DrawLine and a plain unclipped walk, and that walk then serves as the reference for lines too
 * many or too long to list. Text tests paint on grey, because a cell writes black as well as
 * white. Tests share only constants and helpers, so their order does not matter.
 */
#include "analysis/drawing.h"
#include "analysis/font.h"
#include "analysis/test_pictures.h"
#include "analysis/time_stamp.h"

#include <climits>
#include <cstdint>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

constexpr Rgb Red{255, 0, 0};

// The plain walk, pixel by pixel over the whole line, in 64-bit arithmetic.
static Pixels ReferenceLine(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                            int width, int height) {
    // The cost grows with the length of the line, not with the picture, because steps outside are
    // walked and merely not recorded. That keeps this walk independent of the clipping it is
    // compared with, but rules it out for lines spanning the 32-bit range.
    Pixels plotted;
    const std::int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1;
    const std::int64_t dy = y1 > y0 ? y1 - y0 : y0 - y1;
    const int sx = x0 < x1 ? 1 : -1;
    const int sy = y0 < y1 ? 1 : -1;
    // Start value for a walk that treats both axes alike: half the longer distance, positive when
    // x leads and negative otherwise. Halving must round towards zero in both cases to break ties
    // as DrawLine does with length / 2.
    std::int64_t err = dx > dy ? dx / 2 : -dy / 2;
    std::int64_t x = x0;
    std::int64_t y = y0;
    for (;;) {
        if (x >= 0 && x < width && y >= 0 && y < height) {
            plotted.insert({int(x), int(y)});
        }
        // Tested after plotting, so the end point is included and a line of one point plots it
        // once.
        if (x == x1 && y == y1) {
            break;
        }
        // Both tests must see the value from before this step, since the x step changes err. For
        // (0, 0) to (3, 1), err starts at 1: x moves alone to (1, 0); e = 0 then moves both to (2,
        // 1); e = 2 moves x alone to (3, 1).
        const std::int64_t e = err;
        if (e > -dx) {
            err -= dy;
            x += sx;
        }
        if (e < dy) {
            err += dx;
            y += sy;
        }
    }
    return plotted;
}

static Pixels DrawnLine(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                        int width, int height) {
    RgbImage image = FilledPicture(width, height);
    DrawLine(image, x0, y0, x1, y1, Red);
    // Relies on the picture starting out black: whatever is no longer black was painted by the
    // line.
    return PixelsNot(image, Rgb{});
}

TEST(DrawLine, Examples) {
    struct Case {
        const char* name;
        int x0, y0, x1, y1;
        Pixels expected;
    };
    const Case cases[] = {
        {"shallow", 0, 0, 3, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {"single point", 5, 5, 5, 5, {{5, 5}}},
        {"reversed shallow", 3, 1, 0, 0, {{3, 1}, {2, 1}, {1, 0}, {0, 0}}},
        {"steep", 0, 0, 1, 3, {{0, 0}, {0, 1}, {1, 2}, {1, 3}}},
        {"diagonal", 1, 1, 4, 4, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}},
        {"vertical upwards", 2, 4, 2, 1, {{2, 4}, {2, 3}, {2, 2}, {2, 1}}},
        {"partly outside", -2, 0, 2, 0, {{0, 0}, {1, 0}, {2, 0}}},
        {"wholly outside", -5, -5, -1, -1, {}},
        {"end outside", 8, 9, 12, 9, {{8, 9}, {9, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DrawnLine(c.x0, c.y0, c.x1, c.y1, 10, 10), c.expected);
        // The reference has to meet the same hand-written answers, since the tests below trust it
        // for lines that nobody listed.
        EXPECT_EQ(ReferenceLine(c.x0, c.y0, c.x1, c.y1, 10, 10), c.expected);
    }
}

// Every line between points of a grid reaching well beyond a small picture, in all octants.
TEST(DrawLine, ClippedWalkEqualsPlainWalk) {
    constexpr int Width = 7;
    constexpr int Height = 5;
    // Columns -6 to 13 and rows -6 to 11 give 360 points, so 129600 ordered pairs, among them
    // single points, rows, columns and both directions of every line.
    std::vector<std::pair<int, int>> ends;
    for (int y = -6; y <= Height + 6; ++y) {
        for (int x = -6; x <= Width + 6; ++x) {
            ends.push_back({x, y});
        }
    }
    int mismatches = 0;
    for (const auto& [x0, y0] : ends) {
        for (const auto& [x1, y1] : ends) {
            if (DrawnLine(x0, y0, x1, y1, Width, Height) !=
                ReferenceLine(x0, y0, x1, y1, Width, Height)) {
                ADD_FAILURE() << "line (" << x0 << ", " << y0 << ") - (" << x1 << ", " << y1 << ")";
                // Gives up at the eleventh mismatch, so that a broken walk does not flood the
                // output.
                if (++mismatches > 10) {
                    return;
                }
            }
        }
    }
}

// Long lines that start or end far outside the picture draw the same pixels inside it as the
// plain walk, which visits millions of pixels for them.
TEST(DrawLine, FarEndsMatchPlainWalk) {
    struct Case {
        const char* name;
        std::int32_t x0, y0, x1, y1;
    };
    // Lengths run from about 2.5 to 6 million steps, which the reference can still walk one by
    // one.
    const Case cases[] = {
        {"shallow from far left", -3000000, -1000000, 70, 40},
        {"steep through", 13, -3000001, 27, 2999999},
        {"both ends far", -2999999, 2000000, 3000000, -1999993},
        {"far right to inside", 2500000, 17, 3, 19},
        {"far below", 20, 3000000, 21, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DrawnLine(c.x0, c.y0, c.x1, c.y1, 64, 48),
                  ReferenceLine(c.x0, c.y0, c.x1, c.y1, 64, 48));
    }
}

// The extremes of 32-bit coordinates: too long for the plain walk, so the expected pixels are
// those of lines whose shape is known.
TEST(DrawLine, ExtremeEnds) {
    struct Case {
        const char* name;
        std::int32_t x0, y0, x1, y1;
        Pixels expected;
    };
    Pixels row3, column4, diagonal;
    for (int i = 0; i < 8; ++i) {
        row3.insert({i, 3});
        column4.insert({4, i});
        diagonal.insert({i, i});
    }
    // The distances reach 2^32 - 1, beyond 32 bits. On the diagonal DrawLine also multiplies wLast
    // = 2^31 + 7 by that length, which exceeds 2^63 and needs its 128-bit products. The last line
    // stays within six columns of INT_MIN and so never meets the picture.
    const Case cases[] = {
        {"row", INT_MIN, 3, INT_MAX, 3, row3},
        {"column", 4, INT_MAX, 4, INT_MIN, column4},
        {"diagonal", INT_MIN, INT_MIN, INT_MAX, INT_MAX, diagonal},
        {"far away", INT_MIN, INT_MIN, INT_MIN + 5, INT_MAX, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DrawnLine(c.x0, c.y0, c.x1, c.y1, 8, 8), c.expected);
    }
}

// Three different channel values reveal a swapped channel. A row is the case to test, as DrawLine
// writes its bytes there itself instead of through PutPixel.
TEST(DrawLine, PaintsTheColour) {
    RgbImage image = FilledPicture(4, 4);
    DrawLine(image, 0, 2, 3, 2, Rgb{1, 2, 3});
    for (int x = 0; x < 4; ++x) {
        EXPECT_TRUE(PixelAt(image, x, 2) == (Rgb{1, 2, 3}));
    }
    EXPECT_EQ(PixelsNot(image, Rgb{}).size(), 4u);
}

// The cell of one glyph as drawn: white where its bit is set, black elsewhere.
static bool CellShowsGlyph(const RgbImage& image, int x, int y, int code) {
    // A glyph is stored by columns: byte i is column i, and bit 0 is the top row. The code must
    // already be one the table holds, as nothing is masked or replaced here the way DrawText does
    // it.
    const std::uint8_t* glyph = FontGlyphs[code - FontFirstCode];
    for (int i = 0; i < FontCellWidth; ++i) {
        for (int row = 0; row < FontCellHeight; ++row) {
            const std::uint8_t value = ((glyph[i] >> row) & 1) ? 255 : 0;
            if (!(PixelAt(image, x + i, y + row) == Rgb{value, value, value})) {
                return false;
            }
        }
    }
    return true;
}

TEST(DrawText, CellsAndGlyphs) {
    struct Case {
        const char* name;
        std::string text;
        int x, y;
        // Cells expected: position and the code whose glyph shows there.
        std::vector<std::tuple<int, int, int>> cells;
    };
    // In the 30 x 32 picture, X at column 20 ends at 26; the next cell would end at 32, so Y
    // starts at column 0, eight rows down. Q at row 28 would end at 36 and moves to row 0 but
    // keeps column 4. 0xC1 & 0x7F is 0x41, 'A'. The explicit length 3 keeps the zero byte and the
    // C in the string; without it the text would end at B anyway and prove nothing.
    const Case cases[] = {
        {"capital", "A", 2, 3, {{2, 3, 'A'}}},
        {"small letter shows the capital", "a", 2, 3, {{2, 3, 'A'}}},
        {"control byte is a blank cell", "\x01", 0, 0, {{0, 0, ' '}}},
        {"high byte shows the code 128 lower", "\xC1", 6, 0, {{6, 0, 'A'}}},
        {"digits", "09", 0, 8, {{0, 8, '0'}, {6, 8, '9'}}},
        {"stops at zero", std::string("B\0C", 3), 0, 0, {{0, 0, 'B'}}},
        {"wraps 10 from the right edge", "XYZ", 20, 0, {{20, 0, 'X'}, {0, 8, 'Y'}, {6, 8, 'Z'}}},
        {"below the bottom goes to the top", "Q", 4, 28, {{4, 0, 'Q'}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Grey background, so that black cell pixels show as painted.
        RgbImage image = FilledPicture(30, 32, Rgb{9, 9, 9});
        DrawText(image, c.text, c.x, c.y);
        for (const auto& [x, y, code] : c.cells) {
            EXPECT_TRUE(CellShowsGlyph(image, x, y, code)) << "cell at " << x << ", " << y;
        }
        // Cells are opaque: every pixel of each cell is painted, and nothing else.
        EXPECT_EQ(PixelsNot(image, Rgb{9, 9, 9}).size(),
                  c.cells.size() * FontCellWidth * FontCellHeight);
    }
}

TEST(DrawText, CellsOutsideThePictureAreCut) {
    struct Case {
        const char* name;
        int x, y;
        size_t painted;
    };
    // Only the right and bottom edges wrap; left and top cut. At x = -4 the glyph's columns 4 and
    // 5 remain, and at y = -5 its rows 5 to 7.
    const Case cases[] = {
        {"left of column 0", -4, 0, 2 * 8}, {"above row 0", 0, -5, 6 * 3},
        {"far left", INT_MIN, 0, 0},        {"far up", 0, INT_MIN, 0},
        {"below the bottom", 0, 11, 6 * 8}, // drawn at row 0 instead
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RgbImage image = FilledPicture(12, 12, Rgb{9, 9, 9});
        DrawText(image, "M", c.x, c.y);
        EXPECT_EQ(PixelsNot(image, Rgb{9, 9, 9}).size(), c.painted);
    }
}

TEST(Font, GlyphTable) {
    for (int code = 'a'; code <= 'z'; ++code) {
        SCOPED_TRACE(code);
        for (int i = 0; i < FontCellWidth; ++i) {
            // Small letters have entries of their own that must equal those of the capitals 32
            // codes lower; DrawText does no case conversion.
            EXPECT_EQ(FontGlyphs[code - FontFirstCode][i],
                      FontGlyphs[code - 32 - FontFirstCode][i]);
        }
    }
    for (int code = FontFirstCode; code < FontFirstCode + FontGlyphCount; ++code) {
        SCOPED_TRACE(code);
        // The last column is the gap between neighbouring characters; the underscore alone paints
        // into it, so a run of them joins up.
        EXPECT_EQ(FontGlyphs[code - FontFirstCode][5], code == '_' ? 0x40 : 0x00);
    }
    struct Case {
        char code;
        std::uint8_t columns[6];
    };
    // Code 0x7F needs an entry because DrawText's mask can produce it from any byte of 0x7F or
    // 0xFF.
    const Case cases[] = {
        {' ', {0, 0, 0, 0, 0, 0}},
        {'$', {0x5C, 0x54, 0xFE, 0x54, 0x74, 0}},
        {'0', {0x7C, 0x64, 0x54, 0x4C, 0x7C, 0}},
        {'?', {0x08, 0x04, 0x54, 0x08, 0, 0}},
        {'W', {0x3C, 0x40, 0x30, 0x40, 0x3C, 0}},
        {'~', {0x02, 0x01, 0x02, 0x01, 0, 0}},
        {'\x7f', {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(FontGlyphs[c.code - FontFirstCode][i], c.columns[i]);
        }
    }
}

TEST(TimeStamp, Text) {
    struct Case {
        const char* name;
        TimeStamp time;
        const char* expected;
    };
    // The fields are year, month, day of week (0 is Sunday), day, hour, minute and second. Values
    // out of range are printed as they come, and only the weekday name has a substitute; padding
    // is a minimum width, so year 5 becomes 0005 while 65535 keeps five digits.
    const Case cases[] = {
        {"example", {2019, 7, 3, 10, 8, 5, 3}, "WED 2019-07-10T08:05:03Z"},
        {"sunday", {2024, 12, 0, 1, 23, 59, 59}, "SUN 2024-12-01T23:59:59Z"},
        {"saturday", {5, 1, 6, 2, 0, 0, 0}, "SAT 0005-01-02T00:00:00Z"},
        {"day of week out of range", {2019, 7, 7, 10, 8, 5, 3}, "??? 2019-07-10T08:05:03Z"},
        {"fields as delivered", {65535, 13, 65535, 99, 25, 61, 60}, "??? 65535-13-99T25:61:60Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatTimeStamp(c.time), c.expected);
    }
}

TEST(TimeStamp, BottomRightCorner) {
    struct Case {
        const char* name;
        int width, height;
        int firstColumn; // of the painted block, which fills the bottom eight rows
    };
    // The text has 24 characters, 144 pixels, and ends at the right edge: 320 - 144 = 176 and 240
    // - 144 = 96. At width 100 it would begin at -44, so its start is cut and the block covers the
    // full width.
    const Case cases[] = {
        {"320 x 240", 320, 240, 176},
        {"swapped 240 x 320", 240, 320, 96},
        {"narrower than the text", 100, 20, 0},
    };
    const TimeStamp time{2019, 7, 3, 10, 8, 5, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RgbImage image = FilledPicture(c.width, c.height, Rgb{9, 9, 9});
        DrawTimeStamp(time, image);
        const Pixels painted = PixelsNot(image, Rgb{9, 9, 9});
        // The exact count together with the loop below, which finds every pixel of the block
        // painted, shows that nothing outside the block was touched.
        EXPECT_EQ(painted.size(), size_t(c.width - c.firstColumn) * 8);
        for (int y = c.height - 8; y < c.height; ++y) {
            for (int x = c.firstColumn; x < c.width; ++x) {
                ASSERT_TRUE(painted.count({x, y})) << x << ", " << y;
            }
        }
        // The last cell is the Z.
        EXPECT_TRUE(CellShowsGlyph(image, c.width - 6, c.height - 8, 'Z'));
    }
}
