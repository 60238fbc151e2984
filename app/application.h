// Program start-up, the main cycle and the end of the program.
#pragma once

#include "records/application.h"

#include <chrono>
#include <memory>
#include <string>

struct CommandLine {
    std::string configPath = "./config.json";
    bool help = false;
    bool version = false;
    std::string unknownOption; // an option we do not know, for the usage error
};

CommandLine ParseCommandLine(int argc, char** argv);
// The directory part of a path including its last separator (slash or backslash); empty when
// the path has none.
std::string ConfigDirOf(const std::string& path);

// Loads the configuration (writing every default to a missing file) and builds the
// Application with its views, sensors and zones. Null, after an "ERROR: " line, when the
// configuration is broken.
std::unique_ptr<Application> CreateApplication(const std::string& configPath);

// While replay is paused and no camera sends anything new, the pipeline runs over the same
// frames no more often than the cameras' top frame rate (30 a second) delivers frames: faster
// runs would only flood the clients with identical pictures and answers.
inline constexpr std::chrono::milliseconds PausedRunInterval{33};

// While no frame arrives, parked status queries are answered this often from the last known
// state, so that pollers keep their answers through a camera outage (well within one second).
// Cameras at 2 frames a second or more never see such answers between their runs, so a poller
// of a running camera gets every run's answer, as before.
inline constexpr std::chrono::milliseconds StatusWithoutFramesInterval{500};

// State the main cycle keeps between its passes.
struct MainCycle {
    int recordingCounter = 0;
    std::chrono::steady_clock::time_point lastPipelineRun{};
    std::chrono::steady_clock::time_point lastStatusAnswer{}; // by the pipeline or without it
};

// One pass of the main cycle; true when the frame pipeline ran.
bool RunMainCycle(Application& app, MainCycle& cycle);

// The whole program: start-up, the cycle until SIGINT or SIGTERM, the end. Returns the exit code.
int RunDepthwatch(int argc, char** argv);
