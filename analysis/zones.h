// Zone statistics and triggers: points counted in each box zone, two-level hysteresis, and
// the zones' outlines, hatching and labels on the map.
#pragma once

#include "records/rgb_image.h"
#include "records/sensor.h"
#include "records/view.h"
#include "records/zone.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Clears the per-run statistics of every zone, enabled or not: sums, counts, density and
// humanCount to 0, each minimum to the upper bound and each maximum to the lower bound - 1.
void ResetZoneStatistics(std::vector<Zone>& zones);

// Adds a room point to the zone's count, sums and extremes.
inline void AddZonePoint(Zone& zone, float x, float y, float z) {
    zone.count += 1;
    zone.sumX += x;
    zone.sumY += y;
    zone.sumZ += z;
    if (x < zone.minX) {
        zone.minX = x;
    }
    if (x > zone.maxX) {
        zone.maxX = x;
    }
    if (y < zone.minY) {
        zone.minY = y;
    }
    if (y > zone.maxY) {
        zone.maxY = y;
    }
    if (z < zone.minZ) {
        zone.minZ = z;
    }
    if (z > zone.maxZ) {
        zone.maxZ = z;
    }
}

// Adds a room point to the zone when it lies in the half-open box (lower bounds included,
// upper bounds excluded; a coordinate that is not a number is never inside).
inline bool AccumulateZonePoint(Zone& zone, float x, float y, float z) {
    if (!(zone.X1 <= x && x < zone.X2 && zone.Y1 <= y && y < zone.Y2 && zone.Z1 <= z &&
          z < zone.Z2)) {
        return false;
    }
    AddZonePoint(zone, x, y, z);
    return true;
}

// Adds every room point of the sensor's frame (its point moved by the sensor's location) to
// the statistics of each enabled zone whose box holds it, whether or not a picture is drawn.
// Points are taken in the order the frame is drawn (rows and columns mirrored as the sensor
// says), so the float sums do not depend on who asks. With clipHumanView, points outside the
// people heights of the frame are left out, as they are from the pictures; a frame larger than
// its buffers adds nothing.
void CountZonePoints(std::span<Zone> zones, const Sensor& sensor, bool clipHumanView);

// A zone's rectangle on the map, in pixels, right and bottom excluded.
struct PixelRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};
// None when a bound maps to no number.
std::optional<PixelRect> ZoneMapRect(const Zone& zone, const View& view);

// Pixels of the rectangle that lie in the picture and are not black.
std::int32_t CountNonBlack(const RgbImage& image, PixelRect rect);

// After all points of a run are counted: for each enabled zone from the last to the first,
// switch the trigger (on above LevelHigh, off at or below LevelLow) and, when the zone has a
// border and there is a map, count its density and draw it there. map is null in a run
// without a map; the triggers are still updated.
void UpdateZoneTriggers(std::vector<Zone>& zones, const View& view, std::int32_t cycleCount,
                        RgbImage* map);
