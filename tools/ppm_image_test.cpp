// Tests of the binary PPM reader.
#include "tools/ppm_image.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Copies by the string's length, so zero bytes survive.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(PpmImage, ParsesOrExplains) {
    // Without the explicit length the string would stop at the zero byte and hold 4 bytes instead
    // of two pixels.
    const std::string twoPixels("\x01\x02\x03\xFF\x00\x80", 6); // holds a zero byte
    // 3 * 2 pixels of 3 bytes each.
    const std::string sixPixels(18, '\x7F');
    // Error rows pin the order of the checks too: "zero width" has no samples yet must report the
    // size, and "huge number" must fail as a number before its size is judged. In "first sample
    // looks like space" the first of four newlines is the separator and the other three are the
    // pixel.
    const struct {
        const char* name;
        std::string input;
        int width; // 0 when an error is expected
        int height;
        std::string pixelsOrError; // the pixels, or a part of the error text
    } cases[] = {
        {"minimal", "P6 2 1 255\n" + twoPixels, 2, 1, twoPixels},
        {"newlines", "P6\n2\n1\n255\n" + twoPixels, 2, 1, twoPixels},
        {"comments", "P6\n# made by a camera\n2 # width\n1\n255\n" + twoPixels, 2, 1, twoPixels},
        {"tab and CR separators", "P6\t3\r2\t255\t" + sixPixels, 3, 2, sixPixels},
        {"trailing bytes ignored", "P6 2 1 255\n" + twoPixels + "more", 2, 1, twoPixels},
        {"first sample looks like space", "P6 1 1 255\n\n\n\n", 1, 1, "\n\n\n"},
        {"empty", "", 0, 0, "P6"},
        {"ascii PPM", "P3 1 1 255\n1 2 3\n", 0, 0, "P6"},
        {"grey PGM", "P5 1 1 255\n\x01", 0, 0, "P6"},
        {"no number", "P6 x 1 255\n", 0, 0, "decimal"},
        {"no separator after magic", "P61 1 255\n\x01\x02\x03", 0, 0, "decimal"},
        {"missing maxval", "P6 1 1", 0, 0, "decimal"},
        {"16-bit maxval", "P6 1 1 65535\n\x01\x02\x03\x04\x05\x06", 0, 0, "maxval 65535"},
        {"small maxval", "P6 1 1 15\n\x01\x02\x03", 0, 0, "maxval 15"},
        {"zero width", "P6 0 1 255\n", 0, 0, "outside 1..65535"},
        {"width over 65535", "P6 65536 1 255\n", 0, 0, "outside 1..65535"},
        {"huge number", "P6 99999999999999 1 255\n", 0, 0, "decimal"},
        {"no whitespace after maxval", "P6 1 1 255", 0, 0, "whitespace after maxval"},
        {"truncated samples", "P6 2 1 255\n\x01\x02\x03", 0, 0, "6 bytes needed, 3 found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto image = ParsePpm(Bytes(c.input), error);
        // Width 0 can mark the error rows because ParsePpm never returns a picture narrower than
        // 1.
        if (c.width == 0) {
            ASSERT_FALSE(image.has_value());
            EXPECT_NE(error.find(c.pixelsOrError), std::string::npos) << error;
            continue;
        }
        // Must stop the test on failure, since the lines below dereference image.
        ASSERT_TRUE(image.has_value()) << error;
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        // Comparing the whole vector also shows that trailing bytes such as "more" were left out.
        EXPECT_EQ(image->pixels, Bytes(c.pixelsOrError));
    }
}

} // namespace
