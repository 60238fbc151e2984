// End-to-end tests of the running service: depthwatch replays simulated capture files while the
// tests change, add and delete zones, reset and pause the cameras, and read the results back
// from "/json" and the configuration file, over HTTP and WebSocket.
#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/test_http_server.h"
#include "web/web_test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

// Generous: the service may run under AddressSanitizer on a busy machine.
constexpr int ReplyTimeoutMs = 20000;
constexpr auto StartLimit = std::chrono::seconds(20);

// Records a capture file with `depthwatch-sim record`.
void RecordCapture(const std::string& folder, const std::string& file,
                   const std::vector<std::string>& sceneOptions) {
    std::vector<std::string> arguments = {DW_SIM_PROGRAM, "record",  file, "--frames",
                                          "60",           "--noise", "0"};
    arguments.insert(arguments.end(), sceneOptions.begin(), sceneOptions.end());
    const std::string output = folder + "/record.out";
    const int exitCode = WaitForExit(SpawnProcess(arguments, folder, output));
    ASSERT_EQ(exitCode, 0) << ReadFile(output).value_or("");
}

// The configuration every test starts from: one replay camera placed as the simulator's room
// expects it, and one enabled zone holding the whole room.
json BaseConfig(int port, const std::string& captureFile) {
    return json{
        {"CONFIG", {{"RequestPort", port}, {"HumanDetect", true}}},
        {"VIEW_001", {{"MapZoom", 0.03}, {"MapShiftX", 160.0}, {"MapShiftY", 0.0}}},
        {"SENSOR_001",
         {{"IsEnabled", true},
          {"IsLive", false},
          {"CapturePath", "captures/"},
          {"CaptureFilename", captureFile},
          {"LocationX", 0.0},
          {"LocationY", 100.0},
          {"LocationZ", 2500.0},
          {"AngleX", 60.0}}},
        {"ZONE_001",
         {{"Zone", "Room"},
          {"Enabled", true},
          {"X1", -3000.0},
          {"X2", 3000.0},
          {"Y1", 0.0},
          {"Y2", 8000.0},
          {"Z1", -100.0},
          {"Z2", 3000.0}}},
    };
}

struct HttpReply {
    std::string head; // status line and headers
    std::string body;
};

HttpReply SplitReply(const std::string& bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        return {bytes, ""};
    }
    return {bytes.substr(0, end + 2), bytes.substr(end + 4)};
}

// Sends a GET for target and leaves the request parked; the reply is read with ReadReply.
int SendRequest(int port, const std::string& target) {
    const int client = ConnectClient(port, ReplyTimeoutMs);
    EXPECT_GE(client, 0);
    SendAll(client, "GET " + target + " HTTP/1.0\r\n\r\n");
    return client;
}

HttpReply ReadReply(int client) {
    HttpReply reply = SplitReply(ReadUntilClosed(client));
    close(client);
    return reply;
}

HttpReply Get(int port, const std::string& target) { return ReadReply(SendRequest(port, target)); }

// The body of a parked text reply, checked against its header.
std::string Body(const HttpReply& reply, std::string_view contentType) {
    EXPECT_TRUE(reply.head.starts_with("HTTP/1.0 200 OK\r\n")) << reply.head;
    EXPECT_NE(reply.head.find("Content-Type: " + std::string(contentType) + "\r\n"),
              std::string::npos)
        << reply.head;
    EXPECT_NE(reply.head.find("Content-Length: " + std::to_string(reply.body.size()) + "\r\n"),
              std::string::npos)
        << reply.head;
    return reply.body;
}

std::string Command(int port, const std::string& query) {
    return Body(Get(port, "/config?" + query), "text/plain");
}

json ParseJson(const std::string& text) {
    json value = json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << "not valid JSON: " << text;
    return value;
}

json Status(int port, const std::string& query) {
    return ParseJson(Body(Get(port, "/json?" + query), "application/json"));
}

std::vector<std::string> ZoneNames(const json& status) {
    std::vector<std::string> names;
    for (const json& zone : status.at("zones")) {
        names.push_back(zone.at("name").get<std::string>());
    }
    return names;
}

