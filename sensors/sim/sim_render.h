// Renders the simulated room as the camera sees it: a ray per pixel through the pinhole model,
// depth along the optical axis with noise and dropouts, infrared intensity, and people records.
#pragma once

#include "sensors/capture_file.h"
#include "sensors/sim/sim_scene.h"

#include <cstdint>
#include <vector>

// What a connection has asked of the camera.
struct SimCameraSettings {
    int width = 320;
    int height = 240;
    int irGain = 8;           // intensities scale with IrGain / 8
    int lowSignalCutoff = 20; // pixels with a weaker infrared return carry no depth
    bool humans = true;       // people records (run mode 1)
};

// The part of the picture that never changes: per pixel the room ray and what the walls and
// furniture return. Built once per frame size and read by every frame.
struct StaticView {
    int width = 0;
    int height = 0;
    std::vector<float> rayX; // room direction of each pixel's ray; its camera z is -1
    std::vector<float> rayY;
    std::vector<float> rayZ;
    std::vector<float> rayLength;
    std::vector<float> depth; // along the optical axis, millimetres; infinity for no hit
    std::vector<float> shade; // albedo times the cosine of the angle of incidence
};

struct SimFrame {
    FrameHeader header;
    std::vector<std::uint16_t> depth;
    std::vector<std::uint16_t> ir;
    std::vector<HumanRecord> humans; // header.humanCount of them
};

void BuildStaticView(const Scene& scene, int width, int height, StaticView& view);
// Renders the room at tick; header.number and header.timeStamp are left to the caller.
void RenderSimFrame(const Scene& scene, const StaticView& view, std::int64_t tick,
                    const SimCameraSettings& settings, SimFrame& frame);
// The people records of a tick, in the sensor-centred frame before AngleD, and their z range.
void MakeHumanRecords(const Scene& scene, std::int64_t tick, std::vector<HumanRecord>& records,
                      float& zMin, float& zMax);
