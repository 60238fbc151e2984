// The simulator's command line: mode, scene options and the configuration values that match.
#pragma once

#include "sensors/sim/sim_scene.h"

#include <string>
#include <string_view>
#include <vector>

enum class SimMode { Help, Serve, Record };

struct SimCommandLine {
    SimMode mode = SimMode::Help;
    SceneOptions scene;
    std::string listen = "127.0.0.1:8630"; // serve: where to listen ("host:port", port 0 picks)
    std::string file;                      // record: the capture file to write
    long frames = 0;                       // record: how many frames
    int width = 320;                       // record: frame size
    int height = 240;
    int frameRate = 0; // record: a FrameRate setting (0 = 30 frames per second)
    std::string truthPath;
    // Cameras 2, 3, ... of the room (SceneOptions::cameras): their listen addresses and capture
    // files, in camera order.
    std::vector<std::string> moreListens;
    std::vector<std::string> moreFiles;
    bool listenGiven = false;
    // serve and record: false sends and stores no people records, so only depth (and infrared)
    // reaches the service; the truth file is written all the same.
    bool peopleRecords = true;
};

// Parses the arguments after the program name; false with error on a mistake.
bool ParseSimCommandLine(const std::vector<std::string_view>& arguments, SimCommandLine& line,
                         std::string& error);
std::string SimHelpText(const SimCommandLine& line);
// The SENSOR_nnn keys that make a sensor see the simulated room where it is (camera 0 is the
// first camera of the room, k the one given by the k-th --camera).
std::string SensorConfigText(const SimCommandLine& line, std::size_t camera = 0);
