// View rendering: a sensor's infrared picture and the x, y and z projections of its points,
// its points on the shared map, and the zone outlines in the projections.
#pragma once

#include "analysis/simd_level.h"
#include "records/pipeline_memory.h"
#include "records/rgb_image.h"
#include "records/sensor.h"
#include "records/view.h"
#include "records/zone.h"

#include <vector>

// Which of red, green and blue a sensor's points show in, by sensor index modulo 6.
struct SensorColor {
    bool red = false;
    bool green = false;
    bool blue = false;
};
constexpr int SensorColorCount = 6;
extern const SensorColor SensorColors[SensorColorCount];

// What a run's pictures are drawn from: the view whose settings steer every picture, and the
// zones that colour the points.
struct DrawScene {
    const View& view;
    const std::vector<Zone>& zones;
};

// Paints every pixel of the sensor's infrared frame into the pictures and the map (null when
// there is none), coloured by the enabled zones each room point lies in. Drawing changes no
// zone statistics (CountZonePoints counts them); the staged words it paints through are the
// application's pipeline memory, kept between runs. A picture whose size does not fit (the
// infrared picture the frame's layout; x, y and z one size) takes no paint.
void RenderSensorViews(const DrawScene& scene, PipelineMemory& memory, const Sensor& sensor,
                       int sensorIndex, SensorPictures& pictures, RgbImage* map);
// The same at a given vector width (only one the processor runs); every level gives the same
// pictures, bit for bit.
void RenderSensorViews(const DrawScene& scene, PipelineMemory& memory, const Sensor& sensor,
                       int sensorIndex, SensorPictures& pictures, RgbImage* map, SimdLevel level);

// The same, one pixel at a time without vector instructions: the reference the faster
// versions above must equal.
void RenderSensorViewsPlain(const DrawScene& scene, const Sensor& sensor, int sensorIndex,
                            SensorPictures& pictures, RgbImage* map);

// Outlines the enabled zones that have a border in the x, y and z pictures, in the sensor's
// own frame (its location subtracted).
void DrawZoneBoxes(const DrawScene& scene, const Sensor& sensor, SensorPictures& pictures);