// A WebSocket client on one path of the service.
struct WebSocketClient {
    int socket = -1;
    WebSocketClient(int port, std::string_view path) : socket(ConnectWebSocket(port, path)) {
        EXPECT_GE(socket, 0) << path;
        timeval timeout{ReplyTimeoutMs / 1000, 0};
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~WebSocketClient() {
        if (socket >= 0) {
            close(socket);
        }
    }
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    void Send(std::string_view text) { SendAll(socket, MaskedFrame(0x81, text)); }
    // The next text message; empty with a failure when none came.
    std::string Receive() {
        const auto frame = ReadServerFrame(socket);
        if (!frame) {
            ADD_FAILURE() << "no WebSocket message";
            return "";
        }
        EXPECT_EQ(frame->first, 0x81);
        return frame->second;
    }
    std::string Ask(std::string_view text) {
        Send(text);
        return Receive();
    }
};

// The running service in its own folder, stopped (SIGTERM) when the test ends.
class RunningService {
  public:
    std::string folder;
    int port = 0;

    RunningService(const std::string& folderPath, json config) : folder(folderPath) {
        port = config["CONFIG"]["RequestPort"].get<int>();
        WriteFile(ConfigPath(), config.dump(4));
        pid = SpawnProcess({DW_SERVICE_PROGRAM, "config.json"}, folder, OutputPath());
        const bool listening = WaitFor(
            [this] {
                const int probe = ConnectClient(port, 1000);
                if (probe >= 0) {
                    close(probe);
                }
                return probe >= 0;
            },
            StartLimit);
        EXPECT_TRUE(listening) << Output();
    }
    ~RunningService() {
        if (pid > 0) {
            Stop();
        }
    }
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    std::string ConfigPath() const { return folder + "/config.json"; }
    std::string OutputPath() const { return folder + "/service.out"; }
    std::string Output() const { return ReadFile(OutputPath()).value_or(""); }
    json ConfigFile() const { return ParseJson(ReadFile(ConfigPath()).value_or("")); }

    // Ends the service as an operator would; its exit code is 0 unless something went wrong
    // inside it (a sanitizer report ends it with another code).
    int Stop() {
        kill(pid, SIGTERM);
        const int exitCode = WaitForExit(pid);
        pid = -1;
        return exitCode;
    }

  private:
    pid_t pid = -1;
};

// A fresh folder with the captures the test replays, two seconds each, looping: in "walk.bin"
// one person walks from (0, 2500) towards (0, 3500) at 500 mm/s, "empty.bin" is the room alone.
class ServiceTest : public testing::Test {
  protected:
    TempDir folder;
    void SetUp() override {
        ASSERT_FALSE(folder.path.empty());
        std::filesystem::create_directory(folder / "captures");
        RecordCapture(folder.path, "captures/walk.bin",
                      {"--people", "0", "--walk", "0,2500,0,3500,500"});
        RecordCapture(folder.path, "captures/empty.bin", {"--people", "0"});
    }
};

// The y position of the only person in a status answer.
long PersonY(const json& status) {
    EXPECT_EQ(status.at("humans").size(), 1u) << status.dump();
    return status.at("humans").empty() ? -1 : status["humans"][0].at("y").get<long>();
}

long Frame(const json& status) { return std::stol(status.at("frame").get<std::string>()); }

} // namespace

