// View rendering.
#include "analysis/view_rendering.h"

#include "analysis/drawing.h"
#include "analysis/pixel_position.h"
#include "analysis/steering_view.h"
#include "analysis/zones.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <vector>

const SensorColor SensorColors[SensorColorCount] = {
    {false, true, false}, // green
    {false, true, true},  // cyan
    {true, false, true},  // magenta
    {false, false, true}, // blue
    {true, false, false}, // red
    {true, true, false},  // yellow
};

namespace {

// An enabled zone with its bounds (also as four-lane vectors) and colours, gathered once per
// sensor.
struct ActiveZone {
    __m128 x1v, x2v, y1v, y2v, z1v, z2v;
    __m128i colourV; // colour packed as 0x00BBGGRR in every lane
    float x1, x2, y1, y2, z1, z2;
    Zone* zone;
    Rgb colour;           // (setting * 65535) >> 16: one less than the setting for 1..255
    std::int64_t r, g, b; // settings as given, for colouring intensities
};

std::uint8_t ZoneColourByte(std::int32_t setting) {
    return static_cast<std::uint8_t>((std::int64_t{setting} * 65535) >> 16);
}

[[gnu::always_inline]] inline void Put(std::uint8_t* pixels, std::size_t index, Rgb colour) {
    std::uint8_t* p = pixels + index * 3;
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
}

[[gnu::always_inline]] inline void PutAt(std::uint8_t* pixels, std::size_t width, int column,
                                         int row, Rgb colour) {
    if ((column | row) >= 0) {
        Put(pixels, static_cast<std::size_t>(row) * width + static_cast<std::size_t>(column),
            colour);
    }
}

// The truncated value when 0 <= value < limit, else -1 (also for a value that is not a number).
[[gnu::always_inline]] inline int Coordinate(float value, float limit) {
    return value >= 0.0f && value < limit ? static_cast<int>(value) : -1;
}

// ---- four lanes at a time (SSE2, which every x86-64 processor has)

struct Lanes {
    __m128 x, y, z;
};

// Points p[0..3], 12 floats x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3, as x, y and z vectors.
[[gnu::always_inline]] inline Lanes LoadPoints(const Point3* p) {
    static_assert(sizeof(Point3) == 3 * sizeof(float));
    const float* f = &p->x;
    const __m128 a = _mm_loadu_ps(f);
    const __m128 b = _mm_loadu_ps(f + 4);
    const __m128 c = _mm_loadu_ps(f + 8);
    const __m128 xs = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2)); // b2 b2 c1 c1
    const __m128 x = _mm_shuffle_ps(a, xs, _MM_SHUFFLE(2, 0, 3, 0));
    const __m128 ys0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1)); // a1 a1 b0 b0
    const __m128 ys1 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3)); // b3 b3 c2 c2
    const __m128 y = _mm_shuffle_ps(ys0, ys1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 zs = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2)); // a2 a2 b1 b1
    const __m128 z = _mm_shuffle_ps(zs, c, _MM_SHUFFLE(3, 0, 2, 0));
    return {x, y, z};
}

[[gnu::always_inline]] inline __m128 Reverse(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}
[[gnu::always_inline]] inline __m128i Reverse(__m128i v) {
    return _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
}

// Four 16-bit samples as 32-bit lanes.
[[gnu::always_inline]] inline __m128i LoadSamples(const std::uint16_t* p) {
    return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                              _mm_setzero_si128());
}

// Coordinate() for four lanes: cvttps2dq gives some value for every input, and the mask
// replaces it with -1 wherever the position is not inside.
[[gnu::always_inline]] inline __m128i Coordinates(__m128 value, __m128 limit) {
    const __m128 inside =
        _mm_and_ps(_mm_cmpge_ps(value, _mm_setzero_ps()), _mm_cmplt_ps(value, limit));
    return _mm_or_si128(_mm_cvttps_epi32(_mm_and_ps(value, inside)),
                        _mm_castps_si128(_mm_cmpeq_ps(inside, _mm_setzero_ps())));
}

// A pixel index that no picture has: sides are at most 65535, so an index is below
// 65535 * 65535.
constexpr std::uint32_t NoPixel = 0xFFFFFFFF;

