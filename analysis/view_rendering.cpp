// View rendering.
#include "analysis/view_rendering.h"

#include "analysis/drawing.h"
#include "analysis/pixel_position.h"
#include "analysis/sensor_frame.h"
#include "analysis/view_kernel.h"
#include "analysis/zones.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <vector>

// Paints one sensor's frame into its infrared picture, three projections and an optional map
// shared with other sensors. RenderSensorViews chooses by SIMD level between RenderPlain, which
// writes picture bytes directly, and RenderLanes, which fills a RenderJob, stages the pictures as
// 32-bit words, runs a kernel over them and writes them back. Both routes apply the same rules for
// zones, colours and positions, so a change to one belongs in the other and in the kernel. Nothing
// here clears a picture: pixels that no point reaches keep what they held, and later paint covers
// earlier paint. DrawZoneBoxes adds the zone outlines in a separate call.
const SensorColor SensorColors[SensorColorCount] = {
    {false, true, false}, // green
    {false, true, true},  // cyan
    {true, false, true},  // magenta
    {false, false, true}, // blue
    {true, false, false}, // red
    {true, true, false},  // yellow
};

namespace {

// The 64-bit product cannot overflow for any setting. 0 stays 0, 255 gives 16711425 >> 16 = 254
// and 256 gives 255; beyond that only the low byte is kept, so 257 gives 0.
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
    // The OR of two ints is negative exactly when at least one of them is, so one test catches a
    // -1 from Coordinate in either place. Upper limits are not tested here; Coordinate has already
    // applied them.
    if ((column | row) >= 0) {
        Put(pixels, static_cast<std::size_t>(row) * width + static_cast<std::size_t>(column),
            colour);
    }
}

// The truncated value when 0 <= value < limit, else -1 (also for a value that is not a number).
[[gnu::always_inline]] inline int Coordinate(float value, float limit) {
    // Testing before the cast matters: -0.5 would truncate to 0 and paint the first column. A
    // limit of 0 rejects every value, which is how absent pictures are kept from being painted.
    return value >= 0.0f && value < limit ? static_cast<int>(value) : -1;
}

bool PicturePresent(const RgbImage& picture, int width, int height) {
    // The sign tests come first, so the size product is formed only from positive numbers. A
    // buffer longer than needed is accepted, a shorter one makes the picture count as absent.
    return width > 0 && height > 0 && picture.width == width && picture.height == height &&
           picture.pixels.size() >= static_cast<std::size_t>(width) * height * 3;
}

// The infrared picture takes the frame's layout, turned by SwapAxis.
bool InfraredPresent(const Sensor& sensor, const RgbImage& picture) {
    // With SwapAxis a frame 640 wide and 480 high needs a picture 480 wide and 640 high; any other
    // size counts as absent.
    const int width = sensor.irFrame.width;
    const int height = sensor.irFrame.height;
    return sensor.SwapAxis ? PicturePresent(picture, height, width)
                           : PicturePresent(picture, width, height);
}

// The x, y and z pictures share the view's size: all there or none.
bool ProjectionsPresent(const SensorPictures& pictures) {
    // The x picture sets the size that the other two must match, because the painting code indexes
    // all three with a single width and height.
    const int width = pictures.x.width;
    const int height = pictures.x.height;
    return PicturePresent(pictures.x, width, height) && PicturePresent(pictures.y, width, height) &&
           PicturePresent(pictures.z, width, height);
}

bool MapPresent(const RgbImage* map) {
    // The map has no size to match, so it is compared with its own: any positive size with enough
    // bytes will do.
    return map != nullptr && PicturePresent(*map, map->width, map->height);
}

// An enabled zone with its bounds and colours, gathered once per sensor.
struct ActiveZone {
    // Bounds in room coordinates, the lower one inside and the upper one outside, so a point on
    // the border between two adjoining zones belongs to one of them. A zone whose x1 is not below
    // its x2 contains nothing.
    float x1, x2, y1, y2, z1, z2;
    Rgb colour;           // (setting * 65535) >> 16: one less than the setting for 1..255
    std::int64_t r, g, b; // settings as given, for colouring intensities
};

