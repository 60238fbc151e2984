// Tests of the command line, start-up, the main cycle and the end of the program.
#include "app/application.h"
#include "config/config.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "web/http_server.h"
#include "web/web_test_support.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string ServiceBinary() { return std::string(DW_BINARY_DIR) + "/app/depthwatch"; }

struct ProcessResult {
    int exitCode = -1;
    std::string output;
};

// Starts the service in folder with the arguments, its output going to service.out there.
pid_t StartService(const TempDir& folder, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), ServiceBinary());
    return SpawnProcess(arguments, folder.path, folder / "service.out");
}

// Runs the service in folder with the arguments until it ends by itself or its output shows
// readyMarker (when not empty), then stops it with SIGTERM. A loaded machine may take seconds to
// start it.
ProcessResult RunService(const TempDir& folder, std::vector<std::string> arguments,
                         const std::string& readyMarker) {
    constexpr auto RunLimit = std::chrono::seconds(60);
    constexpr auto StopLimit = std::chrono::seconds(5);
    const std::string outputPath = folder / "service.out";
    const pid_t pid = StartService(folder, std::move(arguments));
    std::optional<int> exitCode;
    if (readyMarker.empty()) {
        exitCode = WaitForExitWithin(pid, RunLimit);
    } else if (!WaitForOutput(pid, outputPath, readyMarker, RunLimit)) {
        // Ended before showing the marker, or still running after the limit.
        exitCode = WaitForExitWithin(pid, std::chrono::milliseconds(0));
    }
    if (!exitCode) {
        exitCode = StopProcess(pid, StopLimit, SIGTERM);
        if (!exitCode) {
            ADD_FAILURE() << "the service did not end on SIGTERM";
            exitCode = 128 + SIGKILL;
        }
    }
    return {*exitCode, ReadWholeFile(outputPath)};
}

// A connection to 127.0.0.1:port, tried until the service listens; -1 when it never does.
int ConnectWhenListening(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return client;
        }
        close(client);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Signals SIGUSR1 (to the process, or to one of its threads when thread is not 0) until the