// row * width + column for the lanes where both lie inside (not -1) and paint is set, NoPixel
// elsewhere. Row and width are below 2^16, so the product is the 16 x 16-bit multiply's two
// halves, and the index fits in 32 bits.
[[gnu::always_inline]] inline __m128i PixelIndexes(__m128i column, __m128i row, __m128i width,
                                                   __m128i paint) {
    const __m128i valid =
        _mm_and_si128(paint, _mm_cmpgt_epi32(_mm_or_si128(column, row), _mm_set1_epi32(-1)));
    const __m128i low = _mm_mullo_epi16(row, width);
    const __m128i high = _mm_mulhi_epu16(row, width);
    const __m128i index = _mm_add_epi32(_mm_or_si128(low, _mm_slli_epi32(high, 16)), column);
    return _mm_or_si128(_mm_and_si128(valid, index), _mm_andnot_si128(valid, _mm_set1_epi32(-1)));
}

// A packed colour's red, green and blue bytes.
[[gnu::always_inline]] inline void Store3(std::uint8_t* p, std::uint32_t colour) {
    // p is never null: an index other than NoPixel exists only for a picture that is there.
    std::memcpy(p, &colour, 2); // NOLINT(clang-analyzer-core.NonNullParamChecker)
    p[2] = static_cast<std::uint8_t>(colour >> 16);
}

bool FrameFits(const Sensor& sensor) {
    const int width = sensor.irFrame.width;
    const int height = sensor.irFrame.height;
    if (!PictureSizeValid(width, height)) {
        return false;
    }
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    return pixels <= sensor.irFrame.data.size() && pixels <= sensor.depthFrame.data.size() &&
           pixels <= sensor.pointFrame.points.size();
}

