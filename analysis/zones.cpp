// Zone statistics, triggers and the zones on the map.
#include "analysis/zones.h"

#include "analysis/drawing.h"
#include "analysis/pixel_position.h"
#include "analysis/sensor_frame.h"

#include <algorithm>
#include <cstdint>
#include <emmintrin.h>
#include <limits>
#include <string>

// Hatching lines are this many rows apart.
constexpr std::int32_t HatchSpacing = 6;

void ResetZoneStatistics(std::vector<Zone>& zones) {
    for (Zone& zone : zones) {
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

// Zones counted in one walk over the frame; more take further walks.
constexpr int ZonesPerWalk = 8;

namespace {
// A zone's box.
struct ZoneBox {
    float x1, x2, y1, y2, z1, z2;
};
// A zone's box in every lane of a vector.
struct ZoneLanes {
    __m128 x1, x2, y1, y2, z1, z2;
};
// A zone's running statistics, as AddZonePoint keeps them.
struct ZoneTally {
    float sumX, sumY, sumZ, minX, maxX, minY, maxY, minZ, maxZ;
    std::int32_t count;
};
// Up to ZonesPerWalk enabled zones, with what the walk needs of the sensor: its offset to room
// coordinates and the people heights kept.
struct ZoneWalk {
    int count = 0;
    Zone* zones[ZonesPerWalk];
    ZoneBox boxes[ZonesPerWalk];
    ZoneLanes lanes[ZonesPerWalk];
    ZoneTally tallies[ZonesPerWalk];
    float dx, dy, dz, zMin, zMax;
    __m128 dxs, dys, dzs, zMins, zMaxs;
};
} // namespace

// Adds a point lying in the zone: the same comparisons and additions as AddZonePoint.
[[gnu::always_inline]] static inline void AddToTally(ZoneTally& t, float x, float y, float z) {
    t.count += 1;
    t.sumX += x;
    t.sumY += y;
    t.sumZ += z;
    t.minX = x < t.minX ? x : t.minX;
    t.maxX = x > t.maxX ? x : t.maxX;
    t.minY = y < t.minY ? y : t.minY;
    t.maxY = y > t.maxY ? y : t.maxY;
    t.minZ = z < t.minZ ? z : t.minZ;
    t.maxZ = z > t.maxZ ? z : t.maxZ;
}

// One point into every zone of the walk whose half-open box holds it (a coordinate that is not
// a number lies in none), unless the people heights leave it out.
[[gnu::always_inline]] static inline void TallyPoint(ZoneWalk& w, const Point3& point) {
    if (point.z < w.zMin || point.z > w.zMax) {
        return;
    }
    const float x = point.x + w.dx;
    const float y = point.y + w.dy;
    const float z = point.z + w.dz;
    for (int n = 0; n < w.count; ++n) {
        const ZoneBox& b = w.boxes[n];
        if (b.x1 <= x && x < b.x2 && b.y1 <= y && y < b.y2 && b.z1 <= z && z < b.z2) {
            AddToTally(w.tallies[n], x, y, z);
        }
    }
}

// Four points p[0..3] into every zone of the walk, tested at once; each zone then adds the
// points it holds first to last, or last to first when reversed. GCC 12 does not vectorize
// the three-float stride of the points at -O2, so the four are unpacked by hand: 12 floats
// x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3 as x, y and z vectors.
[[gnu::always_inline]] static inline void TallyFour(ZoneWalk& w, const Point3* p, bool reversed) {
    static_assert(sizeof(Point3) == 3 * sizeof(float));
    const float* f = &p->x;
    const __m128 a = _mm_loadu_ps(f);
    const __m128 b = _mm_loadu_ps(f + 4);
    const __m128 c = _mm_loadu_ps(f + 8);
    const __m128 xs = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2)); // x2 x2 x3 x3
    const __m128 px = _mm_shuffle_ps(a, xs, _MM_SHUFFLE(2, 0, 3, 0));
    const __m128 ys0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1)); // y0 y0 y1 y1
    const __m128 ys1 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3)); // y2 y2 y3 y3
    const __m128 py = _mm_shuffle_ps(ys0, ys1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 zs = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2)); // z0 z0 z1 z1
    const __m128 pz = _mm_shuffle_ps(zs, c, _MM_SHUFFLE(3, 0, 2, 0));
    const __m128 kept = _mm_and_ps(_mm_cmpnlt_ps(pz, w.zMins), _mm_cmpngt_ps(pz, w.zMaxs));
    const __m128 x = _mm_add_ps(px, w.dxs);
    const __m128 y = _mm_add_ps(py, w.dys);
    const __m128 z = _mm_add_ps(pz, w.dzs);
    alignas(16) float rx[4], ry[4], rz[4];
    bool stored = false;
    for (int n = 0; n < w.count; ++n) {
        const ZoneLanes& v = w.lanes[n];
        const __m128 inX = _mm_and_ps(_mm_cmple_ps(v.x1, x), _mm_cmplt_ps(x, v.x2));
        const __m128 inY = _mm_and_ps(_mm_cmple_ps(v.y1, y), _mm_cmplt_ps(y, v.y2));
        const __m128 inZ = _mm_and_ps(_mm_cmple_ps(v.z1, z), _mm_cmplt_ps(z, v.z2));
        unsigned bits = static_cast<unsigned>(
            _mm_movemask_ps(_mm_and_ps(_mm_and_ps(kept, inX), _mm_and_ps(inY, inZ))));
        if (bits == 0) {
            continue;
        }
        if (!stored) {
            _mm_store_ps(rx, x);
            _mm_store_ps(ry, y);
            _mm_store_ps(rz, z);
            stored = true;
        }
        ZoneTally& tally = w.tallies[n];
        while (bits != 0) {
            const int j = reversed ? 31 - __builtin_clz(bits) : __builtin_ctz(bits);
            AddToTally(tally, rx[j], ry[j], rz[j]);
            bits &= ~(1u << j);
        }
    }
}

