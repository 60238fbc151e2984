// The whole service on a capture of the camera simulator: one person walks a known line through
// a zone, back and forth. The zone triggers and releases with the walk, the people the service
// reports stand where the simulator put them, and the map marker lands where their position
// puts it. This is where the camera's conventions and the pipeline's must agree.
#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The simulated room seen from (200, 100, 2500) mm, tilted 60 degrees down from straight ahead
// and turned 10 degrees about the vertical; one frame a second, so that each frame carries its
// own time stamp second.
constexpr int Frames = 8;
constexpr float LocationX = 200, LocationY = 100, LocationZ = 2500;
constexpr float AngleX = 60, AngleD = 10;
// The walk: from (-1500, 3000) to (1500, 3000) and back at 750 mm/s, so frames fall at
// x = -1500, -750, 0, 750, 1500, 750, 0, -750.
constexpr const char* Walk = "--walk=-1500,3000,1500,3000,750";
// The zone on the path: the person's body (200 mm around the path) fills it at x = 0 only.
constexpr float ZoneX1 = -300, ZoneX2 = 300, ZoneY1 = 2700, ZoneY2 = 3300, ZoneZ1 = 500,
                ZoneZ2 = 2000;
constexpr int LevelHigh = 100, LevelLow = 20;
// The map: 0.03 pixels per millimetre, the room's x = 0 at column 160.
constexpr float MapZoom = 0.03f, MapShiftX = 160, MapShiftY = 0;
constexpr int MapWidth = 320, MapHeight = 240;

// One HTTP/1.0 GET on the loopback; the body, or nothing when the service does not answer.
std::optional<std::string> Get(int port, const std::string& target) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return std::nullopt;
    }
    const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        close(fd);
        return std::nullopt;
    }
    std::string reply;
    char buffer[65536];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    const std::size_t bodyStart = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.0 200", 0) != 0 || bodyStart == std::string::npos) {
        return std::nullopt;
    }
    return reply.substr(bodyStart + 4);
}

// The number after "key": in text, from position from on.
std::optional<double> NumberAfter(const std::string& text, const std::string& key,
                                  std::size_t from = 0) {
    const std::size_t at = text.find("\"" + key + "\": ", from);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::size_t start = at + key.size() + 4;
    if (text[start] == '"') {
        ++start;
    }
    return std::strtod(text.c_str() + start, nullptr);
}

// One status text: the frame it describes (1 for 12:00:00, one frame a second), the people
// and the zone.
struct Status {
    int frame = 0;
    std::vector<std::pair<double, double>> people; // x, y
    bool triggered = false;
    int count = 0;
    double sumX = 0, sumY = 0, sumZ = 0;
    bool switchedOn = false;
    bool switchedOff = false;
};

std::optional<Status> ParseStatus(const std::string& text) {
    Status status;
    const std::size_t stamp = text.find("\"timestamp\": \"2024-01-01T12:");
    if (stamp == std::string::npos) {
        return std::nullopt;
    }
    const int minute = std::atoi(text.c_str() + stamp + 28);
    const int second = std::atoi(text.c_str() + stamp + 31);
    status.frame = minute * 60 + second + 1;
    const std::size_t humans = text.find("\"humans\": [");
    const std::size_t zones = text.find("\"zones\": [");
    const std::size_t triggers = text.find("\"triggers\": [");
    if (humans == std::string::npos || zones == std::string::npos ||
        triggers == std::string::npos) {
        return std::nullopt;
    }
    for (std::size_t at = text.find("\"x\": ", humans); at < zones;
         at = text.find("\"x\": ", at + 1)) {
        status.people.emplace_back(*NumberAfter(text, "x", at), *NumberAfter(text, "y", at));
    }
    status.count = static_cast<int>(*NumberAfter(text, "count", zones));
    status.sumX = *NumberAfter(text, "sumX", zones);
    status.sumY = *NumberAfter(text, "sumY", zones);
    status.sumZ = *NumberAfter(text, "sumZ", zones);
    const std::string zonePart = text.substr(zones, triggers - zones);
    status.triggered = zonePart.find("\"triggered\": true") != std::string::npos;
    const std::string triggerPart = text.substr(triggers);
    status.switchedOn = triggerPart.find("\"high\": 1") != std::string::npos;
    status.switchedOff = triggerPart.find("\"high\": 0") != std::string::npos;
    return status;
}

struct Truth {
    double x = 0;
    double y = 0;
};