TEST_F(ServiceTest, ZoneIsChangedAddedAndDeleted) {
    RunningService service(folder.path, BaseConfig(FreePort(), "walk.bin"));
    const int port = service.port;

    const json before = Status(port, "all[zones]");
    ASSERT_EQ(before.at("zones").size(), 1u) << before.dump();
    EXPECT_EQ(before["zones"][0]["name"], "Room");
    EXPECT_GT(before["zones"][0]["count"].get<long>(), 1000);
    EXPECT_GT(before["zones"][0]["maxX"].get<double>(), 0);

    // Change: the zone keeps only the left half of the room.
    EXPECT_EQ(Command(port, "setf^ZONE_001^X2^0"), "OK");
    EXPECT_EQ(service.ConfigFile()["ZONE_001"]["X2"], 0.0);
    const json half = Status(port, "all[zones]");
    ASSERT_EQ(half.at("zones").size(), 1u) << half.dump();
    EXPECT_LT(half["zones"][0]["maxX"].get<double>(), 0);
    EXPECT_LT(half["zones"][0]["count"].get<long>(), before["zones"][0]["count"].get<long>());

    // A name with spaces and quotes, sent over WebSocket, comes back as a JSON string.
    {
        WebSocketClient commands(port, "/json/config");
        EXPECT_EQ(commands.Ask(R"(sets ZONE_001 Zone Left "half")"), "OK");
    }
    EXPECT_EQ(service.ConfigFile()["ZONE_001"]["Zone"], R"(Left "half")");
    EXPECT_EQ(ZoneNames(Status(port, "[zones]")), std::vector<std::string>{R"(Left "half")"});

    // Add, on "/json/config": a second zone with every default, then enabled on the right half.
    EXPECT_EQ(Body(Get(port, "/json/config?add^ZONE"), "application/json"), "OK");
    json file = service.ConfigFile();
    EXPECT_EQ(file["CONFIG"]["ZoneCount"], 2);
    EXPECT_EQ(file["ZONE_002"]["Zone"], "ZONE_002");
    EXPECT_EQ(file["ZONE_002"]["Enabled"], false);
    EXPECT_EQ(file["ZONE_002"]["LevelLow"], -1);
    EXPECT_EQ(ZoneNames(Status(port, "[zones]")), std::vector<std::string>{R"(Left "half")"});
    for (const char* update :
         {"setf^ZONE_002^X1^0", "setf^ZONE_002^X2^3000", "setf^ZONE_002^Y2^8000",
          "setf^ZONE_002^Z1^-100", "setf^ZONE_002^Z2^3000", "setb^ZONE_002^Enabled^true"}) {
        SCOPED_TRACE(update);
        EXPECT_EQ(Command(port, update), "OK");
    }
    const json two = Status(port, "all[zones]");
    EXPECT_EQ(ZoneNames(two), (std::vector<std::string>{R"(Left "half")", "ZONE_002"}));
    ASSERT_EQ(two.at("zones").size(), 2u);
    EXPECT_GE(two["zones"][1]["minX"].get<double>(), 0);
    EXPECT_GT(two["zones"][1]["count"].get<long>(), 0);

    // A value the loader could not read is refused and changes nothing.
    EXPECT_EQ(Command(port, "seti^ZONE_002^Enabled^1"), "ERROR: Invalid message.");
    EXPECT_EQ(service.ConfigFile()["ZONE_002"]["Enabled"], true);

    // Delete the first: the second moves down to ZONE_001.
    EXPECT_EQ(Command(port, "del^ZONE_001"), "OK");
    file = service.ConfigFile();
    EXPECT_EQ(file["CONFIG"]["ZoneCount"], 1);
    EXPECT_EQ(file["ZONE_001"]["Zone"], "ZONE_002");
    EXPECT_EQ(file["ZONE_001"]["X1"], 0.0);
    EXPECT_FALSE(file.contains("ZONE_002"));
    const json one = Status(port, "all[zones]");
    EXPECT_EQ(ZoneNames(one), std::vector<std::string>{"ZONE_002"});

    // Numbers outside the zones and other prefixes change nothing.
    EXPECT_EQ(Command(port, "del^ZONE_009"), "OK");
    EXPECT_EQ(Command(port, "del^ZONES_001"), "OK");
    EXPECT_EQ(service.ConfigFile(), file);

    EXPECT_EQ(service.Stop(), 0) << service.Output();
}

TEST_F(ServiceTest, ResetOpensTheCamerasAgainWithThePlaybackList) {
    RunningService service(folder.path, BaseConfig(FreePort(), "empty.bin"));
    const int port = service.port;

    EXPECT_TRUE(Status(port, "[humans]").at("humans").empty());
    WebSocketClient commands(port, "/config");
    EXPECT_EQ(commands.Ask("sets SENSOR_001 CaptureFilenameList walk.bin"), "OK");
    // The list is only taken when the cameras are opened again.
    const json listed = Status(port, "[humans][captureList]");
    EXPECT_TRUE(listed.at("humans").empty()) << listed.dump();
    EXPECT_EQ(listed.at("captureList"), json::array({"empty.bin", "walk.bin"}));

    EXPECT_EQ(Command(port, "reset"), "OK");
    EXPECT_NE(service.Output().find("CaptureListFile: walk.bin"), std::string::npos);
    json walking;
    EXPECT_TRUE(WaitFor(
        [&] {
            walking = Status(port, "[humans]");
            return !walking.at("humans").empty();
        },
        std::chrono::milliseconds(ReplyTimeoutMs)));
    const long y = PersonY(walking);
    EXPECT_GE(y, 2400);
    EXPECT_LE(y, 3600);
    // The file names the camera's own capture still: the list is not configuration.
    EXPECT_EQ(service.ConfigFile()["SENSOR_001"]["CaptureFilename"], "empty.bin");

    EXPECT_EQ(service.Stop(), 0) << service.Output();
}

