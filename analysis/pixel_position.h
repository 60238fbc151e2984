// Conversions from room and picture coordinates to pixel positions that stay defined for any
// float, and the picture size rule.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

// Positions are clamped to this magnitude: far outside any picture (a side is at most 65535)
// yet small enough that a position plus a few pixels, or the difference of two positions,
// still fits in 32 bits.
constexpr std::int32_t PixelLimit = 1 << 30;
constexpr int MaxPictureSide = 65535;

// Truncates toward zero like a cast to int, but clamps to +-PixelLimit, so a zone bounded at
// 1e9 or a large zoom cannot overflow. Not a number has no position.
inline std::optional<std::int32_t> TruncateToPixel(double value) {
    if (std::isnan(value)) {
        return std::nullopt;
    }
    if (value >= PixelLimit) {
        return PixelLimit;
    }
    if (value <= -PixelLimit) {
        return -PixelLimit;
    }
    return static_cast<std::int32_t>(value);
}

// A picture side outside 1..65535 makes a picture that is neither painted nor served.
inline bool PictureSizeValid(long long width, long long height) {
    return width >= 1 && width <= MaxPictureSide && height >= 1 && height <= MaxPictureSide;
}
