// The access token on the main thread's side, and the monitoring texts, on applications loaded
// from configuration files in a temporary folder.
#include "config/config.h"
#include "services/access_control.h"
#include "services/commands.h"
#include "services/monitoring.h"
#include "services/status_query.h"
#include "tests/support/temp_dir.h"
#include "web/access_token.h"

#include <gtest/gtest.h>

namespace {

// Gives each test an application loaded the way a saved configuration is: the text goes to
// config.json in dir, and the settings point at that path so that a command that saves writes
// there. dir must therefore outlive the application. A second call with the same dir uses the same
// path again, so two applications made from one folder share one file.
std::unique_ptr<Application> AppWithFile(TempDir& dir, const std::string& text) {
    const std::string path = dir / "config.json";
    WriteWholeFile(path, text);
    auto app = std::make_unique<Application>();
    app->settings.configPath = path;
    app->settings.configDir = dir.path.string() + "/";
    std::string error;
    // These are EXPECT checks because ASSERT needs a function that returns void; a text that does
    // not load marks the test as failed, yet the application is still returned.
    EXPECT_TRUE(LoadConfigFile(app->settings.config, path, &error)) << error;
    EXPECT_TRUE(ApplyConfig(*app, &error)) << error;
    return app;
}

} // namespace

// Covers the three states a stored token can be in; only clear text may be replaced, and the
// return value must say so because the caller saves the file on true.
TEST(AccessToken, TokenWrittenByHandIsHashed) {
    struct Row {
        const char* name;
        std::string token;
        bool replaced;
    };
    // The fixed salt makes the hash known before the file is written, so the last row starts from
    // a token that is already hashed.
    const std::string hashed = HashAccessTokenWithSalt("abc", "salt");
    const Row rows[] = {
        {"none", "", false},
        {"plain", "abc", true},
        {"already hashed", hashed, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // The token is pasted into the JSON without escaping, so a row's token must not hold
        // quotes or backslashes.
        auto app = AppWithFile(dir, R"({"CONFIG":{"AccessToken":")" + row.token + "\"}}");
        EXPECT_EQ(SecureAccessToken(app->settings), row.replaced);
        const std::string stored = ConfigGetText(app->settings.config, "CONFIG", "AccessToken", "");
        // The configuration and the settings must agree in every row: after a replacement both
        // were written by SecureAccessToken, otherwise both still hold what was loaded.
        EXPECT_EQ(app->settings.AccessToken, stored);
        // An empty token must stay empty. Storing a hash for it would make ConfigurationAllowed
        // refuse requests although no token was chosen.
        if (row.token.empty()) {
            EXPECT_EQ(stored, "");
            continue;
        }
        EXPECT_TRUE(IsHashedAccessToken(stored)) << stored;
        // In the "already hashed" row the token column holds the hash itself, so the clear text to
        // match is "abc".
        EXPECT_TRUE(AccessTokenMatches(stored, row.replaced ? row.token : "abc"));
    }
}