// output written since the call holds the line "Clients: count".
bool PrintsClientCount(pid_t pid, const TempDir& folder, int count, pid_t thread = 0) {
    const std::string line = "\nClients: " + std::to_string(count) + "\n";
    const std::size_t from = ReadWholeFile(folder / "service.out").size();
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (thread != 0) {
            syscall(SYS_tgkill, pid, thread, SIGUSR1);
        } else {
            kill(pid, SIGUSR1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string output = ReadWholeFile(folder / "service.out");
        if (output.size() > from && output.find(line, from) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The threads of the process other than its main thread that can take the signals the service
// handles (a sanitizer's own threads block them).
std::vector<pid_t> OtherThreads(pid_t pid) {
    const unsigned long long handled = (1ULL << (SIGUSR1 - 1)) | (1ULL << (SIGTERM - 1));
    std::vector<pid_t> threads;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t thread = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        const std::string status = ReadWholeFile(entry.path() / "status");
        const std::size_t blocked = status.find("SigBlk:");
        if (thread == pid || blocked == std::string::npos ||
            (std::stoull(status.substr(blocked + 7), nullptr, 16) & handled) != 0) {
            continue;
        }
        threads.push_back(thread);
    }
    return threads;
}

} // namespace

TEST(CommandLine, ConfigPathAndFolder) {
    struct Case {
        std::vector<const char*> argv;
        const char* path;
        const char* dir;
    };
    const Case cases[] = {
        {{"depthwatch"}, "./config.json", "./"},
        {{"depthwatch", "video.json"}, "./config.json", "./"},
        {{"depthwatch", "room.json"}, "room.json", ""},
        {{"depthwatch", "C:\\data\\room.json"}, "C:\\data\\room.json", "C:\\data\\"},
        {{"depthwatch", "/etc/dw/room.json", "ignored"}, "/etc/dw/room.json", "/etc/dw/"},
        {{"depthwatch", "Video.json"}, "Video.json", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<char*> argv;
        for (const char* a : c.argv) {
            argv.push_back(const_cast<char*>(a));
        }
        CommandLine line = ParseCommandLine(int(argv.size()), argv.data());
        EXPECT_EQ(line.configPath, c.path);
        EXPECT_EQ(ConfigDirOf(line.configPath), c.dir);
    }
    char name[] = "depthwatch";
    char help[] = "--help";
    char* argv[] = {name, help};
    EXPECT_TRUE(ParseCommandLine(2, argv).help);
}

TEST(Startup, WebRootFollowsTheConfigFolder) {
    TempDir dir;
    WriteWholeFile(dir / "room.json", R"({"CONFIG":{"WebRoot":"www"}})");
    auto app = CreateApplication(dir / "room.json");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->settings.configDir, dir.path.string() + "/");
    EXPECT_EQ(app->settings.WebRoot, dir.path.string() + "/www");
}

TEST(Startup, MissingFileIsWrittenWithEveryDefault) {
    TempDir dir;
    testing::internal::CaptureStdout();
    auto app = CreateApplication(dir / "new.json");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(app);
    EXPECT_NE(out.find(dir / "new.json"), std::string::npos);
    ConfigDocument written;
    ASSERT_TRUE(LoadConfigFile(written, dir / "new.json"));
    EXPECT_EQ(ConfigSectionText(written, "ZONE_001").find("\"LevelLow\":-1") != std::string::npos,
              true);
}

TEST(Startup, BrokenFileIsRefused) {
    TempDir dir;
    WriteWholeFile(dir / "bad.json", R"({"CONFIG":{"ZoneCount":"three"}})");
    testing::internal::CaptureStdout();
    auto app = CreateApplication(dir / "bad.json");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(app);
    EXPECT_EQ(out.rfind("ERROR: " + (dir / "bad.json") + ": CONFIG.ZoneCount", 0), 0u) << out;
    EXPECT_EQ(ReadWholeFile(dir / "bad.json"), R"({"CONFIG":{"ZoneCount":"three"}})");
}

TEST(MainCycle, BrokenFileWhileRunningKeepsTheLastGoodConfiguration) {
    TempDir dir;
    const std::string path = dir / "c.json";
    WriteWholeFile(path, R"({"CONFIG":{"Title":"first"},"SENSOR_001":{"IsEnabled":false}})");
    auto app = CreateApplication(path);
    ASSERT_TRUE(app);
    MainCycle cycle;

    WriteWholeFile(path, R"({"CONFIG":{"Title":)"); // an editor's half-written save
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(RunMainCycle(*app, cycle));
    }
    WriteWholeFile(path, R"({"CONFIG":{"Title":5}})"); // a typo: another problem
    for (int i = 0; i < 3; ++i) {
        RunMainCycle(*app, cycle);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(app->settings.Title, "first");
    // Each distinct problem is printed once; idle cycles print "-".
    const std::string invalid = "ERROR: " + path + ": not valid JSON";
    std::size_t first = out.find(invalid);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(invalid, first + 1), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: " + path + ": CONFIG.Title is not a string"), std::string::npos);
    std::string progress;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("ERROR") == std::string::npos) {
            progress += line;
        }
    }
    EXPECT_EQ(progress, "--------");

    WriteWholeFile(path, R"({"CONFIG":{"Title":"second"}})");
    testing::internal::CaptureStdout();
    RunMainCycle(*app, cycle);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(app->settings.Title, "second");
    EXPECT_TRUE(app->runtime.loader.configProblem.empty());
}

TEST(MainCycle, UnchangedFileKeepsTheDocumentInMemory) {
    TempDir dir;
    const std::string path = dir / "c.json";
    WriteWholeFile(path, R"({"CONFIG":{"Title":"file","ZoneCount":2},
        "SENSOR_001":{"IsEnabled":true,"IsLive":false,"CaptureFilename":"none.bin"}})");
    auto app = CreateApplication(path);
    ASSERT_TRUE(app);
    MainCycle cycle;
    testing::internal::CaptureStdout();
    RunMainCycle(*app, cycle);
    // A command changed the document and its save failed; the running service changed a
    // setting in its records (a camera that failed to open is disabled).
    ConfigSetText(app->settings.config, "CONFIG", "Title", "memory");
    ConfigSetText(app->settings.config, "ZONE_002", "Zone", "kept");
    std::string error;
    ASSERT_TRUE(ApplyConfig(*app, &error)) << error;
    app->model.sensors[0]->IsEnabled = false;
    for (int i = 0; i < 3; ++i) {
        RunMainCycle(*app, cycle);
    }
    EXPECT_EQ(app->settings.Title, "memory");
    EXPECT_EQ(app->model.zones[1].Zone, "kept");
    EXPECT_TRUE(app->model.sensors[0]->IsEnabled); // read again from the document
    // A change of the file is taken, and replaces what was changed in memory.
    WriteWholeFile(path, R"({"CONFIG":{"Title":"edited","ZoneCount":2}})");
    RunMainCycle(*app, cycle);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(app->settings.Title, "edited");
    EXPECT_EQ(app->model.zones[1].Zone, "ZONE_002");
}

