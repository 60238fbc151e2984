// Shared pieces of the fuzz targets.
#include "fuzz/fuzz_support.h"

#include "config/config.h"
#include "sensors/capture_file.h"
#include "sensors/sensor_manager.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

// A port nothing listens on: connections are refused at once. Other addresses are refused by the
// guard below, and names are never looked up.
static constexpr const char* RefusingAddress = "127.0.0.1:1";
// Small replay files: a few frames of a few pixels.
static constexpr int ReplayWidth = 8;
static constexpr int ReplayHeight = 6;
static constexpr int ReplayFrames = 3;

void FuzzCheck(bool holds, const char* what) {
    if (!holds) {
        // The message goes out before the abort. abort skips the atexit handlers, so after a
        // failed check the scratch folder stays behind with that run's files.
        std::fprintf(stderr, "\nFUZZ CHECK FAILED: %s\n", what);
        std::abort();
    }
}

static void RemoveScratchFolder() {
    std::error_code error;
    // The error code overload keeps a failed removal from throwing while the process is exiting.
    std::filesystem::remove_all(ScratchFolder(), error);
}

const std::string& ScratchFolder() {
    static const std::string folder = [] {
        const char* base = std::getenv("TMPDIR");
        // Memory-backed storage comes first, then TMPDIR, then /tmp when that variable is not set.
        std::string parent = std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                             : base != nullptr                         ? base
                                                                       : "/tmp";
        std::string pattern = parent + "/dw-fuzz-XXXXXX";
        // mkdtemp writes the chosen name over the six X's in place, so it needs a writable string
        // that ends with them. That is why the closing "/" is added only on return.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("ERROR: mkdtemp");
            std::abort();
        }
        return pattern + "/";
    }();
    // Registered after the folder string is built: exit work runs in reverse order, so the handler
    // still finds the string alive. Being static, it is registered once however often the folder
    // is asked for.
    static const bool registered = std::atexit(RemoveScratchFolder) == 0;
    (void)registered;
    return folder;
}

std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The comparison includes the end position, so there is one piece more than there are line
    // feeds: "a\n\nb" gives "a", "" and "b", "a\n" gives "a" and "", and an empty text gives one
    // empty piece. The pieces are views and must not outlive the text.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Writes a replay file of a few frames with a person in each, once per process.
static void WriteReplayFile(const std::string& path) {
    CaptureWriter writer;
    if (!OpenCaptureWriter(writer, path, ReplayWidth, ReplayHeight)) {
        std::fprintf(stderr, "ERROR: cannot write %s\n", path.c_str());
        std::abort();
    }
    std::vector<std::uint16_t> depth(ReplayWidth * ReplayHeight);
    std::vector<std::uint16_t> ir(depth.size());
    for (int k = 1; k <= ReplayFrames; ++k) {
        for (std::size_t i = 0; i < depth.size(); ++i) {
            // The largest sample is 1000 + 37 * 47 + 11 * 3 = 2772, well within 16 bits. The term
            // with k makes the depth differ from frame to frame, while the infrared samples
            // repeat.
            depth[i] = static_cast<std::uint16_t>(1000 + 37 * i + 11 * k);
            ir[i] = static_cast<std::uint16_t>(200 + 5 * i);
        }
        FrameHeader header;
        header.number = static_cast<std::uint32_t>(k);
        header.width = ReplayWidth;
        header.height = ReplayHeight;
        header.humanCount = 1;
        // Frames are about a thirtieth of a second apart: 33333, 66666 and 99999.
        header.timeMicros = static_cast<std::uint64_t>(k) * 33333;
        header.timeStamp = {2024, 1, 1, 1, 12, 0, static_cast<std::uint16_t>(k)};
        header.zMin = 500;
        header.zMax = 1800;
        HumanRecord person{7, 100.0f * k, 2000, 45, 1750, 900, 0};
        WriteCaptureFrame(writer, header, depth.data(), ir.data(), &person);
    }
    CloseCaptureWriter(writer);
}

static std::string BaselineConfigText() {
    const std::string& folder = ScratchFolder();
    // The static makes the files once, before the text that names replay_a.bin can be applied. The
    // baseline does not mention replay_b.bin, which is a second recording in the same folder.
    static const bool written = [&folder] {
        WriteReplayFile(folder + "replay_a.bin");
        WriteReplayFile(folder + "replay_b.bin");
        return true;
    }();
    (void)written;
    // ResetFuzzApplication writes to the first zone and the first sensor after applying this, so
    // neither count may drop to zero.
    std::string text = "{\"CONFIG\": {\"DrillHost\": \"" + std::string(RefusingAddress) +
                       "\", \"ZoneCount\": 2, \"SensorCount\": 2},\n";
    text += "\"SENSOR_001\": {\"IsEnabled\": false, \"IsLive\": false, \"CapturePath\": \"" +
            folder + "\", \"CaptureFilename\": \"replay_a.bin\", \"IpAddress\": \"" +
            RefusingAddress + "\"},\n";
    text += "\"ZONE_001\": {\"Enabled\": true, \"Zone\": \"door\", \"LevelHigh\": 10, "
            "\"LevelLow\": 2, \"X1\": -500, \"X2\": 500, \"Y1\": 0, \"Y2\": 3000, \"Z2\": 2000},\n";
    text += "\"ZONE_002\": {\"Enabled\": true, \"Zone\": \"desk\"},\n";
    text += "\"vemra_drill\": {\"location\": \"Rig 4\", \"job\": 17}";
    text += "}\n";
    return text;
}

