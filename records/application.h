// The main thread's state, split by what it is: the settings read from the configuration, the
// model of the room the cameras see, and the run-time state of the service around them.
#pragma once

#include "records/config_document.h"
#include "records/depth_people.h"
#include "records/encoded_pictures.h"
#include "records/person.h"
#include "records/pipeline_memory.h"
#include "records/presence_map.h"
#include "records/sensor.h"
#include "records/view.h"
#include "records/zone.h"
#include "records/zone_history.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ClientTable; // web/client_table.h; shared with the server thread
struct EventOutput; // services/event_output.h; its worker thread gets copies of events only
struct DrillWorker; // services/drill_fetch.h; its worker thread gets a copy of DrillHost only

// The CONFIG section's values and where they come from. Rebuilt by ApplyConfig whenever the file
// or a command changes the configuration; nothing else writes them.
struct Settings {
    std::string Title;
    std::int32_t RequestPort = 8888;
    std::int32_t OutputTiming = 30;
    std::string OutputFormat;
    std::string OutputURL;
    std::string OutputScript;
    std::int32_t CaptureLength = 0;
    bool HumanDetect = true;
    // Asks for replayed cameras to be paused; `Runtime::emulationPaused` says whether they are.
    bool PauseEmulation = false;
    // Host (and port) of the drill-activity server; empty: no drill fetch.
    std::string DrillHost;
    // Stored form of the token that commands and configuration changes need; empty: open.
    std::string AccessToken;
    std::int32_t ViewCount = 0;
    std::int32_t SensorCount = 0;
    std::int32_t ZoneCount = 0;
    std::string WebRoot;
    // Where the people list comes from: "camera" (the cameras' people records) or "depth" (the
    // detector and tracker on the room points).
    std::string PeopleSource = "camera";

    std::string configDir;  // the configuration's folder, in front of the relative names
    std::string configPath; // where the configuration is read from and saved to
    ConfigDocument config;  // the parsed configuration file
};

// What the cameras see: the views, the sensors with their cameras and frames, the zones and the
// people found in them.
struct Model {
    std::vector<View> views;
    SensorArray sensors;
    // Sensors a configuration change replaced, whose cameras are still to be closed
    // (configuration code changes records only; the caller closes the cameras).
    SensorArray replacedSensors;
    std::vector<Zone> zones;
    std::vector<Person> people;
    std::int32_t personCounter = 0;
    // Each zone's minutes of the last 24 hours, by zone name.
    ZoneHistories zoneHistory;
    // Where people stood per minute over the last hour, on a grid over the room map.
    PresenceMap presence;
    // The depth detector's and tracker's tracks and memory (PeopleSource "depth").
    DepthPeople depthPeople;
};

// Bookkeeping of the configuration loader.
struct ConfigLoaderState {
    bool configApplied = false;  // the arrays exist
    bool sensorsRebuilt = false; // the sensor array was rebuilt after start; cameras to open
    std::int32_t reportedNegativeCounts[3] = {0, 0, 0}; // views, sensors, zones
    std::string configProblem; // the configuration problem reported last, to print it once
    // Bytes the first view's pictures asked for when they were last reported above the picture
    // memory budget (0: within it), to print the problem once.
    std::uint64_t reportedPictureBytes = 0;
    // The document (and its revision) the settings were last read again from: while it stays,
    // reading them again would give the same values.
    std::shared_ptr<const ConfigJson> reappliedJson;
    std::uint64_t reappliedRevision = 0;
};

// The service around the model: counters, recording and pause state, memory kept between runs,
// and the handles of the services that run beside the main cycle.
struct Runtime {
    // Frame-pipeline runs since start.
    std::int32_t cycleCount = 0;
    // Passes of the main cycle (with or without a pipeline run), for "/metrics", and the time
    // spent encoding and queueing the JPEG pictures that clients waited for.
    std::uint64_t mainCyclePasses = 0;
    double jpegSeconds = 0;
    std::uint64_t jpegCount = 0;
    bool capturing = false;
    // True while the replayed cameras are paused (`Settings::PauseEmulation` asks for it).
    bool emulationPaused = false;
    // True while status queries are answered between pipeline runs (no frame came); those
    // answers report no trigger change, since each change went out with the answers of the run
    // that made it.
    bool answeringBetweenRuns = false;
    // Each picture's JPEG of the latest run, encoded once and served to its single-picture,
    // stream and "/pictures" WebSocket clients alike.
    EncodedPictures encodedPictures;
    // Pictures were queued for clients in this run: the server thread is woken once for all of
    // them when the run ends.
    bool clientsWakeDue = false;
    // The frame pipeline's pictures and staging memory, kept between runs.
    PipelineMemory pipelineMemory;
    ConfigLoaderState loader;

    ClientTable* clients = nullptr; // the web server's table; null when no server runs
    EventOutput* events = nullptr;  // the events output; null when none runs
    // The drill fetch's worker; null when none runs (the status query then fetches itself).
    DrillWorker* drill = nullptr;
};

// Owned by the main thread; functions take the parts they use.
struct Application {
    Settings settings;
    Model model;
    Runtime runtime;
};