// The plain walk, one pixel at a time: its point's zones decide the colours (the last zone
// containing it wins; outside every zone the defaults apply when zone 0 exists and ClipZones is
// off), then the infrared pixel and, where the point falls inside them, the projections and the
// map are painted. Positions are tested as floats before they are truncated, so a far or
// undefined point paints nothing. The zones only colour the points here; CountZonePoints counts
// them.
void RenderPlain(const DrawScene& scene, const Sensor& sensor, int sensorIndex,
                 SensorPictures& pictures, RgbImage* map) {
    // The walk below reads depth, intensity and points through raw pointers using the infrared
    // frame's size, so a frame that fails this check leaves every picture as it was.
    if (!SensorFrameFits(sensor)) {
        return;
    }
    const View& view = scene.view;
    const int width = sensor.irFrame.width;
    const int height = sensor.irFrame.height;
    const std::uint16_t* const depth = sensor.depthFrame.data.data();
    const std::uint16_t* const ir = sensor.irFrame.data.data();
    const Point3* const points = sensor.pointFrame.points.data();
    // A 16-bit depth value can index up to 65535, so all three tables need 65536 entries. With any
    // of them shorter, the pixels fall back to grey.
    const bool colorizeDepth = view.ColorizeDepth && sensor.depthFrame.colorR.size() >= 65536 &&
                               sensor.depthFrame.colorG.size() >= 65536 &&
                               sensor.depthFrame.colorB.size() >= 65536;
    const std::uint8_t* const tableR = sensor.depthFrame.colorR.data();
    const std::uint8_t* const tableG = sensor.depthFrame.colorG.data();
    const std::uint8_t* const tableB = sensor.depthFrame.colorB.data();
    std::uint8_t* const irPixels =
        InfraredPresent(sensor, pictures.ir) ? pictures.ir.pixels.data() : nullptr;
    // The projection pointers taken next are used only when this holds; otherwise the zero limits
    // below turn every coordinate into -1 before PutAt could write.
    const bool projections = ProjectionsPresent(pictures);
    std::uint8_t* const xPixels = pictures.x.pixels.data();
    std::uint8_t* const yPixels = pictures.y.pixels.data();
    std::uint8_t* const zPixels = pictures.z.pixels.data();
    const std::size_t viewWidth = projections ? static_cast<std::size_t>(pictures.x.width) : 0;
    const float viewWidthF = projections ? static_cast<float>(pictures.x.width) : 0.0f;
    const float viewHeightF = projections ? static_cast<float>(pictures.x.height) : 0.0f;
    const bool mapPresent = MapPresent(map);
    std::uint8_t* const mapPixels = mapPresent ? map->pixels.data() : nullptr;
    const std::size_t mapWidth = mapPresent ? static_cast<std::size_t>(map->width) : 0;
    const float mapWidthF = mapPresent ? static_cast<float>(map->width) : 0.0f;
    const float mapHeightF = mapPresent ? static_cast<float>(map->height) : 0.0f;

    std::vector<ActiveZone> zones;
    // Scene order is kept, since the rule that the last matching zone wins depends on it. The walk
    // holds pointers into this vector, so it must not grow after this loop.
    for (const Zone& zone : scene.zones) {
        if (zone.Enabled) {
            zones.push_back({zone.X1, zone.X2, zone.Y1, zone.Y2, zone.Z1, zone.Z2,
                             Rgb{ZoneColourByte(zone.ColorR), ZoneColourByte(zone.ColorG),
                                 ZoneColourByte(zone.ColorB)},
                             zone.ColorR, zone.ColorG, zone.ColorB});
        }
    }
    // This looks at the whole list, not just the enabled zones: with a single disabled zone and
    // ClipZones off, every point is painted as outside, while an empty list paints no projections
    // or map at all.
    const bool paintOutside = !view.ClipZones && !scene.zones.empty();
    // Indexes from SensorColorCount on start again at green. The index must not be negative, as
    // the remainder would be negative too.
    const SensorColor sensorColor = SensorColors[sensorIndex % SensorColorCount];
    const std::uint8_t maskR = sensorColor.red ? 0xFF : 0;
    const std::uint8_t maskG = sensorColor.green ? 0xFF : 0;
    const std::uint8_t maskB = sensorColor.blue ? 0xFF : 0;
    // Intensity a = min(intensity * Brightness, 65535), or the raw intensity for brightness 0;
    // the shade of grey and sensor colours is a >> 8, or full for brightness 0. A negative
    // brightness gives black rather than a negative intensity.
    const std::int64_t gain = view.Brightness != 0 ? view.Brightness : 1;
    // ORed into the grey, 255 forces full shade and 0 changes nothing. Intensity 1000 at
    // brightness 4 gives a = 4000 and a shade of 15; at brightness 0 the infrared grey is 1000 >>
    // 8 = 3, but the projections get 255.
    const std::uint8_t shadeFull = view.Brightness != 0 ? 0 : 255;

    for (int k = 0; k < height; ++k) {
        for (int u = 0; u < width; ++u) {
            // Mirroring changes only where a pixel is read, never where it is written. In a frame
            // 4 wide and 3 high with both mirrors on, destination (k 0, u 0) reads row 2, column
            // 3, which is index 11.
            const std::size_t i =
                static_cast<std::size_t>(sensor.MirrorV ? height - 1 - k : k) * width +
                (sensor.MirrorH ? width - 1 - u : u);
            const Point3 point = points[i];
            // Heights are compared before LocationZ is added. A clipped pixel is left alone in the
            // infrared picture too, while a z that is not a number fails both comparisons and goes
            // on.
            if (view.ClipHumanView &&
                (point.z < sensor.humansFrame.zMin || point.z > sensor.humansFrame.zMax)) {
                continue;
            }
            const std::int64_t a = std::clamp<std::int64_t>(ir[i] * gain, 0, 65535);
            // Zones and the map work in room coordinates, which add the sensor's location; the
            // projections further down use the point as the sensor gave it.
            const float roomX = point.x + sensor.LocationX;
            const float roomY = point.y + sensor.LocationY;
            const float roomZ = point.z + sensor.LocationZ;
            const ActiveZone* inside = nullptr;
            // There is no early exit, because a later zone must be able to replace an earlier
            // match.
            for (const ActiveZone& zone : zones) {
                if (zone.x1 <= roomX && roomX < zone.x2 && zone.y1 <= roomY && roomY < zone.y2 &&
                    zone.z1 <= roomZ && roomZ < zone.z2) {
                    inside = &zone;
                }
            }
            const std::uint8_t grey = static_cast<std::uint8_t>(a >> 8);
            const std::uint8_t shade = grey | shadeFull;
            const std::uint16_t d = depth[i];
            const Rgb depthColour =
                colorizeDepth ? Rgb{tableR[d], tableG[d], tableB[d]} : Rgb{grey, grey, grey};
            const Rgb sensorColour{static_cast<std::uint8_t>(shade & maskR),
                                   static_cast<std::uint8_t>(shade & maskG),
                                   static_cast<std::uint8_t>(shade & maskB)};
            // Zones change the infrared colour only with ColorizeZone; otherwise the pixel keeps
            // its depth colour or grey, inside a zone or not.
            Rgb irColour = depthColour;
            Rgb sideColour;
            Rgb topColour;
            if (inside != nullptr) {
                if (view.ColorizeZone) {
                    // Scales the setting by the intensity: 255 at intensity 32768 gives 8355840 >>
                    // 16 = 127, and at 65535 it gives 254.
                    irColour = {static_cast<std::uint8_t>((inside->r * a) >> 16),
                                static_cast<std::uint8_t>((inside->g * a) >> 16),
                                static_cast<std::uint8_t>((inside->b * a) >> 16)};
                }
                // The side pictures keep the zone's colour even with ColorizeSensor; only the z
                // picture and the map then switch to the sensor's colour.
                sideColour = inside->colour;
                topColour = view.ColorizeSensor ? sensorColour : inside->colour;
            } else if (paintOutside) {
                const Rgb plain{shade, shade, shade};
                sideColour = colorizeDepth ? depthColour : plain;
                topColour = colorizeDepth         ? depthColour
                            : view.ColorizeSensor ? sensorColour
                                                  : plain;
            }
            // This comes before the test for unpainted points, so ClipZones hides points from the
            // projections and the map but not from the infrared picture. With SwapAxis a
            // destination row is height pixels long: for a frame 4 wide and 3 high, k 1 and u 2
            // land on pixel 2 * 3 + 1 = 7.
            if (irPixels != nullptr) {
                Put(irPixels,
                    sensor.SwapAxis ? static_cast<std::size_t>(u) * height + k
                                    : static_cast<std::size_t>(k) * width + u,
                    irColour);
            }
            // Such a point was given no side or top colour, so going on would paint it black.
            if (inside == nullptr && !paintOutside) {
                continue;
            }
            // x picture: (y, z); y picture: (x, z); z picture: (x, y).
            const float px = view.Zoom * point.x + view.ShiftX;
            const float py = view.Zoom * point.y + view.ShiftY;
            const float pz = view.Zoom * point.z + view.ShiftZ;
            const int columnX = Coordinate(px, viewWidthF);
            const int rowZ = Coordinate(pz, viewHeightF);
            // The same py is tested against the width here, where y runs along the columns, and
            // against the height in the z picture, where it runs down the rows. There is no depth
            // test: of two points meeting on a pixel, the later one in the walk stays.
            PutAt(xPixels, viewWidth, Coordinate(py, viewWidthF), rowZ, sideColour);
            PutAt(yPixels, viewWidth, columnX, rowZ, sideColour);
            PutAt(zPixels, viewWidth, columnX, Coordinate(py, viewHeightF), topColour);
            PutAt(mapPixels, mapWidth, Coordinate(view.MapZoom * roomX + view.MapShiftX, mapWidthF),
                  Coordinate(view.MapZoom * roomY + view.MapShiftY, mapHeightF), topColour);
        }
    }
}

