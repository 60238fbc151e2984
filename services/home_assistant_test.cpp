// Tests of the Home Assistant entities: names in entity ids, topics and discovery messages.
#include "services/home_assistant.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

// Checks how names turn into MQTT topics and how a state turns into discovery messages, with the
// two name functions tried alone before the whole message list. The list test leans on a fixed
// layout: availability at index 0, then the configurations, then the states in the same order, so
// a state lies a constant distance behind its configuration. The last test matches topics level by
// level against the filters, since a retained message outside them would not be found for
// clearing. No broker takes part; the messages are compared as text or parsed JSON.
TEST(HomeAssistant, Slugs) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    // The two bytes of the non-ASCII letter are one run and give a single _. Its literal is split
    // because the c of "che" is a hex digit and would otherwise be read as part of the \xbc
    // escape.
    const Case cases[] = {
        {"plain", "Door", "door"},
        {"spaces", "Back Room", "back_room"},
        {"section name", "ZONE_001", "zone_001"},
        {"runs of others", "  Left \"half\" -- 2 ", "left_half_2"},
        {"not ASCII",
         "K\xc3\xbc"
         "che",
         "k_che"},
        {"nothing left", " /#+ ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EntitySlug(c.text), c.expected);
    }
}

TEST(HomeAssistant, NodeIds) {
    struct Case {
        const char* prefix;
        const char* expected;
    };
    // A slash left in the node id would add a level to the discovery topic, which the filters of
    // the last test could then no longer match.
    const Case cases[] = {
        {"depthwatch", "depthwatch"},
        {"site/room", "site_room"},
        {"shop-1/entry way", "shop-1_entry_way"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        EXPECT_EQ(HomeAssistantNodeId(c.prefix), c.expected);
    }
}

TEST(HomeAssistant, MessagesOfAState) {
    HomeAssistantState state;
    // The second zone has no name and the third has the slug the first already took, so both need
    // a substitute. Four entities per zone and one per camera make 3 * 4 + 1 = 13.
    state.zones = {{"Door", true, 2, 7, 5}, {"", false, 0, 0, 0}, {"door", false, 1, 1, 0}};
    state.cameras = {{"Camera \"A\"", false}};
    const std::vector<RetainedMessage> messages = HomeAssistantMessages(state, "site/room");
    // Availability, then 13 configurations, then 13 states.
    ASSERT_EQ(messages.size(), 27u);
    EXPECT_EQ(messages[0].topic, "site/room/availability");
    EXPECT_EQ(messages[0].payload, "online");

    struct Case {
        std::size_t config; // index of the configuration; its state is 13 further on
        const char* topic;
        const char* name;
        const char* stateTopic;
        const char* state;
    };
    // The configurations of zone p, counted from 0, start at 1 + 4p, in the order triggered,
    // people, entries, exits: people of the third zone is 1 + 8 + 1 = 10. The camera follows the
    // twelve of the zones.
    const Case cases[] = {
        {1, "homeassistant/binary_sensor/site_room/door_triggered/config", "Door triggered",
         "site/room/zone/door/triggered", "ON"},
        {2, "homeassistant/sensor/site_room/door_people/config", "Door people",
         "site/room/zone/door/people", "2"},
        {3, "homeassistant/sensor/site_room/door_entries/config", "Door entries",
         "site/room/zone/door/entries", "7"},
        {4, "homeassistant/sensor/site_room/door_exits/config", "Door exits",
         "site/room/zone/door/exits", "5"},
        // An empty name and a repeated one get the zone's place in the list.
        {5, "homeassistant/binary_sensor/site_room/zone_2_triggered/config", " triggered",
         "site/room/zone/zone_2/triggered", "OFF"},
        {10, "homeassistant/sensor/site_room/door_3_people/config", "door people",
         "site/room/zone/door_3/people", "1"},
        {13, "homeassistant/binary_sensor/site_room/camera_a_connected/config",
         "Camera \"A\" connected", "site/room/camera/camera_a/connected", "OFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        ASSERT_LT(c.config + 13, messages.size());
        EXPECT_EQ(messages[c.config].topic, c.topic);
        // Parsing leaves the payload free to change its key order and spacing.
        const json config = json::parse(messages[c.config].payload);
        EXPECT_EQ(config["name"], c.name);
        EXPECT_EQ(config["state_topic"], c.stateTopic);
        EXPECT_EQ(config["availability_topic"], "site/room/availability");
        EXPECT_EQ(config["device"]["identifiers"], json::array({"depthwatch_site_room"}));
        EXPECT_EQ(messages[c.config + 13].topic, c.stateTopic);
        EXPECT_EQ(messages[c.config + 13].payload, c.state);
    }
    const json camera = json::parse(messages[13].payload);
    EXPECT_EQ(camera["unique_id"], "site_room_camera_a_connected");
    EXPECT_EQ(camera["default_entity_id"], "binary_sensor.site_room_camera_a_connected");
    EXPECT_EQ(camera["device_class"], "connectivity");
    // With total_increasing, Home Assistant takes a falling count, as after a restart, for a new
    // start from zero.
    EXPECT_EQ(json::parse(messages[3].payload)["state_class"], "total_increasing");
}

TEST(HomeAssistant, TopicFiltersCoverEveryMessageButTheAvailability) {
    HomeAssistantState state;
    state.zones = {{"Door", false, 0, 0, 0}};
    state.cameras = {{"Cam", true}};
    const std::vector<std::string> filters = HomeAssistantTopicFilters("a/b");
    EXPECT_EQ(filters, (std::vector<std::string>{"homeassistant/+/a_b/+/config", "a/b/zone/+/+",
                                                 "a/b/camera/+/+"}));
    // Each message topic has as many levels as one of the filters, with the fixed ones equal.
    for (const RetainedMessage& message : HomeAssistantMessages(state, "a/b")) {
        SCOPED_TRACE(message.topic);
        // The availability topic has three levels here and every filter has five, so none can
        // cover it.
        if (message.topic == "a/b/availability") {
            continue;
        }
        const bool covered = std::any_of(filters.begin(), filters.end(), [&](const std::string& f) {
            std::size_t t = 0, p = 0;
            while (p < f.size() && t <= message.topic.size()) {
                // At the last level find returns npos; min turns that into the size, so the start
                // moves to one past the size and marks the end.
                const std::size_t fEnd = std::min(f.find('/', p), f.size());
                const std::size_t tEnd = std::min(message.topic.find('/', t), message.topic.size());
                const std::string level = f.substr(p, fEnd - p);
                if (level != "+" && level != message.topic.substr(t, tEnd - t)) {
                    return false;
                }
                p = fEnd + 1;
                t = tEnd + 1;
            }
            // Both must run out together: a topic with a level more or fewer than the filter
            // leaves one of the two starts short of its end.
            return p > f.size() && t > message.topic.size();
        });
        EXPECT_TRUE(covered);
    }
}
