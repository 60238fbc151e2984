// Tests of the command messages, with the configuration file in a temporary folder.
#include "config/config.h"
#include "config/live_update.h"
#include "services/commands.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

// ZoneCount matches the two zone sections, so adding gives ZONE_003 and deleting leaves one. There
// is no access token, so a get answers with the full document and unauthorized commands are
// accepted.
const char* Base = R"({"CONFIG":{"ZoneCount":2,"OutputTiming":30},
    "ZONE_001":{"Zone":"Door"},"ZONE_002":{"Zone":"Desk"}})";

// An application loaded from a configuration file written into dir.
std::unique_ptr<Application> AppWithFile(TempDir& dir, const std::string& text) {
    // The caller owns the folder and must keep it alive while the application may still save to
    // this path. The cameras are set up by ApplyConfig but not opened here.
    const std::string path = dir / "config.json";
    WriteWholeFile(path, text);
    auto app = std::make_unique<Application>();
    app->settings.configPath = path;
    app->settings.configDir = dir.path.string() + "/";
    std::string error;
    EXPECT_TRUE(LoadConfigFile(app->settings.config, path, &error)) << error;
    EXPECT_TRUE(ApplyConfig(*app, &error)) << error;
    return app;
}

// The compact JSON of section.key in the saved file ("null" when it is missing).
std::string Saved(const std::string& path, const char* section, const char* key) {
    // Reads the file back from disk instead of asking the application, so a check proves that the
    // change was saved and not just applied in memory. Values come back as JSON text: a string
    // keeps its quotes, as in "\"Door\"".
    ConfigDocument saved;
    if (!LoadConfigFile(saved, path)) {
        return "no file";
    }
    if (key == nullptr) {
        return ConfigSectionText(saved, section);
    }
    return ConfigMemberText(saved, section, key);
}

struct Check {
    const char* section;
    const char* key; // null: the whole section
    const char* expected;
};

// Tests that need other fields declare a local Case, which hides this one.
struct Case {
    const char* name;
    const char* command;
    std::optional<std::string> reply;
    // Left empty, it means the command must leave the file exactly as it was.
    std::vector<Check> checks; // of the saved file
    // The default matches any output, because searching for an empty string succeeds at position
    // 0.
    const char* console = "";  // text the console must hold
};

} // namespace

TEST(CommandFormOf, FormsInTheirOrder) {
    struct Case {
        const char* text;
        CommandForm expected;
    };
    // One separator is removed before matching, so "" and "^" both end up empty and count as a
    // get, while "^^reset" is left as "^reset" and matches nothing. Matching is by prefix and
    // case-sensitive: "settings" begins with "set", but "GET" is unknown. The system and
    // detect_angles prefixes include their space, so a caret in its place fails.
    const Case cases[] = {
        {"", CommandForm::Get},
        {"get", CommandForm::Get},
        {"getall", CommandForm::Get},
        {"^get", CommandForm::Get},
        {" get", CommandForm::Get},
        {"^", CommandForm::Get},
        {"reset", CommandForm::Reset},
        {"^reset", CommandForm::Reset},
        {"^^reset", CommandForm::Unknown},
        {"  reset", CommandForm::Unknown},
        {"resetall", CommandForm::Reset},
        {"seti^CONFIG^OutputTiming^10", CommandForm::Update},
        {"settings", CommandForm::Update},
        {"add^ZONE", CommandForm::Update},
        {"del^ZONE_001", CommandForm::Update},
        {"system dir", CommandForm::System},
        {"system^dir", CommandForm::Unknown},
        {"system", CommandForm::Unknown},
        {"pause^1", CommandForm::Pause},
        {"pause", CommandForm::Pause},
        {"detect_angles 0", CommandForm::DetectAngles},
        {"detect_angles^0", CommandForm::Unknown},
        {"hello", CommandForm::Unknown},
        {"GET", CommandForm::Unknown},
        {"Set^CONFIG^Title^x", CommandForm::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CommandFormOf(c.text), c.expected);
    }
}

