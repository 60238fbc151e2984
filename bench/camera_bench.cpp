// The cost of delivering camera frames to the main cycle: polling, reading the depth and
// infrared frames and the people frame, for replay and live cameras at both frame sizes.
// Each figure is given as a share of one core at 30 frames per second, beside the cost of
// only copying the same samples (memcpy), measured in the same run. With DW_BENCH_ONI naming an
// OpenNI2 recording, the replay of that recording is measured against the replay of one of our
// capture files holding the same frames and times.
#include "camera/tof.h"
#include "sensors/capture_file.h"
#include "sensors/sim/sim_render.h"
#include "sensors/tof_replay.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int FramesPerSecond = 30;
constexpr int ReplayFrames = 60;
constexpr double LiveSeconds = 3.0;

double ProcessSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds of one core spent copying the depth and infrared samples of frames.
double CopySeconds(int width, int height, int frames) {
    const std::size_t samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<std::uint16_t> source(2 * samples, 1234), target(2 * samples);
    const double start = ProcessSeconds();
    for (int i = 0; i < frames; ++i) {
        source[static_cast<std::size_t>(i) % source.size()] = static_cast<std::uint16_t>(i);
        std::memcpy(target.data(), source.data(), source.size() * 2);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    return ProcessSeconds() - start;
}

// A capture file of simulated frames whose times are 1 microsecond apart, so that every poll
// of a replay finds a new frame.
std::string WriteDenseCapture(int width, int height) {
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("dw-camera-bench-" + std::to_string(::getpid()) + "-" + std::to_string(width) + ".bin"))
            .string();
    SceneOptions options;
    Scene scene;
    BuildScene(scene, options);
    StaticView view;
    BuildStaticView(scene, width, height, view);
    SimCameraSettings camera;
    camera.width = width;
    camera.height = height;
    CaptureWriter writer;
    OpenCaptureWriter(writer, path, static_cast<std::uint32_t>(width),
                      static_cast<std::uint32_t>(height), true);
    SimFrame frame;
    for (int k = 0; k < ReplayFrames; ++k) {
        RenderSimFrame(scene, view, k * 8, camera, frame);
        frame.header.number = static_cast<std::uint32_t>(k + 1);
        frame.header.timeMicros = static_cast<std::uint64_t>(k);
        WriteCaptureFrame(writer, frame.header, frame.depth.data(), frame.ir.data(),
                          frame.humans.data());
    }
    CloseCaptureWriter(writer);
    return path;
}

// What the sensor manager does for one sensor and cycle; true when a frame was read.
bool PollAndRead(Tof& tof, long& last, FrameDepth& depth, FrameIr& ir, FrameHumans& humans) {
    long number = 0;
    TimeStamp stamp;
    tof.GetFrameStatus(number, stamp);
    if (number <= 0 || number == last) {
        return false;
    }
    last = number;
    tof.ReadFrame(depth, ir);
    tof.GetFrameStatus(number, stamp);
    tof.ReadFrame(humans);
    return true;
}

void SetShares(benchmark::State& state, double seconds, double copySeconds, long frames) {
    const double perFrame = seconds / static_cast<double>(frames);
    const double copyPerFrame = copySeconds / static_cast<double>(frames);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["core_pct_at_30fps"] = perFrame * FramesPerSecond * 100;
    state.counters["memcpy_core_pct_at_30fps"] = copyPerFrame * FramesPerSecond * 100;
    state.counters["ratio_to_memcpy"] = perFrame / copyPerFrame;
}

void ReplayDelivery(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const std::string path = WriteDenseCapture(width, height);
    Tof tof;
    if (tof.Open(CaptureInfo{"", path}) != 0) {
        state.SkipWithError("cannot open the capture");
        return;
    }
    tof.Run(1);
    FrameDepth depth;
    FrameIr ir;
    FrameHumans humans;
    long last = 0, frames = 0;
    const double start = ProcessSeconds();
    for (auto _ : state) {
        while (!PollAndRead(tof, last, depth, ir, humans)) {
        }
        ++frames;
    }
    const double seconds = ProcessSeconds() - start;
    SetShares(state, seconds, CopySeconds(width, height, static_cast<int>(frames)), frames);
    tof.Close();
    std::filesystem::remove(path);
}

