// Home Assistant discovery from the running service: depthwatch watches the camera simulator
// and publishes to a real mosquitto broker, and mosquitto_sub reads what Home Assistant would
// read: discovery configurations, retained states, the availability and its last will, while
// commands rename and delete a zone and the service is killed and started again.
#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "web/web_test_support.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

// Generous: the service may run under a sanitizer on a busy machine.
constexpr auto Limit = std::chrono::seconds(30);

void End(pid_t& pid, int signal = SIGTERM) {
    if (pid > 0) {
        StopProcess(pid, Limit, signal);
        pid = -1;
    }
}

bool Listening(int port) {
    const int fd = ConnectClient(port, 200);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// A command on "/config"; the reply's body.
std::string Command(int port, const std::string& query) {
    const int fd = ConnectClient(port);
    if (fd < 0) {
        return "no connection";
    }
    SendAll(fd, "GET /config?" + query + " HTTP/1.0\r\n\r\n");
    const std::string reply = ReadUntilClosed(fd);
    close(fd);
    const std::size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? reply : reply.substr(body + 4);
}

// "topic payload" lines of mosquitto_sub -v as the last payload of each topic; a cleared
// retained message (an empty payload, which mosquitto_sub prints as "(null)") reads as "".
std::map<std::string, std::string> LatestByTopic(const std::string& text) {
    std::map<std::string, std::string> latest;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        const std::string payload = space == std::string::npos ? "" : line.substr(space + 1);
        latest[line.substr(0, space)] = payload == "(null)" ? "" : payload;
    }
    return latest;
}

const std::string Prefix = "test/room";
const std::string Node = "test_room";

std::string ConfigTopic(const std::string& component, const std::string& objectId) {
    return "homeassistant/" + component + "/" + Node + "/" + objectId + "/config";
}

// The zone's four entities: component and the end of the object id.
const std::vector<std::pair<std::string, std::string>> ZoneEntities = {
    {"binary_sensor", "triggered"},
    {"sensor", "people"},
    {"sensor", "entries"},
    {"sensor", "exits"}};

struct HomeAssistantTest : testing::Test {
    TempDir folder;
    int brokerPort = FreePort();
    int servicePort = FreePort();
    pid_t broker = -1;
    pid_t simulator = -1;
    pid_t subscriber = -1;
    pid_t service = -1;
    std::string camera; // the simulator's address

    void SetUp() override {
        ASSERT_NE(brokerPort, 0);
        WriteWholeFile(folder / "mosquitto.conf", "listener " + std::to_string(brokerPort) +
                                                      " 127.0.0.1\nallow_anonymous true\n");
        broker = SpawnProcess({"/usr/sbin/mosquitto", "-c", folder / "mosquitto.conf"}, folder.path,
                              folder / "broker.out");
        ASSERT_TRUE(WaitFor([&] { return Listening(brokerPort); }, Limit))
            << ReadWholeFile(folder / "broker.out");
        simulator = SpawnProcess({DW_SIM_PROGRAM, "serve", "--listen", "127.0.0.1:0"}, folder.path,
                                 folder / "sim.out");
        ASSERT_TRUE(WaitFor(
            [&] { return ReadWholeFile(folder / "sim.out").find('\n') != std::string::npos; },
            Limit));
        const std::string line = ReadWholeFile(folder / "sim.out");
        ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
        camera = line.substr(13, line.find('\n') - 13);
        // Line-buffered, so that each message is in the file as soon as it arrives.
        subscriber = SpawnProcess({"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-h",
                                   "127.0.0.1", "-p", std::to_string(brokerPort), "-v", "-q", "1",
                                   "-t", "homeassistant/#", "-t", Prefix + "/#", "-d"},
                                  folder.path, folder / "sub.out");
        ASSERT_TRUE(WaitFor(
            [&] { return ReadWholeFile(folder / "sub.out").find("SUBACK") != std::string::npos; },
            Limit));
    }

    void TearDown() override {
        End(service);
        End(subscriber);
        End(simulator);
        End(broker);
    }

