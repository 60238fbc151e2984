// People from depth per camera frame: the detector and tracker (TrackPeopleInDepth: height map,
// heads, assignment, filters) on frames of the camera simulator with five walkers, against the
// frame pipeline's own run (filters, points, zones, pictures painted, people from the camera)
// on the same frames in the same run. Read the ratio people / pipeline for each frame size.
#include "analysis/frame_pipeline.h"
#include "analysis/people.h"
#include "analysis/points.h"
#include "sensors/sim/sim_render.h"
#include "sensors/sim/sim_scene.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace {

// Two seconds; at the wrap the tracker starts afresh, as the walkers jump back.
constexpr int FrameCount = 60;

// FrameCount consecutive frames (30 per second) of the simulated room, as depth.
std::vector<std::vector<std::uint16_t>> SimulatedFrames(int width, int height) {
    SceneOptions options;
    options.people = 0;
    options.walks = {{-2000, 3000, 2000, 3000, 1200},
                     {-2000, 4000, 2000, 4000, 1000},
                     {2000, 5000, -2000, 5000, 1300},
                     {-1000, 2500, -1000, 7000, 900},
                     {1000, 7000, 1000, 2500, 1100}};
    Scene scene;
    BuildScene(scene, options);
    StaticView view;
    BuildStaticView(scene, width, height, view);
    SimCameraSettings camera;
    camera.width = width;
    camera.height = height;
    camera.humans = false;
    std::vector<std::vector<std::uint16_t>> frames;
    SimFrame frame;
    for (int k = 0; k < FrameCount; ++k) {
        RenderSimFrame(scene, view, k * (SimTicksPerSecond / 30), camera, frame);
        frames.push_back(frame.depth);
    }
    return frames;
}

std::unique_ptr<Application> MakeApplication(int width, int height) {
    auto app = std::make_unique<Application>();
    View view;
    view.Zoom = 0.05f;
    view.ShiftX = 160;
    view.ShiftY = 120;
    view.MapZoom = 0.03f;
    view.MapShiftX = 160;
    app->model.views = {view};
    auto sensor = std::make_unique<Sensor>();
    const SimPose pose;
    sensor->IsEnabled = true;
    sensor->LocationX = pose.LocationX;
    sensor->LocationY = pose.LocationY;
    sensor->LocationZ = pose.LocationZ;
    sensor->AngleX = pose.AngleX;
    sensor->irFrame.width = sensor->depthFrame.width = width;
    sensor->irFrame.height = sensor->depthFrame.height = height;
    sensor->irFrame.sampleCount = sensor->depthFrame.sampleCount = width * height;
    std::fill(sensor->irFrame.data.begin(), sensor->irFrame.data.end(), 500);
    app->model.sensors.push_back(std::move(sensor));
    Zone zone;
    zone.Enabled = true;
    zone.Border = true;
    zone.X1 = -500;
    zone.X2 = 500;
    zone.Y1 = 2500;
    zone.Y2 = 5500;
    zone.Z1 = 1000;
    zone.Z2 = 2300;
    app->model.zones = {zone};
    return app;
}

void Deliver(Sensor& sensor, const std::vector<std::uint16_t>& depth) {
    std::copy(depth.begin(), depth.end(), sensor.depthFrame.data.begin());
    sensor.frameCount += 1;
    sensor.frameNew = true;
}

// The pipeline's own run per frame, people from the camera (none sent).
void Pipeline(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = width * 3 / 4;
    const auto frames = SimulatedFrames(width, height);
    auto app = MakeApplication(width, height);
    std::size_t k = 0;
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): Google Benchmark's loop variable
    for (auto _ : state) {
        state.PauseTiming();
        Deliver(*app->model.sensors[0], frames[k++ % frames.size()]);
        state.ResumeTiming();
        RunFramePipeline(*app, PipelineOutput{});
    }
    state.SetItemsProcessed(state.iterations() * width * height);
}

// The detector and tracker per frame, the frame's points already made by the pipeline.
void PeopleFromDepth(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = width * 3 / 4;
    const auto frames = SimulatedFrames(width, height);
    auto app = MakeApplication(width, height);
    Sensor& sensor = *app->model.sensors[0];
    std::size_t k = 0;
    std::size_t people = 0;
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): Google Benchmark's loop variable
    for (auto _ : state) {
        state.PauseTiming();
        if (k % frames.size() == 0) {
            app->model.depthPeople.tracks.clear();
            app->model.people.clear();
        }
        Deliver(sensor, frames[k++ % frames.size()]);
        TransformPoints(sensor);
        state.ResumeTiming();
        TrackPeopleInDepth(app->model.sensors, app->model.depthPeople, app->model.people,
                           app->model.personCounter);
        people += app->model.people.size();
    }
    state.counters["people"] = static_cast<double>(people) /
                               static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.SetItemsProcessed(state.iterations() * width * height);
}

} // namespace

BENCHMARK(Pipeline)->Arg(320)->Arg(640)->Unit(benchmark::kMicrosecond);
BENCHMARK(PeopleFromDepth)->Arg(320)->Arg(640)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