TEST_F(ServiceTest, PauseHoldsTheReplay) {
    RunningService service(folder.path, BaseConfig(FreePort(), "walk.bin"));
    const int port = service.port;
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };

    // Playing: the person moves between two answers.
    const long walking = PersonY(Status(port, "[humans]"));
    settle();
    EXPECT_NE(PersonY(Status(port, "[humans]")), walking);

    // PauseEmulation holds the replay while the pipeline runs on over the last frame.
    EXPECT_EQ(Command(port, "setb^CONFIG^PauseEmulation^true"), "OK");
    EXPECT_EQ(service.ConfigFile()["CONFIG"]["PauseEmulation"], true);
    settle();
    const json first = Status(port, "[humans]");
    settle();
    const json second = Status(port, "[humans]");
    EXPECT_EQ(PersonY(second), PersonY(first));
    EXPECT_EQ(second.at("timestamp"), first.at("timestamp"));
    EXPECT_GT(Frame(second), Frame(first));
    EXPECT_EQ(Command(port, "setb^CONFIG^PauseEmulation^false"), "OK");
    settle();
    EXPECT_NE(PersonY(Status(port, "[humans]")), PersonY(second));

    // The pause command holds the cameras only: without new frames the pipeline stops, while
    // status queries are still answered from the last state, until "pause" with nothing after
    // it (0) resumes the replay.
    EXPECT_EQ(Command(port, "pause^1"), "OK");
    settle(); // a frame that was already due is still processed
    const json held = Status(port, "[humans]");
    settle();
    const json stillHeld = Status(port, "[humans]");
    EXPECT_EQ(held.at("humans").size(), 1u);
    EXPECT_EQ(Frame(stillHeld), Frame(held));
    EXPECT_EQ(stillHeld.at("timestamp"), held.at("timestamp"));
    EXPECT_EQ(PersonY(stillHeld), PersonY(held));
    WebSocketClient commands(port, "/config");
    EXPECT_EQ(commands.Ask("pause"), "OK");
    settle();
    EXPECT_GT(Frame(Status(port, "[humans]")), Frame(stillHeld));

    EXPECT_EQ(service.Stop(), 0) << service.Output();
}

TEST_F(ServiceTest, CommandsInsideAStatusQuery) {
    RunningService service(folder.path, BaseConfig(FreePort(), "walk.bin"));
    const int port = service.port;

    // Each command adds its reply in order; the sections show the state from before them.
    const std::string answer = Body(
        Get(port, "/json?all[zones][config^setf^ZONE_001^X2^0][config^hello]"), "application/json");
    EXPECT_TRUE(answer.ends_with(R"(,"config": "OK","config": "ERROR: Invalid message."})"))
        << answer;
    const json before = ParseJson(answer);
    EXPECT_GT(before.at("zones").at(0).at("maxX").get<double>(), 0);
    EXPECT_EQ(service.ConfigFile()["ZONE_001"]["X2"], 0.0);
    EXPECT_LT(Status(port, "all[zones]").at("zones").at(0).at("maxX").get<double>(), 0);

    // Over WebSocket; "^" does not stand for the space that detect_angles needs.
    {
        WebSocketClient status(port, "/json");
        const std::string viaSocket =
            status.Ask("[zones][config^seti^CONFIG^OutputTiming^10][config^detect_angles^0]");
        EXPECT_TRUE(viaSocket.ends_with(R"(,"config": "OK","config": "ERROR: Invalid message."})"))
            << viaSocket;
        ParseJson(viaSocket);
    }
    EXPECT_EQ(service.ConfigFile()["CONFIG"]["OutputTiming"], 10);

    // An unterminated command is ignored with everything after it.
    const json unterminated = Status(port, "[zones][config^seti^CONFIG^OutputTiming^20");
    EXPECT_FALSE(unterminated.contains("config"));
    EXPECT_EQ(service.ConfigFile()["CONFIG"]["OutputTiming"], 10);

    // A get inside the query: the client that asked receives the configuration instead, and
    // a silent listener on "/json" does not (it carries the configuration).
    WebSocketClient watcher(port, "/json");
    const json document = ParseJson(Body(Get(port, "/json?[zones][config]"), "application/json"));
    EXPECT_EQ(document.at("CONFIG").at("OutputTiming"), 10);
    EXPECT_EQ(document, service.ConfigFile());
    // Public status still reaches the listener: the next message it gets is a status answer.
    const json pushed = Status(port, "[zones]");
    const json seen = ParseJson(watcher.Receive());
    EXPECT_FALSE(seen.contains("CONFIG")) << seen.dump();
    EXPECT_EQ(seen.at("zones"), pushed.at("zones"));

    EXPECT_EQ(service.Stop(), 0) << service.Output();
}