// One row in the drawing order: first to last, or last to first when mirrored. Four points
// are tested at a time from the row's start; the rest of the row one by one.
static void TallyRow(ZoneWalk& w, const Point3* row, int width, bool mirrored) {
    const int whole = width & ~3;
    if (!mirrored) {
        for (int u = 0; u < whole; u += 4) {
            TallyFour(w, row + u, false);
        }
        for (int u = whole; u < width; ++u) {
            TallyPoint(w, row[u]);
        }
        return;
    }
    for (int u = width - 1; u >= whole; --u) {
        TallyPoint(w, row[u]);
    }
    for (int u = whole - 4; u >= 0; u -= 4) {
        TallyFour(w, row + u, true);
    }
}

// Gathers the next enabled zones from first on into the walk; returns where to go on from.
static std::size_t StartWalk(ZoneWalk& w, std::span<Zone> zones, std::size_t first) {
    w.count = 0;
    for (; first < zones.size() && w.count < ZonesPerWalk; ++first) {
        Zone& zone = zones[first];
        if (!zone.Enabled) {
            continue;
        }
        const int n = w.count++;
        w.zones[n] = &zone;
        w.boxes[n] = {zone.X1, zone.X2, zone.Y1, zone.Y2, zone.Z1, zone.Z2};
        w.lanes[n] = {_mm_set1_ps(zone.X1), _mm_set1_ps(zone.X2), _mm_set1_ps(zone.Y1),
                      _mm_set1_ps(zone.Y2), _mm_set1_ps(zone.Z1), _mm_set1_ps(zone.Z2)};
        w.tallies[n] = {zone.sumX, zone.sumY, zone.sumZ, zone.minX, zone.maxX,
                        zone.minY, zone.maxY, zone.minZ, zone.maxZ, zone.count};
    }
    return first;
}

static void FinishWalk(const ZoneWalk& w) {
    for (int n = 0; n < w.count; ++n) {
        const ZoneTally& t = w.tallies[n];
        Zone& zone = *w.zones[n];
        zone.sumX = t.sumX;
        zone.sumY = t.sumY;
        zone.sumZ = t.sumZ;
        zone.minX = t.minX;
        zone.maxX = t.maxX;
        zone.minY = t.minY;
        zone.maxY = t.maxY;
        zone.minZ = t.minZ;
        zone.maxZ = t.maxZ;
        zone.count = t.count;
    }
}

void CountZonePoints(std::span<Zone> zones, const Sensor& sensor, bool clipHumanView) {
    if (!SensorFrameFits(sensor)) {
        return;
    }
    const int width = sensor.irFrame.width;
    const int height = sensor.irFrame.height;
    const Point3* const points = sensor.pointFrame.points.data();
    ZoneWalk w;
    w.dx = sensor.LocationX;
    w.dy = sensor.LocationY;
    w.dz = sensor.LocationZ;
    // Unclipped, no height is out of range; clipped, a height that is not a number stays in,
    // as it does in the pictures.
    constexpr float Infinity = std::numeric_limits<float>::infinity();
    w.zMin = clipHumanView ? sensor.humansFrame.zMin : -Infinity;
    w.zMax = clipHumanView ? sensor.humansFrame.zMax : Infinity;
    w.dxs = _mm_set1_ps(w.dx);
    w.dys = _mm_set1_ps(w.dy);
    w.dzs = _mm_set1_ps(w.dz);
    w.zMins = _mm_set1_ps(w.zMin);
    w.zMaxs = _mm_set1_ps(w.zMax);
    std::size_t next = 0;
    while ((next = StartWalk(w, zones, next)), w.count > 0) {
        for (int k = 0; k < height; ++k) {
            const int row = sensor.MirrorV ? height - 1 - k : k;
            TallyRow(w, points + static_cast<std::size_t>(row) * width, width, sensor.MirrorH);
        }
        FinishWalk(w);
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

void UpdateZoneTriggers(std::vector<Zone>& zones, const View& view, std::int32_t cycleCount,
                        RgbImage* map) {
    for (std::size_t n = zones.size(); n-- > 0;) {
        Zone& zone = zones[n];
        if (!zone.Enabled) {
            continue;
        }
        if (zone.triggered == 0 && zone.count > zone.LevelHigh) {
            zone.triggered = 1;
            zone.triggerCycle = cycleCount;
        } else if (zone.triggered == 1 && zone.count <= zone.LevelLow) {
            zone.triggered = 0;
            zone.triggerCycle = cycleCount;
        }
        if (zone.Border && map != nullptr) {
            DrawZoneOnMap(zone, view, *map);
        }
    }
}