TEST(PauseRequested, ReadsTheNumberFromTheSeventhCharacter) {
    struct Case {
        const char* text;
        bool expected;
    };
    // The number is read from index 6 after one leading separator is dropped. "pause^12x" reads 12
    // and stops at the letter; "pause^x1" has no number at its start and resumes; "pause^" is six
    // characters long, too short to hold one. Twenty nines do not fit in 64 bits, yet must still
    // count as above 0 and not wrap to a negative value.
    const Case cases[] = {
        {"pause^1", true},
        {"pause 1", true},
        {"pause_7", true},
        {"^pause^1", true},
        {"pause^0", false},
        {"pause1", false},
        {"pause", false},
        {"pause^", false},
        {"pause^-1", false},
        {"pause^12x", true},
        {"pause^x1", false},
        {"pause^ 3", true},
        {"pause^99999999999999999999", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PauseRequested(c.text), c.expected);
    }
}

TEST(ProcessCommand, RepliesAndSavedFile) {
    const std::optional<std::string> ok = std::string(ReplyOk);
    const std::optional<std::string> invalid = std::string(ReplyInvalid);
    // "settings" changes nothing but is not refused, so the file is still written: RequestPort
    // 8888 is a default that the starting file lacks. Deleting ZONE_001 moves Desk down into its
    // place, removes ZONE_002 and lowers the count from 2 to 1; ZONEX_001 is accepted but deletes
    // nothing. In a text value the caret stands for a space, giving "Front door". Refused updates
    // return before the save. With one camera by default, index 1 is already out of range.
    const std::vector<Case> cases = {
        {"integer set", "seti^CONFIG^OutputTiming^10", ok, {{"CONFIG", "OutputTiming", "10"}}},
        {"leading caret skipped",
         "^seti^CONFIG^OutputTiming^11",
         ok,
         {{"CONFIG", "OutputTiming", "11"}}},
        {"leading space skipped",
         " seti CONFIG OutputTiming 12",
         ok,
         {{"CONFIG", "OutputTiming", "12"}}},
        {"text set", "sets^ZONE_001^Zone^Front^door", ok, {{"ZONE_001", "Zone", "\"Front door\""}}},
        {"unusable update still saves", "settings", ok, {{"CONFIG", "RequestPort", "8888"}}},
        {"add zone",
         "add^ZONE",
         ok,
         {{"CONFIG", "ZoneCount", "3"}, {"ZONE_003", "Zone", "\"ZONE_003\""}}},
        {"del zone",
         "del^ZONE_001",
         ok,
         {{"CONFIG", "ZoneCount", "1"},
          {"ZONE_001", "Zone", "\"Desk\""},
          {"ZONE_002", nullptr, "null"}}},
        {"del with another prefix",
         "del^ZONEX_001",
         ok,
         {{"CONFIG", "ZoneCount", "2"}, {"ZONE_001", "Zone", "\"Door\""}}},
        {"restart",
         "setb:reset^SENSOR_001^IsEnabled^true",
         ok,
         {{"SENSOR_001", "IsEnabled", "true"}},
         "restart\n"},
        {"refused set", "sets^CONFIG^RequestPort^abc", invalid, {}, "ERROR: "},
        {"refused set of a boolean", "seti^CONFIG^HumanDetect^0", invalid, {}},
        {"reset", "reset", ok, {}},
        {"reset after caret", "^reset", ok, {}},
        {"two carets", "^^reset", invalid, {}},
        {"system with a real space", "system dir", ok, {}},
        {"system with a caret", "system^dir", invalid, {}},
        {"pause", "pause^1", ok, {}},
        {"pause without a number", "pause", ok, {}},
        {"detect_angles with a caret", "detect_angles^0", invalid, {}},
        {"detect_angles beyond the cameras", "detect_angles 1", invalid, {}},
        {"detect_angles negative", "detect_angles -1", invalid, {}},
        {"unknown", "hello", invalid, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder and application for each case keep one command's changes out of the next.
        TempDir dir;
        auto app = AppWithFile(dir, Base);
        const std::string before = ReadWholeFile(app->settings.configPath);
        testing::internal::CaptureStdout();
        const std::optional<std::string> reply = ProcessCommand(*app, c.command);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(reply, c.reply);
        EXPECT_NE(console.find(c.console), std::string::npos) << console;
        if (c.checks.empty()) {
            EXPECT_EQ(ReadWholeFile(app->settings.configPath), before); // nothing saved
        }
        for (const Check& check : c.checks) {
            // The key may be null, and building a string from a null pointer is undefined, so an
            // empty text replaces it in the trace.
            SCOPED_TRACE(std::string(check.section) + "." + (check.key ? check.key : ""));
            EXPECT_EQ(Saved(app->settings.configPath, check.section, check.key), check.expected);
        }
    }
}

TEST(ProcessCommand, GetSavesAndAnswersTheWholeDocument) {
    const char* texts[] = {"", "get", "^get", "getall"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        TempDir dir;
        // A file with almost nothing: the get writes every default into it first.
        auto app = AppWithFile(dir, R"({"CONFIG":{"Title":"Hall"},"Extra":{"kept":1}})");
        // With the file gone, whatever is loaded below must have been written by the get itself.
        std::remove(app->settings.configPath.c_str());
        const std::optional<std::string> reply = ProcessCommand(*app, text);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, ConfigText(app->settings.config, -1));
        EXPECT_EQ(reply->find('\n'), std::string::npos);
        EXPECT_NE(reply->find("\"Title\":\"Hall\""), std::string::npos);
        // A section the program does not know survives loading, applying and saving.
        EXPECT_NE(reply->find("\"Extra\":{\"kept\":1}"), std::string::npos);
        ConfigDocument saved;
        ASSERT_TRUE(LoadConfigFile(saved, app->settings.configPath));
        // Both sides are rendered in compact form, so the layout of the saved file does not
        // matter, just its content.
        EXPECT_EQ(ConfigText(saved, -1), *reply);
    }
}