// Each pixel: its point's zones decide the colours (the last zone containing it wins; outside
// every zone the defaults apply when zone 0 exists and ClipZones is off), then the infrared
// pixel and, where the point falls inside them, the projections and the map are painted.
// Positions are tested as floats before they are truncated, so a far or undefined point
// paints nothing.
//
// With Vector, four pixels at a time go through the same single-precision operations lane by
// lane, so the results are bit for bit those of the plain walk; zone sums and painting then go
// lane by lane in pixel order, so sums add up in the same order and where points meet on a
// pixel the last one still wins. Everything the loop reads is copied into locals first: the
// byte stores of painting could otherwise alias any of it.
template <bool Vector>
void RenderFrame(Application& app, const Sensor& sensor, int sensorIndex, SensorPictures& pictures,
                 RgbImage* map) {
    if (!FrameFits(sensor)) {
        return;
    }
    const View& view = SteeringView(app);
    const int width = sensor.irFrame.width;
    const int height = sensor.irFrame.height;
    const std::uint16_t* const depth = sensor.depthFrame.data.data();
    const std::uint16_t* const ir = sensor.irFrame.data.data();
    const Point3* const points = sensor.pointFrame.points.data();
    const bool colorizeDepth = view.ColorizeDepth && sensor.depthFrame.colorR.size() >= 65536 &&
                               sensor.depthFrame.colorG.size() >= 65536 &&
                               sensor.depthFrame.colorB.size() >= 65536;
    const std::uint8_t* const tableR = sensor.depthFrame.colorR.data();
    const std::uint8_t* const tableG = sensor.depthFrame.colorG.data();
    const std::uint8_t* const tableB = sensor.depthFrame.colorB.data();
    std::uint8_t* const irPixels = pictures.ir.width > 0 ? pictures.ir.pixels.data() : nullptr;
    // The x, y and z pictures share the view's size: all there or none.
    const bool projections = pictures.x.width > 0 && pictures.y.width > 0 && pictures.z.width > 0;
    std::uint8_t* const xPixels = pictures.x.pixels.data();
    std::uint8_t* const yPixels = pictures.y.pixels.data();
    std::uint8_t* const zPixels = pictures.z.pixels.data();
    const std::size_t viewWidth = projections ? static_cast<std::size_t>(pictures.x.width) : 0;
    const float viewWidthF = projections ? static_cast<float>(pictures.x.width) : 0.0f;
    const float viewHeightF = projections ? static_cast<float>(pictures.x.height) : 0.0f;
    const bool mapPresent = map != nullptr && map->width > 0 && map->height > 0;
    std::uint8_t* const mapPixels = mapPresent ? map->pixels.data() : nullptr;
    const std::size_t mapWidth = mapPresent ? static_cast<std::size_t>(map->width) : 0;
    const float mapWidthF = mapPresent ? static_cast<float>(map->width) : 0.0f;
    const float mapHeightF = mapPresent ? static_cast<float>(map->height) : 0.0f;

    std::vector<ActiveZone> zones;
    for (Zone& zone : app.zones) {
        if (zone.Enabled) {
            const Rgb colour{ZoneColourByte(zone.ColorR), ZoneColourByte(zone.ColorG),
                             ZoneColourByte(zone.ColorB)};
            zones.push_back({_mm_set1_ps(zone.X1), _mm_set1_ps(zone.X2), _mm_set1_ps(zone.Y1),
                             _mm_set1_ps(zone.Y2), _mm_set1_ps(zone.Z1), _mm_set1_ps(zone.Z2),
                             _mm_set1_epi32(colour.r | colour.g << 8 | colour.b << 16), zone.X1,
                             zone.X2, zone.Y1, zone.Y2, zone.Z1, zone.Z2, &zone, colour,
                             zone.ColorR, zone.ColorG, zone.ColorB});
        }
    }
    const ActiveZone* const zonesBegin = zones.data();
    const ActiveZone* const zonesEnd = zones.data() + zones.size();
    const bool paintOutside = !view.ClipZones && !app.zones.empty();
    const bool colorizeZone = view.ColorizeZone;
    const bool colorizeSensor = view.ColorizeSensor;
    const SensorColor sensorColor = SensorColors[sensorIndex % SensorColorCount];
    const std::uint8_t maskR = sensorColor.red ? 0xFF : 0;
    const std::uint8_t maskG = sensorColor.green ? 0xFF : 0;
    const std::uint8_t maskB = sensorColor.blue ? 0xFF : 0;
    // Intensity a = min(intensity * Brightness, 65535), or the raw intensity for brightness 0;
    // the shade of grey and sensor colours is a >> 8, or full for brightness 0. A negative
    // brightness gives black rather than a negative intensity.
    const std::int64_t gain = view.Brightness != 0 ? view.Brightness : 1;
    const std::uint8_t shadeFull = view.Brightness != 0 ? 0 : 255;
    const float zoom = view.Zoom;
    const float shiftX = view.ShiftX;
    const float shiftY = view.ShiftY;
    const float shiftZ = view.ShiftZ;
    const float mapZoom = view.MapZoom;
    const float mapShiftX = view.MapShiftX;
    const float mapShiftY = view.MapShiftY;
    const float locationX = sensor.LocationX;
    const float locationY = sensor.LocationY;
    const float locationZ = sensor.LocationZ;
    const bool clipHuman = view.ClipHumanView;
    const float zMin = sensor.humansFrame.zMin;
    const float zMax = sensor.humansFrame.zMax;
    const bool mirrorH = sensor.MirrorH;
    const bool mirrorV = sensor.MirrorV;
    const bool swapAxis = sensor.SwapAxis;

    // Paints the infrared pixel (u, k) and the pixel's point into the projections and the map,
    // given its intensity a (0..65535), depth value, the last enabled zone containing it (null
    // for none) and its truncated positions (-1 outside): px in the view's width, py in its
    // width and height, pz in its height, and on the map.
    auto paint = [=](int k, int u, std::int64_t a, std::uint16_t d, const ActiveZone* inside,
                     int px, int pyWide, int pyHigh, int pz, int mapX, int mapY)
        __attribute__((always_inline)) {
        const std::uint8_t grey = static_cast<std::uint8_t>(a >> 8);
        const std::uint8_t shade = grey | shadeFull;
        const Rgb depthColour =
            colorizeDepth ? Rgb{tableR[d], tableG[d], tableB[d]} : Rgb{grey, grey, grey};
        const Rgb sensorColour{static_cast<std::uint8_t>(shade & maskR),
                               static_cast<std::uint8_t>(shade & maskG),
                               static_cast<std::uint8_t>(shade & maskB)};
        Rgb irColour = depthColour;
        Rgb sideColour;
        Rgb topColour;
        if (inside != nullptr) {
            if (colorizeZone) {
                irColour = {static_cast<std::uint8_t>((inside->r * a) >> 16),
                            static_cast<std::uint8_t>((inside->g * a) >> 16),
                            static_cast<std::uint8_t>((inside->b * a) >> 16)};
            }
            sideColour = inside->colour;
            topColour = colorizeSensor ? sensorColour : inside->colour;
        } else if (paintOutside) {
            const Rgb plain{shade, shade, shade};
            sideColour = colorizeDepth ? depthColour : plain;
            topColour = colorizeDepth ? depthColour : colorizeSensor ? sensorColour : plain;
        }
        if (irPixels != nullptr) {
            Put(irPixels,
                swapAxis ? static_cast<std::size_t>(u) * height + k
                         : static_cast<std::size_t>(k) * width + u,
                irColour);
        }
        if (inside == nullptr && !paintOutside) {
            return;
        }
        // x picture: (y, z); y picture: (x, z); z picture: (x, y).
        PutAt(xPixels, viewWidth, pyWide, pz, sideColour);
        PutAt(yPixels, viewWidth, px, pz, sideColour);
        PutAt(zPixels, viewWidth, px, pyHigh, topColour);
        PutAt(mapPixels, mapWidth, mapX, mapY, topColour);
    };

    // The plain walk: one pixel.
    auto pixel = [=](int k, int u) __attribute__((always_inline)) {
        const std::size_t i = static_cast<std::size_t>(mirrorV ? height - 1 - k : k) * width +
                              (mirrorH ? width - 1 - u : u);
        const Point3 point = points[i];
        if (clipHuman && (point.z < zMin || point.z > zMax)) {
            return;
        }
        const std::int64_t a = std::clamp<std::int64_t>(ir[i] * gain, 0, 65535);
        const float roomX = point.x + locationX;
        const float roomY = point.y + locationY;
        const float roomZ = point.z + locationZ;
        const ActiveZone* inside = nullptr;
        for (const ActiveZone* zone = zonesBegin; zone != zonesEnd; ++zone) {
            if (zone->x1 <= roomX && roomX < zone->x2 && zone->y1 <= roomY && roomY < zone->y2 &&
                zone->z1 <= roomZ && roomZ < zone->z2) {
                AddZonePoint(*zone->zone, roomX, roomY, roomZ);
                inside = zone;
            }
        }
        const float px = zoom * point.x + shiftX;
        const float py = zoom * point.y + shiftY;
        const float pz = zoom * point.z + shiftZ;
        paint(k, u, a, depth[i], inside, Coordinate(px, viewWidthF), Coordinate(py, viewWidthF),
              Coordinate(py, viewHeightF), Coordinate(pz, viewHeightF),
              Coordinate(mapZoom * roomX + mapShiftX, mapWidthF),
              Coordinate(mapZoom * roomY + mapShiftY, mapHeightF));
    };

    // ---- four pixels at a time. Colours are packed as 0x00BBGGRR, so that red comes first
    // in memory.
    const __m128 zMinV = _mm_set1_ps(zMin);
    const __m128 zMaxV = _mm_set1_ps(zMax);
    const __m128 gainV = _mm_set1_ps(static_cast<float>(gain));
    const __m128 brightest = _mm_set1_ps(65535.0f);
    const __m128 locationXV = _mm_set1_ps(locationX);
    const __m128 locationYV = _mm_set1_ps(locationY);
    const __m128 locationZV = _mm_set1_ps(locationZ);
    const __m128 zoomV = _mm_set1_ps(zoom);
    const __m128 shiftXV = _mm_set1_ps(shiftX);
    const __m128 shiftYV = _mm_set1_ps(shiftY);
    const __m128 shiftZV = _mm_set1_ps(shiftZ);
    const __m128 mapZoomV = _mm_set1_ps(mapZoom);
    const __m128 mapShiftXV = _mm_set1_ps(mapShiftX);
    const __m128 mapShiftYV = _mm_set1_ps(mapShiftY);
    const __m128 viewWidthV = _mm_set1_ps(viewWidthF);
    const __m128 viewHeightV = _mm_set1_ps(viewHeightF);
    const __m128 mapWidthV = _mm_set1_ps(mapWidthF);
    const __m128 mapHeightV = _mm_set1_ps(mapHeightF);
    const __m128i viewWidthI = _mm_set1_epi32(static_cast<int>(viewWidth));
    const __m128i mapWidthI = _mm_set1_epi32(static_cast<int>(mapWidth));
    const __m128i shadeFullV = _mm_set1_epi32(shadeFull != 0 ? 0xFFFFFF : 0);
    const __m128i sensorMaskV = _mm_set1_epi32(maskR | maskG << 8 | maskB << 16);
    const __m128i paintOutsideV = _mm_set1_epi32(paintOutside ? -1 : 0);

    auto block = [=](int k, int u) __attribute__((always_inline)) {
        // Lane j is destination pixel u + j; mirrored, its source is the (3 - j)-th of the four.
        const std::size_t first = static_cast<std::size_t>(mirrorV ? height - 1 - k : k) * width +
                                  (mirrorH ? width - 4 - u : u);
        Lanes p = LoadPoints(points + first);
        __m128i irs = LoadSamples(ir + first);
        __m128i depths = LoadSamples(depth + first);
        if (mirrorH) {
            p = {Reverse(p.x), Reverse(p.y), Reverse(p.z)};
            irs = Reverse(irs);
            depths = Reverse(depths);
        }
        const __m128 skipV = clipHuman
                                 ? _mm_or_ps(_mm_cmplt_ps(p.z, zMinV), _mm_cmpgt_ps(p.z, zMaxV))
                                 : _mm_setzero_ps();
        const int skip = _mm_movemask_ps(skipV);
        // Products below 2^24 are exact as floats, and larger ones clamp to 65535 whatever
        // their rounding, so this is min(max(intensity * gain, 0), 65535) exactly.
        const __m128i a = _mm_cvttps_epi32(_mm_max_ps(
            _mm_min_ps(_mm_mul_ps(_mm_cvtepi32_ps(irs), gainV), brightest), _mm_setzero_ps()));
        const __m128 roomX = _mm_add_ps(p.x, locationXV);
        const __m128 roomY = _mm_add_ps(p.y, locationYV);
        const __m128 roomZ = _mm_add_ps(p.z, locationZV);

        const ActiveZone* inside[4] = {nullptr, nullptr, nullptr, nullptr};
        __m128i insideAny = _mm_setzero_si128();
        __m128i zoneColour = _mm_setzero_si128();
        alignas(16) float rx[4], ry[4], rz[4];
        bool stored = false;
        for (const ActiveZone* zone = zonesBegin; zone != zonesEnd; ++zone) {
            const __m128 in = _mm_and_ps(
                _mm_and_ps(
                    _mm_and_ps(_mm_cmple_ps(zone->x1v, roomX), _mm_cmplt_ps(roomX, zone->x2v)),
                    _mm_and_ps(_mm_cmple_ps(zone->y1v, roomY), _mm_cmplt_ps(roomY, zone->y2v))),
                _mm_and_ps(_mm_cmple_ps(zone->z1v, roomZ), _mm_cmplt_ps(roomZ, zone->z2v)));
            int bits = _mm_movemask_ps(in) & ~skip;
            if (bits == 0) {
                continue;
            }
            const __m128i inI = _mm_castps_si128(in);
            insideAny = _mm_or_si128(insideAny, inI);
            zoneColour =
                _mm_or_si128(_mm_and_si128(inI, zone->colourV), _mm_andnot_si128(inI, zoneColour));
            if (!stored) {
                _mm_store_ps(rx, roomX);
                _mm_store_ps(ry, roomY);
                _mm_store_ps(rz, roomZ);
                stored = true;
            }
            for (; bits != 0; bits &= bits - 1) {
                const int j = __builtin_ctz(static_cast<unsigned>(bits));
                AddZonePoint(*zone->zone, rx[j], ry[j], rz[j]);
                inside[j] = zone;
            }
        }

        // Colours: grey, shade (grey or full), the sensor's colour at that shade, the depth's.
        const __m128i grey = _mm_srli_epi32(a, 8);
        const __m128i greys =
            _mm_or_si128(_mm_or_si128(grey, _mm_slli_epi32(grey, 8)), _mm_slli_epi32(grey, 16));
        const __m128i shades = _mm_or_si128(greys, shadeFullV);
        const __m128i sensorShade = _mm_and_si128(shades, sensorMaskV);
        __m128i depthColour = greys;
        if (colorizeDepth) {
            alignas(16) std::uint32_t d[4], packed[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(d), depths);
            for (int j = 0; j < 4; ++j) {
                packed[j] = tableR[d[j]] | tableG[d[j]] << 8 | tableB[d[j]] << 16;
            }
            depthColour = _mm_load_si128(reinterpret_cast<const __m128i*>(packed));
        }
        const __m128i outsideSide = colorizeDepth ? depthColour : shades;
        const __m128i outsideTop = colorizeDepth    ? depthColour
                                   : colorizeSensor ? sensorShade
                                                    : shades;
        const __m128i insideTop = colorizeSensor ? sensorShade : zoneColour;
        const __m128i side = _mm_or_si128(_mm_and_si128(insideAny, zoneColour),
                                          _mm_andnot_si128(insideAny, outsideSide));
        const __m128i top = _mm_or_si128(_mm_and_si128(insideAny, insideTop),
                                         _mm_andnot_si128(insideAny, outsideTop));
        // Lanes that paint the projections and the map: inside a zone or painted as outside,
        // and not skipped.
        const __m128i paintV =
            _mm_andnot_si128(_mm_castps_si128(skipV), _mm_or_si128(insideAny, paintOutsideV));

        const __m128 px = _mm_add_ps(_mm_mul_ps(zoomV, p.x), shiftXV);
        const __m128 py = _mm_add_ps(_mm_mul_ps(zoomV, p.y), shiftYV);
        const __m128 pz = _mm_add_ps(_mm_mul_ps(zoomV, p.z), shiftZV);
        const __m128 mx = _mm_add_ps(_mm_mul_ps(mapZoomV, roomX), mapShiftXV);
        const __m128 my = _mm_add_ps(_mm_mul_ps(mapZoomV, roomY), mapShiftYV);
        const __m128i cx = Coordinates(px, viewWidthV);
        const __m128i cz = Coordinates(pz, viewHeightV);
        alignas(16) std::uint32_t xAt[4], yAt[4], zAt[4], mapAt[4], irs32[4], sides[4], tops[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(xAt),
                        PixelIndexes(Coordinates(py, viewWidthV), cz, viewWidthI, paintV));
        _mm_store_si128(reinterpret_cast<__m128i*>(yAt), PixelIndexes(cx, cz, viewWidthI, paintV));
        _mm_store_si128(reinterpret_cast<__m128i*>(zAt),
                        PixelIndexes(cx, Coordinates(py, viewHeightV), viewWidthI, paintV));
        _mm_store_si128(reinterpret_cast<__m128i*>(mapAt),
                        PixelIndexes(Coordinates(mx, mapWidthV), Coordinates(my, mapHeightV),
                                     mapWidthI, paintV));
        _mm_store_si128(reinterpret_cast<__m128i*>(irs32), depthColour);
        _mm_store_si128(reinterpret_cast<__m128i*>(sides), side);
        _mm_store_si128(reinterpret_cast<__m128i*>(tops), top);
        if (colorizeZone && stored) {
            alignas(16) std::int32_t as[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(as), a);
            for (int j = 0; j < 4; ++j) {
                if (inside[j] != nullptr) {
                    const std::int64_t intensity = as[j];
                    irs32[j] = static_cast<std::uint8_t>((inside[j]->r * intensity) >> 16) |
                               static_cast<std::uint8_t>((inside[j]->g * intensity) >> 16) << 8 |
                               static_cast<std::uint8_t>((inside[j]->b * intensity) >> 16) << 16;
                }
            }
        }
        // The infrared pixels of the block: along a row, or down a column with SwapAxis.
        std::uint8_t* const irBlock =
            irPixels == nullptr
                ? nullptr
                : irPixels + 3 * (swapAxis ? static_cast<std::size_t>(u) * height + k
                                           : static_cast<std::size_t>(k) * width + u);
        const std::size_t irStep = swapAxis ? 3 * static_cast<std::size_t>(height) : 3;
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            if (skip >> j & 1) {
                continue;
            }
            if (irPixels != nullptr) {
                Store3(irBlock + j * irStep, irs32[j]);
            }
            if (xAt[j] != NoPixel) {
                Store3(xPixels + 3 * std::size_t{xAt[j]}, sides[j]);
            }
            if (yAt[j] != NoPixel) {
                Store3(yPixels + 3 * std::size_t{yAt[j]}, sides[j]);
            }
            if (zAt[j] != NoPixel) {
                Store3(zPixels + 3 * std::size_t{zAt[j]}, tops[j]);
            }
            if (mapAt[j] != NoPixel) {
                Store3(mapPixels + 3 * std::size_t{mapAt[j]}, tops[j]);
            }
        }
    };

    for (int k = 0; k < height; ++k) {
        int u = 0;
        if constexpr (Vector) {
            for (; u + 4 <= width; u += 4) {
                block(k, u);
            }
        }
        for (; u < width; ++u) {
            pixel(k, u);
        }
    }
}

} // namespace