    // Two zones and the simulator as a live camera; the door's trigger level is out of reach.
    json Config(int zoneCount) const {
        json config = {
            {"CONFIG",
             {{"RequestPort", servicePort},
              {"ZoneCount", zoneCount},
              {"OutputTiming", 0},
              {"OutputURL", "mqtt://127.0.0.1:" + std::to_string(brokerPort) + "/" + Prefix}}},
            {"SENSOR_001", {{"Sensor", "Camera A"}, {"IsEnabled", true}, {"IpAddress", camera}}},
            {"ZONE_001",
             {{"Zone", "Door"},
              {"Enabled", true},
              {"X1", -3000.0},
              {"X2", 3000.0},
              {"Y1", 0.0},
              {"Y2", 8000.0},
              {"Z1", -100.0},
              {"Z2", 3000.0},
              {"LevelHigh", 2000000000}}},
            {"ZONE_002", {{"Zone", "Back Room"}, {"Enabled", true}}},
        };
        return config;
    }

    void StartService(const json& config) {
        WriteWholeFile(folder / "config.json", config.dump(4));
        service =
            SpawnProcess({DW_SERVICE_PROGRAM, "config.json"}, folder.path, folder / "service.out");
        ASSERT_TRUE(WaitFor([&] { return Listening(servicePort); }, Limit))
            << ReadWholeFile(folder / "service.out");
    }

    // What the live subscriber has seen, the last payload of each topic.
    std::map<std::string, std::string> Seen() {
        std::string text = ReadWholeFile(folder / "sub.out");
        std::string lines;
        std::istringstream input(text);
        for (std::string line; std::getline(input, line);) {
            if (line.rfind("Client ", 0) != 0) { // not one of the -d lines
                lines += line + "\n";
            }
        }
        return LatestByTopic(lines);
    }

    bool SeenAs(const std::string& topic, const std::string& payload) {
        return WaitFor(
            [&] {
                const auto seen = Seen();
                const auto found = seen.find(topic);
                return found != seen.end() && found->second == payload;
            },
            Limit);
    }

    // What a client connecting now receives: the retained messages only.
    std::map<std::string, std::string> Retained() {
        const std::string out = folder / "retained.out";
        const pid_t reader = SpawnProcess({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                           std::to_string(brokerPort), "-v", "-W", "1", "-t",
                                           "homeassistant/#", "-t", Prefix + "/#"},
                                          folder.path, out);
        WaitForExit(reader);
        return LatestByTopic(ReadWholeFile(out));
    }
};