TEST(ProcessCommand, GetAnswerIsValidWithInvalidUtf8) {
    TempDir dir;
    auto app = AppWithFile(dir, Base);
    testing::internal::CaptureStdout();
    // The byte FF never occurs in valid UTF-8, yet the set is accepted and saved.
    EXPECT_EQ(ProcessCommand(*app, "sets^ZONE_001^Zone^bad\xff"), std::string(ReplyOk));
    testing::internal::GetCapturedStdout();
    const std::optional<std::string> reply = ProcessCommand(*app, "get");
    ASSERT_TRUE(reply.has_value());
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character: the bad byte is substituted
    // when the document is written as text, so a client can still parse the reply.
    EXPECT_NE(reply->find("\"Zone\":\"bad\xEF\xBF\xBD\""), std::string::npos);
}

TEST(ProcessCommand, FailedSaveIsAnError) {
    TempDir dir;
    auto app = AppWithFile(dir, Base);
    // Changed after loading, so the settings are valid and the save alone fails, for want of the
    // folder.
    app->settings.configPath = dir / "missing-folder/config.json";
    // These share one application, and a failed save does not undo the change in memory: the zone
    // count goes from 2 to 3 with the add and back to 2 with the del. The last command takes the
    // restart path, where the cameras are closed and reopened around the save; its reply must
    // still report the failure.
    const char* commands[] = {"seti^CONFIG^OutputTiming^10", "add^ZONE", "del^ZONE_002",
                              "setf:reset^SENSOR_001^AngleX^5"};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        testing::internal::CaptureStdout();
        const std::optional<std::string> reply = ProcessCommand(*app, command);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(reply, std::string(ReplySaveFailed));
        EXPECT_EQ(reply->rfind("ERROR: ", 0), 0u);
        EXPECT_NE(console.find("ERROR: cannot save"), std::string::npos) << console;
    }
    // A get still answers with the document; the console says why the save failed.
    testing::internal::CaptureStdout();
    // The get form ignores the result of its save, so the reply is the document in memory,
    // including the changes that never reached the disk.
    const std::optional<std::string> reply = ProcessCommand(*app, "get");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, ConfigText(app->settings.config, -1));
    EXPECT_NE(console.find("ERROR: cannot save"), std::string::npos) << console;
}

