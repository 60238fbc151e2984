// The whole frame pipeline per sensor frame, pictures painted but not encoded: default view
// settings (5 x 5 spatial median, brightness 50, sensor colours) with zooms that spread the
// points over the pictures, and three enabled zones with borders. Beside it, in the same run,
// its two largest steps against their plain forms: the rendering at each vector width against
// the plain walk, and the one camera call that converts and rotates against the three calls;
// and the zones' count of the points, which runs whether or not anything is drawn.
//
// Instructions per pixel, which do not move with machine noise, come from callgrind:
//   valgrind --tool=callgrind
//       "--toggle-collect=RunFramePipeline(Application&, PipelineOutput const&)"
//       build/bench/pipeline_bench --frames=10 --width=320
// and the total count divided by frames * width * height (callgrind cannot run AVX-512, so the
// pipeline picks AVX2 there by itself).
#include "analysis/frame_pipeline.h"
#include "analysis/points.h"
#include "analysis/steering_view.h"
#include "analysis/view_rendering.h"
#include "analysis/zones.h"
#include "records/application.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// One camera frame of a room: a floor 3 m below a ceiling camera, a table and a person, with a
// few millimetres of noise and some pixels without measurement. The camera turns the depth into
// points itself, as part of the pipeline.
struct CameraFrame {
    std::vector<std::uint16_t> depth;
    std::vector<std::uint16_t> ir;
};

CameraFrame MakeFrame(int width, int height) {
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    std::bernoulli_distribution invalid(0.03);
    CameraFrame frame;
    const std::size_t count = static_cast<std::size_t>(width) * height;
    frame.depth.resize(count);
    frame.ir.resize(count);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const float u = (c - width / 2.0f) / width; // -0.5 .. 0.5
            const float v = (r - height / 2.0f) / height;
            float depth = 3000.0f;
            if (u > 0.1f && u < 0.35f && v > -0.3f && v < 0.0f) {
                depth = 2250.0f; // table
            }
            if (u > -0.3f && u < -0.2f && v > 0.05f && v < 0.2f) {
                depth = 1300.0f; // a person's head and shoulders
            }
            depth += noise(random);
            const std::size_t i = static_cast<std::size_t>(r) * width + c;
            const bool missing = invalid(random);
            frame.depth[i] = missing ? NoMeasurement : static_cast<std::uint16_t>(depth);
            frame.ir[i] = static_cast<std::uint16_t>(400 + 2000 * (1.0f - depth / 4000.0f));
        }
    }
    return frame;
}

struct Setup {
    Application app;
    CameraFrame frame;
};

std::unique_ptr<Setup> MakeSetup(int width, int height) {
    auto setup = std::make_unique<Setup>();
    Application& app = setup->app;
    View view; // defaults: Contrast 50, Brightness 50, ColorizeSensor, 320 x 240 pictures
    view.Zoom = 0.05f;
    view.ShiftX = 160;
    view.ShiftY = 120;
    view.ShiftZ = 200;
    view.MapZoom = 0.05f;
    view.MapShiftX = 160;
    view.MapShiftY = 120;
    app.model.views = {view};
    auto sensor = std::make_unique<Sensor>();
    sensor->IsEnabled = true;
    sensor->AngleX = 0; // looking straight down: the camera's -z is the room's
    sensor->LocationZ = 3000;
    sensor->irFrame.width = sensor->depthFrame.width = width;
    sensor->irFrame.height = sensor->depthFrame.height = height;
    app.model.sensors.push_back(std::move(sensor));
    const float zones[3][6] = {{-1500, 0, -1000, 500, 0, 2000},
                               {200, 1500, -800, 300, 500, 1200},
                               {-2000, 2000, -2000, 2000, 1000, 2500}};
    for (const auto& b : zones) {
        Zone zone;
        zone.Enabled = true;
        zone.Border = true;
        zone.X1 = b[0];
        zone.X2 = b[1];
        zone.Y1 = b[2];
        zone.Y2 = b[3];
        zone.Z1 = b[4];
        zone.Z2 = b[5];
        app.model.zones.push_back(zone);
    }
    setup->frame = MakeFrame(width, height);
    return setup;
}

// The camera's next frame: the filters work in place, so every run starts from fresh values.
void DeliverFrame(Setup& setup) {
    Sensor& sensor = *setup.app.model.sensors[0];
    std::copy(setup.frame.depth.begin(), setup.frame.depth.end(), sensor.depthFrame.data.begin());
    std::copy(setup.frame.ir.begin(), setup.frame.ir.end(), sensor.irFrame.data.begin());
    sensor.frameNew = true;
}

