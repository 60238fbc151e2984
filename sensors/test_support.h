// Helpers shared by the camera tests: the current folder, waiting, and simulated capture files
// (temporary folders: tests/support/temp_dir.h).
#pragma once

#include "sensors/sim/sim_scene.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <functional>
#include <string>

// Makes folder the current directory until destroyed.
struct CurrentDirectory {
    explicit CurrentDirectory(const std::string& folder);
    ~CurrentDirectory();
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;
    std::string previous;
};

// Polls done every millisecond until it holds or timeout passes; returns its last value.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Writes frames 1..count of the simulator with the given scene, as `depthwatch-sim record`.
bool WriteSimCapture(const std::string& path, int count, const SceneOptions& scene, int width = 320,
                     int height = 240, int frameRate = 0);

// A small, quick scene: no noise unless asked, people as given.
SceneOptions QuietScene(int people = 0, float noise = 0);
