// depthwatch-sim: serves the simulated camera on the network or records it to a capture file.
#include "sensors/capture_file.h"
#include "sensors/sim/sim_options.h"
#include "sensors/sim/sim_render.h"
#include "sensors/sim/sim_server.h"
#include "sensors/tof_replay.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <pthread.h>

// Recorded frames are stamped from 2024-01-01 12:00:00 (UTC arithmetic, so the file does not
// depend on the time zone).
constexpr std::time_t RecordEpoch = 1704110400;

// One camera of the room being recorded: its scene, fixed picture and capture file.
struct RecordedCamera {
    Scene scene;
    // Built once per camera before the first frame and passed to every later render, so it must
    // match the scene and the line's width and height.
    StaticView view;
    CaptureWriter writer;
    std::string file;
};

// Renders every camera at the same tick before moving to the next frame, so frame k of one capture
// shows the same moment as frame k of the others. Returns 1 when an output cannot be opened or a
// capture cannot be finished.
static int Record(const SimCommandLine& line) {
    const std::size_t count = 1 + line.scene.cameras.size();
    std::vector<RecordedCamera> cameras(count);
    for (std::size_t c = 0; c < count; ++c) {
        RecordedCamera& camera = cameras[c];
        // The index stays in range because ParseSimCommandLine accepts record only with exactly
        // one file per camera.
        camera.file = c == 0 ? line.file : line.moreFiles[c - 1];
        BuildScene(camera.scene, CameraSceneOptions(line.scene, c));
        BuildStaticView(camera.scene, line.width, line.height, camera.view);
        if (!OpenCaptureWriter(camera.writer, camera.file, static_cast<std::uint32_t>(line.width),
                               static_cast<std::uint32_t>(line.height), true,
                               SceneIntrinsics(camera.scene.options, line.width, line.height))) {
            std::fprintf(stderr, "ERROR: cannot write %s\n", camera.file.c_str());
            return 1;
        }
    }
    std::FILE* truth = nullptr;
    if (!line.truthPath.empty()) {
        truth = std::fopen(line.truthPath.c_str(), "w");
        if (truth == nullptr) {
            std::fprintf(stderr, "ERROR: cannot write %s\n", line.truthPath.c_str());
            return 1;
        }
        WriteTruthHeader(truth, count);
    }
    // Whole ticks: the division drops any remainder. The parser refuses a --frame-rate that does
    // not give more than 0 frames per second, which would break this division.
    const std::int64_t ticksPerFrame = SimTicksPerSecond / SimFramesPerSecond(line.frameRate);
    SimCameraSettings settings;
    settings.width = line.width;
    settings.height = line.height;
    settings.humans = line.peopleRecords;
    SimFrame frame;
    bool ok = true;
    // Frames count from 1 but time starts at 0: frame 1 is at tick 0, and at 30 frames per second
    // frame 31 is at 30 * ticksPerFrame. A failed write ends the loop after the current frame.
    for (long k = 1; k <= line.frames && ok; ++k) {
        const std::int64_t tick = (k - 1) * ticksPerFrame;
        // Only whole seconds reach the stamp, so frames within one second share it and differ by
        // their number.
        const std::time_t seconds =
            RecordEpoch + static_cast<std::time_t>(tick / SimTicksPerSecond);
        std::tm time{};
        gmtime_r(&seconds, &time);
        for (RecordedCamera& camera : cameras) {
            // All cameras share this one frame buffer, so each picture must be written out before
            // the next is rendered into it.
            RenderSimFrame(camera.scene, camera.view, tick, settings, frame);
            frame.header.number = static_cast<std::uint32_t>(k);
            frame.header.timeStamp = TimeStampFromTm(time);
            ok = ok && WriteCaptureFrame(camera.writer, frame.header, frame.depth.data(),
                                         frame.ir.data(), frame.humans.data());
        }
        if (truth != nullptr) {
            // One call per frame, from the first camera's scene alone, however many cameras are
            // recorded.
            WriteTruthLines(truth, cameras[0].scene, static_cast<std::uint32_t>(k), tick);
        }
    }
    if (truth != nullptr) {
        std::fclose(truth);
    }
    for (RecordedCamera& camera : cameras) {
        // The close can fail too and counts as a failed write. It is tested before ok, so an
        // earlier failure does not skip it here.
        if (!CloseCaptureWriter(camera.writer) || !ok) {
            std::fprintf(stderr, "ERROR: writing %s failed\n", camera.file.c_str());
            return 1;
        }
    }
    for (const RecordedCamera& camera : cameras) {
        std::printf("wrote %ld frames to %s\n", line.frames, camera.file.c_str());
    }
    return 0;
}