bool IsSandboxedText(std::string_view text) {
    // The word is searched for anywhere, so a text that holds it only inside a value is turned
    // away too. The targets that ask then return -1, which tells libFuzzer to keep the input out
    // of its corpus.
    return text.find("DrillHost") == std::string_view::npos;
}

// The guard: every connection made by our code goes through these two, which take the place of
// the C library's in the fuzz programs.
static bool IsLoopback(const sockaddr* address, socklen_t length) {
    if (address == nullptr) {
        return false;
    }
    // The length is compared before the cast, so a short structure that claims this family is not
    // read past its end.
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    // Other families, local sockets included, count as not loopback and are refused.
    return false;
}

extern "C" int connect(int socket, const sockaddr* address, socklen_t length) {
    if (!IsLoopback(address, length)) {
        // Callers see what a refusing peer would give them, so their ordinary failure path runs.
        errno = ECONNREFUSED;
        return -1;
    }
    // The system call is made directly because calling connect here would enter this function
    // again. syscall sets errno and returns -1 on failure, as connect does.
    return static_cast<int>(syscall(SYS_connect, socket, address, length));
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    using Resolver = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    // RTLD_NEXT finds the definition after this one in the search order, the C library's own; the
    // plain name would lead back here.
    static const auto resolve = reinterpret_cast<Resolver>(dlsym(RTLD_NEXT, "getaddrinfo"));
    // Numbers only: a name would be looked up on the network.
    addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
    numeric.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    return resolve(node, service, &numeric, result);
}

void ResetFuzzApplication(FuzzApplication& fuzz) {
    static const std::string baseline = BaselineConfigText();
    Application& app = fuzz.app;
    // Cameras are closed and lists emptied directly: a camera may have been opened and then
    // disabled. The arrays are kept, since making a camera record is slow (its colour table),
    // and the load below rebuilds them whenever the counts differ from the baseline's.
    for (auto& sensor : app.model.sensors) {
        sensor->tofCamera.Close();
        sensor->CaptureFilenameList.clear();
    }
    app.settings.configPath = ScratchFolder() + "config.json";
    app.settings.configDir = ScratchFolder();
    // A file saved by the previous input would otherwise carry over into this one. On the first
    // call there is none, so the result is ignored.
    std::remove(app.settings.configPath.c_str());
    std::string error;
    FuzzCheck(ParseConfigText(app.settings.config, baseline, &error),
              "the baseline configuration parses");
    FuzzCheck(ApplyConfig(app, &error), "the baseline configuration applies");
    // Run-time values are set after ApplyConfig because it may rebuild the arrays they live in.
    app.runtime.cycleCount = 41;
    app.model.personCounter = 2;
    // Replacing the whole list drops whoever an earlier input left; the counter above matches the
    // highest id given here.
    app.model.people = {Person{}, Person{}};
    app.model.people[0].id = 1;
    app.model.people[0].x = -1234.9f;
    app.model.people[0].y = 2500.5f;
    app.model.people[0].headHeight = 1780;
    app.model.people[1].id = 2;
    app.model.people[1].direction = -45.5f;
    app.model.people[1].speed = 310;
    Zone& zone = app.model.zones[0];
    zone.count = 120;
    zone.density = 12;
    zone.triggered = 1;
    // The same cycle as the counter, so the trigger counts as having happened in the current
    // cycle.
    zone.triggerCycle = app.runtime.cycleCount;
    zone.sumX = 1.5e6f;
    zone.minX = -499.5f;
    zone.maxX = 499;
    zone.humanCount = 1;
    app.model.sensors[0]->depthFrame.timeStamp = {2024, 3, 4, 1, 5, 6, 7};
}

static std::string ReadFileText(const std::string& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        // A file that cannot be opened reads as empty text, so callers must check the save first,
        // or two missing files would compare equal.
        return text;
    }
    char piece[65536];
    std::size_t got = 0;
    while ((got = std::fread(piece, 1, sizeof piece, file)) > 0) {
        text.append(piece, got);
    }
    std::fclose(file);
    return text;
}

void CheckConfigRoundTrip(Application& app) {
    // Two names of their own keep the first save from being overwritten and leave the
    // application's config.json untouched.
    const std::string first = ScratchFolder() + "round_trip_1.json";
    const std::string second = ScratchFolder() + "round_trip_2.json";
    FuzzCheck(SaveConfig(app, first), "the configuration saves");
    const std::string saved = ReadFileText(first);

    // Kept between calls for speed; applying a document to existing arrays reads every value
    // again, so the saved text is the one a fresh application would save.
    static Application loaded;
    // Only the folder is handed over directly; the document itself has to come through the file.
    loaded.settings.configDir = app.settings.configDir;
    std::string error;
    FuzzCheck(LoadConfigFile(loaded.settings.config, first, &error),
              "the saved configuration parses");
    FuzzCheck(ApplyConfig(loaded, &error), "the saved configuration applies");
    FuzzCheck(SaveConfig(loaded, second), "the loaded configuration saves");
    // The texts are compared byte for byte, so a changed key order or number format fails as
    // surely as a lost value.
    FuzzCheck(ReadFileText(second) == saved, "saving what was loaded gives the same text");
}
