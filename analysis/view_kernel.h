// The per-pixel work of view rendering several pixels at a time, as templates over a set of
// vector operations (Ops), shared by the translation units built for each instruction set.
#pragma once

#include "camera/tof.h"
#include "records/zone.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// An enabled zone as the kernel tests it, gathered once per sensor.
struct KernelZone {
    float x1, x2, y1, y2, z1, z2;
    std::uint32_t colour; // the zone colour, packed as 0x00BBGGRR
    std::int64_t r, g, b; // the colour settings as given, for colouring intensities
};

// Where a picture's pixels are painted while a sensor is drawn: one 32-bit 0x00BBGGRR word per
// pixel (so a pixel is one store), and one more word past the last pixel that takes the paint
// of every point falling outside the picture, so no store needs a test. An absent picture has
// width and height 0 and only that word.
struct StagedPicture {
    std::uint32_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t outside = 0; // width * height: the word past the last pixel
};

// Everything the kernel reads, copied out of the application, the sensor and the pictures.
struct RenderJob {
    int width = 0; // the frame's
    int height = 0;
    const std::uint16_t* depth = nullptr;
    const std::uint16_t* ir = nullptr;
    const Point3* points = nullptr;
    bool colorizeDepth = false;
    const std::uint8_t* tableR = nullptr;
    const std::uint8_t* tableG = nullptr;
    const std::uint8_t* tableB = nullptr;
    std::uint8_t* irPixels = nullptr; // null without an infrared picture
    StagedPicture x, y, z, map;       // x, y and z have the same size
    const KernelZone* zones = nullptr;
    int zoneCount = 0;
    bool paintOutside = false;
    bool colorizeZone = false;
    bool colorizeSensor = false;
    std::uint32_t sensorMask = 0; // 0xFF in each byte of the sensor colour that is on
    std::int64_t gain = 1;        // Brightness, or 1 for brightness 0
    bool shadeFull = false;       // brightness 0: grey and sensor colours at full shade
    float zoom = 0, shiftX = 0, shiftY = 0, shiftZ = 0;
    float mapZoom = 0, mapShiftX = 0, mapShiftY = 0;
    float locationX = 0, locationY = 0, locationZ = 0;
    bool clipHuman = false;
    float zMin = 0, zMax = 0;
    bool mirrorH = false, mirrorV = false, swapAxis = false;
};

// A packed colour's red, green and blue bytes.
inline void StoreRgbPixel(std::uint8_t* p, std::uint32_t colour) {
    p[0] = static_cast<std::uint8_t>(colour);
    p[1] = static_cast<std::uint8_t>(colour >> 8);
    p[2] = static_cast<std::uint8_t>(colour >> 16);
}

