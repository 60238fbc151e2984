// End-to-end tests of monitoring and access control in the running service: "/metrics" read by
// a strict parser of the Prometheus text format, "/healthz" with the camera simulator running
// and killed, and the service with and without an access token.
#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "web/web_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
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
// The longest wait for something to become ready: the service's port, the simulator's listening
// message or the first healthy answer.
constexpr auto StartLimit = std::chrono::seconds(20);
// The wrong token tried further down is the beginning of this one, so a comparison that stopped at
// the shorter length would be noticed.
const std::string Token = "open-sesame-42";
// Compared with the complete reply, so an added header or a different body fails as well.
const std::string Forbidden = "HTTP/1.1 403 Forbidden\r\n\r\nForbidden Access\r\n";

// A reply split at its first blank line, with the complete text kept for exact comparisons and
// failure messages.
struct HttpReply {
    std::string head;
    std::string body;
    std::string whole;
};

// Sends a request without headers and reads until the server closes the connection. It therefore
// suits replies that end; an endless stream such as the MJPEG one has to be read through its own
// socket.
HttpReply Get(int port, const std::string& target) {
    const int client = ConnectClient(port, ReplyTimeoutMs);
    EXPECT_GE(client, 0);
    SendAll(client, "GET " + target + " HTTP/1.0\r\n\r\n");
    HttpReply reply;
    reply.whole = ReadUntilClosed(client);
    close(client);
    const std::size_t end = reply.whole.find("\r\n\r\n");
    // Keeps the line end of the last header, so a search for a header followed by \r\n also finds
    // the last one. Without a blank line the whole text counts as head and the body is empty.
    reply.head = reply.whole.substr(0, end == std::string::npos ? reply.whole.size() : end + 2);
    reply.body = end == std::string::npos ? "" : reply.whole.substr(end + 4);
    return reply;
}

json ParseJson(const std::string& text) {
    // The last argument turns exceptions off: bad text gives a discarded value, which the next
    // line reports together with the text.
    json value = json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << "not valid JSON: " << text;
    return value;
}

// The service in its own folder, replaying a simulated capture, or reading a live camera.
class RunningService {
  public:
    std::string folder;
    int port = 0;

    // Writes the configuration, starts the service on it and returns once the port accepts
    // connections, so a test can send requests right away.
    RunningService(const std::string& folderPath, const std::string& configText, int servicePort)
        : folder(folderPath), port(servicePort) {
        WriteFile(ConfigPath(), configText);
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{DW_SERVICE_PROGRAM, "config.json"}, folder,
            folder + "/service.out");
        const bool listening = WaitFor(
            [this] {
                const int probe = ConnectClient(port, 1000);
                if (probe >= 0) {
                    // Each successful probe is closed again, so it doesn't stay behind as a client
                    // in the counts a test reads.
                    close(probe);
                }
                return probe >= 0;
            },
            StartLimit);
        // A constructor can't use the ASSERT macros, so a service that never listens is reported
        // here with its output and the test goes on.
        EXPECT_TRUE(listening) << Output();
    }
    std::string ConfigPath() const { return folder + "/config.json"; }
    std::string Output() const { return process->Output(); }
    // Read anew at each call, because the service rewrites the file while it runs. A file that
    // can't be read gives an empty text.
    std::string ConfigText() const { return ReadFile(ConfigPath()).value_or(""); }
    int Stop() { return process->Stop(); }

  private:
    // A pointer, so that the process can be started in the constructor's body, after its
    // configuration is on disk.
    std::unique_ptr<ChildProcess> process;
};

