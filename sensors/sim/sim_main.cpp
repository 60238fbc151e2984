// depthwatch-sim: serves the simulated camera on the network or records it to a capture file.
#include "sensors/capture_file.h"
#include "sensors/sim/sim_options.h"
#include "sensors/sim/sim_render.h"
#include "sensors/sim/sim_server.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <pthread.h>

// Recorded frames are stamped from 2024-01-01 12:00:00 (UTC arithmetic, so the file does not
// depend on the time zone).
constexpr std::time_t RecordEpoch = 1704110400;

static int Record(const SimCommandLine& line) {
    Scene scene;
    BuildScene(scene, line.scene);
    StaticView view;
    BuildStaticView(scene, line.width, line.height, view);
    CaptureWriter writer;
    if (!OpenCaptureWriter(writer, line.file, static_cast<std::uint32_t>(line.width),
                           static_cast<std::uint32_t>(line.height), true)) {
        std::fprintf(stderr, "ERROR: cannot write %s\n", line.file.c_str());
        return 1;
    }
    std::FILE* truth = nullptr;
    if (!line.truthPath.empty()) {
        truth = std::fopen(line.truthPath.c_str(), "w");
        if (truth == nullptr) {
            std::fprintf(stderr, "ERROR: cannot write %s\n", line.truthPath.c_str());
            return 1;
        }
        WriteTruthHeader(truth);
    }
    const std::int64_t ticksPerFrame = SimTicksPerSecond / SimFramesPerSecond(line.frameRate);
    SimCameraSettings camera;
    camera.width = line.width;
    camera.height = line.height;
    camera.humans = line.peopleRecords;
    SimFrame frame;
    bool ok = true;
    for (long k = 1; k <= line.frames && ok; ++k) {
        const std::int64_t tick = (k - 1) * ticksPerFrame;
        RenderSimFrame(scene, view, tick, camera, frame);
        frame.header.number = static_cast<std::uint32_t>(k);
        const std::time_t seconds =
            RecordEpoch + static_cast<std::time_t>(tick / SimTicksPerSecond);
        std::tm time{};
        gmtime_r(&seconds, &time);
        frame.header.timeStamp = TimeStampFromTm(time);
        ok = WriteCaptureFrame(writer, frame.header, frame.depth.data(), frame.ir.data(),
                               frame.humans.data());
        if (truth != nullptr) {
            WriteTruthLines(truth, scene, static_cast<std::uint32_t>(k), tick);
        }
    }
    if (truth != nullptr) {
        std::fclose(truth);
    }
    if (!CloseCaptureWriter(writer) || !ok) {
        std::fprintf(stderr, "ERROR: writing %s failed\n", line.file.c_str());
        return 1;
    }
    std::printf("wrote %ld frames to %s\n", line.frames, line.file.c_str());
    return 0;
}

static int Serve(const SimCommandLine& line) {
    // The server's threads inherit a mask without SIGINT and SIGTERM; this thread waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    SimServerOptions options;
    const std::size_t colon = line.listen.rfind(':');
    options.host = line.listen.substr(0, colon);
    if (options.host.size() >= 2 && options.host.front() == '[') {
        options.host = options.host.substr(1, options.host.size() - 2);
    }
    options.port =
        colon == std::string::npos ? DefaultCameraPort : std::atoi(line.listen.c_str() + colon + 1);
    options.truthPath = line.truthPath;
    options.peopleRecords = line.peopleRecords;
    SimServer server;
    std::string error;
    if (!StartSimServer(server, line.scene, options, &error)) {
        std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 1;
    }
    std::printf("listening on %s:%d\n", options.host.c_str(), server.port);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    StopSimServer(server);
    return 0;
}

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