// SSE2, which every x86-64 processor has: four pixels per vector.
struct Sse2Ops {
    using F = __m128;
    using I = __m128i;
    // The kernel sizes its arrays and steps by this number, and the loads and stores below must
    // handle exactly as many pixels.
    static constexpr int Lanes = 4;
    static F Set1F(float value) { return _mm_set1_ps(value); }
    static I Set1I(std::int32_t value) { return _mm_set1_epi32(value); }
    static F ZeroF() { return _mm_setzero_ps(); }
    static I ZeroI() { return _mm_setzero_si128(); }
    static F Add(F a, F b) { return _mm_add_ps(a, b); }
    static I Add(I a, I b) { return _mm_add_epi32(a, b); }
    static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
    static F Min(F a, F b) { return _mm_min_ps(a, b); }
    static F Max(F a, F b) { return _mm_max_ps(a, b); }
    static F CmpLt(F a, F b) { return _mm_cmplt_ps(a, b); }
    static F CmpLe(F a, F b) { return _mm_cmple_ps(a, b); }
    static F CmpGt(F a, F b) { return _mm_cmpgt_ps(a, b); }
    static F CmpGe(F a, F b) { return _mm_cmpge_ps(a, b); }
    static F AndF(F a, F b) { return _mm_and_ps(a, b); }
    static F OrF(F a, F b) { return _mm_or_ps(a, b); }
    static I AndI(I a, I b) { return _mm_and_si128(a, b); }
    static I OrI(I a, I b) { return _mm_or_si128(a, b); }
    static I AndNotI(I a, I b) { return _mm_andnot_si128(a, b); }
    template <int Bits> static I ShiftLeft(I a) { return _mm_slli_epi32(a, Bits); }
    template <int Bits> static I ShiftRight(I a) { return _mm_srli_epi32(a, Bits); }
    // A bitwise blend, so each mask lane must be all ones or all zeros; anything between would mix
    // the bits of a and b.
    static I Select(I mask, I a, I b) {
        return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
    }
    // Bit j is the sign bit of lane j, which lets the kernel find lanes by counting trailing
    // zeros.
    static int MaskBits(F mask) { return _mm_movemask_ps(mask); }
    // NaN and values outside the int range come out as the smallest int. The kernel converts
    // before it knows which lanes are inside, then swaps the index of every other lane for the
    // word past the picture.
    static I ToInts(F a) { return _mm_cvttps_epi32(a); }
    static F ToFloats(I a) { return _mm_cvtepi32_ps(a); }
    static I AsInts(F a) { return _mm_castps_si128(a); }
    static F AsFloats(I a) { return _mm_castsi128_ps(a); }
    // Without a 32-bit multiply: the 16 x 16-bit multiply's two halves.
    static I MulIndex(I a, I b) {
        // Both factors must be below 65536, so that the upper half of each lane multiplies to
        // zero. For 300 * 640 = 192000 the low half is 60928 and the high half 2, and 2 << 16 |
        // 60928 restores the product.
        return _mm_or_si128(_mm_mullo_epi16(a, b), _mm_slli_epi32(_mm_mulhi_epu16(a, b), 16));
    }
    // Points p[0..3], 12 floats x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3, as x, y and z vectors.
    static void LoadPoints(const Point3* p, F& x, F& y, F& z) {
        // The loads below read four points as 12 floats in a row, so padding in Point3 would put
        // coordinates in the wrong lanes.
        static_assert(sizeof(Point3) == 3 * sizeof(float));
        const float* f = &p->x;
        const F a = _mm_loadu_ps(f);
        const F b = _mm_loadu_ps(f + 4);
        const F c = _mm_loadu_ps(f + 8);
        // _MM_SHUFFLE names lanes from the highest down, and the two low results come from the
        // first operand: b[2] twice, then c[1] twice. Each coordinate needs such a step because a
        // shuffle draws on only two vectors, while the four values lie in three.
        const F xs = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2)); // x2 x2 x3 x3
        x = _mm_shuffle_ps(a, xs, _MM_SHUFFLE(2, 0, 3, 0));
        const F ys0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1)); // y0 y0 y1 y1
        const F ys1 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3)); // y2 y2 y3 y3
        y = _mm_shuffle_ps(ys0, ys1, _MM_SHUFFLE(2, 0, 2, 0));
        const F zs = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2)); // z0 z0 z1 z1
        z = _mm_shuffle_ps(zs, c, _MM_SHUFFLE(3, 0, 2, 0));
    }
    static I LoadSamples(const std::uint16_t* p) {
        // Reads exactly 8 bytes, four samples. Interleaving them with zeros widens without a sign,
        // so 40000 stays 40000.
        return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                  _mm_setzero_si128());
    }
    static F ReverseF(F a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(0, 1, 2, 3)); }
    static I ReverseI(I a) { return _mm_shuffle_epi32(a, _MM_SHUFFLE(0, 1, 2, 3)); }
    static void StoreF(float* p, F a) { _mm_storeu_ps(p, a); }
    static void StoreI(std::uint32_t* p, I a) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a);
    }
    static I LoadI(const std::uint32_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    // SSE2 has no byte shuffle: four pixels' 12 bytes as 8 + 4, put together from the words.
    static void StoreRgb(std::uint8_t* p, I colours) {
        alignas(16) std::uint32_t words[Lanes];
        StoreI(words, colours);
        // Pixel 2 straddles the two parts: its red and green fill bytes 6 and 7, and its blue
        // starts the second part. Masking words 0 and 1 keeps their top bytes out of the
        // neighbouring pixel; the shifts drop those of words 2 and 3.
        const std::uint64_t first = std::uint64_t{words[0] & 0xFFFFFF} |
                                    std::uint64_t{words[1] & 0xFFFFFF} << 24 |
                                    std::uint64_t{words[2]} << 48;
        const std::uint32_t last = (words[2] >> 16 & 0xFF) | words[3] << 8;
        std::memcpy(p, &first, sizeof first);
        std::memcpy(p + 8, &last, sizeof last);
    }
    static I LoadRgb(const std::uint8_t* p) {
        // Reads just the 12 bytes of the four pixels, fewer than the kernel allows for, and memcpy
        // accepts any alignment.
        std::uint64_t first = 0;
        std::uint32_t last = 0;
        std::memcpy(&first, p, sizeof first);
        std::memcpy(&last, p + 8, sizeof last);
        // The reverse of StoreRgb: pixel 2 is joined from the last two bytes of the first part and
        // the first byte of the second. Every word ends up with a zero top byte.
        alignas(16) const std::uint32_t words[Lanes] = {
            static_cast<std::uint32_t>(first & 0xFFFFFF),
            static_cast<std::uint32_t>(first >> 24 & 0xFFFFFF),
            static_cast<std::uint32_t>(first >> 48) | (last & 0xFF) << 16, last >> 8};
        return LoadI(words);
    }
};