// Builds a configuration with one sensor and one zone. The tests rely on the zone's X1 of -3000
// when they check whether a command changed it.
json ServiceConfig(int port, const json& sensor, const std::string& zoneName) {
    json sensorSection = {{"IsEnabled", true},
                          {"LocationX", 0.0},
                          {"LocationY", 100.0},
                          {"LocationZ", 2500.0},
                          {"AngleX", 60.0}};
    // Fields given by the caller replace the defaults above: passing IsEnabled as false switches
    // the camera off, and new names such as IsLive are added.
    sensorSection.update(sensor);
    return json{
        {"CONFIG", {{"RequestPort", port}, {"HumanDetect", true}}},
        {"SENSOR_001", sensorSection},
        {"ZONE_001",
         {{"Zone", zoneName},
          {"Enabled", true},
          {"X1", -3000.0},
          {"X2", 3000.0},
          {"Y1", 0.0},
          {"Y2", 8000.0},
          {"Z1", -100.0},
          {"Z2", 3000.0}}},
    };
}

// A folder holding captures/walk.bin: one person walking, recorded by the simulator.
struct ReplayFolder {
    TempDir folder;
    ReplayFolder() {
        // The folder has to exist before the simulator is told to write its capture into it.
        std::filesystem::create_directory(folder / "captures");
        // Noise is off and the only person is the one on the given walk, which is why the metrics
        // test can expect exactly one.
        ChildProcess record({DW_SIM_PROGRAM, "record", "captures/walk.bin", "--frames", "60",
                             "--noise", "0", "--people", "0", "--walk", "0,2500,0,3500,500"},
                            folder.path, folder / "record.out");
        const int code = WaitForExit(record.pid);
        // The process has ended and been waited for, and the system may give its number to another
        // one, so the object must not keep it.
        record.pid = -1;
        EXPECT_EQ(code, 0) << record.Output();
    }
    // The fields to lay over the defaults of ServiceConfig, making the sensor replay the recorded
    // file instead of reading a live camera.
    json Sensor() const {
        return {{"IsLive", false}, {"CapturePath", "captures/"}, {"CaptureFilename", "walk.bin"}};
    }
};

// One sample of the text format: name, labels in order, value.
struct Sample {
    std::string name;
    // Sorted by label name, so two samples compare equal whatever order their labels were written
    // in.
    std::map<std::string, std::string> labels;
    double value = 0;
};

