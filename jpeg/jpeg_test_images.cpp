// Deterministic test pictures for the JPEG writer's tests and benchmark.
#include "jpeg/jpeg_test_images.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace jpeg_test {

namespace {

// Builds RGB test pictures in memory, row by row, from a kind, a size and a seed. Noise and
// Infrared take one random draw per pixel in scan order, so a pixel there depends on the width as
// well as the seed. Map uses the seed only to shift its colours, and the other kinds ignore it.
// The generator's state must start non-zero, because the shifts and XORs would keep zero at zero
// for good.
struct XorShift {
    std::uint32_t state;
    std::uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// Limits before narrowing, since the cast alone would wrap 258 to 2.
std::uint8_t Clamp(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

} // namespace

std::string_view PictureName(Picture picture) {
    switch (picture) {
    case Picture::Noise:
        return "noise";
    case Picture::Infrared:
        return "infrared";
    case Picture::Map:
        return "map";
    case Picture::Gradient:
        return "gradient";
    case Picture::Checker:
        return "checker";
    case Picture::Grey128:
        return "grey128";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

std::vector<std::uint8_t> MakePicture(Picture picture, int width, int height, std::uint32_t seed) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    // The + 1 gives seed 0 the starting state 1 instead of 0.
    XorShift random{seed * 2654435761u + 1u};
    // A few map colours, including pure white and black.
    const std::uint8_t palette[6][3] = {{255, 255, 255}, {0, 0, 0},     {40, 90, 200},
                                        {230, 60, 30},   {60, 180, 75}, {250, 220, 0}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            switch (picture) {
            case Picture::Noise: {
                const std::uint32_t r = random.Next();
                p[0] = static_cast<std::uint8_t>(r);
                p[1] = static_cast<std::uint8_t>(r >> 8);
                p[2] = static_cast<std::uint8_t>(r >> 16);
                break;
            }
            case Picture::Infrared: {
                const int base =
                    40 + (x * 150) / std::max(width, 1) + (y * 50) / std::max(height, 1);
                // The remainder 0..40 becomes -20..20; the cast comes first so that the
                // subtraction is signed.
                const int noise = static_cast<int>(random.Next() % 41) - 20;
                p[0] = p[1] = p[2] = Clamp(base + noise);
                break;
            }
            case Picture::Map: {
                // Rooms of flat colour, walls every 37 columns and 29 rows, a diagonal line.
                int colour = static_cast<int>((x / 23 + (y / 17) * 3 + seed) % 6);
                if (x % 37 == 0 || y % 29 == 0) {
                    colour = 1;
                }
                // Tested after the walls, so the white diagonal, up to three pixels wide in a row,
                // cuts through them.
                if (std::abs(x - y) < 2) {
                    colour = 0;
                }
                p[0] = palette[colour][0];
                p[1] = palette[colour][1];
                p[2] = palette[colour][2];
                break;
            }
            case Picture::Gradient:
                // Dividing by width - 1 makes the last column exactly 255; a width of 1 divides by
                // 1 and gives 0.
                p[0] = Clamp((x * 255) / std::max(width - 1, 1));
                p[1] = Clamp((y * 255) / std::max(height - 1, 1));
                p[2] = Clamp(((x + y) * 255) / std::max(width + height - 2, 1));
                break;
            case Picture::Checker:
                p[0] = p[1] = p[2] = ((x + y) % 2 == 0) ? 255 : 0;
                break;
            case Picture::Grey128:
                p[0] = p[1] = p[2] = 128;
                break;
            }
        }
    }
    return pixels;
}

} // namespace jpeg_test