// Holds the service's main thread in its next read of the configuration file: a FIFO takes
// the file's place, and the main thread waits in its open until the test opens the other end.
class ConfigFileHold {
  public:
    explicit ConfigFileHold(const std::string& configPath) : path(configPath) {
        text = ReadFile(path).value_or("");
        const std::string fifo = path + ".fifo";
        EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
        // The file changes its identity: the next cycle opens it again, and waits there.
        EXPECT_EQ(std::rename(fifo.c_str(), path.c_str()), 0) << std::strerror(errno);
    }
    // True once the main thread has opened the FIFO to read it (and so waits for its text).
    bool WaitUntilHeld() {
        return WaitFor(
            [this] {
                writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return writer >= 0; // ENXIO while nobody has it open for reading
            },
            std::chrono::milliseconds(ReplyTimeoutMs));
    }
    // Puts the file back and gives the waiting read the same text.
    void Release() {
        const std::string plain = path + ".plain";
        WriteFile(plain, text);
        EXPECT_EQ(std::rename(plain.c_str(), path.c_str()), 0) << std::strerror(errno);
        if (writer >= 0) {
            EXPECT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            close(writer);
            writer = -1;
        }
    }

  private:
    std::string path;
    std::string text;
    int writer = -1;
};

TEST_F(ServiceTest, ClientsParkedInOneCycleEachGetTheirOwnReply) {
    json config = BaseConfig(FreePort(), "walk.bin");
    RunningService service(folder.path, config);
    const int port = service.port;
    WebSocketClient listener(port, "/config");

    // The main thread waits inside its read of the configuration file...
    ConfigFileHold hold(service.ConfigPath());
    ASSERT_TRUE(hold.WaitUntilHeld());
    // ...while two commands are parked on "/config" for the same pass of the main cycle.
    const std::string accepted = "seti^CONFIG^OutputTiming^11";
    const std::string refused = "seti^CONFIG^HumanDetect^1";
    const int acceptedClient = SendRequest(port, "/config?" + accepted);
    const int refusedClient = SendRequest(port, "/config?" + refused);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    hold.Release();

    EXPECT_EQ(Body(ReadReply(acceptedClient), "text/plain"), "OK");
    EXPECT_EQ(Body(ReadReply(refusedClient), "text/plain"), "ERROR: Invalid message.");
    EXPECT_EQ(service.ConfigFile()["CONFIG"]["OutputTiming"], 11);
    EXPECT_EQ(service.ConfigFile()["CONFIG"]["HumanDetect"], true);
    // A silent WebSocket client on the path sees neither reply: they belong to their senders.
    EXPECT_TRUE(ReceivesNothingFor(listener.socket, 300));

    // Both ran in one pass: no progress character of another cycle stands between them.
    const std::string output = service.Output();
    const std::size_t first = output.find("UPDATE:");
    const std::size_t second = output.find("UPDATE:", first + 1);
    ASSERT_NE(second, std::string::npos) << output;
    const std::string between = output.substr(first, second - first);
    const std::string refusedLines = "UPDATE:" + refused +
                                     "\nERROR: update refused: CONFIG.HumanDetect does not take "
                                     "a number\n";
    EXPECT_TRUE(between == "UPDATE:" + accepted || between == refusedLines) << between;

    EXPECT_EQ(service.Stop(), 0) << service.Output();
}

