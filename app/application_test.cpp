// Tests of the command line, start-up, the main cycle and the end of the program.
#include "app/application.h"
#include "config/config.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string ServiceBinary() { return std::string(DW_BINARY_DIR) + "/app/depthwatch"; }

struct ProcessResult {
    int exitCode = -1;
    std::string output;
};

// Runs the service in folder with the arguments until it ends by itself or its output shows
// readyMarker (when not empty), then stops it with SIGTERM. A loaded machine may take seconds to
// start it.
ProcessResult RunService(const TempDir& folder, std::vector<std::string> arguments,
                         const std::string& readyMarker) {
    const std::string outputPath = folder / "service.out";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.path.c_str()) != 0) {
            _exit(126);
        }
        FILE* out = freopen(outputPath.c_str(), "w", stdout);
        (void)out;
        dup2(fileno(stdout), STDERR_FILENO);
        std::vector<char*> argv;
        std::string binary = ServiceBinary();
        argv.push_back(binary.data());
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    ProcessResult result;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (!readyMarker.empty() &&
            ReadWholeFile(outputPath).find(readyMarker) != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 250 && waitpid(pid, &status, WNOHANG) != pid; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the service did not end on SIGTERM";
        }
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = ReadWholeFile(outputPath);
    return result;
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
    EXPECT_EQ(app->configDir, dir.path.string() + "/");
    EXPECT_EQ(app->WebRoot, dir.path.string() + "/www");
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
    EXPECT_EQ(app->Title, "first");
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
    EXPECT_EQ(app->Title, "second");
    EXPECT_TRUE(app->configProblem.empty());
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
    EXPECT_TRUE(app->emulationPaused);
    EXPECT_EQ(app->cycleCount, 3);

    WriteWholeFile(path, R"({"CONFIG":{"PauseEmulation":false}})");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(RunMainCycle(*app, cycle));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "-");
    EXPECT_FALSE(app->emulationPaused);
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
