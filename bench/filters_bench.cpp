// Depth filter speed: the spatial median at each vector width against the partial selection
// sort it must equal, and the temporal filter's cost at windows of 10 and 1000.
#include "analysis/depth_filters.h"
#include "analysis/spatial_filter_reference.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

// A room seen from above: a floor sloping from 1500 to 4000 mm, a box standing on it, sensor
// noise of a few millimetres and a sprinkling of pixels without measurement.
std::vector<std::vector<std::uint16_t>> SceneFrames(int width, int height, int count,
                                                    unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 8.0f);
    std::bernoulli_distribution invalid(0.05);
    std::vector<std::vector<std::uint16_t>> frames(count);
    for (auto& frame : frames) {
        frame.resize(static_cast<std::size_t>(width) * height);
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                float depth = 1500.0f + 2500.0f * c / width;
                if (r > height / 3 && r < height / 2 && c > width / 4 && c < width / 2) {
                    depth -= 900.0f;
                }
                depth += noise(random);
                frame[static_cast<std::size_t>(r) * width + c] =
                    invalid(random) ? NoMeasurement : static_cast<std::uint16_t>(depth);
            }
        }
    }
    return frames;
}

void LoadFrame(FrameDepth& depth, const std::vector<std::uint16_t>& values, int width, int height) {
    depth.width = width;
    depth.height = height;
    std::copy(values.begin(), values.end(), depth.data.begin());
}

template <class Filter> void RunSpatial(benchmark::State& state, Filter filter) {
    const int width = static_cast<int>(state.range(0));
    const int height = width * 3 / 4;
    const auto frames = SceneFrames(width, height, 1, 7);
    auto depth = std::make_unique<FrameDepth>();
    for (auto _ : state) {
        state.PauseTiming();
        LoadFrame(*depth, frames[0], width, height);
        state.ResumeTiming();
        filter(*depth);
        benchmark::DoNotOptimize(depth->data.data());
    }
    state.SetItemsProcessed(state.iterations() * width * height);
}

void SpatialReference(benchmark::State& state) {
    RunSpatial(state, [](FrameDepth& depth) { FilterDepthSpatialReference(depth, 50); });
}

void SpatialAtLevel(benchmark::State& state, SimdLevel level) {
    if (static_cast<int>(level) > static_cast<int>(BestSimdLevel())) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    RunSpatial(state, [level](FrameDepth& depth) { FilterDepthSpatial(depth, 50, level); });
}

// Steady state: the window is filled before timing starts; frames come from a pool so that
// every pixel's samples keep changing.
void Temporal(benchmark::State& state) {
    const std::int32_t setting = static_cast<std::int32_t>(state.range(0));
    const int window = TemporalWindow(setting);
    const auto frames = SceneFrames(320, 240, 16, 11);
    auto sensor = std::make_unique<Sensor>();
    sensor->TemporalFilter = setting;
    std::size_t next = 0;
    for (int warm = 0; warm < window + 2; ++warm, ++next) {
        LoadFrame(sensor->depthFrame, frames[next % frames.size()], 320, 240);
        FilterDepthTemporal(*sensor, 1);
    }
    for (auto _ : state) {
        state.PauseTiming();
        LoadFrame(sensor->depthFrame, frames[next++ % frames.size()], 320, 240);
        state.ResumeTiming();
        FilterDepthTemporal(*sensor, 1);
        benchmark::DoNotOptimize(sensor->depthFrame.data.data());
    }
    state.SetItemsProcessed(state.iterations() * HistoryPixels);
}

// The window taken afresh every frame, as written: sum the valid samples of each pixel's last N,
// or sort a copy of them and take the lower median. The cost grows with N.
void TemporalPlain(benchmark::State& state) {
    const std::int32_t setting = static_cast<std::int32_t>(state.range(0));
    const int window = TemporalWindow(setting);
    const auto frames = SceneFrames(320, 240, 16, 11);
    std::vector<std::uint16_t> ring(static_cast<std::size_t>(HistoryPixels) * window,
                                    NoMeasurement);
    std::vector<std::uint16_t> depth(HistoryPixels);
    std::vector<std::uint16_t> valid(window);
    // Steady state: every slot filled from the pool, as after N frames.
    for (std::size_t p = 0; p < HistoryPixels; ++p) {
        for (int s = 0; s < window; ++s) {
            ring[p * window + s] = frames[s % frames.size()][p];
        }
    }
    std::size_t slot = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(frames[next % frames.size()].begin(), frames[next % frames.size()].end(),
                  depth.begin());
        ++next;
        state.ResumeTiming();
        for (std::size_t p = 0; p < HistoryPixels; ++p) {
            std::uint16_t* samples = ring.data() + p * window;
            samples[slot] = depth[p];
            std::size_t count = 0;
            std::uint32_t sum = 0;
            for (int s = 0; s < window; ++s) {
                if (samples[s] != NoMeasurement) {
                    valid[count++] = samples[s];
                    sum += samples[s];
                }
            }
            if (count == 0) {
                depth[p] = NoMeasurement;
            } else if (setting < 0) {
                depth[p] = static_cast<std::uint16_t>(sum / count);
            } else {
                std::sort(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(count));
                depth[p] = valid[(count - 1) / 2];
            }
        }
        slot = (slot + 1) % window;
        benchmark::DoNotOptimize(depth.data());
    }
    state.SetItemsProcessed(state.iterations() * HistoryPixels);
}

} // namespace

BENCHMARK(SpatialReference)->Arg(320)->Arg(640)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SpatialAtLevel, scalar_network, SimdLevel::Scalar)
    ->Arg(320)
    ->Arg(640)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SpatialAtLevel, sse2, SimdLevel::Sse2)
    ->Arg(320)
    ->Arg(640)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SpatialAtLevel, avx2, SimdLevel::Avx2)
    ->Arg(320)
    ->Arg(640)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SpatialAtLevel, avx512, SimdLevel::Avx512)
    ->Arg(320)
    ->Arg(640)
    ->Unit(benchmark::kMillisecond);
// Positive settings take the median, negative ones the mean.
BENCHMARK(Temporal)->Arg(-10)->Arg(-100)->Arg(-1000)->Arg(10)->Arg(100)->Arg(1000)->Unit(
    benchmark::kMillisecond);
BENCHMARK(TemporalPlain)->Arg(-10)->Arg(-1000)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
