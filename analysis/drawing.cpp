// The drawing primitives.
#include "analysis/drawing.h"

#include "analysis/font.h"

#include <algorithm>
#include <cstdint>

namespace {

using Wide = __int128; // products of two 33-bit distances

Wide FloorDivide(Wide numerator, Wide denominator) { // denominator > 0
    Wide quotient = numerator / denominator;
    if (numerator % denominator != 0 && numerator < 0) {
        quotient -= 1;
    }
    return quotient;
}

Wide CeilDivide(Wide numerator, Wide denominator) { // denominator > 0
    return -FloorDivide(-numerator, denominator);
}

// Steps t (0 <= t <= length) for which start + step * t lies in [0, limit).
void StepRangeInside(std::int64_t start, int step, std::int64_t limit, std::int64_t length,
                     std::int64_t& first, std::int64_t& last) {
    if (step > 0) {
        first = -start;
        last = limit - 1 - start;
    } else {
        first = start - (limit - 1);
        last = start;
    }
    first = std::max<std::int64_t>(first, 0);
    last = std::min(last, length);
}

void PutPixel(RgbImage& image, std::int64_t x, std::int64_t y, Rgb colour) {
    std::uint8_t* p = image.pixels.data() + (y * image.width + x) * 3;
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
}

} // namespace

// The line is walked along its major axis a (the longer of x and y) with steps t = 0..L; the
// minor axis b has made w(t) = ceil((t * m - L / 2) / L) steps by then, where m is the minor
// distance. That closed form lets the walk start at the first step inside the picture and stop
// after the last one, with the same error term the plain walk would have there.
void DrawLine(RgbImage& image, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
              Rgb colour) {
    const std::int64_t width = image.width;
    const std::int64_t height = image.height;
    if (width <= 0 || height <= 0) {
        return;
    }
    if (y0 == y1) {
        // A row (or a single point): every pixel between the ends.
        if (y0 >= 0 && y0 < height) {
            const std::int64_t first = std::max<std::int64_t>(std::min(x0, x1), 0);
            const std::int64_t last = std::min<std::int64_t>(std::max(x0, x1), width - 1);
            std::uint8_t* p = image.pixels.data() + (y0 * width + first) * 3;
            for (std::int64_t x = first; x <= last; ++x, p += 3) {
                p[0] = colour.r;
                p[1] = colour.g;
                p[2] = colour.b;
            }
        }
        return;
    }
    if (x0 == x1) {
        // A column: every pixel between the ends.
        if (x0 >= 0 && x0 < width) {
            const std::int64_t first = std::max<std::int64_t>(std::min(y0, y1), 0);
            const std::int64_t last = std::min<std::int64_t>(std::max(y0, y1), height - 1);
            for (std::int64_t y = first; y <= last; ++y) {
                PutPixel(image, x0, y, colour);
            }
        }
        return;
    }
    const std::int64_t dx = x1 > x0 ? std::int64_t{x1} - x0 : std::int64_t{x0} - x1;
    const std::int64_t dy = y1 > y0 ? std::int64_t{y1} - y0 : std::int64_t{y0} - y1;
    const int sx = x0 < x1 ? 1 : -1;
    const int sy = y0 < y1 ? 1 : -1;
    const bool xMajor = dx > dy;
    const std::int64_t a0 = xMajor ? x0 : y0;
    const std::int64_t b0 = xMajor ? y0 : x0;
    const int sa = xMajor ? sx : sy;
    const int sb = xMajor ? sy : sx;
    const std::int64_t length = xMajor ? dx : dy;
    const std::int64_t minor = xMajor ? dy : dx;
    const std::int64_t aLimit = xMajor ? width : height;
    const std::int64_t bLimit = xMajor ? height : width;

    std::int64_t first = 0;
    std::int64_t last = 0;
    StepRangeInside(a0, sa, aLimit, length, first, last);
    std::int64_t wFirst = 0;
    std::int64_t wLast = 0;
    StepRangeInside(b0, sb, bLimit, minor, wFirst, wLast);
    if (first > last || wFirst > wLast) {
        return;
    }
    const std::int64_t half = length / 2;
    if (minor > 0) {
        // w(t) >= wFirst  <=>  t > ((wFirst - 1) * L + L / 2) / m
        // w(t) <= wLast   <=>  t <= (wLast * L + L / 2) / m
        const Wide low = FloorDivide(Wide{wFirst - 1} * length + half, minor) + 1;
        const Wide high = FloorDivide(Wide{wLast} * length + half, minor);
        first = static_cast<std::int64_t>(std::max<Wide>(first, low));
        last = static_cast<std::int64_t>(std::min<Wide>(last, high));
    }
    if (first > last) {
        return;
    }

    std::int64_t w = 0;
    std::int64_t error = half;
    if (length > 0) {
        w = static_cast<std::int64_t>(CeilDivide(Wide{first} * minor - half, length));
        error = static_cast<std::int64_t>(Wide{half} - Wide{first} * minor + Wide{w} * length);
    }
    std::int64_t a = a0 + sa * first;
    std::int64_t b = b0 + sb * w;
    for (std::int64_t t = first; t <= last; ++t) {
        if (xMajor) {
            PutPixel(image, a, b, colour);
        } else {
            PutPixel(image, b, a, colour);
        }
        if (error < minor) {
            b += sb;
            error += length - minor;
        } else {
            error -= minor;
        }
        a += sa;
    }
}

void DrawText(RgbImage& image, std::string_view text, std::int32_t x, std::int32_t y) {
    const std::int64_t width = image.width;
    const std::int64_t height = image.height;
    std::int64_t penX = x;
    std::int64_t penY = y;
    for (char ch : text) {
        if (ch == '\0') {
            break;
        }
        if (penX + FontCellWidth > width) {
            penY += FontCellHeight;
            penX = 0;
        }
        if (penY + FontCellHeight > height) {
            penY = 0;
        }
        const int code = static_cast<unsigned char>(ch) & 0x7F;
        const std::uint8_t* glyph = FontGlyphs[code >= FontFirstCode ? code - FontFirstCode : 0];
        for (int i = 0; i < FontCellWidth; ++i) {
            const std::int64_t px = penX + i;
            if (px < 0 || px >= width) {
                continue;
            }
            for (int row = 0; row < FontCellHeight; ++row) {
                const std::int64_t py = penY + row;
                if (py < 0 || py >= height) {
                    continue;
                }
                const std::uint8_t value = ((glyph[i] >> row) & 1) ? 255 : 0;
                PutPixel(image, px, py, Rgb{value, value, value});
            }
        }
        penX += FontCellWidth;
    }
}