// Starts depthwatch-sim serving on a port of the system's choosing; returns its address.
std::string StartSimulator(pid_t& child) {
    int output[2];
    if (::pipe(output) != 0) {
        return "";
    }
    child = ::fork();
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        ::execl(DW_SIM_PROGRAM, DW_SIM_PROGRAM, "serve", "--listen", "127.0.0.1:0",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    std::string line;
    char c;
    while (::read(output[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ::close(output[0]);
    const std::string prefix = "listening on ";
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "";
}

void LiveDelivery(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    pid_t child = -1;
    const std::string address = StartSimulator(child);
    Tof tof;
    tof.info.address = address;
    if (address.empty() || tof.Open(tof.info) != 0) {
        state.SkipWithError("cannot start the simulator");
        if (child > 0) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
        }
        return;
    }
    tof.SetCameraPixel(width == 640 ? 0 : 1);
    tof.SetFrameRate(0);
    tof.Run(1);
    FrameDepth depth;
    FrameIr ir;
    FrameHumans humans;
    long last = 0, frames = 0;
    // The first frame, with the simulator's start-up, is not measured.
    while (!PollAndRead(tof, last, depth, ir, humans)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = ProcessSeconds();
        double elapsed = 0;
        while (elapsed < LiveSeconds) {
            // As the main cycle: an idle cycle sleeps 10 ms.
            if (PollAndRead(tof, last, depth, ir, humans)) {
                ++frames;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        const double cpu = ProcessSeconds() - cpuStart;
        state.SetIterationTime(elapsed);
        SetShares(state, cpu, CopySeconds(width, height, static_cast<int>(frames)), frames);
        state.counters["delivered_fps"] = static_cast<double>(frames) / elapsed;
    }
    tof.Close();
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
}

std::int64_t benchClock = 0;
std::int64_t BenchClock() { return benchClock; }

// Plays every frame of an open replay once, stepping its clock to each frame's time; the CPU
// seconds of the status calls and reads.
double PlayThrough(ReplayCamera& replay, FrameDepth& depth, FrameIr& ir, FrameHumans& humans) {
    replay.clock = BenchClock;
    benchClock = 0;
    RunReplay(replay);
    const double start = ProcessSeconds();
    for (std::size_t i = 0; i < replay.times.size(); ++i) {
        benchClock = replay.times[i];
        TimeStamp stamp;
        ReplayFrameStatus(replay, stamp);
        ReadReplayFrame(replay, depth, ir);
        ReadReplayHumans(replay, humans);
        benchmark::DoNotOptimize(depth.data.data());
    }
    return ProcessSeconds() - start;
}

// An OpenNI2 recording (DW_BENCH_ONI) through OpenNI2's file playback against our capture file
// of the same frames (depth and the infrared derived from it, the same times and optics),
// written from the recording first; frame for frame, through the replay camera.
void OniReplayDelivery(benchmark::State& state) {
    const char* oni = std::getenv("DW_BENCH_ONI"); // NOLINT(concurrency-mt-unsafe)
    ReplayCamera oniReplay;
    std::string error;
    // The first open starts OpenNI2 and loads its drivers; the second is the cost of opening.
    if (oni != nullptr && OpenReplay(oniReplay, oni, &error)) {
        CloseReplay(oniReplay);
    }
    const double openStart = ProcessSeconds();
    if (oni == nullptr || !OpenReplay(oniReplay, oni, &error)) {
        state.SkipWithError(("set DW_BENCH_ONI to a recording: " + error).c_str());
        return;
    }
    const double openSeconds = ProcessSeconds() - openStart;
    // The times of every frame, learnt by reading the recording once (play does it as it goes).
    while (ReadOniAhead(oniReplay.oni)) {
    }
    oniReplay.clock = BenchClock;
    RunReplay(oniReplay);
    TimeStamp indexed;
    ReplayFrameStatus(oniReplay, indexed);
    FrameDepth depth;
    FrameIr ir;
    FrameHumans humans;
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("dw-camera-bench-oni-" + std::to_string(::getpid()) + ".bin"))
                                 .string();
    CaptureWriter writer;
    OpenCaptureWriter(writer, path, static_cast<std::uint32_t>(oniReplay.oni.width),
                      static_cast<std::uint32_t>(oniReplay.oni.height), false,
                      oniReplay.oni.optics);
    for (std::size_t i = 0; i < oniReplay.times.size(); ++i) {
        ReadOniFrame(oniReplay.oni, i, depth, ir);
        FrameHeader header;
        header.number = static_cast<std::uint32_t>(i + 1);
        header.width = static_cast<std::uint32_t>(depth.width);
        header.height = static_cast<std::uint32_t>(depth.height);
        header.timeMicros = oniReplay.oni.timeMicros[i];
        WriteCaptureFrame(writer, header, depth.data.data(), ir.data.data(), nullptr);
    }
    CloseCaptureWriter(writer);
    ReplayCamera ours;
    if (!OpenReplay(ours, path, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    double oniSeconds = 0, ourSeconds = 0;
    long frames = 0;
    while (state.KeepRunning()) {
        oniSeconds += PlayThrough(oniReplay, depth, ir, humans);
        ourSeconds += PlayThrough(ours, depth, ir, humans);
        frames += static_cast<long>(oniReplay.times.size());
    }
    const double perFrame = oniSeconds / static_cast<double>(frames);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["oni_us_per_frame"] = perFrame * 1e6;
    state.counters["capture_us_per_frame"] = ourSeconds / static_cast<double>(frames) * 1e6;
    state.counters["ratio_to_capture_file"] = oniSeconds / ourSeconds;
    state.counters["oni_core_pct_at_30fps"] = perFrame * FramesPerSecond * 100;
    state.counters["open_ms"] = openSeconds * 1e3;
    state.counters["open_in_frames"] = openSeconds / perFrame;
    std::filesystem::remove(path);
}

} // namespace

BENCHMARK(OniReplayDelivery)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(ReplayDelivery)->Args({320, 240})->Args({640, 480})->Unit(benchmark::kMicrosecond);
BENCHMARK(LiveDelivery)
    ->Args({320, 240})
    ->Args({640, 480})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
