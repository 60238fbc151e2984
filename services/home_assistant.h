// Home Assistant discovery over MQTT: the entities one service shows in Home Assistant (per
// zone its trigger, people inside, entries and exits; per camera its connection) and their
// states, as the retained messages that describe them.
#pragma once

#include "records/application.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What Home Assistant is told about one enabled zone; a copy the main thread hands over.
struct HomeAssistantZone {
    std::string name; // the Zone key
    bool triggered = false;
    std::int32_t people = 0;  // humanCount
    std::int32_t entries = 0; // entries since the zone table was made (the first "enter" slot)
    std::int32_t exits = 0;
    bool operator==(const HomeAssistantZone&) const = default;
};

// One enabled camera.
struct HomeAssistantCamera {
    std::string name; // the Sensor key
    bool connected = false;
    bool operator==(const HomeAssistantCamera&) const = default;
};

struct HomeAssistantState {
    std::vector<HomeAssistantZone> zones;
    std::vector<HomeAssistantCamera> cameras;
    bool operator==(const HomeAssistantState&) const = default;
};

// Home Assistant's usual discovery prefix.
inline constexpr std::string_view DiscoveryPrefix = "homeassistant";

// The state of the enabled zones and cameras as the main thread sees it now. A camera counts as
// connected while "/healthz" counts it healthy (a frame within the health window, or a replay
// paused on purpose).
HomeAssistantState HomeAssistantStateOf(const Model& model, bool pauseEmulation,
                                        std::chrono::steady_clock::time_point now);

// The node id of the service in discovery topics and the device's identity: the topic prefix
// with every character other than letters, digits, _ and - replaced by _.
std::string HomeAssistantNodeId(std::string_view topicPrefix);
// A name as it appears in entity ids: lower-case letters and digits, other runs as one _,
// none at either end.
std::string EntitySlug(std::string_view name);
// "<prefix>/availability": "online" while the service runs, "offline" (the last will) after.
std::string AvailabilityTopic(std::string_view topicPrefix);

struct RetainedMessage {
    std::string topic;
    std::string payload;
};

// Every retained message that describes the state, in the order to publish them: the
// availability, then each entity's discovery configuration, then each entity's state.
std::vector<RetainedMessage> HomeAssistantMessages(const HomeAssistantState& state,
                                                   std::string_view topicPrefix);

// The topic filters under which this service's discovery configurations and states lie; a
// retained message found there that the state no longer has is cleared.
std::vector<std::string> HomeAssistantTopicFilters(std::string_view topicPrefix);