// frame,timeMs,person,id,inView,x,y,headHeight,handHeight,direction
std::map<int, Truth> ReadTruth(const std::string& path) {
    std::map<int, Truth> truth;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return truth;
    }
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        int frame = 0, timeMs = 0, person = 0, id = 0, inView = 0;
        double x = 0, y = 0;
        if (std::sscanf(line, "%d,%d,%d,%d,%d,%lf,%lf", &frame, &timeMs, &person, &id, &inView, &x,
                        &y) == 7 &&
            inView == 1) {
            truth[frame] = {x, y};
        }
    }
    std::fclose(file);
    return truth;
}

std::string ConfigText(int port, bool paused) {
    char text[2048];
    std::snprintf(
        text, sizeof text,
        "{\n"
        "  \"CONFIG\": {\"RequestPort\": %d, \"SensorCount\": 1, \"ViewCount\": 1, "
        "\"ZoneCount\": 1, \"HumanDetect\": true, \"PauseEmulation\": %s},\n"
        "  \"SENSOR_001\": {\"IsEnabled\": true, \"IsLive\": false, \"CapturePath\": "
        "\"captures/\", \"CaptureFilename\": \"walk.bin\", \"FrameRate\": 6, \"LocationX\": %g, "
        "\"LocationY\": %g, \"LocationZ\": %g, \"AngleX\": %g, \"AngleY\": 0, \"AngleZ\": 0, "
        "\"AngleD\": %g},\n"
        "  \"VIEW_001\": {\"MapZoom\": %g, \"MapShiftX\": %g, \"MapShiftY\": %g, \"MapWidth\": %d, "
        "\"MapHeight\": %d, \"JpegQuality\": 100},\n"
        "  \"ZONE_001\": {\"Zone\": \"Aisle\", \"Enabled\": true, \"X1\": %g, \"X2\": %g, \"Y1\": "
        "%g, \"Y2\": %g, \"Z1\": %g, \"Z2\": %g, \"LevelHigh\": %d, \"LevelLow\": %d}\n"
        "}\n",
        port, paused ? "true" : "false", LocationX, LocationY, LocationZ, AngleX, AngleD, MapZoom,
        MapShiftX, MapShiftY, MapWidth, MapHeight, ZoneX1, ZoneX2, ZoneY1, ZoneY2, ZoneZ1, ZoneZ2,
        LevelHigh, LevelLow);
    return text;
}

// Written beside the file and renamed over it, so that the service never reads half of it.
void WriteConfig(const TempDir& folder, int port, bool paused) {
    WriteWholeFile(folder / "config.json.new", ConfigText(port, paused));
    std::filesystem::rename(folder / "config.json.new", folder / "config.json");
}

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels; // RGB
};

std::optional<Picture> DecodeJpeg(const std::string& jpeg) {
    tjhandle handle = tjInitDecompress();
    Picture picture;
    int subsampling = 0, colourspace = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(jpeg.data()));
    bool ok = tjDecompressHeader3(handle, bytes, jpeg.size(), &picture.width, &picture.height,
                                  &subsampling, &colourspace) == 0;
    if (ok) {
        picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
        ok = tjDecompress2(handle, bytes, jpeg.size(), picture.pixels.data(), picture.width, 0,
                           picture.height, TJPF_RGB, 0) == 0;
    }
    tjDestroy(handle);
    return ok ? std::optional<Picture>(picture) : std::nullopt;
}

// How blue the marker drawn with its corner at (gx, gy) looks: the mean of blue minus the larger
// of red and green over the pixels of its 16 bracket lines (all axis-parallel) inside the map.
double MarkerBlueness(const Picture& map, int gx, int gy) {
    static constexpr int Lines[16][4] = {
        {0, 0, 0, 10},   {0, 20, 0, 30},   {0, 0, 10, 0},   {20, 0, 30, 0},
        {0, 30, 10, 30}, {20, 30, 30, 30}, {30, 0, 30, 10}, {30, 20, 30, 30},
        {1, 1, 1, 11},   {1, 19, 1, 29},   {1, 1, 11, 1},   {19, 1, 29, 1},
        {1, 29, 11, 29}, {19, 29, 29, 29}, {29, 1, 29, 11}, {29, 19, 29, 29},
    };
    double sum = 0;
    int count = 0;
    for (const auto& line : Lines) {
        for (int y = gy + line[1]; y <= gy + line[3]; ++y) {
            for (int x = gx + line[0]; x <= gx + line[2]; ++x) {
                if (x < 0 || y < 0 || x >= map.width || y >= map.height) {
                    continue;
                }
                const unsigned char* p = map.pixels.data() + (y * map.width + x) * 3;
                sum += p[2] - std::max(p[0], p[1]);
                ++count;
            }
        }
    }
    return count > 0 ? sum / count : -255;
}

} // namespace