void RenderSensorViews(Application& app, const Sensor& sensor, int sensorIndex,
                       SensorPictures& pictures, RgbImage* map) {
    RenderFrame<true>(app, sensor, sensorIndex, pictures, map);
}

void RenderSensorViewsPlain(Application& app, const Sensor& sensor, int sensorIndex,
                            SensorPictures& pictures, RgbImage* map) {
    RenderFrame<false>(app, sensor, sensorIndex, pictures, map);
}

// Four lines: left side, right side, top side, bottom side.
static void DrawRectangle(RgbImage& image, std::int32_t a1, std::int32_t b1, std::int32_t a2,
                          std::int32_t b2, Rgb colour) {
    DrawLine(image, a1, b1, a1, b2, colour);
    DrawLine(image, a2, b1, a2, b2, colour);
    DrawLine(image, a1, b1, a2, b1, colour);
    DrawLine(image, a1, b2, a2, b2, colour);
}

void DrawZoneBoxes(const Application& app, const Sensor& sensor, SensorPictures& pictures) {
    const View& view = SteeringView(app);
    const float zoom = view.Zoom;
    for (const Zone& zone : app.zones) {
        if (!zone.Enabled || !zone.Border) {
            continue;
        }
        const auto xa = TruncateToPixel((zone.X1 - sensor.LocationX) * zoom + view.ShiftX);
        const auto xb = TruncateToPixel((zone.X2 - sensor.LocationX) * zoom + view.ShiftX);
        const auto ya = TruncateToPixel((zone.Y1 - sensor.LocationY) * zoom + view.ShiftY);
        const auto yb = TruncateToPixel((zone.Y2 - sensor.LocationY) * zoom + view.ShiftY);
        const auto za = TruncateToPixel((zone.Z1 - sensor.LocationZ) * zoom + view.ShiftZ);
        const auto zb = TruncateToPixel((zone.Z2 - sensor.LocationZ) * zoom + view.ShiftZ);
        if (!xa || !xb || !ya || !yb || !za || !zb) {
            continue;
        }
        const Rgb colour{static_cast<std::uint8_t>(zone.ColorR),
                         static_cast<std::uint8_t>(zone.ColorG),
                         static_cast<std::uint8_t>(zone.ColorB)};
        DrawRectangle(pictures.x, *ya, *za, *yb, *zb, colour);
        DrawRectangle(pictures.y, *xa, *za, *xb, *zb, colour);
        DrawRectangle(pictures.z, *xa, *ya, *xb, *yb, colour);
    }
}