// A strict reader of the Prometheus text exposition format 0.0.4: every line is a HELP or TYPE
// line or a sample; each family has one HELP and one TYPE line before its samples; a sample's
// labels are name="value" pairs with only \\, \" and \n escapes; values are numbers. Problems
// go to errors.
std::vector<Sample> ParsePrometheusText(const std::string& text, std::vector<std::string>& errors) {
    // Static, because compiling a regular expression is costly and the patterns don't change
    // between calls.
    static const std::regex metricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
    static const std::regex labelName("[a-zA-Z_][a-zA-Z0-9_]*");
    static const std::set<std::string> types = {"counter", "gauge", "summary", "histogram",
                                                "untyped"};
    // Only the presence of a family matters later; the type is checked when its line is read.
    std::map<std::string, std::string> familyTypes;
    std::set<std::string> helped;
    std::vector<Sample> samples;
    // Emptiness is tested first, since back() needs at least one character. The problem is noted
    // and the lines are still read.
    if (text.empty() || text.back() != '\n') {
        errors.push_back("the text does not end with a line feed");
    }
    std::size_t start = 0;
    int lineNumber = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        // A last line without a line feed runs to the end of the text, and moving start there ends
        // the loop.
        start = end == std::string::npos ? text.size() : end + 1;
        lineNumber += 1;
        const std::string where = "line " + std::to_string(lineNumber) + ": " + line;
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
            // Both prefixes are seven characters long.
            const std::string rest = line.substr(7);
            const std::size_t space = rest.find(' ');
            const std::string name = rest.substr(0, space);
            // With no space after the name there is no help text or type, which counts as a bad
            // line even if the name is valid.
            if (!std::regex_match(name, metricName) || space == std::string::npos) {
                errors.push_back("bad comment " + where);
                continue;
            }
            // The two prefixes first differ at this character. A name already in its set or map is
            // not inserted again, which reveals a second HELP or TYPE. An unknown type is not
            // registered, so later samples of that family are reported too.
            if (line[2] == 'H') {
                if (!helped.insert(name).second) {
                    errors.push_back("second HELP " + where);
                }
            } else if (!types.contains(rest.substr(space + 1)) ||
                       !familyTypes.emplace(name, rest.substr(space + 1)).second) {
                errors.push_back("bad or second TYPE " + where);
            }
            continue;
        }
        // Blank lines and other comments are refused, although the format would let a reader
        // ignore them.
        if (line.empty() || line[0] == '#') {
            errors.push_back("unexpected " + where);
            continue;
        }
        Sample sample;
        std::size_t at = 0;
        // A name ends at the opening brace of its labels or at the space before the value. An
        // empty name then fails the pattern, which wants at least one character.
        while (at < line.size() && line[at] != '{' && line[at] != ' ') {
            ++at;
        }
        sample.name = line.substr(0, at);
        if (!std::regex_match(sample.name, metricName)) {
            errors.push_back("bad name " + where);
            continue;
        }
        bool good = true;
        if (at < line.size() && line[at] == '{') {
            ++at;
            // One turn per label pair, with at standing on the first character of the label's
            // name.
            while (good && at < line.size() && line[at] != '}') {
                const std::size_t equals = line.find('=', at);
                const std::string label = line.substr(at, equals - at);
                // The order matters: the position after the equals sign is checked against the
                // line's length before it is read.
                if (equals == std::string::npos || !std::regex_match(label, labelName) ||
                    equals + 1 >= line.size() || line[equals + 1] != '"') {
                    good = false;
                    break;
                }
                std::string value;
                // Steps over the equals sign and the opening quote.
                at = equals + 2;
                while (at < line.size() && line[at] != '"') {
                    if (line[at] == '\\') {
                        // A backslash at the very end of the line gives a null character here,
                        // which is none of the permitted escapes and so fails.
                        const char next = at + 1 < line.size() ? line[at + 1] : '\0';
                        if (next != '\\' && next != '"' && next != 'n') {
                            good = false;
                            break;
                        }
                        value += next == 'n' ? '\n' : next;
                        at += 2;
                        continue;
                    }
                    value += line[at++];
                }
                // Reached after a bad escape, or when the line ended before the closing quote.
                if (!good || at >= line.size()) {
                    good = false;
                    break;
                }
                ++at; // the closing quote
                sample.labels[label] = value;
                // The comma may also follow the last pair, in which case the loop ends at the
                // closing brace.
                if (at < line.size() && line[at] == ',') {
                    ++at;
                }
            }
            // Having run off the end of the line without a closing brace is an error too.
            good = good && at < line.size() && line[at] == '}';
            ++at;
        }
        if (!good || at >= line.size() || line[at] != ' ') {
            errors.push_back("bad labels " + where);
            continue;
        }
        // Everything after the space has to be the number, so a trailing timestamp would be
        // reported as a bad value.
        const std::string number = line.substr(at + 1);
        char* parsedEnd = nullptr;
        sample.value = std::strtod(number.c_str(), &parsedEnd);
        // The empty text needs its own test: strtod would stop at the terminator at once and look
        // successful.
        if (number.empty() || *parsedEnd != '\0') {
            errors.push_back("bad value " + where);
            continue;
        }
        std::string family = sample.name;
        for (const char* suffix : {"_sum", "_count"}) {
            // The _sum and _count samples of a summary belong to the family without the suffix:
            // depthwatch_jpeg_encode_seconds_count is looked up as depthwatch_jpeg_encode_seconds.
            // A name that is a family in its own right is left alone.
            if (!familyTypes.contains(family) && family.ends_with(suffix)) {
                family = family.substr(0, family.size() - std::string(suffix).size());
            }
        }
        // The sample is kept despite this error, so callers can still look up its value.
        if (!familyTypes.contains(family) || !helped.contains(family)) {
            errors.push_back("sample before its HELP and TYPE " + where);
        }
        samples.push_back(std::move(sample));
    }
    return samples;
}