TEST(EndToEnd, SimulatedWalkThroughAZone) {
    TempDir folder;
    std::filesystem::create_directories(folder.path / "captures");
    const int recorded = WaitForExit(SpawnProcess({DW_SIM_PROGRAM,
                                                   "record",
                                                   "captures/walk.bin",
                                                   "--frames",
                                                   std::to_string(Frames),
                                                   "--size",
                                                   "320x240",
                                                   "--frame-rate",
                                                   "6",
                                                   "--people",
                                                   "0",
                                                   Walk,
                                                   "--truth",
                                                   "truth.csv",
                                                   "--LocationX",
                                                   "200",
                                                   "--LocationY",
                                                   "100",
                                                   "--LocationZ",
                                                   "2500",
                                                   "--AngleX",
                                                   "60",
                                                   "--AngleD",
                                                   "10"},
                                                  folder.path.string(), folder / "sim.out"));
    ASSERT_EQ(recorded, 0) << ReadWholeFile(folder / "sim.out");
    const std::map<int, Truth> truth = ReadTruth(folder / "truth.csv");
    ASSERT_EQ(truth.size(), static_cast<std::size_t>(Frames)) << "the walk stays in view";

    const int port = FreePort();
    ASSERT_NE(port, 0);
    WriteConfig(folder, port, false);
    const pid_t service =
        SpawnProcess({DW_SERVICE_PROGRAM, "config.json"}, folder.path, folder / "service.out");

    // Every frame of the loop at least once, with the zone switching on and off.
    std::map<int, Status> seen;
    bool switchedOn = false;
    bool switchedOff = false;
    const auto deadline = Clock::now() + std::chrono::seconds(40);
    while (Clock::now() < deadline &&
           (seen.size() < static_cast<std::size_t>(Frames) || !switchedOn || !switchedOff)) {
        const std::optional<std::string> text = Get(port, "/json?all[zones][humans][triggers]");
        if (!text) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const std::optional<Status> status = ParseStatus(*text);
        ASSERT_TRUE(status) << *text;
        switchedOn = switchedOn || status->switchedOn;
        switchedOff = switchedOff || status->switchedOff;
        seen[status->frame] = *status;
    }
    EXPECT_TRUE(switchedOn);
    EXPECT_TRUE(switchedOff);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(Frames));

    for (const auto& [frame, status] : seen) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        const Truth& expected = truth.at(frame);
        // Inside the zone while on the path's middle; its body clear of the zone elsewhere.
        const bool inside = std::fabs(expected.x) < 1;
        EXPECT_EQ(status.triggered, inside);
        if (inside) {
            EXPECT_GT(status.count, LevelHigh);
            // The points counted lie on the person: their centre within the body's reach.
            EXPECT_LT(std::hypot(status.sumX / status.count - expected.x,
                                 status.sumY / status.count - expected.y),
                      250);
            EXPECT_GT(status.sumZ / status.count, ZoneZ1);
        } else {
            EXPECT_LE(status.count, LevelLow);
        }
        ASSERT_EQ(status.people.size(), 1u);
        EXPECT_LE(
            std::hypot(status.people[0].first - expected.x, status.people[0].second - expected.y),
            100);
    }

    // Held on one frame, every run shows it: the status and the map describe the same moment.
    WriteConfig(folder, port, true);
    std::optional<Status> held;
    std::optional<std::string> jpeg;
    for (int attempt = 0; attempt < 50 && !jpeg; ++attempt) {
        const std::optional<std::string> before = Get(port, "/json?[zones][humans][triggers]");
        jpeg = Get(port, "/tof_map.jpeg");
        const std::optional<std::string> after = Get(port, "/json?[zones][humans][triggers]");
        if (!before || !after || !jpeg) {
            jpeg.reset();
            continue;
        }
        held = ParseStatus(*before);
        const std::optional<Status> again = ParseStatus(*after);
        if (!held || !again || held->frame != again->frame || held->people.size() != 1) {
            jpeg.reset();
        }
    }
    EXPECT_TRUE(StopProcess(service, std::chrono::seconds(5), SIGTERM))
        << "the service did not end on SIGTERM";
    ASSERT_TRUE(jpeg) << ReadWholeFile(folder / "service.out").substr(0, 2000);
    const std::optional<Picture> map = DecodeJpeg(*jpeg);
    ASSERT_TRUE(map);
    ASSERT_EQ(map->width, MapWidth);
    ASSERT_EQ(map->height, MapHeight);

    // The marker's corner, from the reported position as the pipeline computes it (the status
    // text gives whole millimetres, which moves it by a hundredth of a pixel at most)...
    const auto [x, y] = held->people[0];
    const int gx =
        static_cast<int>(static_cast<double>(MapZoom * static_cast<float>(x) + MapShiftX) - 15);
    const int gy =
        static_cast<int>(static_cast<double>(MapZoom * static_cast<float>(y) + MapShiftY) - 15);
    // ... and from the simulator's truth.
    const Truth& expected = truth.at(held->frame);
    EXPECT_LE(std::abs(gx - static_cast<int>(MapZoom * expected.x + MapShiftX - 15)), 1);
    EXPECT_LE(std::abs(gy - static_cast<int>(MapZoom * expected.y + MapShiftY - 15)), 1);
    int bestX = 0, bestY = 0;
    double best = -1e9;
    for (int dy = -8; dy <= 8; ++dy) {
        for (int dx = -8; dx <= 8; ++dx) {
            const double score = MarkerBlueness(*map, gx + dx, gy + dy);
            if (score > best) {
                best = score;
                bestX = dx;
                bestY = dy;
            }
        }
    }
    EXPECT_GT(best, 100) << "a blue marker on the map";
    EXPECT_LE(std::abs(bestX), 1) << "marker found " << bestX << " pixels right of " << gx;
    EXPECT_LE(std::abs(bestY), 1) << "marker found " << bestY << " pixels below " << gy;
}