TEST(MainCycle, PauseEmulationRunsThePipelineEveryCycle) {
    TempDir dir;
    const std::string path = dir / "c.json";
    WriteWholeFile(path, R"({"CONFIG":{"PauseEmulation":true}})");
    auto app = CreateApplication(path);
    ASSERT_TRUE(app);
    MainCycle cycle;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(RunMainCycle(*app, cycle));
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "...");
    EXPECT_TRUE(app->runtime.emulationPaused);
    EXPECT_EQ(app->runtime.cycleCount, 3);

    WriteWholeFile(path, R"({"CONFIG":{"PauseEmulation":false}})");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(RunMainCycle(*app, cycle));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "-");
    EXPECT_FALSE(app->runtime.emulationPaused);
}

// With no camera delivering frames the pipeline never runs, yet the status queries parked on
// "/json" are answered well within a second, each with its own answer, from the last state.
TEST(MainCycle, StatusIsAnsweredWithoutFrames) {
    TempDir dir;
    const std::string path = dir / "c.json";
    WriteWholeFile(path, R"({"SENSOR_001":{"IsEnabled":false},)"
                         R"("ZONE_001":{"Enabled":true,"Zone":"hall"}})");
    auto app = CreateApplication(path);
    ASSERT_TRUE(app);
    TempDir root;
    TestServer server(root.path);
    app->runtime.clients = server.table.get();
    struct Row {
        const char* query;
        const char* expected;
    };
    const Row rows[] = {
        {"[zones]", R"(,"zones": [{ "name": "hall", "count": 0, "density": 0, "humanCount": 0, )"
                    R"("enter": [0,0,0,0], "exit": [0,0,0,0]}]})"},
        {"[humans]", R"(,"humans": []})"},
        // No run, so no trigger change, although the zone's change cycle equals the run count.
        {"[triggers]", R"(,"triggers": []})"},
        {"", R"(})"},
    };
    std::vector<int> clients;
    for (const Row& row : rows) {
        const std::string query = *row.query ? std::string("?") + row.query : "";
        clients.push_back(ConnectClient(server.port));
        SendAll(clients.back(), "GET /json" + query + " HTTP/1.0\r\n\r\n");
    }
    ASSERT_TRUE(WaitFor([&] {
        return CountSlots(*server.table, "/json", SlotState::AwaitJson) ==
               static_cast<int>(std::size(rows));
    }));
    MainCycle cycle;
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    bool ran = false;
    while (CountSlots(*server.table, "/json", SlotState::AwaitJson) > 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        ran = RunMainCycle(*app, cycle) || ran;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ran);
    // At most StatusWithoutFramesInterval (500 ms) apart; the slack is for sanitizer builds.
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_EQ(app->runtime.cycleCount, 0);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(rows[i].query);
        const std::string reply = ReadUntilClosed(clients[i]);
        const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
        EXPECT_EQ(body, std::string(R"({"timestamp": "0000-00-00T00:00:00Z", "frame": "0")") +
                            rows[i].expected);
        close(clients[i]);
    }
    app->runtime.clients = nullptr;
}

TEST(Service, EmptyConfigurationRunsIdleAndWritesTheBackup) {
    TempDir dir;
    WriteWholeFile(dir / "config.json", "{}");
    ProcessResult result = RunService(dir, {}, "---");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("---"), std::string::npos) << result.output;
    ConfigDocument backup;
    ASSERT_TRUE(LoadConfigFile(backup, dir / "config_backup.json"));
    for (const char* section : {"CONFIG", "VIEW_001", "SENSOR_001", "ZONE_001"}) {
        EXPECT_NE(ConfigSectionText(backup, section), "null") << section;
    }
    EXPECT_NE(ConfigSectionText(backup, "SENSOR_001").find("\"TemporalFilter\":0"),
              std::string::npos);
    // The configuration file itself is not rewritten by a start.
    EXPECT_EQ(ReadWholeFile(dir / "config.json"), "{}");
}