// The labels must match completely; with none given, only a sample without labels is found. No
// value means there is no such sample, which differs from a sample whose value is 0.
std::optional<double> ValueOf(const std::vector<Sample>& samples, const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) {
    for (const Sample& sample : samples) {
        if (sample.name == name && sample.labels == labels) {
            return sample.value;
        }
    }
    return std::nullopt;
}

std::vector<Sample> ReadMetrics(int port) {
    const HttpReply reply = Get(port, "/metrics");
    EXPECT_TRUE(reply.head.starts_with("HTTP/1.0 200 OK\r\n")) << reply.head;
    EXPECT_NE(reply.head.find("Content-Type: text/plain; version=0.0.4\r\n"), std::string::npos)
        << reply.head;
    std::vector<std::string> errors;
    std::vector<Sample> samples = ParsePrometheusText(reply.body, errors);
    // Each problem becomes a failure of its own, and the samples are returned anyway so the
    // caller's checks still run.
    for (const std::string& error : errors) {
        ADD_FAILURE() << error;
    }
    return samples;
}

} // namespace

TEST(PrometheusParser, RejectsMalformedText) {
    struct Row {
        const char* name;
        std::string text;
        bool valid;
    };
    // A correct introduction, so most rows contain a single fault after it.
    const std::string head = "# HELP a_total A.\n# TYPE a_total counter\n";
    // In the second row the text holds y="q\"\\\n", which covers the three permitted escapes. The
    // unclosed label swallows the rest of its line while looking for a quote. The second type is
    // wrong although its sample would be readable.
    const Row rows[] = {
        {"plain", head + "a_total 1\n", true},
        {"labels", head + "a_total{x=\"1\",y=\"q\\\"\\\\\\n\"} 2.5\n", true},
        {"no type", "# HELP a_total A.\na_total 1\n", false},
        {"unknown escape", head + "a_total{x=\"\\t\"} 1\n", false},
        {"unclosed label", head + "a_total{x=\"1} 1\n", false},
        {"bad value", head + "a_total one\n", false},
        {"bad name", head + "1a 1\n", false},
        {"no final line feed", head + "a_total 1", false},
        {"second type", head + "# TYPE a_total gauge\na_total 1\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> errors;
        ParsePrometheusText(row.text, errors);
        EXPECT_EQ(errors.empty(), row.valid) << (errors.empty() ? "" : errors[0]);
    }
}

TEST(Monitoring, MetricsOfTheRunningService) {
    ReplayFolder replay;
    // Chosen before the start, because the number goes into the configuration as well as into the
    // requests.
    const int port = FreePort();
    // A zone name that needs every escape of a label value.
    const std::string zoneName = "Door \"A\" \\ west";
    RunningService service(replay.folder.path,
                           ServiceConfig(port, replay.Sensor(), zoneName).dump(4), port);
    // Someone watches the map, so pictures are encoded.
    const int stream = ConnectClient(port, ReplyTimeoutMs);
    SendAll(stream, "GET /tof_map.mjpeg HTTP/1.0\r\n\r\n");
    // Reading up to a second boundary means that a complete picture has been encoded and sent, so
    // the JPEG and byte counters can't still be 0.
    ReadUntil(stream, "--myboundary");
    ReadUntil(stream, "--myboundary");

    std::vector<Sample> samples = ReadMetrics(port);
    const std::map<std::string, std::string> camera = {{"sensor", "1"}, {"name", "SENSOR_001"}};
    const std::map<std::string, std::string> zone = {{"zone", "1"}, {"name", zoneName}};
    // The fallback 0 makes a missing sample fail the comparison.
    EXPECT_GT(ValueOf(samples, "depthwatch_camera_frames_total", camera).value_or(0), 0);
    // Here the optional itself is compared: a missing sample is not equal to 0, so the counter has
    // to be present and 0.
    EXPECT_EQ(ValueOf(samples, "depthwatch_camera_restarts_total", camera), 0);
    EXPECT_EQ(ValueOf(samples, "depthwatch_camera_enabled", camera), 1);
    EXPECT_GT(ValueOf(samples, "depthwatch_zone_points", zone).value_or(0), 1000);
    // For this sample and the four after it, only their presence is required, not a value.
    EXPECT_TRUE(ValueOf(samples, "depthwatch_zone_triggered", zone).has_value());
    EXPECT_TRUE(ValueOf(samples, "depthwatch_zone_entries_total", zone).has_value());
    EXPECT_TRUE(ValueOf(samples, "depthwatch_zone_exits_total", zone).has_value());
    EXPECT_TRUE(ValueOf(samples, "depthwatch_zone_humans", zone).has_value());
    EXPECT_TRUE(ValueOf(samples, "depthwatch_zone_density", zone).has_value());
    // The one walker in the recording.
    EXPECT_EQ(ValueOf(samples, "depthwatch_people"), 1);
    // The stream opened above, which must stay open until the metrics have been read.
    EXPECT_EQ(ValueOf(samples, "depthwatch_clients", {{"state", "mjpeg_stream"}}), 1);
    EXPECT_EQ(ValueOf(samples, "depthwatch_clients", {{"state", "await_monitor"}}), 1);
    EXPECT_GT(ValueOf(samples, "depthwatch_jpeg_encode_seconds_count").value_or(0), 0);
    EXPECT_GT(ValueOf(samples, "depthwatch_jpeg_encode_seconds_sum").value_or(0), 0);
    // Kept for comparison with a second reading.
    const double sent = ValueOf(samples, "depthwatch_sent_bytes_total").value_or(0);
    const double cycles = ValueOf(samples, "depthwatch_main_cycles_total").value_or(0);
    const double runs = ValueOf(samples, "depthwatch_pipeline_runs_total").value_or(0);
    EXPECT_GT(sent, 1000);
    EXPECT_GT(cycles, 0);
    EXPECT_GT(runs, 0);

    // Counters only grow.
    ReadUntil(stream, "--myboundary");
    // Another boundary has arrived on the stream since the first reading, so more bytes must have
    // been sent.
    samples = ReadMetrics(port);
    EXPECT_GT(ValueOf(samples, "depthwatch_sent_bytes_total").value_or(0), sent);
    EXPECT_GT(ValueOf(samples, "depthwatch_main_cycles_total").value_or(0), cycles);
    // Equality is accepted here, unlike for the bytes and cycles: the pipeline need not have run
    // again between the two readings.
    EXPECT_GE(ValueOf(samples, "depthwatch_pipeline_runs_total").value_or(0), runs);
    close(stream);
    // Exit code 0 shows that the service ended in an orderly way; otherwise its output is printed.
    EXPECT_EQ(service.Stop(), 0) << service.Output();
}

TEST(Monitoring, HealthFollowsTheLiveCamera) {
    TempDir folder;
    const int simPort = FreePort();
    const std::vector<std::string> simCommand = {
        DW_SIM_PROGRAM, "serve", "--listen", "127.0.0.1:" + std::to_string(simPort),
        "--people",     "1"};
    auto sim = std::make_unique<ChildProcess>(simCommand, folder.path, folder / "sim.out");
    // The service is started only after the simulator reports that it is listening. Without a
    // camera the rest makes no sense, so the test stops here on failure.
    ASSERT_TRUE(WaitFor([&] { return sim->Output().find("listening on") != std::string::npos; },
                        StartLimit))
        << sim->Output();
    const int port = FreePort();
    // The address carries the simulator's port. The name given as Sensor is the one expected in
    // the health answer; without it, as in the metrics test, the camera appears under its section
    // name.
    const json sensor = {{"IsLive", true},
                         {"IpAddress", "127.0.0.1:" + std::to_string(simPort)},
                         {"Sensor", "Door"}};
    RunningService service(folder.path, ServiceConfig(port, sensor, "Room").dump(4), port);

    // Declared outside the waiting functions, so the last answer remains for the checks and the
    // failure message.
    HttpReply health;
    ASSERT_TRUE(WaitFor(
        [&] {
            // Asked again until the status line is right; a service that already accepts
            // connections may not have a frame yet.
            health = Get(port, "/healthz");
            return health.head.starts_with("HTTP/1.0 200 OK\r\n");
        },
        StartLimit))
        << health.whole;
    EXPECT_NE(health.head.find("Content-Type: application/json\r\n"), std::string::npos);
    json body = ParseJson(health.body);
    EXPECT_EQ(body["status"], "ok");
    ASSERT_EQ(body["cameras"].size(), 1u) << body.dump();
    EXPECT_EQ(body["cameras"][0]["sensor"], 1);
    EXPECT_EQ(body["cameras"][0]["name"], "Door");
    EXPECT_EQ(body["cameras"][0]["state"], "ok");
    EXPECT_GT(body["cameras"][0]["frames"].get<long>(), 0);

    // SIGKILL can't be caught, so the simulator gets no chance to shut down in its own way.
    sim->Stop(SIGKILL);
    // The window is five seconds: failing after it, and not long after.
    ASSERT_TRUE(WaitFor(
        [&] {
            health = Get(port, "/healthz");
            return health.head.starts_with("HTTP/1.0 503 Service Unavailable\r\n");
        },
        std::chrono::seconds(15)))
        << health.whole;
    body = ParseJson(health.body);
    EXPECT_EQ(body["status"], "failing");
    EXPECT_EQ(body["cameras"][0]["state"], "stale");
    // The age has to agree with the verdict: a camera may be called stale only once its last frame
    // is at least five seconds old.
    EXPECT_GE(body["cameras"][0]["lastFrameAgeSeconds"].get<double>(), 5.0);
    EXPECT_EQ(service.Stop(), 0) << service.Output();
}

TEST(Monitoring, HealthyWithoutAnEnabledCamera) {
    TempDir folder;
    const int port = FreePort();
    // The overlay replaces the default true, leaving a sensor section that is present but switched
    // off.
    json config = ServiceConfig(port, {{"IsEnabled", false}}, "Room");
    RunningService service(folder.path, config.dump(4), port);
    const HttpReply health = Get(port, "/healthz");
    EXPECT_TRUE(health.head.starts_with("HTTP/1.0 200 OK\r\n")) << health.whole;
    // Compared as parsed documents, so spacing and the order of the keys don't matter. Having no
    // camera to watch counts as healthy, with an empty list.
    EXPECT_EQ(ParseJson(health.body), json::parse(R"({"status": "ok", "cameras": []})"));
    EXPECT_EQ(service.Stop(), 0) << service.Output();
}

// A WebSocket client of the service.
struct WebSocketClient {
    int socket = -1;
    WebSocketClient(int port, std::string_view path) : socket(ConnectWebSocket(port, path)) {
        EXPECT_GE(socket, 0) << path;
        // Limits each receive to 20 seconds, so an answer that never comes fails the test instead
        // of blocking it.
        timeval timeout{ReplyTimeoutMs / 1000, 0};
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~WebSocketClient() {
        if (socket >= 0) {
            close(socket);
        }
    }
    // The destructor closes the socket; a copy would close the same descriptor a second time.
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;
    // The next frame: its first byte and payload.
    std::pair<int, std::string> Ask(std::string_view text) {
        // 0x81 marks a complete text message. The WebSocket protocol requires frames from a client
        // to be masked.
        SendAll(socket, MaskedFrame(0x81, text));
        const auto frame = ReadServerFrame(socket);
        // -1 can't be the first byte of a frame, so it tells a missing answer from an empty one.
        return frame ? std::pair<int, std::string>{frame->first, frame->second}
                     : std::pair<int, std::string>{-1, ""};
    }
};

TEST(AccessControlService, WithoutATokenEverythingStaysOpen) {
    ReplayFolder replay;
    const int port = FreePort();
    RunningService service(replay.folder.path, ServiceConfig(port, replay.Sensor(), "Room").dump(4),
                           port);
    const json document = ParseJson(Get(port, "/config?get").body);
    EXPECT_EQ(document["CONFIG"]["RequestPort"], port);
    EXPECT_EQ(document["CONFIG"]["AccessToken"], "");
    // A command's parts are separated by ^. The same setting is changed three ways in this test:
    // by a request to /config, by a section of /json and over a WebSocket.
    EXPECT_EQ(Get(port, "/config?setf^ZONE_001^X1^-2000").body, "OK");
    const json status = ParseJson(Get(port, "/json?[zones][config^setf^ZONE_001^X1^-2500]").body);
    EXPECT_EQ(status["config"], "OK");
    EXPECT_EQ(Get(port, "/store/note.txt?hi").body, " "); // no store folder: read fails as today
    WebSocketClient commands(port, "/config");
    EXPECT_EQ(commands.Ask("setf^ZONE_001^X1^-3000").second, "OK");
    struct stat info {};
    // The permission bits are read from info next, so the test stops if the file can't be
    // examined.
    ASSERT_EQ(stat(service.ConfigPath().c_str(), &info), 0);
    // Without a token the file stays readable for others; the next test expects 0600 once a token
    // is stored.
    EXPECT_EQ(info.st_mode & 0777, 0644);
    EXPECT_EQ(service.Stop(), 0) << service.Output();
}

TEST(AccessControlService, TokenGuardsTheConfigurationAndNeverShows) {
    ReplayFolder replay;
    // Made beforehand, so a store write that leaves no file was refused and did not merely fail
    // for want of a folder.
    std::filesystem::create_directory(replay.folder / "store");
    const int port = FreePort();
    json config = ServiceConfig(port, replay.Sensor(), "Room");
    config["CONFIG"]["AccessToken"] = Token; // written by hand, in the clear
    RunningService service(replay.folder.path, config.dump(4), port);
    const std::string withToken = "token=" + Token;

    // At start the clear text left the file and never reached the backup.
    ASSERT_TRUE(WaitFor([&] { return service.ConfigText().find("sha256:") != std::string::npos; }))
        << service.ConfigText();
    // A missing backup gives an empty text and fails the next check, so the file has to exist by
    // now.
    const std::string backup = ReadFile(service.folder + "/config_backup.json").value_or("");
    EXPECT_NE(backup.find("sha256:"), std::string::npos) << backup;
    for (const std::string& path : {service.ConfigPath(), service.folder + "/config_backup.json"}) {
        SCOPED_TRACE(path);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // Only the owner may read or write the two files that hold the hashed token.
        EXPECT_EQ(info.st_mode & 0777, 0600);
    }

    // Protected paths refuse without the token, or with a wrong one.
    struct Row {
        const char* name;
        std::string target;
    };
    // One target for each kind of protected path, plus a token that matches only the beginning of
    // the right one.
    const Row refused[] = {
        {"command", "/config?get"},
        {"json command", "/json/config?get"},
        {"wrong token", "/config?get&token=open-sesame"},
        {"store write", "/store/note.txt?hi"},
        {"shutdown", "/shutdown/json"},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Get(port, row.target).whole, Forbidden);
    }
    // The reply alone would not show whether the write happened before it was refused.
    EXPECT_FALSE(std::filesystem::exists(service.folder + "/store/note.txt"));

    // "[config" sections without the token answer an error and change nothing.
    json status = ParseJson(Get(port, "/json?[zones][config^setf^ZONE_001^X1^-2000]").body);
    // The request as a whole is answered: the refusal stands in the config section, and the zones
    // asked for alongside are still delivered.
    EXPECT_EQ(status["config"], "ERROR: Access token required.");
    EXPECT_EQ(status["zones"].size(), 1u);
    // Read from the file, which must still hold the value the service was started with.
    EXPECT_EQ(ParseJson(service.ConfigText())["ZONE_001"]["X1"], -3000.0);
    // Status, pictures and metrics stay open.
    EXPECT_TRUE(Get(port, "/tof_map.jpeg").head.starts_with("HTTP/1.0 200 OK\r\n"));
    EXPECT_TRUE(Get(port, "/metrics").head.starts_with("HTTP/1.0 200 OK\r\n"));

    // With the token: accepted.
    status = ParseJson(Get(port, "/json?[zones][config^setf^ZONE_001^X1^-2000]&" + withToken).body);
    EXPECT_EQ(status["config"], "OK");
    // The file is read without waiting, so the change must have been saved by the time OK is
    // answered.
    EXPECT_EQ(ParseJson(service.ConfigText())["ZONE_001"]["X1"], -2000.0);
    EXPECT_EQ(Get(port, "/config?setf^ZONE_001^X1^-2500&" + withToken).body, "OK");
    EXPECT_EQ(Get(port, "/store/note.txt?hi&" + withToken).body, "hi");
    // "get" leaves the token out, whichever way it is asked.
    const json document = ParseJson(Get(port, "/config?get&" + withToken).body);
    EXPECT_EQ(document["ZONE_001"]["X1"], -2500.0);
    EXPECT_FALSE(document["CONFIG"].contains("AccessToken")) << document["CONFIG"].dump();
    const json viaStatus = ParseJson(Get(port, "/json?[config^get]&" + withToken).body);
    // The sections returned by the get command stand at the top level of the status document, so
    // CONFIG is looked up there.
    EXPECT_FALSE(viaStatus["CONFIG"].contains("AccessToken"));

    // WebSocket: a command before the token ends the connection; the token message opens it.
    {
        WebSocketClient refusedClient(port, "/config");
        EXPECT_EQ(refusedClient.Ask("get").second, "ERROR: Access token required.");
        // After the error text the server must send one more frame, the one that closes the
        // connection.
        const auto close = ReadServerFrame(refusedClient.socket);
        ASSERT_TRUE(close.has_value());
        // 0x88 is a complete close frame.
        EXPECT_EQ(close->first, 0x88);
    }
    {
        WebSocketClient wrong(port, "/json/config");
        // A wrong token gets a different message from a command sent without one.
        EXPECT_EQ(wrong.Ask("token^nope").second, "ERROR: Invalid access token.");
    }
    {
        WebSocketClient granted(port, "/config");
        // After this message the connection stays authorised, so the commands that follow carry no
        // token.
        EXPECT_EQ(granted.Ask("token^" + Token).second, "OK");
        EXPECT_EQ(granted.Ask("setf^ZONE_001^X1^-2600").second, "OK");
        // A new token through the protected channel: stored hashed, the old one stops working.
        EXPECT_EQ(granted.Ask("sets^CONFIG^AccessToken^second-token").second, "OK");
    }
    // The change made over the WebSocket also applies to plain requests: the old token is refused
    // at once, and the new one is accepted on the next line.
    EXPECT_EQ(Get(port, "/config?get&" + withToken).whole, Forbidden);
    EXPECT_EQ(Get(port, "/config?setf^ZONE_001^X1^-2700&token=second-token").body, "OK");
    EXPECT_EQ(ParseJson(service.ConfigText())["ZONE_001"]["X1"], -2700.0);

    // Neither token appears in the console, the file or the backup.
    EXPECT_EQ(service.Stop(), 0) << service.Output();
    // Taken after the service has stopped, so messages written during shutdown are searched as
    // well.
    const std::string output = service.Output();
    for (const std::string& text :
         {output, service.ConfigText(),
          ReadFile(service.folder + "/config_backup.json").value_or("")}) {
        EXPECT_EQ(text.find(Token), std::string::npos) << text;
        EXPECT_EQ(text.find("second-token"), std::string::npos) << text;
    }
    // The console names the command and the key but replaces the value, so an operator can see
    // that the token was changed without learning it.
    EXPECT_NE(output.find("UPDATE:sets^CONFIG^AccessToken (hidden)"), std::string::npos) << output;
}