void Pipeline(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = width * 3 / 4;
    auto setup = MakeSetup(width, height);
    for (auto _ : state) {
        state.PauseTiming();
        DeliverFrame(*setup);
        state.ResumeTiming();
        RunFramePipeline(setup->app, PipelineOutput{});
    }
    state.SetItemsProcessed(state.iterations() * width * height);
}

// The painting of one sensor frame into pictures of the view's size and the map, its points
// already made.
void RenderAtLevel(benchmark::State& state, SimdLevel level, bool plain) {
    if (static_cast<int>(level) > static_cast<int>(BestSimdLevel())) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    const int width = static_cast<int>(state.range(0));
    const int height = width * 3 / 4;
    auto setup = MakeSetup(width, height);
    Application& app = setup->app;
    Sensor& sensor = *app.model.sensors[0];
    DeliverFrame(*setup);
    TransformPoints(sensor);
    const View& view = app.model.views[0];
    auto black = [](int w, int h) {
        RgbImage picture;
        picture.width = w;
        picture.height = h;
        picture.pixels.assign(static_cast<std::size_t>(w) * h * 3, 0);
        return picture;
    };
    SensorPictures pictures{black(width, height), black(view.Width, view.Height),
                            black(view.Width, view.Height), black(view.Width, view.Height)};
    RgbImage map = black(view.MapWidth, view.MapHeight);
    for (auto _ : state) {
        ResetZoneStatistics(app.model.zones);
        if (plain) {
            RenderSensorViewsPlain(DrawScene{SteeringView(app.model.views), app.model.zones},
                                   sensor, 0, pictures, &map);
        } else {
            RenderSensorViews(DrawScene{SteeringView(app.model.views), app.model.zones},
                              app.runtime.pipelineMemory, sensor, 0, pictures, &map, level);
        }
        benchmark::DoNotOptimize(map.pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * width * height);
}

// The zones' count of one sensor frame's points, its points already made, without drawing:
// the part of a run that every frame pays whether or not a picture is asked for.
void CountZones(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = width * 3 / 4;
    auto setup = MakeSetup(width, height);
    Application& app = setup->app;
    Sensor& sensor = *app.model.sensors[0];
    DeliverFrame(*setup);
    TransformPoints(sensor);
    for (auto _ : state) {
        ResetZoneStatistics(app.model.zones);
        CountZonePoints(app.model.zones, sensor, false);
        benchmark::DoNotOptimize(app.model.zones.data());
    }
    state.SetItemsProcessed(state.iterations() * width * height);
}

// Depth values to rotated points: Convert and two rotations, or the one call.
void TransformAs(benchmark::State& state, bool oneCall) {
    const int width = static_cast<int>(state.range(0));
    auto setup = MakeSetup(width, width * 3 / 4);
    Sensor& sensor = *setup->app.model.sensors[0];
    sensor.AngleX = 90;
    sensor.AngleD = 30;
    DeliverFrame(*setup);
    for (auto _ : state) {
        if (oneCall) {
            TransformPoints(sensor);
        } else {
            sensor.pointFrame.Convert(sensor.depthFrame);
            sensor.pointFrame.RotateZYX(sensor.AngleX, sensor.AngleY, sensor.AngleZ);
            sensor.pointFrame.RotateZYX(0, 0, sensor.AngleD);
        }
        benchmark::DoNotOptimize(sensor.pointFrame.points.data());
    }
    state.SetItemsProcessed(state.iterations() * width * (width * 3 / 4));
}

} // namespace

BENCHMARK(Pipeline)->Arg(320)->Arg(640)->Unit(benchmark::kMillisecond);
BENCHMARK(CountZones)->Arg(320)->Arg(640)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RenderAtLevel, plain_walk, SimdLevel::Scalar, true)
    ->Arg(320)
    ->Arg(640)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RenderAtLevel, sse2, SimdLevel::Sse2, false)
    ->Arg(320)
    ->Arg(640)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RenderAtLevel, avx2, SimdLevel::Avx2, false)
    ->Arg(320)
    ->Arg(640)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TransformAs, three_calls, false)
    ->Arg(320)
    ->Arg(640)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TransformAs, one_call, true)->Arg(320)->Arg(640)->Unit(benchmark::kMillisecond);

// --frames=N [--width=W]: run N frames without timing, for callgrind.
int main(int argc, char** argv) {
    int frames = 0;
    int width = 320;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--frames=", 9) == 0) {
            frames = std::atoi(argv[i] + 9);
        } else if (std::strncmp(argv[i], "--width=", 8) == 0) {
            width = std::atoi(argv[i] + 8);
        }
    }
    if (frames > 0) {
        auto setup = MakeSetup(width, width * 3 / 4);
        for (int n = 0; n < frames; ++n) {
            DeliverFrame(*setup);
            RunFramePipeline(setup->app, PipelineOutput{});
        }
        std::printf("%d frames of %d x %d\n", frames, width, width * 3 / 4);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