namespace {

// The walk for the counts: the same line at four frames a second, so a loop of eight frames
// takes two seconds; frames fall at x = -1500, -750, 0, 750, 1500, 750, 0, -750 and the person
// stands in the zone at x = 0 only (twice per loop: one entry and one exit each time).
constexpr const char* CountWalk = "--walk=-1500,3000,1500,3000,3000";

std::string CountConfigText(int port, bool paused, const std::string& outputUrl) {
    std::string text = ConfigText(port, paused);
    const std::string frameRate = "\"FrameRate\": 6";
    text.replace(text.find(frameRate), frameRate.size(), "\"FrameRate\": 4");
    // Heads (1600 to 1900 mm) stand inside the zone's height, as the body's points do.
    const std::string config = "\"CONFIG\": {";
    text.insert(text.find(config) + config.size(),
                "\"OutputURL\": \"" + outputUrl + "\", \"OutputTiming\": 1, ");
    return text;
}

void WriteCountConfig(const TempDir& folder, int port, bool paused, const std::string& url) {
    WriteWholeFile(folder / "config.json.new", CountConfigText(port, paused, url));
    std::filesystem::rename(folder / "config.json.new", folder / "config.json");
}

// The four numbers after "key": [ in text.
std::vector<int> CountersAfter(const std::string& text, const std::string& key) {
    std::vector<int> values;
    std::size_t at = text.find("\"" + key + "\": [");
    if (at == std::string::npos) {
        return values;
    }
    const char* p = text.c_str() + at + key.size() + 5;
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        values.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        p = end + 1;
    }
    return values;
}

struct CountStatus {
    int cycle = 0;
    int people = 0;
    double x = 0;
    int humanCount = 0;
    std::vector<int> enter, exit;
};

std::optional<CountStatus> ParseCountStatus(const std::string& text) {
    CountStatus status;
    const auto frame = NumberAfter(text, "frame");
    const std::size_t zones = text.find("\"zones\": [");
    const auto humanCount = NumberAfter(text, "humanCount");
    if (!frame || zones == std::string::npos || !humanCount) {
        return std::nullopt;
    }
    status.cycle = static_cast<int>(*frame);
    status.humanCount = static_cast<int>(*humanCount);
    for (std::size_t at = text.find("\"x\": "); at < zones; at = text.find("\"x\": ", at + 1)) {
        status.people += 1;
        status.x = *NumberAfter(text, "x", at);
    }
    status.enter = CountersAfter(text, "enter");
    status.exit = CountersAfter(text, "exit");
    if (status.enter.size() != 4 || status.exit.size() != 4) {
        return std::nullopt;
    }
    return status;
}

bool InCountZone(double x) { return x >= ZoneX1 && x < ZoneX2; }

} // namespace

