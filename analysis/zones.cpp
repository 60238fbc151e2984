// Zone statistics, triggers and the zones on the map.
#include "analysis/zones.h"

#include "analysis/drawing.h"
#include "analysis/pixel_position.h"
#include "analysis/steering_view.h"

#include <algorithm>
#include <cstdint>
#include <emmintrin.h>
#include <string>

// Hatching lines are this many rows apart.
constexpr std::int32_t HatchSpacing = 6;

void ResetZoneStatistics(Application& app) {
    for (Zone& zone : app.zones) {
        zone.sumX = 0;
        zone.sumY = 0;
        zone.sumZ = 0;
        zone.minX = zone.X2;
        zone.maxX = zone.X1 - 1;
        zone.minY = zone.Y2;
        zone.maxY = zone.Y1 - 1;
        zone.minZ = zone.Z2;
        zone.maxZ = zone.Z1 - 1;
        zone.count = 0;
        zone.density = 0;
        zone.humanCount = 0;
    }
}

std::optional<PixelRect> ZoneMapRect(const Zone& zone, const View& view) {
    const auto left = TruncateToPixel(view.MapZoom * zone.X1 + view.MapShiftX);
    const auto right = TruncateToPixel(view.MapZoom * zone.X2 + view.MapShiftX);
    const auto top = TruncateToPixel(view.MapZoom * zone.Y1 + view.MapShiftY);
    const auto bottom = TruncateToPixel(view.MapZoom * zone.Y2 + view.MapShiftY);
    if (!left || !right || !top || !bottom) {
        return std::nullopt;
    }
    return PixelRect{*left, *top, *right, *bottom};
}

// Set bits of a word (no population-count instruction at the baseline).
static int CountBits(std::uint64_t bits) {
    bits -= (bits >> 1) & 0x5555555555555555u;
    bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<int>((bits * 0x0101010101010101u) >> 56);
}

// Black pixels among the 16 whose 48 bytes start at p: one bit per zero byte, and a pixel is
// black where its three bits are all set.
static int CountBlackOf16(const std::uint8_t* p) {
    const __m128i zero = _mm_setzero_si128();
    auto zeroBytes = [&](int offset) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
        return static_cast<std::uint64_t>(
            static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))));
    };
    const std::uint64_t zeros = zeroBytes(0) | zeroBytes(16) << 16 | zeroBytes(32) << 32;
    constexpr std::uint64_t FirstByteOfEachPixel = 0x249249249249u; // bits 0, 3, ..., 45
    return CountBits(zeros & zeros >> 1 & zeros >> 2 & FirstByteOfEachPixel);
}

std::int32_t CountNonBlack(const RgbImage& image, PixelRect rect) {
    const std::int32_t left = std::max(rect.left, 0);
    const std::int32_t right = std::min(rect.right, image.width);
    const std::int32_t top = std::max(rect.top, 0);
    const std::int32_t bottom = std::min(rect.bottom, image.height);
    std::int32_t count = 0;
    for (std::int32_t row = top; row < bottom; ++row) {
        const std::uint8_t* p = image.pixels.data() + (std::size_t(row) * image.width + left) * 3;
        std::int32_t column = left;
        for (; column + 16 <= right; column += 16, p += 48) {
            count += 16 - CountBlackOf16(p);
        }
        for (; column < right; ++column, p += 3) {
            count += (p[0] | p[1] | p[2]) != 0;
        }
    }
    return count;
}

static void DrawZoneOnMap(Zone& zone, const View& view, RgbImage& map) {
    const std::optional<PixelRect> rect = ZoneMapRect(zone, view);
    if (!rect) {
        return;
    }
    const auto [left, top, right, bottom] = *rect;
    zone.density = CountNonBlack(map, *rect);
    const Rgb colour{static_cast<std::uint8_t>(zone.ColorR), static_cast<std::uint8_t>(zone.ColorG),
                     static_cast<std::uint8_t>(zone.ColorB)};
    DrawLine(map, left, top, left, bottom, colour);
    DrawLine(map, right, top, right, bottom, colour);
    DrawLine(map, left, top, right, top, colour);
    DrawLine(map, left, bottom, right, bottom, colour);
    if (zone.triggered == 1 && zone.ShowTrigger) {
        DrawLine(map, left, top, right, bottom, colour);
        DrawLine(map, right, top, left, bottom, colour);
        // Rows top, top + 6, ... below bottom; those above the map paint nothing, so start at
        // the first one inside it.
        std::int32_t y = top;
        if (y < 0) {
            y += (-y + HatchSpacing - 1) / HatchSpacing * HatchSpacing;
        }
        for (; y < bottom && y < map.height; y += HatchSpacing) {
            DrawLine(map, left, y, right, y, colour);
        }
    }
    if (zone.ShowDensity) {
        const std::string label = " " + zone.Zone + " " + std::to_string(zone.count) + " (" +
                                  std::to_string(zone.density) + ")";
        DrawText(map, label, left + 2, bottom - 9);
    }
}

void UpdateZoneTriggers(Application& app, RgbImage* map) {
    const View& view = SteeringView(app);
    for (std::size_t n = app.zones.size(); n-- > 0;) {
        Zone& zone = app.zones[n];
        if (!zone.Enabled) {
            continue;
        }
        if (zone.triggered == 0 && zone.count > zone.LevelHigh) {
            zone.triggered = 1;
            zone.triggerCycle = app.cycleCount;
        } else if (zone.triggered == 1 && zone.count <= zone.LevelLow) {
            zone.triggered = 0;
            zone.triggerCycle = app.cycleCount;
        }
        if (zone.Border && map != nullptr) {
            DrawZoneOnMap(zone, view, *map);
        }
    }
}
