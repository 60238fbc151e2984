// Events pushed to another system: trigger changes, zone entries and exits and a periodic
// status summary, sent as JSON by HTTP POST or published to an MQTT broker from one worker
// thread, so that a slow or absent receiver never holds up the main cycle. An MQTT target also
// gets the Home Assistant discovery messages and retained states (services/home_assistant.h).
#pragma once

#include "records/application.h"
#include "services/home_assistant.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

enum class EventKind { Trigger, Entry, Exit, Status };

// One zone in a status summary.
struct ZoneSummary {
    std::int32_t zone = 0;
    std::string name;
    std::int32_t count = 0;
    std::int32_t triggered = 0;
    std::int32_t humanCount = 0;
    std::int32_t enter[4] = {0, 0, 0, 0};
    std::int32_t exit[4] = {0, 0, 0, 0};
};

// One event, a copy of what the main thread saw; the worker gets nothing else.
struct OutputEvent {
    EventKind kind = EventKind::Trigger;
    std::int64_t utcMillis = 0; // wall-clock time, milliseconds since 1970 (UTC)
    std::int32_t cycle = 0;     // cycleCount of the run
    std::int32_t zone = -1;     // trigger, entry, exit: index into the zone table (ZONE_001 is 0)
    std::string name;           // the zone's name
    std::int32_t triggered = 0; // trigger: the new state
    std::int32_t personId = 0;  // entry, exit: the person's id
    // Exit: how long the person stood in the zone, in milliseconds.
    std::int64_t dwellMillis = 0;
    std::int32_t people = 0;        // status: people in the list
    std::vector<ZoneSummary> zones; // status: the enabled zones
};

// The MQTT topic below the prefix, and the "event" value of the JSON text.
const char* EventKindName(EventKind kind);
// The event as one line of JSON (see docs/events.md).
std::string EventJson(const OutputEvent& event);
// The status summary of the model as it stands after pipeline run cycleCount.
OutputEvent StatusSummaryEvent(const Model& model, std::int32_t cycleCount, std::int64_t utcMillis);

enum class TargetKind { None, Http, Mqtt };

// Where events go, taken apart from OutputURL.
struct EventTarget {
    TargetKind kind = TargetKind::None;
    std::string url;    // the whole URL (given to libcurl as it stands)
    std::string shown;  // the URL without its password, for the console
    std::string host;   // mqtt: host name or address ([...] taken off an IPv6 address)
    int port = 0;       // mqtt: 1883 unless given
    std::string prefix; // mqtt: topic prefix, "depthwatch" unless given
    std::string user;   // mqtt: from user:password@
    std::string password;
};

inline constexpr int DefaultMqttPort = 1883;
inline constexpr const char* DefaultTopicPrefix = "depthwatch";

// The URL with the password of a user:password@ part removed.
std::string UrlWithoutPassword(std::string_view url);
// Parses http://, https:// and mqtt://host[:port][/topic/prefix]. An empty URL gives kind None.
// A URL with control characters or spaces, an unknown scheme, a missing host, a bad port or
// a prefix with MQTT wildcards gives no target and a reason in error.
std::optional<EventTarget> ParseEventTarget(std::string_view url, std::string& error);

// Time limits of the worker; every network call is bounded by them.
struct EventTimeouts {
    std::chrono::milliseconds connect{2000};    // TCP (and TLS) connection, MQTT CONNACK
    std::chrono::milliseconds request{5000};    // one POST, or one publish until its PUBACK
    std::chrono::milliseconds firstRetry{200};  // back-off after the first failure, doubled...
    std::chrono::milliseconds lastRetry{10000}; // ...up to this
    std::chrono::milliseconds stopWait{3000};   // how long the service's end waits for the worker
};

inline constexpr std::size_t DefaultEventQueueCapacity = 1024;

// What the main thread and the worker share. lock guards every plain field; the atomics let
// a transfer in progress see a stop or a new target without taking the lock.
struct EventQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<OutputEvent> events;
    EventTarget target;                       // the worker's target; taken when generation changes
    std::uint64_t sent = 0;                   // events delivered
    bool finished = false;                    // the worker has ended
    std::atomic<std::uint64_t> generation{0}; // bumped by every change of target
    // MQTT: the latest Home Assistant state, a copy from the main thread, and its version
    // (bumped with every change; 0: none yet).
    HomeAssistantState homeAssistant;
    std::uint64_t homeAssistantVersion = 0;
    std::atomic<bool> stop{false};
};

// The events output of the service. Owned by the main thread; the worker holds only the queue.
struct EventOutput {
    EventOutput() = default;
    EventOutput(const EventOutput&) = delete;
    EventOutput& operator=(const EventOutput&) = delete;
    ~EventOutput();

    // Settings, set before the first UpdateEventOutput.
    std::size_t capacity = DefaultEventQueueCapacity;
    EventTimeouts timeouts;

    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
    std::thread worker;

    // Main thread only.
    std::string url;                    // OutputURL as last seen
    TargetKind kind = TargetKind::None; // the target in force; None: events are not queued
    std::string formatReported;         // an OutputFormat other than JSON, reported once
    bool dropping = false;              // in a burst of dropped events (reported once)
    std::uint64_t dropped = 0;          // events dropped because the queue was full
    std::chrono::steady_clock::time_point nextSummary{};
    std::optional<HomeAssistantState> homeAssistantHanded; // MQTT: last state given the worker
};

// Main thread, once per cycle: takes a changed OutputURL (starting the worker when needed),
// checks OutputFormat, queues the status summary every OutputTiming seconds and, for an MQTT
// target, hands the worker a copy of the Home Assistant state when it changed.
void UpdateEventOutput(EventOutput& output, const Settings& settings, const Model& model,
                       std::int32_t cycleCount, std::chrono::steady_clock::time_point now);
// Main thread: queues a copy of the event for the worker, never waiting for it. Nothing is
// queued without a target. A full queue drops its oldest event.
void EnqueueEvent(EventOutput& output, OutputEvent event);
// Events the worker has delivered so far.
std::uint64_t SentEventCount(EventOutput& output);
// Ends the worker: what is queued is still sent while the target takes it, for at most
// timeouts.stopWait; a worker stuck longer is left behind with a console line.
void StopEventOutput(EventOutput& output);