// A picture's staged words, read from the picture before the sensor is drawn and written
// back after; an absent picture has only the word that takes what falls outside. The words live
// in the application's pipeline memory, so that a steady run allocates none.
StagedPicture Stage(const RgbImage* image, const RenderKernels& kernels,
                    std::vector<std::uint32_t>& words) {
    StagedPicture staged;
    const std::size_t count =
        image != nullptr ? static_cast<std::size_t>(image->width) * image->height : 0;
    // The memory only grows, so after a larger picture it may hold more words than this one needs.
    // The outside word therefore follows from count, never from the vector's size.
    if (words.size() < count + 1) {
        words.resize(count + 1);
    }
    if (image != nullptr) {
        // Copying the old pixels in first is what lets those no point reaches survive, since
        // Unstage later overwrites the whole picture.
        kernels.stage(image->pixels.data(), count, words.data());
        staged.width = static_cast<std::uint32_t>(image->width);
        staged.height = static_cast<std::uint32_t>(image->height);
    }
    // Taken after the resize, which may move the words. The vector must then stay untouched until
    // Unstage, so each picture needs one of its own.
    staged.pixels = words.data();
    // For an absent picture this is 0: the only word is the outside one, and zero width and height
    // send every point there.
    staged.outside = static_cast<std::uint32_t>(count);
    return staged;
}