// Host and port of a --listen address ("host:port" or "[v6]:port").
static void SplitListen(const std::string& listen, SimServerOptions& options) {
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8630"
    // gives "[::1]", then "::1" without its brackets, and port 8630. Without a colon the whole
    // text is the host and the default port is used.
    const std::size_t colon = listen.rfind(':');
    options.host = listen.substr(0, colon);
    if (options.host.size() >= 2 && options.host.front() == '[') {
        options.host = options.host.substr(1, options.host.size() - 2);
    }
    options.port =
        colon == std::string::npos ? DefaultCameraPort : std::atoi(listen.c_str() + colon + 1);
}

// Runs until SIGINT or SIGTERM, then stops the servers in the order they were started. Returns 1
// if one of them cannot start.
static int Serve(const SimCommandLine& line) {
    // The server's threads inherit a mask without SIGINT and SIGTERM; this thread waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // This must come before the first StartSimServer: a thread without the mask could receive the
    // signal with its default action, ending the process before the servers are stopped.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // By default, writing to a connection the client has closed would end the whole process;
    // ignored, the write just fails.
    std::signal(SIGPIPE, SIG_IGN);
    // One server per camera of the room, on one clock; the first writes the ground truth.
    const std::size_t count = 1 + line.scene.cameras.size();
    // Held by pointer so that a running server keeps its address when the vector grows.
    std::vector<std::unique_ptr<SimServer>> servers;
    const std::int64_t start = SteadyMicros();
    for (std::size_t c = 0; c < count; ++c) {
        SimServerOptions options;
        SplitListen(c == 0 ? line.listen : line.moreListens[c - 1], options);
        options.truthPath = c == 0 ? line.truthPath : std::string();
        options.startMicros = start;
        options.peopleRecords = line.peopleRecords;
        servers.push_back(std::make_unique<SimServer>());
        std::string error;
        if (!StartSimServer(*servers.back(), CameraSceneOptions(line.scene, c), options, &error)) {
            std::fprintf(stderr, "ERROR: %s\n", error.c_str());
            // The server that failed is dropped first, so the loop stops only those that did
            // start.
            servers.pop_back();
            for (auto& server : servers) {
                StopSimServer(*server);
            }
            return 1;
        }
        // The port comes from the server, not from the options, because port 0 asks the system to
        // choose one.
        std::printf("listening on %s:%d\n", options.host.c_str(), servers.back()->port);
    }
    // Into a pipe stdout is buffered, and a program waiting for the "listening on" line would not
    // see it while this thread sleeps in sigwait.
    std::fflush(stdout);
    int signal = 0;
    // A signal that arrived during startup is still pending, so this then returns at once.
    sigwait(&stopSignals, &signal);
    for (auto& server : servers) {
        StopSimServer(*server);
    }
    return 0;
}

// Exits with 2 for a bad command line, otherwise with the result of the mode. The arguments are
// views into argv, which outlives them.
int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    SimCommandLine line;
    std::string error;
    if (!ParseSimCommandLine(arguments, line, error)) {
        std::fprintf(stderr, "depthwatch-sim: %s (see --help)\n", error.c_str());
        return 2;
    }
    switch (line.mode) {
    case SimMode::Serve:
        return Serve(line);
    case SimMode::Record:
        return Record(line);
    case SimMode::Help:
        break;
    }
    std::fputs(SimHelpText(line).c_str(), stdout);
    return 0;
}