inline std::uint32_t LoadRgbPixel(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

// Ops provides, for Ops::Lanes lanes: F (floats) and I (32-bit integers) vectors; Set1F,
// Set1I, ZeroF, ZeroI; Add, Mul, Min, Max; CmpLt, CmpLe, CmpGt, CmpGe (all-ones lanes where
// true, false for NaN); AndF, OrF, AndI, OrI, AndNotI (~a & b); ShiftLeft<n>, ShiftRight<n>
// (logical); Select(mask, a, b); MaskBits (one bit per lane); ToInts (truncating) and
// ToFloats; AsInts, AsFloats (the same bits); MulIndex (a product below 2^32 of numbers below
// 2^16); LoadPoints, LoadSamples (16-bit, widened), ReverseF, ReverseI; StoreF, StoreI, LoadI
// (32-bit words, unaligned); StoreRgb (Lanes packed colours as 3 * Lanes bytes) and LoadRgb
// (3 * Lanes bytes, reading up to 4 more, as packed colours).

// Paints every pixel of the frame: the infrared picture directly, the projections and the map
// into their staged words. Pixels go in the order of the plain walk: rows from the top, each
// from the left, Lanes at a time through the same single-precision operations lane by lane,
// then zone sums and painting lane by lane in pixel order, so sums add up in the same order
// and where points meet on a pixel the last one still wins.
//
// With General false the kernel is the one for the common settings, which leaves out the tests
// for what they switch off: no mirroring, no axis swap, no clipping to the people's heights, no
// depth or zone colouring, and an infrared picture to paint.
template <class Ops, bool General> void RenderRows(const RenderJob& job) {
    using F = typename Ops::F;
    using I = typename Ops::I;
    constexpr int Lanes = Ops::Lanes;
    const int width = job.width;
    const int height = job.height;

    const F zMinV = Ops::Set1F(job.zMin);
    const F zMaxV = Ops::Set1F(job.zMax);
    const F gainV = Ops::Set1F(static_cast<float>(job.gain));
    const F brightest = Ops::Set1F(65535.0f);
    const F locationXV = Ops::Set1F(job.locationX);
    const F locationYV = Ops::Set1F(job.locationY);
    const F locationZV = Ops::Set1F(job.locationZ);
    const F zoomV = Ops::Set1F(job.zoom);
    const F shiftXV = Ops::Set1F(job.shiftX);
    const F shiftYV = Ops::Set1F(job.shiftY);
    const F shiftZV = Ops::Set1F(job.shiftZ);
    const F mapZoomV = Ops::Set1F(job.mapZoom);
    const F mapShiftXV = Ops::Set1F(job.mapShiftX);
    const F mapShiftYV = Ops::Set1F(job.mapShiftY);
    const F viewWidthF = Ops::Set1F(static_cast<float>(job.x.width));
    const F viewHeightF = Ops::Set1F(static_cast<float>(job.x.height));
    const F mapWidthF = Ops::Set1F(static_cast<float>(job.map.width));
    const F mapHeightF = Ops::Set1F(static_cast<float>(job.map.height));
    const F zeroF = Ops::ZeroF();
    const I viewWidthI = Ops::Set1I(static_cast<std::int32_t>(job.x.width));
    const I mapWidthI = Ops::Set1I(static_cast<std::int32_t>(job.map.width));
    const I viewOutside = Ops::Set1I(static_cast<std::int32_t>(job.x.outside));
    const I mapOutside = Ops::Set1I(static_cast<std::int32_t>(job.map.outside));
    const I shadeFullV = Ops::Set1I(job.shadeFull ? 0xFFFFFF : 0);
    const I sensorMaskV = Ops::Set1I(static_cast<std::int32_t>(job.sensorMask));
    const I paintOutsideV = Ops::Set1I(job.paintOutside ? -1 : 0);
    std::uint32_t* const xPixels = job.x.pixels;
    std::uint32_t* const yPixels = job.y.pixels;
    std::uint32_t* const zPixels = job.z.pixels;
    std::uint32_t* const mapPixels = job.map.pixels;
    std::uint8_t* const irPixels = job.irPixels;
    // The zones' bounds and colours in every lane.
    struct LaneZone {
        F x1, x2, y1, y2, z1, z2;
        I colour;
        const KernelZone* zone;
    };
    std::vector<LaneZone> laneZones;
    for (const KernelZone* zone = job.zones; zone != job.zones + job.zoneCount; ++zone) {
        laneZones.push_back({Ops::Set1F(zone->x1), Ops::Set1F(zone->x2), Ops::Set1F(zone->y1),
                             Ops::Set1F(zone->y2), Ops::Set1F(zone->z1), Ops::Set1F(zone->z2),
                             Ops::Set1I(static_cast<std::int32_t>(zone->colour)), zone});
    }
    const LaneZone* const zonesBegin = laneZones.data();
    const LaneZone* const zonesEnd = laneZones.data() + laneZones.size();
    const bool colorizeDepth = General && job.colorizeDepth;
    const bool colorizeZone = General && job.colorizeZone;
    const bool colorizeSensor = job.colorizeSensor;
    const bool clipHuman = General && job.clipHuman;
    const bool swapAxis = General && job.swapAxis;
    const bool mirrorH = General && job.mirrorH;

    // Inside a picture: 0 <= position < limit, false for NaN.
    auto within = [zeroF](F position, F limit) __attribute__((always_inline)) {
        return Ops::AsInts(Ops::AndF(Ops::CmpGe(position, zeroF), Ops::CmpLt(position, limit)));
    };

    // Lanes pixels (k, u + j) of destination row k whose points, intensities and depth values
    // are given; lanes set in absent are no pixels (past the end of the row).
    auto block = [&](int k, int u, F x, F y, F z, I irs, I depths, I absent)
        __attribute__((always_inline)) {
        I skipI = absent;
        if (clipHuman) {
            skipI =
                Ops::OrI(skipI, Ops::AsInts(Ops::OrF(Ops::CmpLt(z, zMinV), Ops::CmpGt(z, zMaxV))));
        }
        const int skip = Ops::MaskBits(Ops::AsFloats(skipI));
        // Products below 2^24 are exact as floats, and larger ones clamp to 65535 whatever
        // their rounding, so this is min(max(intensity * gain, 0), 65535) exactly.
        const I a =
            Ops::ToInts(Ops::Max(Ops::Min(Ops::Mul(Ops::ToFloats(irs), gainV), brightest), zeroF));
        const F roomX = Ops::Add(x, locationXV);
        const F roomY = Ops::Add(y, locationYV);
        const F roomZ = Ops::Add(z, locationZV);

        const KernelZone* inside[Lanes];
        int insideBits = 0;
        I insideAny = Ops::ZeroI();
        I zoneColour = Ops::ZeroI();
        for (const LaneZone* lanes = zonesBegin; lanes != zonesEnd; ++lanes) {
            const F in = Ops::AndF(
                Ops::AndF(Ops::AndF(Ops::CmpLe(lanes->x1, roomX), Ops::CmpLt(roomX, lanes->x2)),
                          Ops::AndF(Ops::CmpLe(lanes->y1, roomY), Ops::CmpLt(roomY, lanes->y2))),
                Ops::AndF(Ops::CmpLe(lanes->z1, roomZ), Ops::CmpLt(roomZ, lanes->z2)));
            int bits = Ops::MaskBits(in) & ~skip;
            if (bits == 0) {
                continue;
            }
            const I inI = Ops::AsInts(in);
            insideAny = Ops::OrI(insideAny, inI);
            zoneColour = Ops::Select(inI, lanes->colour, zoneColour);
            insideBits |= bits;
            for (; bits != 0; bits &= bits - 1) {
                const int j = __builtin_ctz(static_cast<unsigned>(bits));
                inside[j] = lanes->zone;
            }
        }

        // Colours: grey, shade (grey or full), the sensor's colour at that shade, the depth's.
        const I grey = Ops::template ShiftRight<8>(a);
        const I greys = Ops::OrI(Ops::OrI(grey, Ops::template ShiftLeft<8>(grey)),
                                 Ops::template ShiftLeft<16>(grey));
        const I shades = Ops::OrI(greys, shadeFullV);
        const I sensorShade = Ops::AndI(shades, sensorMaskV);
        I depthColour = greys;
        if (colorizeDepth) {
            alignas(64) std::uint32_t d[Lanes], packed[Lanes];
            Ops::StoreI(d, depths);
            for (int j = 0; j < Lanes; ++j) {
                packed[j] = std::uint32_t{job.tableR[d[j]]} | std::uint32_t{job.tableG[d[j]]} << 8 |
                            std::uint32_t{job.tableB[d[j]]} << 16;
            }
            depthColour = Ops::LoadI(packed);
        }
        const I outsideSide = colorizeDepth ? depthColour : shades;
        const I outsideTop = colorizeDepth ? depthColour : colorizeSensor ? sensorShade : shades;
        const I insideTop = colorizeSensor ? sensorShade : zoneColour;
        const I side = Ops::Select(insideAny, zoneColour, outsideSide);
        const I top = Ops::Select(insideAny, insideTop, outsideTop);
        // Lanes that paint the projections and the map: inside a zone or painted as outside,
        // and neither skipped nor absent.
        const I paint = Ops::AndNotI(skipI, Ops::OrI(insideAny, paintOutsideV));

        // Positions in the projections and on the map, and the words they paint: the pixel's
        // when paint is set and both coordinates lie inside, else the word past the picture.
        const F px = Ops::Add(Ops::Mul(zoomV, x), shiftXV);
        const F py = Ops::Add(Ops::Mul(zoomV, y), shiftYV);
        const F pz = Ops::Add(Ops::Mul(zoomV, z), shiftZV);
        const F mx = Ops::Add(Ops::Mul(mapZoomV, roomX), mapShiftXV);
        const F my = Ops::Add(Ops::Mul(mapZoomV, roomY), mapShiftYV);
        const I pxIn = Ops::AndI(paint, within(px, viewWidthF));
        const I pzIn = within(pz, viewHeightF);
        const I cx = Ops::ToInts(px);
        const I cy = Ops::ToInts(py);
        const I cz = Ops::ToInts(pz);
        const I czRow = Ops::MulIndex(cz, viewWidthI);
        const I cyRow = Ops::MulIndex(cy, viewWidthI);
        alignas(64) std::uint32_t xAt[Lanes], yAt[Lanes], zAt[Lanes], mapAt[Lanes];
        alignas(64) std::uint32_t sides[Lanes], tops[Lanes];
        Ops::StoreI(xAt, Ops::Select(Ops::AndI(Ops::AndI(paint, within(py, viewWidthF)), pzIn),
                                     Ops::Add(czRow, cy), viewOutside));
        Ops::StoreI(yAt, Ops::Select(Ops::AndI(pxIn, pzIn), Ops::Add(czRow, cx), viewOutside));
        Ops::StoreI(zAt, Ops::Select(Ops::AndI(pxIn, within(py, viewHeightF)), Ops::Add(cyRow, cx),
                                     viewOutside));
        Ops::StoreI(
            mapAt,
            Ops::Select(Ops::AndI(Ops::AndI(paint, within(mx, mapWidthF)), within(my, mapHeightF)),
                        Ops::Add(Ops::MulIndex(Ops::ToInts(my), mapWidthI), Ops::ToInts(mx)),
                        mapOutside));
        Ops::StoreI(sides, side);
        Ops::StoreI(tops, top);
#pragma GCC unroll 16
        for (int j = 0; j < Lanes; ++j) {
            xPixels[xAt[j]] = sides[j];
            yPixels[yAt[j]] = sides[j];
            zPixels[zAt[j]] = tops[j];
            mapPixels[mapAt[j]] = tops[j];
        }

        // The infrared pixels: whole along a row when every lane paints its default colour,
        // else one by one (down a column with SwapAxis).
        if (General && irPixels == nullptr) {
            return;
        }
        if (!swapAxis && skip == 0 && (!colorizeZone || insideBits == 0)) {
            Ops::StoreRgb(irPixels + 3 * (static_cast<std::size_t>(k) * width + u), depthColour);
            return;
        }
        alignas(64) std::uint32_t irColours[Lanes];
        alignas(64) std::int32_t intensities[Lanes];
        Ops::StoreI(irColours, depthColour);
        Ops::StoreI(reinterpret_cast<std::uint32_t*>(intensities), a);
        for (int j = 0; j < Lanes; ++j) {
            if (skip >> j & 1) {
                continue;
            }
            std::uint32_t colour = irColours[j];
            if (colorizeZone && (insideBits >> j & 1) != 0) {
                const std::int64_t intensity = intensities[j];
                const KernelZone& zone = *inside[j];
                colour = std::uint32_t{static_cast<std::uint8_t>((zone.r * intensity) >> 16)} |
                         std::uint32_t{static_cast<std::uint8_t>((zone.g * intensity) >> 16)} << 8 |
                         std::uint32_t{static_cast<std::uint8_t>((zone.b * intensity) >> 16)} << 16;
            }
            const std::size_t pixel = swapAxis ? static_cast<std::size_t>(u + j) * height + k
                                               : static_cast<std::size_t>(k) * width + u + j;
            StoreRgbPixel(irPixels + 3 * pixel, colour);
        }
    };

    for (int k = 0; k < height; ++k) {
        const std::size_t row = static_cast<std::size_t>(job.mirrorV ? height - 1 - k : k) * width;
        int u = 0;
        // Lane j is destination pixel u + j; mirrored, its source is the last of the block
        // counted back by j.
        for (; u + Lanes <= width; u += Lanes) {
            const std::size_t first = row + (mirrorH ? width - Lanes - u : u);
            F x, y, z;
            Ops::LoadPoints(job.points + first, x, y, z);
            I irs = Ops::LoadSamples(job.ir + first);
            I depths = Ops::LoadSamples(job.depth + first);
            if (mirrorH) {
                x = Ops::ReverseF(x);
                y = Ops::ReverseF(y);
                z = Ops::ReverseF(z);
                irs = Ops::ReverseI(irs);
                depths = Ops::ReverseI(depths);
            }
            block(k, u, x, y, z, irs, depths, Ops::ZeroI());
        }
        if (u < width) {
            // The rest of the row in one block, its missing lanes absent.
            const int count = width - u;
            Point3 points[Lanes];
            alignas(64) std::uint16_t irs[Lanes] = {};
            alignas(64) std::uint16_t depths[Lanes] = {};
            alignas(64) std::int32_t absent[Lanes] = {};
            const float nan = std::numeric_limits<float>::quiet_NaN();
            for (int j = 0; j < Lanes; ++j) {
                points[j] = Point3{nan, nan, nan}; // inside nothing, should a lane slip through
                absent[j] = j < count ? 0 : -1;
                if (j < count) {
                    const std::size_t i = row + (mirrorH ? width - 1 - u - j : u + j);
                    points[j] = job.points[i];
                    irs[j] = job.ir[i];
                    depths[j] = job.depth[i];
                }
            }
            F x, y, z;
            Ops::LoadPoints(points, x, y, z);
            block(k, u, x, y, z, Ops::LoadSamples(irs), Ops::LoadSamples(depths),
                  Ops::LoadI(reinterpret_cast<const std::uint32_t*>(absent)));
        }
    }
}

template <class Ops> void RenderKernel(const RenderJob& job) {
    const bool general = job.mirrorH || job.swapAxis || job.clipHuman || job.colorizeDepth ||
                         job.colorizeZone || job.irPixels == nullptr;
    if (general) {
        RenderRows<Ops, true>(job);
    } else {
        RenderRows<Ops, false>(job);
    }
}

// A picture into its staged words and back, four vectors per step.
template <class Ops>
void StagePicture(const std::uint8_t* rgb, std::size_t count, std::uint32_t* words) {
    constexpr std::size_t Lanes = Ops::Lanes;
    std::size_t i = 0;
    // LoadRgb reads 4 bytes beyond its pixels, which must still belong to the picture: two
    // more pixels.
    for (; i + 4 * Lanes + 2 <= count; i += 4 * Lanes) {
        const std::uint8_t* p = rgb + 3 * i;
        std::uint32_t* w = words + i;
        Ops::StoreI(w, Ops::LoadRgb(p));
        Ops::StoreI(w + Lanes, Ops::LoadRgb(p + 3 * Lanes));
        Ops::StoreI(w + 2 * Lanes, Ops::LoadRgb(p + 6 * Lanes));
        Ops::StoreI(w + 3 * Lanes, Ops::LoadRgb(p + 9 * Lanes));
    }
    for (; i < count; ++i) {
        words[i] = LoadRgbPixel(rgb + 3 * i);
    }
}

template <class Ops>
void UnstagePicture(const std::uint32_t* words, std::size_t count, std::uint8_t* rgb) {
    constexpr std::size_t Lanes = Ops::Lanes;
    std::size_t i = 0;
    for (; i + 4 * Lanes <= count; i += 4 * Lanes) {
        const std::uint32_t* w = words + i;
        std::uint8_t* p = rgb + 3 * i;
        Ops::StoreRgb(p, Ops::LoadI(w));
        Ops::StoreRgb(p + 3 * Lanes, Ops::LoadI(w + Lanes));
        Ops::StoreRgb(p + 6 * Lanes, Ops::LoadI(w + 2 * Lanes));
        Ops::StoreRgb(p + 9 * Lanes, Ops::LoadI(w + 3 * Lanes));
    }
    for (; i < count; ++i) {
        StoreRgbPixel(rgb + 3 * i, words[i]);
    }
}

// The kernels of one instruction set.
struct RenderKernels {
    void (*render)(const RenderJob& job) = nullptr;
    void (*stage)(const std::uint8_t* rgb, std::size_t count, std::uint32_t* words) = nullptr;
    void (*unstage)(const std::uint32_t* words, std::size_t count, std::uint8_t* rgb) = nullptr;
};

RenderKernels Sse2RenderKernels();
RenderKernels Avx2RenderKernels(); // only call on a processor with AVX2