void Unstage(const StagedPicture& staged, RgbImage* image, const RenderKernels& kernels) {
    if (image != nullptr) {
        // The outside index is also the pixel count, so the word past the end is not copied into
        // the picture.
        kernels.unstage(staged.pixels, staged.outside, image->pixels.data());
    }
}

// The same walk as RenderPlain, Lanes pixels at a time through the kernels of one instruction
// set; everything the kernel reads is copied into the job first.
void RenderLanes(const DrawScene& scene, PipelineMemory& memory, const Sensor& sensor,
                 int sensorIndex, SensorPictures& pictures, RgbImage* map,
                 const RenderKernels& kernels) {
    if (!SensorFrameFits(sensor)) {
        return;
    }
    const View& view = scene.view;
    RenderJob job;
    job.width = sensor.irFrame.width;
    job.height = sensor.irFrame.height;
    job.depth = sensor.depthFrame.data.data();
    job.ir = sensor.irFrame.data.data();
    job.points = sensor.pointFrame.points.data();
    job.colorizeDepth = view.ColorizeDepth && sensor.depthFrame.colorR.size() >= 65536 &&
                        sensor.depthFrame.colorG.size() >= 65536 &&
                        sensor.depthFrame.colorB.size() >= 65536;
    job.tableR = sensor.depthFrame.colorR.data();
    job.tableG = sensor.depthFrame.colorG.data();
    job.tableB = sensor.depthFrame.colorB.data();
    job.irPixels = InfraredPresent(sensor, pictures.ir) ? pictures.ir.pixels.data() : nullptr;

    // The job only points at these zones, so the vector has to live until render returns.
    std::vector<KernelZone> zones;
    for (const Zone& zone : scene.zones) {
        if (zone.Enabled) {
            // Red goes in the lowest byte, the order that the staged words and StoreRgbPixel use.
            const std::uint32_t colour = std::uint32_t{ZoneColourByte(zone.ColorR)} |
                                         std::uint32_t{ZoneColourByte(zone.ColorG)} << 8 |
                                         std::uint32_t{ZoneColourByte(zone.ColorB)} << 16;
            zones.push_back({zone.X1, zone.X2, zone.Y1, zone.Y2, zone.Z1, zone.Z2, colour,
                             zone.ColorR, zone.ColorG, zone.ColorB});
        }
    }
    // Taken once the list is complete, because each push_back may move the elements.
    job.zones = zones.data();
    job.zoneCount = static_cast<int>(zones.size());
    job.paintOutside = !view.ClipZones && !scene.zones.empty();
    job.colorizeZone = view.ColorizeZone;
    job.colorizeSensor = view.ColorizeSensor;
    const SensorColor sensorColor = SensorColors[sensorIndex % SensorColorCount];
    // One mask covers all three channels: cyan, green and blue on, becomes 0xFFFF00, and ANDing a
    // grey word with it clears red.
    job.sensorMask = (sensorColor.red ? 0xFFu : 0) | (sensorColor.green ? 0xFF00u : 0) |
                     (sensorColor.blue ? 0xFF0000u : 0);
    job.gain = view.Brightness != 0 ? view.Brightness : 1;
    job.shadeFull = view.Brightness == 0;
    job.zoom = view.Zoom;
    job.shiftX = view.ShiftX;
    job.shiftY = view.ShiftY;
    job.shiftZ = view.ShiftZ;
    job.mapZoom = view.MapZoom;
    job.mapShiftX = view.MapShiftX;
    job.mapShiftY = view.MapShiftY;
    job.locationX = sensor.LocationX;
    job.locationY = sensor.LocationY;
    job.locationZ = sensor.LocationZ;
    job.clipHuman = view.ClipHumanView;
    job.zMin = sensor.humansFrame.zMin;
    job.zMax = sensor.humansFrame.zMax;
    job.mirrorH = sensor.MirrorH;
    job.mirrorV = sensor.MirrorV;
    job.swapAxis = sensor.SwapAxis;

    // The kernel takes the size and outside index of x for all three projections, so they are
    // staged together or all passed as absent.
    const bool projections = ProjectionsPresent(pictures);
    RgbImage* const x = projections ? &pictures.x : nullptr;
    RgbImage* const y = projections ? &pictures.y : nullptr;
    RgbImage* const z = projections ? &pictures.z : nullptr;
    RgbImage* const drawnMap = MapPresent(map) ? map : nullptr;
    job.x = Stage(x, kernels, memory.stagedX);
    job.y = Stage(y, kernels, memory.stagedY);
    job.z = Stage(z, kernels, memory.stagedZ);
    job.map = Stage(drawnMap, kernels, memory.stagedMap);
    // Stage, render and unstage must run in this order. The infrared picture is not staged; the
    // kernel writes its bytes directly.
    kernels.render(job);
    Unstage(job.x, x, kernels);
    Unstage(job.y, y, kernels);
    Unstage(job.z, z, kernels);
    Unstage(job.map, drawnMap, kernels);
}

} // namespace