TEST(EndToEnd, SimulatedWalkerCountsAndEvents) {
    TempDir folder;
    std::filesystem::create_directories(folder.path / "captures");
    const int recorded = WaitForExit(SpawnProcess({DW_SIM_PROGRAM,
                                                   "record",
                                                   "captures/walk.bin",
                                                   "--frames",
                                                   std::to_string(Frames),
                                                   "--size",
                                                   "320x240",
                                                   "--frame-rate",
                                                   "4",
                                                   "--people",
                                                   "0",
                                                   CountWalk,
                                                   "--LocationX",
                                                   "200",
                                                   "--LocationY",
                                                   "100",
                                                   "--LocationZ",
                                                   "2500",
                                                   "--AngleX",
                                                   "60",
                                                   "--AngleD",
                                                   "10"},
                                                  folder.path.string(), folder / "sim.out"));
    ASSERT_EQ(recorded, 0) << ReadWholeFile(folder / "sim.out");

    TestHttpServer receiver({}, true, 0, std::string("ok"));
    const std::string url = "http://127.0.0.1:" + std::to_string(receiver.Port()) + "/hook";
    const int port = FreePort();
    ASSERT_NE(port, 0);
    WriteCountConfig(folder, port, false, url);
    const pid_t service =
        SpawnProcess({DW_SERVICE_PROGRAM, "config.json"}, folder.path, folder / "service.out");

    // Every answer: entries minus exits since start are the people inside; between two runs
    // that follow each other the counters move exactly as the person crossed the zone's edge.
    std::vector<CountStatus> seen;
    const auto deadline = Clock::now() + std::chrono::seconds(40);
    while (Clock::now() < deadline && (seen.empty() || seen.back().enter[0] < 5)) {
        const std::optional<std::string> text = Get(port, "/json?[zones][humans]");
        if (!text) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const std::optional<CountStatus> status = ParseCountStatus(*text);
        ASSERT_TRUE(status) << *text;
        if (status->people == 1 && (seen.empty() || status->cycle != seen.back().cycle)) {
            seen.push_back(*status);
        }
    }
    ASSERT_FALSE(seen.empty());
    ASSERT_GE(seen.back().enter[0], 5) << ReadWholeFile(folder / "service.out").substr(0, 2000);
    int checkedSteps = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const CountStatus& status = seen[i];
        SCOPED_TRACE("cycle " + std::to_string(status.cycle));
        const int inside = InCountZone(status.x) ? 1 : 0;
        EXPECT_EQ(status.humanCount, inside);
        EXPECT_EQ(status.enter[0] - status.exit[0], inside);
        EXPECT_EQ(status.enter[0], status.enter[1]) << "no reset: since start = since reset";
        if (i > 0 && seen[i - 1].cycle + 1 == status.cycle) {
            const int before = InCountZone(seen[i - 1].x) ? 1 : 0;
            EXPECT_EQ(status.enter[0] - seen[i - 1].enter[0], inside > before ? 1 : 0);
            EXPECT_EQ(status.exit[0] - seen[i - 1].exit[0], inside < before ? 1 : 0);
            ++checkedSteps;
        }
    }
    EXPECT_GT(checkedSteps, 10);

    // Held on one frame, the counts stand still; the receiver has had one event for each.
    WriteCountConfig(folder, port, true, url);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::optional<CountStatus> final;
    for (int attempt = 0; attempt < 50 && !final; ++attempt) {
        if (const auto text = Get(port, "/json?[zones][humans]")) {
            final = ParseCountStatus(*text);
        }
    }
    ASSERT_TRUE(final);
    const auto kindCount = [&receiver](const std::string& kind) {
        int count = 0;
        for (const std::string& body : receiver.Bodies()) {
            count +=
                body.rfind("{\"event\":\"" + kind + "\",\"zone\":0,\"name\":\"Aisle\"", 0) == 0;
        }
        return count;
    };
    const auto waitUntil = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < waitUntil &&
           (kindCount("entry") < final->enter[0] || kindCount("exit") < final->exit[0])) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(StopProcess(service, std::chrono::seconds(5), SIGTERM))
        << "the service did not end on SIGTERM";
    EXPECT_EQ(kindCount("entry"), final->enter[0]);
    EXPECT_EQ(kindCount("exit"), final->exit[0]);
    // The zone's points trigger it at x = 0 as well: it switched on and off with the walk.
    EXPECT_GT(kindCount("trigger"), 1);
    int summaries = 0;
    for (const std::string& body : receiver.Bodies()) {
        summaries += body.rfind("{\"event\":\"status\"", 0) == 0;
    }
    EXPECT_GT(summaries, 0) << "OutputTiming 1: a summary every second";
}
