// The depth colour ramp in OKLab (Bjoern Ottosson's 2020 OKLab definition, with the sRGB
// transfer curve of IEC 61966-2-1).
#include "sensors/color_ramp.h"

#include <algorithm>
#include <cmath>
#include <numbers>

// Millimetres at which the logarithmic scale turns from linear to logarithmic.
constexpr double RampKnee = 250.0;
// The Near values apply at ramp position 0 and the Far values at 1. The table test expects
// lightness above 0.9 at the near end and below 0.4 at the far end, so changes here must respect
// those bounds.
constexpr double NearLightness = 0.93;
constexpr double FarLightness = 0.35;
constexpr double RampChroma = 0.11;
constexpr double NearHue = 100.0;
constexpr double FarHue = 300.0;

static double LinearFromSrgb(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

static double SrgbFromLinear(double v) {
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

// Clamping comes before the cast, so a channel outside the unit range becomes 0 or 255 instead of
// wrapping. Rounding is to the nearest: 0.5 gives 127.5 and then 128.
static std::uint8_t ByteFromUnit(double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

OkLab OkLabFromRgb8(Rgb8 color) {
    const double r = LinearFromSrgb(color.r / 255.0);
    const double g = LinearFromSrgb(color.g / 255.0);
    const double b = LinearFromSrgb(color.b / 255.0);
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

Rgb8 Rgb8FromOkLab(OkLab lab) {
    const double l0 = lab.l + 0.3963377774 * lab.a + 0.2158037573 * lab.b;
    const double m0 = lab.l - 0.1055613458 * lab.a - 0.0638541728 * lab.b;
    const double s0 = lab.l - 0.0894841775 * lab.a - 1.2914855480 * lab.b;
    // Cubing undoes the cube roots taken in OkLabFromRgb8.
    const double l = l0 * l0 * l0, m = m0 * m0 * m0, s = s0 * s0 * s0;
    const double r = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
    const double g = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
    const double b = -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s;
    return {ByteFromUnit(SrgbFromLinear(std::max(r, 0.0))),
            ByteFromUnit(SrgbFromLinear(std::max(g, 0.0))),
            ByteFromUnit(SrgbFromLinear(std::max(b, 0.0)))};
}

// Halfway, at t = 0.5, lightness is 0.64 and hue 200 degrees; chroma stays constant.
Rgb8 DepthRampColor(double t) {
    t = std::clamp(t, 0.0, 1.0);
    const double lightness = NearLightness + (FarLightness - NearLightness) * t;
    const double hue = (NearHue + (FarHue - NearHue) * t) * std::numbers::pi / 180.0;
    return Rgb8FromOkLab({lightness, RampChroma * std::cos(hue), RampChroma * std::sin(hue)});
}

double DepthRampPosition(int depth, int minDepth, int maxDepth) {
    // An empty or reversed range returns early, since an empty one would make span 0 and the
    // division below invalid.
    if (maxDepth <= minDepth) {
        return 0.0;
    }
    const double span = std::log1p(static_cast<double>(maxDepth - minDepth) / RampKnee);
    // Depths below the minimum count as offset 0, which keeps the logarithm's argument valid. For
    // depth 1250 in 1000 to 2000 the result is ln 2 / ln 5, about 0.43.
    const double offset = std::max(0.0, static_cast<double>(depth - minDepth));
    return std::clamp(std::log1p(offset / RampKnee) / span, 0.0, 1.0);
}