TEST(ProcessCommand, DetectAnglesOnALiveCamera) {
    TempDir dir;
    // SENSOR_001 is not mentioned and is live by default; SENSOR_002 is the replay camera for the
    // last check. The command counts cameras from 0 and the sections from 1, so index 0 belongs to
    // TOF_001.
    auto app = AppWithFile(dir, R"({"CONFIG":{"SensorCount":2},"SENSOR_002":{"IsLive":false}})");
    const std::string before = ReadWholeFile(app->settings.configPath);
    testing::internal::CaptureStdout();
    const std::optional<std::string> reply = ProcessCommand(*app, "detect_angles 0");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply, std::string(ReplyOk));
    EXPECT_NE(console.find("msg:detect_angles 0, sensor: 0 X0.000000 Y0.000000 Z0.000000"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("UPDATE:setf TOF_001 AngleX 0.000000"), std::string::npos);
    EXPECT_NE(console.find("UPDATE:setf TOF_001 AngleZ 0.000000"), std::string::npos);
    // The angles land in TOF_001, in memory only; the camera's own section is untouched.
    EXPECT_EQ(ConfigMemberText(app->settings.config, "TOF_001", "AngleY"), "0.0");
    // 90 is the default angle; a 0 here would mean the placeholder angles had been applied to the
    // camera.
    EXPECT_EQ(app->model.sensors[0]->AngleX, 90.0f);
    EXPECT_EQ(ReadWholeFile(app->settings.configPath), before);

    // A camera that is not live gives no reply at all.
    testing::internal::CaptureStdout();
    // Index 1 is in range, so this is not an invalid message: the empty optional tells the caller
    // to send nothing, unlike an error text.
    EXPECT_EQ(ProcessCommand(*app, "detect_angles 1"), std::nullopt);
    testing::internal::GetCapturedStdout();
}

TEST(ProcessCommand, SensorCountChangesAndTheCameraRestart) {
    struct Case {
        const char* name;
        const char* command;
        std::size_t sensors;
        bool openedByTheCycle; // the main cycle still has to open the new cameras
    };
    // An empty configuration gives one camera, so add makes 2 and del makes 0. Both restart
    // without ":reset", and a restart clears sensorsRebuilt after opening the new cameras. A plain
    // count set rebuilds the array but opens nothing, so the flag must stay set for the main
    // cycle; losing it would leave three cameras closed.
    const Case cases[] = {
        {"add restarts and opens", "add^SENSOR", 2, false},
        {"del restarts and opens", "del^SENSOR_001", 0, false},
        {"count set without reset leaves them to the cycle", "seti^CONFIG^SensorCount^3", 3, true},
        {"count set with reset", "seti:reset^CONFIG^SensorCount^3", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto app = AppWithFile(dir, "{}");
        testing::internal::CaptureStdout();
        EXPECT_EQ(ProcessCommand(*app, c.command), std::string(ReplyOk));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(app->model.sensors.size(), c.sensors);
        EXPECT_EQ(app->runtime.loader.sensorsRebuilt, c.openedByTheCycle);
        EXPECT_EQ(Saved(app->settings.configPath, "CONFIG", "SensorCount"),
                  std::to_string(c.sensors));
    }
}

TEST(AnswerConfigCommand, EachParkedCommandGetsItsOwnReply) {
    // Several clients parked in one cycle: each command runs in turn and has its own reply.
    TempDir dir;
    auto app = AppWithFile(dir, Base);
    struct Case {
        const char* text;
        std::optional<std::string> reply;
    };
    // The invalid command in the middle neither stops the one after it nor undoes the one before.
    const Case cases[] = {
        {"seti^CONFIG^OutputTiming^7", std::string(ReplyOk)},
        {"hello", std::string(ReplyInvalid)},
        {"add^ZONE", std::string(ReplyOk)},
    };
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Passing false is enough here because no token is configured.
        EXPECT_EQ(AnswerConfigCommand(*app, c.text, false), c.reply);
    }
    testing::internal::GetCapturedStdout();
    // Read after all the commands have run, so the later save must have kept the earlier change:
    // OutputTiming is 7 and the zone count went from 2 to 3.
    EXPECT_EQ(Saved(app->settings.configPath, "CONFIG", "OutputTiming"), "7");
    EXPECT_EQ(Saved(app->settings.configPath, "CONFIG", "ZoneCount"), "3");
}