TEST(Service, Sigusr1PrintsTheConnectionCount) {
    TempDir dir;
    const int port = FreePort();
    WriteWholeFile(dir / "config.json",
                   R"({"CONFIG":{"RequestPort":)" + std::to_string(port) + "}}");
    const pid_t pid = StartService(dir, {});
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(ConnectWhenListening(port));
        ASSERT_GE(clients.back(), 0);
    }
    EXPECT_TRUE(PrintsClientCount(pid, dir, 3)) << ReadWholeFile(dir / "service.out");
    for (const int client : clients) {
        close(client);
    }
    EXPECT_TRUE(PrintsClientCount(pid, dir, 0)) << ReadWholeFile(dir / "service.out");
    EXPECT_EQ(StopProcess(pid, std::chrono::seconds(20), SIGTERM), 0);
}

// A signal may be handled on any thread of the service, here the web server's and whatever
// other thread runs: the main cycle must still act on it, and (under ThreadSanitizer) the
// handler must not race with the main thread's reads.
TEST(Service, SignalsHandledOnAnyThreadAreActedOn) {
    TempDir dir;
    const int port = FreePort();
    WriteWholeFile(dir / "config.json",
                   R"({"CONFIG":{"RequestPort":)" + std::to_string(port) + "}}");
    const pid_t pid = StartService(dir, {});
    const int client = ConnectWhenListening(port);
    ASSERT_GE(client, 0);
    // Once the connection is counted, the server thread runs.
    ASSERT_TRUE(PrintsClientCount(pid, dir, 1));
    const std::vector<pid_t> threads = OtherThreads(pid);
    ASSERT_FALSE(threads.empty());
    for (const pid_t thread : threads) {
        EXPECT_TRUE(PrintsClientCount(pid, dir, 1, thread)) << ReadWholeFile(dir / "service.out");
    }
    close(client);
    syscall(SYS_tgkill, pid, threads.front(), SIGTERM);
    const std::optional<int> exitCode = WaitForExitWithin(pid, std::chrono::seconds(20));
    if (!exitCode) {
        StopProcess(pid, std::chrono::seconds(0), SIGKILL);
    }
    EXPECT_EQ(exitCode, 0) << ReadWholeFile(dir / "service.out");
    EXPECT_NE(ReadWholeFile(dir / "service.out").find("\nStopping\n"), std::string::npos);
}

TEST(Service, CommandLineOutcomes) {
    struct Case {
        const char* name;
        const char* fileText; // written to room.json unless null
        std::vector<std::string> arguments;
        int exitCode;
        const char* output;
        bool backupWritten;
    };
    const std::string longRoot(600, 'w');
    const std::string longConfig = R"({"CONFIG":{"WebRoot":")" + longRoot + R"("}})";
    const Case cases[] = {
        {"help", nullptr, {"--help"}, 0, "Usage: depthwatch [CONFIG]", false},
        {"version", nullptr, {"--version"}, 0, "depthwatch ", false},
        {"unknown option", nullptr, {"--frobnicate"}, 2, "unknown option --frobnicate", false},
        {"broken file",
         "[]",
         {"room.json"},
         1,
         "ERROR: room.json: the top level is not an object",
         false},
        {"web root too long",
         longConfig.c_str(),
         {"room.json"},
         0,
         "ERROR: WebRoot size was too long (",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.fileText) {
            WriteWholeFile(dir / "room.json", c.fileText);
        }
        // Runs that do not end by themselves are stopped once they cycle.
        ProcessResult result = RunService(dir, c.arguments, c.backupWritten ? "----" : "");
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
        EXPECT_EQ(std::filesystem::exists(dir / "config_backup.json"), c.backupWritten);
        if (c.fileText) {
            EXPECT_EQ(ReadWholeFile(dir / "room.json"), c.fileText);
        }
    }
}