RenderKernels Sse2RenderKernels() {
    // Instantiates the shared templates for four lanes. RenderKernel itself then picks the general
    // or the common-settings variant for each job.
    return {RenderKernel<Sse2Ops>, StagePicture<Sse2Ops>, UnstagePicture<Sse2Ops>};
}

void RenderSensorViews(const DrawScene& scene, PipelineMemory& memory, const Sensor& sensor,
                       int sensorIndex, SensorPictures& pictures, RgbImage* map) {
    // Passes on to the overload that takes a level, so automatic and explicit choices share the
    // same switch.
    RenderSensorViews(scene, memory, sensor, sensorIndex, pictures, map, BestSimdLevel());
}

void RenderSensorViews(const DrawScene& scene, PipelineMemory& memory, const Sensor& sensor,
                       int sensorIndex, SensorPictures& pictures, RgbImage* map, SimdLevel level) {
    switch (level) {
    // There are no wider kernels, so this level runs the AVX2 ones. A caller naming a level itself
    // must know that the processor supports it.
    case SimdLevel::Avx512:
    case SimdLevel::Avx2:
        RenderLanes(scene, memory, sensor, sensorIndex, pictures, map, Avx2RenderKernels());
        return;
    case SimdLevel::Sse2:
        RenderLanes(scene, memory, sensor, sensorIndex, pictures, map, Sse2RenderKernels());
        return;
    case SimdLevel::Scalar:
        break;
    }
    // Reached for Scalar. This path leaves memory unused, since it paints straight into the
    // pictures.
    RenderPlain(scene, sensor, sensorIndex, pictures, map);
}

