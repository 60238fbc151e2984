// View rendering.
#include "analysis/view_rendering.h"

#include "analysis/drawing.h"
#include "analysis/pixel_position.h"
#include "analysis/steering_view.h"
#include "analysis/zones.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// An enabled zone with its colours worked out once per sensor.
struct ActiveZone {
    Zone* zone = nullptr;
    Rgb colour;         // (setting * 65535) >> 16: one less than the setting for 1..255
    std::int64_t r = 0; // settings as given, for colouring intensities
    std::int64_t g = 0;
    std::int64_t b = 0;
};

std::uint8_t ZoneColourByte(std::int32_t setting) {
    return static_cast<std::uint8_t>((std::int64_t{setting} * 65535) >> 16);
}

// A picture of the given size and its bounds as floats, for positions not yet truncated.
struct Target {
    std::uint8_t* pixels = nullptr;
    int width = 0;
    float widthF = 0;
    float heightF = 0;
};

Target TargetOf(RgbImage* image) {
    if (image == nullptr || image->width <= 0 || image->height <= 0) {
        return {};
    }
    return {image->pixels.data(), image->width, static_cast<float>(image->width),
            static_cast<float>(image->height)};
}

inline void Put(std::uint8_t* p, Rgb colour) {
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
}

// Paints at (column, row) when 0 <= column < width and 0 <= row < height; a position that
// is not a number is never inside.
inline void PutAt(const Target& target, float column, float row, Rgb colour) {
    if (column >= 0 && column < target.widthF && row >= 0 && row < target.heightF) {
        const std::size_t index =
            static_cast<std::size_t>(row) * target.width + static_cast<std::size_t>(column);
        Put(target.pixels + index * 3, colour);
    }
}

} // namespace

void RenderSensorViews(Application& app, const Sensor& sensor, int sensorIndex,
                       SensorPictures& pictures, RgbImage* map) {
    const View& view = SteeringView(app);
    const int width = sensor.irFrame.width;
    const int height = sensor.irFrame.height;
    const std::size_t pixels = static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0);
    if (!PictureSizeValid(width, height) || pixels > sensor.irFrame.data.size() ||
        pixels > sensor.depthFrame.data.size() || pixels > sensor.pointFrame.points.size()) {
        return;
    }
    const bool colorTables = sensor.depthFrame.colorR.size() >= 65536 &&
                             sensor.depthFrame.colorG.size() >= 65536 &&
                             sensor.depthFrame.colorB.size() >= 65536;
    const bool colorizeDepth = view.ColorizeDepth && colorTables;
    const std::uint8_t* tableR = sensor.depthFrame.colorR.data();
    const std::uint8_t* tableG = sensor.depthFrame.colorG.data();
    const std::uint8_t* tableB = sensor.depthFrame.colorB.data();
    const std::uint16_t* depth = sensor.depthFrame.data.data();
    const std::uint16_t* ir = sensor.irFrame.data.data();
    const Point3* points = sensor.pointFrame.points.data();

    std::uint8_t* irPixels = pictures.ir.width > 0 ? pictures.ir.pixels.data() : nullptr;
    const Target xImage = TargetOf(&pictures.x);
    const Target yImage = TargetOf(&pictures.y);
    const Target zImage = TargetOf(&pictures.z);
    const Target mapImage = TargetOf(map);

    std::vector<ActiveZone> zones;
    for (Zone& zone : app.zones) {
        if (zone.Enabled) {
            zones.push_back({&zone,
                             {ZoneColourByte(zone.ColorR), ZoneColourByte(zone.ColorG),
                              ZoneColourByte(zone.ColorB)},
                             zone.ColorR,
                             zone.ColorG,
                             zone.ColorB});
        }
    }
    // Points outside every zone are painted in the default colours only when zone 0 exists
    // and ClipZones is off.
    const bool paintOutside = !view.ClipZones && !app.zones.empty();
    const SensorColor sensorColor = SensorColors[sensorIndex % SensorColorCount];
    const std::int64_t brightness = view.Brightness;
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

    for (int k = 0; k < height; ++k) {
        const int sourceRow = sensor.MirrorV ? height - 1 - k : k;
        for (int u = 0; u < width; ++u) {
            const int sourceColumn = sensor.MirrorH ? width - 1 - u : u;
            const std::size_t i = static_cast<std::size_t>(sourceRow) * width + sourceColumn;
            const Point3 point = points[i];
            if (clipHuman && (point.z < zMin || point.z > zMax)) {
                continue;
            }
            const std::uint16_t d = depth[i];
            std::int64_t a = ir[i];
            if (brightness != 0) {
                a = std::clamp<std::int64_t>(a * brightness, 0, 65535);
            }
            const std::uint8_t grey = static_cast<std::uint8_t>(a >> 8);
            const std::uint8_t shade = brightness != 0 ? grey : 255;
            const Rgb depthColour =
                colorizeDepth ? Rgb{tableR[d], tableG[d], tableB[d]} : Rgb{grey, grey, grey};
            Rgb irColour = depthColour;

            const float roomX = point.x + locationX;
            const float roomY = point.y + locationY;
            const float roomZ = point.z + locationZ;
            const ActiveZone* inside = nullptr;
            for (const ActiveZone& zone : zones) {
                if (AccumulateZonePoint(*zone.zone, roomX, roomY, roomZ)) {
                    inside = &zone;
                }
            }
            bool project = true;
            Rgb sideColour;
            Rgb topColour;
            if (inside != nullptr) {
                if (view.ColorizeZone) {
                    irColour = {static_cast<std::uint8_t>((inside->r * a) >> 16),
                                static_cast<std::uint8_t>((inside->g * a) >> 16),
                                static_cast<std::uint8_t>((inside->b * a) >> 16)};
                }
                sideColour = inside->colour;
                topColour = view.ColorizeSensor
                                ? Rgb{static_cast<std::uint8_t>(sensorColor.red ? shade : 0),
                                      static_cast<std::uint8_t>(sensorColor.green ? shade : 0),
                                      static_cast<std::uint8_t>(sensorColor.blue ? shade : 0)}
                                : inside->colour;
            } else if (paintOutside) {
                const Rgb plain{shade, shade, shade};
                sideColour = colorizeDepth ? depthColour : plain;
                if (colorizeDepth) {
                    topColour = depthColour;
                } else if (view.ColorizeSensor) {
                    topColour = {static_cast<std::uint8_t>(sensorColor.red ? shade : 0),
                                 static_cast<std::uint8_t>(sensorColor.green ? shade : 0),
                                 static_cast<std::uint8_t>(sensorColor.blue ? shade : 0)};
                } else {
                    topColour = plain;
                }
            } else {
                project = false;
            }

            if (irPixels != nullptr) {
                const std::size_t irIndex = sensor.SwapAxis
                                                ? static_cast<std::size_t>(u) * height + k
                                                : static_cast<std::size_t>(k) * width + u;
                Put(irPixels + irIndex * 3, irColour);
            }
            if (!project) {
                continue;
            }
            const float px = zoom * point.x + shiftX;
            const float py = zoom * point.y + shiftY;
            const float pz = zoom * point.z + shiftZ;
            PutAt(xImage, py, pz, sideColour);
            PutAt(yImage, px, pz, sideColour);
            PutAt(zImage, px, py, topColour);
            PutAt(mapImage, mapZoom * roomX + mapShiftX, mapZoom * roomY + mapShiftY, topColour);
        }
    }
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