TEST_F(HomeAssistantTest, DiscoveryStatesRenameDeleteAndLastWill) {
    StartService(Config(2));

    // Discovery: one device, every zone's four entities and the camera's connection.
    ASSERT_TRUE(SeenAs(Prefix + "/availability", "online")) << ReadWholeFile(folder / "sub.out");
    ASSERT_TRUE(SeenAs(Prefix + "/camera/camera_a/connected", "ON"))
        << ReadWholeFile(folder / "sub.out");
    struct Expected {
        std::string component;
        std::string objectId;
        std::string name;
        std::string stateTopic;
    };
    std::vector<Expected> expected;
    for (const auto& [slug, name] : std::vector<std::pair<std::string, std::string>>{
             {"door", "Door"}, {"back_room", "Back Room"}}) {
        for (const auto& [component, kind] : ZoneEntities) {
            expected.push_back({component, slug + "_" + kind, name + " " + kind,
                                Prefix + "/zone/" + slug + "/" + kind});
        }
    }
    expected.push_back({"binary_sensor", "camera_a_connected", "Camera A connected",
                        Prefix + "/camera/camera_a/connected"});
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto seen = Seen();
            return std::all_of(expected.begin(), expected.end(), [&](const Expected& e) {
                return seen.count(ConfigTopic(e.component, e.objectId)) > 0 &&
                       seen.count(e.stateTopic) > 0;
            });
        },
        Limit))
        << ReadWholeFile(folder / "sub.out");

    const auto retained = Retained();
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.objectId);
        const std::string topic = ConfigTopic(e.component, e.objectId);
        ASSERT_EQ(retained.count(topic), 1u) << "not retained: " << topic;
        const json config = json::parse(retained.at(topic));
        EXPECT_EQ(config["name"], e.name);
        EXPECT_EQ(config["unique_id"], Node + "_" + e.objectId);
        EXPECT_EQ(config["default_entity_id"], e.component + "." + Node + "_" + e.objectId);
        EXPECT_EQ(config["state_topic"], e.stateTopic);
        EXPECT_EQ(config["availability_topic"], Prefix + "/availability");
        EXPECT_EQ(config["payload_available"], "online");
        EXPECT_EQ(config["payload_not_available"], "offline");
        EXPECT_EQ(config["device"]["identifiers"], json::array({"depthwatch_" + Node}));
        EXPECT_EQ(config["device"]["name"], Node);
        EXPECT_EQ(config["device"]["manufacturer"], "depthwatch");
        // The state is retained too, so Home Assistant has it as soon as it subscribes.
        EXPECT_EQ(retained.count(e.stateTopic), 1u) << "not retained: " << e.stateTopic;
    }
    EXPECT_EQ(json::parse(
                  retained.at(ConfigTopic("binary_sensor", "camera_a_connected")))["device_class"],
              "connectivity");
    EXPECT_EQ(retained.at(Prefix + "/availability"), "online");
    EXPECT_EQ(retained.at(Prefix + "/zone/door/triggered"), "OFF");

    // A state change is published and retained.
    EXPECT_EQ(Command(servicePort, "seti^ZONE_001^LevelHigh^-1"), "OK");
    EXPECT_TRUE(SeenAs(Prefix + "/zone/door/triggered", "ON"));
    EXPECT_EQ(Retained()[Prefix + "/zone/door/triggered"], "ON");

    // Renamed: the old entities are removed (empty retained configurations), new ones appear.
    EXPECT_EQ(Command(servicePort, "sets^ZONE_001^Zone^Entrance"), "OK");
    for (const auto& [component, kind] : ZoneEntities) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(SeenAs(ConfigTopic(component, "door_" + kind), ""));
        EXPECT_TRUE(SeenAs(Prefix + "/zone/door/" + kind, ""));
        EXPECT_TRUE(WaitFor(
            // The topic is made first: clang 14 (clang-tidy) cannot capture structured bindings.
            [&, topic = ConfigTopic(component, "entrance_" + kind)] {
                return Seen().count(topic) > 0;
            },
            Limit));
    }
    EXPECT_EQ(json::parse(Seen()[ConfigTopic("binary_sensor", "entrance_triggered")])["name"],
              "Entrance triggered");

    // Deleted: its entities are removed; the other zone keeps its own.
    EXPECT_EQ(Command(servicePort, "del^ZONE_002"), "OK");
    for (const auto& [component, kind] : ZoneEntities) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(SeenAs(ConfigTopic(component, "back_room_" + kind), ""));
    }
    auto now = Retained();
    for (const auto& [component, kind] : ZoneEntities) {
        EXPECT_EQ(now.count(ConfigTopic(component, "door_" + kind)), 0u);
        EXPECT_EQ(now.count(ConfigTopic(component, "back_room_" + kind)), 0u);
        EXPECT_EQ(now.count(ConfigTopic(component, "entrance_" + kind)), 1u);
    }

    // Added and enabled: its entities appear under its default name.
    EXPECT_EQ(Command(servicePort, "add^ZONE"), "OK");
    EXPECT_EQ(Command(servicePort, "setb^ZONE_002^Enabled^true"), "OK");
    for (const auto& [component, kind] : ZoneEntities) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(WaitFor(
            // The topic is made first: clang 14 (clang-tidy) cannot capture structured bindings.
            [&, topic = ConfigTopic(component, "zone_002_" + kind)] {
                return Seen().count(topic) > 0;
            },
            Limit));
    }
    EXPECT_TRUE(SeenAs(Prefix + "/zone/zone_002/people", "0"));

    // Killed: the broker publishes the last will.
    End(service, SIGKILL);
    EXPECT_TRUE(SeenAs(Prefix + "/availability", "offline"));
    EXPECT_EQ(Retained()[Prefix + "/availability"], "offline");

    // Started again without zones: what the last run left is cleared and it is online again.
    StartService(Config(0));
    EXPECT_TRUE(SeenAs(Prefix + "/availability", "online"));
    for (const auto& [component, kind] : ZoneEntities) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(SeenAs(ConfigTopic(component, "entrance_" + kind), ""));
        EXPECT_TRUE(SeenAs(ConfigTopic(component, "zone_002_" + kind), ""));
    }
    EXPECT_TRUE(WaitFor(
        [&] { return Retained().count(ConfigTopic("sensor", "entrance_people")) == 0; }, Limit));

    // Stopped cleanly: it says offline itself (no last will after a clean goodbye).
    kill(service, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(service, &status, 0), service);
    service = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << ReadWholeFile(folder / "service.out");
    EXPECT_TRUE(SeenAs(Prefix + "/availability", "offline"));
}

} // namespace