// A request that did not present the token may change nothing once a token is set.
TEST(AccessToken, ConfigSectionsNeedTheToken) {
    TempDir dir;
    auto open = AppWithFile(dir, R"({"CONFIG":{"ZoneCount":1}})");
    // Without a token the second argument makes no difference; both values are tried.
    EXPECT_TRUE(ConfigurationAllowed(open->settings, false));
    EXPECT_TRUE(ConfigurationAllowed(open->settings, true));
    // The token stays in clear text here, which is enough because ConfigurationAllowed looks only
    // at whether it is empty.
    auto guarded = AppWithFile(dir, R"({"CONFIG":{"ZoneCount":1,"AccessToken":"abc"}})");
    EXPECT_FALSE(ConfigurationAllowed(guarded->settings, false));
    EXPECT_TRUE(ConfigurationAllowed(guarded->settings, true));
    // The third argument is left out, and the checks below expect that to count as a request
    // without the token. The refusal takes the place of the config section's result inside the
    // reply.
    const std::optional<std::string> answer =
        BuildStatusText(*guarded, "[zones][config^setf^ZONE_001^X1^5]");
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find(",\"config\": \"ERROR: Access token required.\""), std::string::npos)
        << *answer;
    // X1 is checked as well as the reply, because a refusal that still ran the command would look
    // right in the text alone.
    EXPECT_EQ(guarded->model.zones[0].X1, 0);
    EXPECT_EQ(AnswerConfigCommand(*guarded, "get", false), "ERROR: Access token required.");
    // With the token presented, the same section and command run.
    const std::optional<std::string> allowed =
        BuildStatusText(*guarded, "[zones][config^setf^ZONE_001^X1^5]", true);
    ASSERT_TRUE(allowed.has_value());
    EXPECT_EQ(allowed->find("Access token required"), std::string::npos) << *allowed;
    // The same command now moves X1 from 0 to 5, which shows that the 0 above came from the
    // refusal and not from a command without effect.
    EXPECT_EQ(guarded->model.zones[0].X1, 5);
    const std::optional<std::string> document = AnswerConfigCommand(*guarded, "get", true);
    ASSERT_TRUE(document.has_value());
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the answer begins with a brace, as a JSON document does and the error text does not.
    EXPECT_EQ(document->rfind("{", 0), 0u) << *document;
}

// Follows a clear-text token set by command into the three places it could show up: the settings,
// the saved file and the answer to "get".
TEST(AccessToken, GetLeavesTheTokenOutAndSetStoresItHashed) {
    TempDir dir;
    auto app = AppWithFile(dir, R"({"CONFIG":{"ZoneCount":1}})");
    EXPECT_EQ(ProcessCommand(*app, "sets^CONFIG^AccessToken^new-token"), "OK");
    EXPECT_TRUE(IsHashedAccessToken(app->settings.AccessToken)) << app->settings.AccessToken;
    EXPECT_TRUE(AccessTokenMatches(app->settings.AccessToken, "new-token"));
    const std::string file = ReadWholeFile(dir / "config.json");
    // The file is read back from disk, so this pair of checks shows both that the command saved
    // and that it saved the very hash now in memory.
    EXPECT_EQ(file.find("new-token"), std::string::npos) << file;
    EXPECT_NE(file.find(app->settings.AccessToken), std::string::npos) << file;
    const std::optional<std::string> got = ProcessCommand(*app, "get");
    ASSERT_TRUE(got.has_value());
    // Looking for the key name covers the clear text and the hash at once.
    EXPECT_EQ(got->find("AccessToken"), std::string::npos) << *got;
}

