// Test support: frames of the camera simulator put into a sensor as its camera would deliver
// them, then turned into points by the pipeline's own transformation.
#pragma once

#include "analysis/points.h"
#include "records/sensor.h"
#include "sensors/sim/sim_render.h"
#include "sensors/sim/sim_scene.h"

#include <algorithm>
#include <cstdint>

// Renders the scene at tick into the sensor's depth frame (no people records), places the
// sensor where the scene's camera stands and transforms the points.
inline void RenderIntoSensor(const Scene& scene, const StaticView& view, std::int64_t tick,
                             Sensor& sensor) {
    SimCameraSettings camera;
    camera.width = view.width;
    camera.height = view.height;
    camera.humans = false;
    SimFrame frame;
    RenderSimFrame(scene, view, tick, camera, frame);
    sensor.depthFrame.width = sensor.irFrame.width = view.width;
    sensor.depthFrame.height = sensor.irFrame.height = view.height;
    sensor.depthFrame.sampleCount = sensor.irFrame.sampleCount = view.width * view.height;
    std::copy(frame.depth.begin(), frame.depth.end(), sensor.depthFrame.data.begin());
    std::copy(frame.ir.begin(), frame.ir.end(), sensor.irFrame.data.begin());
    sensor.IsEnabled = true;
    sensor.awaitingFirstFrame = false;
    sensor.frameCount += 1;
    const SimPose& pose = scene.options.pose;
    sensor.LocationX = pose.LocationX;
    sensor.LocationY = pose.LocationY;
    sensor.LocationZ = pose.LocationZ;
    sensor.AngleX = pose.AngleX;
    sensor.AngleY = pose.AngleY;
    sensor.AngleZ = pose.AngleZ;
    sensor.AngleD = pose.AngleD;
    TransformPoints(sensor);
}
