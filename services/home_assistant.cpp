// Home Assistant discovery over MQTT: entities, their discovery configurations and states.
#include "services/home_assistant.h"

#include "services/json_text.h"
#include "services/monitoring.h"

#include <set>

HomeAssistantState HomeAssistantStateOf(const Model& model, bool pauseEmulation,
                                        std::chrono::steady_clock::time_point now) {
    HomeAssistantState state;
    for (const Zone& zone : model.zones) {
        if (zone.Enabled) {
            state.zones.push_back(
                {zone.Zone, zone.triggered != 0, zone.humanCount, zone.enter[0], zone.exit[0]});
        }
    }
    for (const auto& sensor : model.sensors) {
        if (!sensor->IsEnabled) {
            continue;
        }
        const bool fresh =
            sensor->frameCount > 0 && now - sensor->lastFrameTime <= HealthFrameWindow;
        const bool paused = pauseEmulation && !sensor->IsLive;
        state.cameras.push_back({sensor->Sensor, fresh || paused});
    }
    return state;
}

std::string HomeAssistantNodeId(std::string_view topicPrefix) {
    std::string id(topicPrefix);
    for (char& c : id) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        c = kept ? c : '_';
    }
    return id;
}

std::string EntitySlug(std::string_view name) {
    std::string slug;
    bool gap = false;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap && !slug.empty()) {
                slug += '_';
            }
            slug += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return slug;
}

std::string AvailabilityTopic(std::string_view topicPrefix) {
    return std::string(topicPrefix) + "/availability";
}

std::vector<std::string> HomeAssistantTopicFilters(std::string_view topicPrefix) {
    const std::string prefix(topicPrefix);
    return {std::string(DiscoveryPrefix) + "/+/" + HomeAssistantNodeId(topicPrefix) + "/+/config",
            prefix + "/zone/+/+", prefix + "/camera/+/+"};
}

namespace {

// One entity: where its configuration and its state go, and what the configuration says.
struct Entity {
    const char* component; // binary_sensor or sensor
    std::string objectId;  // <slug>_<kind>, unique within the node
    std::string name;      // shown after the device's name
    std::string stateTopic;
    std::string state;
    const char* extra; // further configuration members, as JSON text
};

void AppendMember(std::string& out, const char* key, std::string_view value) {
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":\"";
    AppendJsonEscaped(out, value);
    out += "\"";
}

std::string ConfigPayload(const Entity& entity, const std::string& node,
                          const std::string& availability) {
    const std::string uniqueId = node + "_" + entity.objectId;
    std::string out = "{";
    AppendMember(out, "name", entity.name);
    AppendMember(out, "unique_id", uniqueId);
    // The entity id Home Assistant gives it (the same one older versions make from the device
    // name and the entity name).
    AppendMember(out, "default_entity_id", std::string(entity.component) + "." + uniqueId);
    AppendMember(out, "state_topic", entity.stateTopic);
    AppendMember(out, "availability_topic", availability);
    AppendMember(out, "payload_available", "online");
    AppendMember(out, "payload_not_available", "offline");
    out += entity.extra;
    out += ",\"device\":{";
    out += "\"identifiers\":[\"";
    AppendJsonEscaped(out, "depthwatch_" + node);
    out += "\"],\"name\":\"";
    AppendJsonEscaped(out, node);
    out += "\",\"manufacturer\":\"depthwatch\",\"model\":\"depthwatch\",\"sw_version\":\"";
    out += DW_VERSION;
    out += "\"}}";
    return out;
}

// A slug for each name, unique among them: an empty one becomes <fallback>_<n> and a repeated
// one gets _<n>, n being the place in the list counted from 1.
std::vector<std::string> UniqueSlugs(const std::vector<std::string>& names, const char* fallback) {
    std::vector<std::string> slugs;
    std::set<std::string> taken;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string slug = EntitySlug(names[i]);
        if (slug.empty()) {
            slug = fallback;
        }
        if (slug == fallback || taken.count(slug) > 0) {
            slug += "_" + std::to_string(i + 1);
        }
        taken.insert(slug);
        slugs.push_back(slug);
    }
    return slugs;
}

} // namespace

std::vector<RetainedMessage> HomeAssistantMessages(const HomeAssistantState& state,
                                                   std::string_view topicPrefix) {
    const std::string prefix(topicPrefix);
    const std::string node = HomeAssistantNodeId(topicPrefix);
    const std::string availability = AvailabilityTopic(topicPrefix);
    std::vector<Entity> entities;

    std::vector<std::string> names;
    for (const HomeAssistantZone& zone : state.zones) {
        names.push_back(zone.name);
    }
    const std::vector<std::string> zoneSlugs = UniqueSlugs(names, "zone");
    for (std::size_t i = 0; i < state.zones.size(); ++i) {
        const HomeAssistantZone& zone = state.zones[i];
        const std::string& slug = zoneSlugs[i];
        const std::string topic = prefix + "/zone/" + slug + "/";
        entities.push_back({"binary_sensor", slug + "_triggered", zone.name + " triggered",
                            topic + "triggered", zone.triggered ? "ON" : "OFF",
                            ",\"payload_on\":\"ON\",\"payload_off\":\"OFF\""});
        entities.push_back({"sensor", slug + "_people", zone.name + " people", topic + "people",
                            std::to_string(zone.people),
                            ",\"state_class\":\"measurement\",\"icon\":\"mdi:account-group\""});
        entities.push_back({"sensor", slug + "_entries", zone.name + " entries", topic + "entries",
                            std::to_string(zone.entries),
                            ",\"state_class\":\"total_increasing\",\"icon\":\"mdi:login\""});
        entities.push_back({"sensor", slug + "_exits", zone.name + " exits", topic + "exits",
                            std::to_string(zone.exits),
                            ",\"state_class\":\"total_increasing\",\"icon\":\"mdi:logout\""});
    }

    names.clear();
    for (const HomeAssistantCamera& camera : state.cameras) {
        names.push_back(camera.name);
    }
    const std::vector<std::string> cameraSlugs = UniqueSlugs(names, "camera");
    for (std::size_t i = 0; i < state.cameras.size(); ++i) {
        const HomeAssistantCamera& camera = state.cameras[i];
        entities.push_back(
            {"binary_sensor", cameraSlugs[i] + "_connected", camera.name + " connected",
             prefix + "/camera/" + cameraSlugs[i] + "/connected", camera.connected ? "ON" : "OFF",
             ",\"payload_on\":\"ON\",\"payload_off\":\"OFF\",\"device_class\":"
             "\"connectivity\",\"entity_category\":\"diagnostic\""});
    }

    std::vector<RetainedMessage> messages;
    messages.push_back({availability, "online"});
    for (const Entity& entity : entities) {
        messages.push_back({std::string(DiscoveryPrefix) + "/" + entity.component + "/" + node +
                                "/" + entity.objectId + "/config",
                            ConfigPayload(entity, node, availability)});
    }
    for (const Entity& entity : entities) {
        messages.push_back({entity.stateTopic, entity.state});
    }
    return messages;
}