TEST(Monitoring, LabelValuesEscaped) {
    struct Row {
        const char* name;
        std::string value;
        std::string expected;
    };
    // Backslash, quote and line feed are escaped; the tab and the accented letter pass through.
    // The "all" row turns three characters into six, and would come out longer if a backslash
    // added for the quote were escaped a second time.
    const Row rows[] = {
        {"plain", "Door", "Door"},        {"quote", "a\"b", "a\\\"b"},
        {"backslash", "a\\b", "a\\\\b"},  {"line feed", "a\nb", "a\\nb"},
        {"all", "\\\"\n", "\\\\\\\"\\n"}, {"others kept", "a\tb é", "a\tb é"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(EscapeLabelValue(row.value), row.expected);
    }
}

TEST(Monitoring, MetricsOfZonesAndCameras) {
    TempDir dir;
    // The names contain a quote and a backslash so that escaping is tested inside whole lines: the
    // zone name is A\B once the JSON is read, and its label shows the backslash doubled.
    auto app = AppWithFile(dir, R"({"CONFIG":{"ZoneCount":2,"SensorCount":1},
        "SENSOR_001":{"Sensor":"Door \"1\"","IsEnabled":true},
        "ZONE_001":{"Zone":"A\\B"},"ZONE_002":{"Zone":"Desk"}})");
    // The figures all differ, so a metric that reads the wrong field or the wrong zone cannot
    // match its expected line by chance.
    app->model.zones[0].count = 1234;
    app->model.zones[0].triggered = 1;
    app->model.zones[1].enter[0] = 7;
    app->model.zones[1].exit[0] = 5;
    app->model.sensors[0]->frameCount = 42;
    app->model.sensors[0]->restartCount = 2;
    app->runtime.cycleCount = 9;
    app->runtime.mainCyclePasses = 11;
    const std::string text = BuildMetricsText(*app);
    struct Row {
        const char* name;
        const char* line;
    };
    // Each expected text starts and ends with a line feed, so it matches a whole line: a value of
    // 5 does not pass for 57. Labels count from 1 while the arrays count from 0, so zones[1]
    // appears as zone "2".
    const Row rows[] = {
        {"cycles", "\ndepthwatch_main_cycles_total 11\n"},
        {"runs", "\ndepthwatch_pipeline_runs_total 9\n"},
        {"frames", "\ndepthwatch_camera_frames_total{sensor=\"1\",name=\"Door \\\"1\\\"\"} 42\n"},
        {"restarts",
         "\ndepthwatch_camera_restarts_total{sensor=\"1\",name=\"Door \\\"1\\\"\"} 2\n"},
        {"points", "\ndepthwatch_zone_points{zone=\"1\",name=\"A\\\\B\"} 1234\n"},
        {"trigger", "\ndepthwatch_zone_triggered{zone=\"1\",name=\"A\\\\B\"} 1\n"},
        {"entries", "\ndepthwatch_zone_entries_total{zone=\"2\",name=\"Desk\"} 7\n"},
        {"exits", "\ndepthwatch_zone_exits_total{zone=\"2\",name=\"Desk\"} 5\n"},
        {"type", "\n# TYPE depthwatch_zone_entries_total counter\n"},
        {"summary", "\n# TYPE depthwatch_jpeg_encode_seconds summary\n"},
        {"encode count", "\ndepthwatch_jpeg_encode_seconds_count 0\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NE(text.find(row.line), std::string::npos) << text;
    }
}

TEST(Monitoring, HealthOfTheCameras) {
    using namespace std::chrono_literals;
    // One time is used for the frame ages and passed to the report, so the age is exactly the
    // row's figure and the edge between 5000 and 5001 ms can be tested without waiting.
    const auto now = std::chrono::steady_clock::now();
    struct Row {
        const char* name;
        bool enabled;
        bool live;
        bool paused;
        std::uint64_t frames;
        std::chrono::milliseconds age;
        bool healthy;
        const char* state;
    };
    // A frame aged 5000 ms is still good and one of 5001 ms is stale. With no frames the state is
    // "waiting" even at age 0. Pausing excuses an old frame only when the sensor is not live,
    // hence the two rows at 60000 ms with opposite results.
    const Row rows[] = {
        {"fresh", true, true, false, 10, 100ms, true, "ok"},
        {"at the window", true, true, false, 10, 5000ms, true, "ok"},
        {"stale", true, true, false, 10, 5001ms, false, "stale"},
        {"never read", true, true, false, 0, 0ms, false, "waiting"},
        {"paused replay", true, false, true, 10, 60000ms, true, "paused"},
        {"paused but live", true, true, true, 10, 60000ms, false, "stale"},
        {"disabled", false, true, false, 0, 0ms, true, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto app = AppWithFile(dir, R"({"CONFIG":{"SensorCount":1}})");
        Sensor& sensor = *app->model.sensors[0];
        sensor.IsEnabled = row.enabled;
        sensor.IsLive = row.live;
        app->settings.PauseEmulation = row.paused;
        sensor.frameCount = row.frames;
        sensor.lastFrameTime = now - row.age;
        const HealthReport report =
            BuildHealthReport(app->model.sensors, app->settings.PauseEmulation, now);
        EXPECT_EQ(report.healthy, row.healthy) << report.json;
        // A null state marks the row whose sensor is disabled: it is left out of the list and
        // cannot make the report unhealthy, although it has no frames.
        if (row.state == nullptr) {
            EXPECT_EQ(report.json, "{\"status\": \"ok\", \"cameras\": []}");
        } else {
            EXPECT_NE(report.json.find(std::string("\"state\": \"") + row.state + "\""),
                      std::string::npos)
                << report.json;
        }
    }
}
