// Zone statistics, triggers and the zones on the map.
#include "analysis/zones.h"

#include "analysis/drawing.h"
#include "analysis/pixel_position.h"
#include "analysis/steering_view.h"

#include <algorithm>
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

std::int32_t CountNonBlack(const RgbImage& image, PixelRect rect) {
    const std::int32_t left = std::max(rect.left, 0);
    const std::int32_t right = std::min(rect.right, image.width);
    const std::int32_t top = std::max(rect.top, 0);
    const std::int32_t bottom = std::min(rect.bottom, image.height);
    std::int32_t count = 0;
    for (std::int32_t row = top; row < bottom; ++row) {
        const std::uint8_t* p = image.pixels.data() + (std::size_t(row) * image.width + left) * 3;
        for (std::int32_t column = left; column < right; ++column, p += 3) {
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
