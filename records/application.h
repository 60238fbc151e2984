// The central record of settings and run-time state, owned by the main thread.
#pragma once

#include "records/config_document.h"
#include "records/depth_people.h"
#include "records/person.h"
#include "records/pipeline_memory.h"
#include "records/sensor.h"
#include "records/view.h"
#include "records/zone.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ClientTable; // web/client_table.h; shared with the server thread
struct EventOutput; // services/event_output.h; its worker thread gets copies of events only
struct DrillWorker; // services/drill_fetch.h; its worker thread gets a copy of DrillHost only

struct Application {
    std::string configDir;
    std::string Title;
    std::int32_t RequestPort = 8888;
    std::int32_t OutputTiming = 30;
    std::string OutputFormat;
    std::string OutputURL;
    std::string OutputScript;
    std::int32_t CaptureLength = 0;
    bool HumanDetect = true;
    bool PauseEmulation = false;
    // Host (and port) of the drill-activity server; empty: no drill fetch.
    std::string DrillHost;
    // Stored form of the token that commands and configuration changes need; empty: open.
    std::string AccessToken;
    std::vector<Person> people;
    std::int32_t ViewCount = 0;
    std::vector<View> views;
    std::int32_t SensorCount = 0;
    // Sensors are large and own camera connections: held by pointer so the array can be
    // rebuilt without moving them.
    std::vector<std::unique_ptr<Sensor>> sensors;
    // Main thread only: sensors a configuration change replaced, whose cameras are still to be
    // closed (configuration code changes records only; the caller closes the cameras).
    std::vector<std::unique_ptr<Sensor>> replacedSensors;
    std::int32_t ZoneCount = 0;
    std::vector<Zone> zones;
    std::string WebRoot;
    bool capturing = false;
    std::int32_t personCounter = 0;
    std::int32_t cycleCount = 0;
    // Main thread only, for "/metrics": passes of the main cycle, and the time spent encoding
    // and queueing the JPEG pictures that clients waited for.
    std::uint64_t mainCycleCount = 0;
    double jpegSeconds = 0;
    std::uint64_t jpegCount = 0;
    bool emulationPaused = false;
    // Main thread only: true while status queries are answered between pipeline runs (no frame
    // came); those answers report no trigger change, since each change went out with the
    // answers of the run that made it.
    bool answeringBetweenRuns = false;
    // Main thread only: the JPEG bytes of the picture being served, kept to reuse the memory.
    std::vector<std::uint8_t> jpegBytes;
    // Main thread only: the frame pipeline's pictures and staging memory, kept between runs.
    PipelineMemory pipelineMemory;

    ConfigDocument config;          // the parsed configuration file
    std::string configPath;         // where the configuration is read from and saved to
    ClientTable* clients = nullptr; // the web server's table; null when no server runs
    EventOutput* events = nullptr;  // the events output; null when none runs
    // The drill fetch's worker; null when none runs (the status query then fetches itself).
    DrillWorker* drill = nullptr;

    // Bookkeeping of the configuration loader.
    bool configApplied = false;  // the arrays exist
    bool sensorsRebuilt = false; // the sensor array was rebuilt after start; cameras to open
    std::int32_t reportedNegativeCounts[3] = {0, 0, 0}; // views, sensors, zones
    std::string configProblem; // the configuration problem reported last, to print it once
    // Bytes the first view's pictures asked for when they were last reported above the picture
    // memory budget (0: within it), to print the problem once.
    std::uint64_t reportedPictureBytes = 0;

    // Setting (CONFIG key): where the people list comes from, "camera" (the cameras' people
    // records) or "depth" (the detector and tracker on the depth points).
    std::string PeopleSource = "camera";
    // Runtime state, main thread only: the depth detector's and tracker's memory.
    DepthPeople depthPeople;
};