// Takes the plain walk whatever the processor offers, and so needs no PipelineMemory from the
// caller.
void RenderSensorViewsPlain(const DrawScene& scene, const Sensor& sensor, int sensorIndex,
                            SensorPictures& pictures, RgbImage* map) {
    RenderPlain(scene, sensor, sensorIndex, pictures, map);
}

// Four lines: left side, right side, top side, bottom side.
static void DrawRectangle(RgbImage& image, std::int32_t a1, std::int32_t b1, std::int32_t a2,
                          std::int32_t b2, Rgb colour) {
    DrawLine(image, a1, b1, a1, b2, colour);
    DrawLine(image, a2, b1, a2, b2, colour);
    DrawLine(image, a1, b1, a2, b1, colour);
    DrawLine(image, a1, b2, a2, b2, colour);
}

void DrawZoneBoxes(const DrawScene& scene, const Sensor& sensor, SensorPictures& pictures) {
    const View& view = scene.view;
    const float zoom = view.Zoom;
    for (const Zone& zone : scene.zones) {
        // A border needs both flags; a disabled zone gets no box even with Border on.
        if (!zone.Enabled || !zone.Border) {
            continue;
        }
        // Zones are in room coordinates, so the sensor's location is taken off before the zoom to
        // line up with the projected points. With X1 = 2, LocationX = 0.5, Zoom = 100 and ShiftX =
        // 50 the side falls at 200, just like a point at x = 1.5.
        const auto xa = TruncateToPixel((zone.X1 - sensor.LocationX) * zoom + view.ShiftX);
        const auto xb = TruncateToPixel((zone.X2 - sensor.LocationX) * zoom + view.ShiftX);
        const auto ya = TruncateToPixel((zone.Y1 - sensor.LocationY) * zoom + view.ShiftY);
        const auto yb = TruncateToPixel((zone.Y2 - sensor.LocationY) * zoom + view.ShiftY);
        const auto za = TruncateToPixel((zone.Z1 - sensor.LocationZ) * zoom + view.ShiftZ);
        const auto zb = TruncateToPixel((zone.Z2 - sensor.LocationZ) * zoom + view.ShiftZ);
        // One edge without a pixel position drops the zone's box from all three pictures, even
        // those that do not use that edge.
        if (!xa || !xb || !ya || !yb || !za || !zb) {
            continue;
        }
        // Takes the low byte of each setting as it is, so a setting of 255 draws a border of 255
        // around points painted 254.
        const Rgb colour{static_cast<std::uint8_t>(zone.ColorR),
                         static_cast<std::uint8_t>(zone.ColorG),
                         static_cast<std::uint8_t>(zone.ColorB)};
        // The axes are paired as for the points: (y, z), (x, z) and (x, y). Painting a sensor into
        // these pictures afterwards can cover the lines.
        DrawRectangle(pictures.x, *ya, *za, *yb, *zb, colour);
        DrawRectangle(pictures.y, *xa, *za, *xb, *zb, colour);
        DrawRectangle(pictures.z, *xa, *ya, *xb, *yb, colour);
    }
}
