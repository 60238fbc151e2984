// The people evaluator: plays the captures of a scenario (one per camera) through the real frame
// pipeline, frame by frame and as fast as it runs, and compares the people and zone counts it
// reports with the simulator's ground truth.
#pragma once

#include "tools/people_metrics.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One line of the simulator's truth file: one person at one frame.
struct TruthPerson {
    std::int32_t person = 0; // the simulator's person number, stable over the whole run
    std::int32_t id = 0;     // 0 while out of view; a new id after every return into view
                             // from more than half a second out of it
    bool inView = false;
    float x = 0;
    float y = 0;
    float headHeight = 0;
    int cameras = -1; // how many cameras see the person; -1 when the file does not say
};

struct TruthFrame {
    std::uint32_t frame = 0; // from 1, as the capture's frame numbers
    std::int64_t timeMs = 0;
    std::vector<TruthPerson> people;
};

// Parses a truth file's text (header line first; columns found by name, so files with the
// per-camera view columns and without both read); false and error on a malformed line.
bool ParseTruthText(std::string_view text, std::vector<TruthFrame>& frames, std::string& error);
bool ReadTruthFile(const std::string& path, std::vector<TruthFrame>& frames, std::string& error);

// A person moving less than this between two frames stands or sits still.
constexpr float StillMm = 5;

struct EvalScenario {
    std::string name;
    std::string configPath;
    std::string truthPath;
    std::vector<std::string> captures; // camera n plays into sensor n (SENSOR_00n)
};

struct EvalResult {
    EvalCounts counts;
    std::vector<std::string> zoneNames;
    std::string peopleSource; // the configuration's PeopleSource ("camera" when not set)
    int cameras = 0;
    // What the figures were taken from, for a closer look (depthwatch-eval --trace).
    std::vector<EvalFrame> frames;
    std::vector<ZoneEvent> counted;
};

// A scenario found in a folder: config.json, truth.csv and camera1.bin, camera2.bin, ...
bool ScenarioFromFolder(const std::string& folder, EvalScenario& scenario, std::string& error);
// Runs the scenario; false and error when a file cannot be used.
bool RunScenario(const EvalScenario& scenario, EvalResult& result, std::string& error);
// The figures as text, one indented line per group; zone lines name the zones.
std::string FormatFigures(const EvalCounts& counts, const std::vector<std::string>& zoneNames);
// A scenario's frames as lines of text, for a closer look at what went wrong and when:
//   truth,TIME,ID,X,Y,STILL   a true person in view
//   found,TIME,ID,X,Y         a reported person
//   head,TIME,0,X,Y           a head the detector found (people from depth)
//   count,TIME,ZONE,TRUE,FOUND   a zone's true and reported person count
//   event,TIME,ZONE,entry|exit,true|counted
std::string TraceText(const EvalResult& result);