// The parts of an MJPEG stream that arrive on socket within the time given.
int CountStreamParts(int socket, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    std::string received;
    char buffer[65536];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd entry{socket, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    int parts = 0;
    for (std::size_t at = received.find("--myboundary"); at != std::string::npos;
         at = received.find("--myboundary", at + 1)) {
        ++parts;
    }
    return parts;
}

TEST_F(ServiceTest, ADrillQueryDoesNotHoldThePictures) {
    // The drill host takes the request and does not answer until the test lets it.
    TestHttpServer drill({{"/data_store.txt", "7\n"}, {"/php_store.php?data=0", "stored"}});
    drill.Hold();
    json config = BaseConfig(FreePort(), "walk.bin");
    config["CONFIG"]["DrillHost"] = drill.Host();
    RunningService service(folder.path, config);
    const int port = service.port;
    const int stream = SendRequest(port, "/tof1_ir.mjpeg");
    const auto window = std::chrono::milliseconds(1500);
    const int before = CountStreamParts(stream, window);
    ASSERT_GT(before, 0) << service.Output();

    // The answer comes at once, without a drill section, while the fetch waits on the host...
    const json first = Status(port, "[drill]");
    EXPECT_FALSE(first.contains("drill")) << first.dump();
    ASSERT_TRUE(drill.WaitForRequests(1, std::chrono::milliseconds(ReplyTimeoutMs)));
    // ...and the pictures keep coming at the camera's pace meanwhile.
    const int during = CountStreamParts(stream, window);
    EXPECT_GE(during * 2, before) << "parts in " << window.count() << " ms: " << before
                                  << " before the drill query, " << during << " while it waits";
    const json waiting = Status(port, "[drill]");
    EXPECT_FALSE(waiting.contains("drill")) << waiting.dump();
    EXPECT_EQ(drill.Targets(), std::vector<std::string>{"/data_store.txt"});

    // Once the host answers, a later "[drill]" answer carries the activity, once.
    drill.Release();
    json status;
    ASSERT_TRUE(WaitFor(
        [&] {
            status = Status(port, "[drill]");
            return status.contains("drill");
        },
        std::chrono::milliseconds(ReplyTimeoutMs)));
    ASSERT_EQ(status.at("drill").size(), 1u) << status.dump();
    EXPECT_EQ(status["drill"][0].at("activity"), "Pick Up Single on Elevator");
    EXPECT_EQ(status["drill"][0].at("activityId"), 7);
    const std::vector<std::string> targets = drill.Targets();
    ASSERT_GE(targets.size(), 2u);
    EXPECT_EQ(targets[0], "/data_store.txt");
    EXPECT_EQ(targets[1], "/php_store.php?data=0");
    close(stream);

    EXPECT_EQ(service.Stop(), 0) << service.Output();
}

TEST_F(ServiceTest, FailedSaveAnswersWithAnError) {
    RunningService service(folder.path, BaseConfig(FreePort(), "walk.bin"));
    const int port = service.port;
    EXPECT_EQ(Command(port, "seti^CONFIG^OutputTiming^10"), "OK");

    // A folder where the file was: it can be neither read nor replaced.
    const std::string path = service.ConfigPath();
    std::filesystem::rename(path, path + ".kept");
    std::filesystem::create_directory(path);

    EXPECT_TRUE(Command(port, "seti^CONFIG^OutputTiming^12").starts_with("ERROR: "));
    WebSocketClient commands(port, "/json/config");
    EXPECT_TRUE(commands.Ask("add ZONE").starts_with("ERROR: "));
    const json status = Status(port, "[zones][config^seti^CONFIG^OutputTiming^13]");
    EXPECT_TRUE(status.at("config").get<std::string>().starts_with("ERROR: ")) << status.dump();
    // The console says why.
    EXPECT_NE(service.Output().find("ERROR: cannot save config.json: rename: Is a directory"),
              std::string::npos)
        << service.Output();

    // Once the file is back, commands save again.
    std::filesystem::remove(path);
    std::filesystem::rename(path + ".kept", path);
    EXPECT_EQ(Command(port, "seti^CONFIG^OutputTiming^14"), "OK");
    EXPECT_EQ(service.ConfigFile()["CONFIG"]["OutputTiming"], 14);

    EXPECT_EQ(service.Stop(), 0) << service.Output();
}

TEST_F(ServiceTest, AnswersStayValidJsonWhateverTheValues) {
    RunningService service(folder.path, BaseConfig(FreePort(), "walk.bin"));
    const int port = service.port;
    WebSocketClient commands(port, "/config");

    // A name with a byte that is not UTF-8 (Latin-1 e acute) is saved and answered replaced.
    const std::string replaced = "Caf\xEF\xBF\xBD";
    EXPECT_EQ(commands.Ask("sets ZONE_001 Zone Caf\xE9"), "OK");
    EXPECT_EQ(service.ConfigFile()["ZONE_001"]["Zone"], replaced);
    EXPECT_EQ(ZoneNames(Status(port, "[zones]")), std::vector<std::string>{replaced});

    // A camera placed so far out that the zone's sums overflow: they are answered as null.
    for (const char* update :
         {"setf ZONE_001 X1 0", "setf ZONE_001 X2 3.4e36", "setf ZONE_001 Y1 -3.4e36",
          "setf ZONE_001 Y2 3.4e36", "setf ZONE_001 Z1 -3.4e36", "setf ZONE_001 Z2 3.4e36",
          "setf SENSOR_001 LocationX 3e36"}) {
        SCOPED_TRACE(update);
        EXPECT_EQ(commands.Ask(update), "OK");
    }
    json far;
    EXPECT_TRUE(WaitFor(
        [&] {
            far = Status(port, "all[zones][humans]");
            return far.at("zones").at(0).at("sumX").is_null();
        },
        std::chrono::milliseconds(ReplyTimeoutMs)))
        << far.dump();
    EXPECT_GT(far["zones"][0].at("count").get<long>(), 0);
    EXPECT_GT(far["zones"][0].at("minX").get<double>(), 1e36);
    EXPECT_GT(far.at("humans").at(0).at("x").get<double>(), 1e36);

    // The capture list is read from the folder: a path meant for a shell runs nothing, and no
    // listing file is left behind.
    EXPECT_EQ(commands.Ask("sets SENSOR_001 CapturePath captures/x;touch pwned;"), "OK");
    EXPECT_EQ(Status(port, "[captureList]").at("captureList"), json::array());
    EXPECT_EQ(commands.Ask("sets SENSOR_001 CapturePath $(touch pwned)/"), "OK");
    EXPECT_EQ(Status(port, "[captureList]").at("captureList"), json::array());
    EXPECT_EQ(commands.Ask("sets SENSOR_001 CapturePath captures/"), "OK");
    EXPECT_EQ(Status(port, "[captureList]").at("captureList"),
              json::array({"empty.bin", "walk.bin"}));
    EXPECT_FALSE(std::filesystem::exists(folder / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(folder / "captures/pwned"));
    EXPECT_FALSE(std::filesystem::exists(folder / "captures/dir.txt"));

    EXPECT_EQ(service.Stop(), 0) << service.Output();
}

TEST_F(ServiceTest, RequestsWithoutAQuery) {
    RunningService service(folder.path, BaseConfig(FreePort(), "walk.bin"));
    struct Case {
        const char* target;
        const char* contentType;
        bool status; // answered as the empty status query: the head alone
    };
    const Case cases[] = {
        {"/config", "text/plain", false},
        {"/config?", "text/plain", false},
        {"/json/config", "application/json", false},
        {"/json", "application/json", true},
        {"/json?", "application/json", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpReply reply = Get(service.port, c.target);
        if (c.status) {
            const json head = ParseJson(Body(reply, c.contentType));
            EXPECT_EQ(head.size(), 2u) << head.dump();
            EXPECT_TRUE(head.contains("timestamp") && head.contains("frame")) << head.dump();
            continue;
        }
        // The get form: the configuration is saved, then sent as compact JSON.
        const std::string body = Body(reply, c.contentType);
        EXPECT_EQ(body.find('\n'), std::string::npos);
        EXPECT_EQ(ParseJson(body), service.ConfigFile());
    }
    EXPECT_EQ(service.Stop(), 0) << service.Output();
}
