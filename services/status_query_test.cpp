// Tests of the status query: query texts against the exact answers.
#include "analysis/presence_map.h"
#include "analysis/zone_history.h"
#include "config/config.h"
#include "config/live_update.h"
#include "services/commands.h"
#include "services/drill_fetch.h"
#include "services/drill_fetch_test_support.h"
#include "services/status_query.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

namespace {

// Three zones with the middle one disabled, so the expected answers list Door and Desk but not
// Off. Door's levels 10 and 2 show up in the answers to a query starting with "all", and
// "vemra_drill" supplies the location and job of the drill section. HumanDetect is off, so a test
// that wants the humanCount, enter and exit members must switch it on itself.
const char* StatusConfig = R"({"CONFIG":{"ZoneCount":3,"HumanDetect":false},
    "ZONE_001":{"Zone":"Door","Enabled":true,"LevelHigh":10,"LevelLow":2},
    "ZONE_002":{"Zone":"Off","Enabled":false},
    "ZONE_003":{"Zone":"Desk","Enabled":true},
    "vemra_drill":{"location":"North","job":12}})";

// An application as the pipeline leaves it in cycle 7, its configuration file in dir.
std::unique_ptr<Application> StatusApp(TempDir& dir, const std::string& text = StatusConfig) {
    // The file has to exist on disk before LoadConfigFile reads it. Its path also goes into
    // settings.configPath, through which several tests read the file again after a command to see
    // what was saved.
    const std::string path = dir / "config.json";
    WriteWholeFile(path, text);
    auto app = std::make_unique<Application>();
    app->settings.configPath = path;
    app->settings.configDir = dir.path.string() + "/";
    std::string error;
    // EXPECT and not ASSERT: a GoogleTest ASSERT returns from the function without a value, which
    // does not compile in one that returns a pointer. After a failed load the set-up therefore
    // goes on, and later mismatches in the same test may only follow from this one.
    EXPECT_TRUE(LoadConfigFile(app->settings.config, path, &error)) << error;
    EXPECT_TRUE(ApplyConfig(*app, &error)) << error;
    // Cycle 7 gives the "frame": "7" of Head, and it is the cycle Door's triggerCycle is set to
    // below.
    app->runtime.cycleCount = 7;
    // This guard and the one on the zone count let tests pass configurations with other numbers of
    // sensors or zones. Such an application simply lacks the values set here, so a test that
    // relies on Door's numbers needs exactly three zones.
    if (!app->model.sensors.empty()) {
        // Year, month, a value that is not printed, day, hour, minute, second: Head expects
        // 2024-03-05T07:08:09Z, so the 2 in third place must not be taken for the day.
        app->model.sensors[0]->depthFrame.timeStamp = {2024, 3, 2, 5, 7, 8, 9};
    }
    if (app->model.zones.size() == 3) {
        Zone& door = app->model.zones[0];
        door.count = 12;
        door.density = 3;
        door.triggered = 1;
        door.triggerCycle = 7;
        door.maxX = 1.5f;
        // The float values are picked for their printed form, which has at most six significant
        // digits: 1e6 reads 1e+06 and 1234567 reads 1.23457e+06. minZ is left unset and is
        // expected as 0.
        door.maxY = 1e6f;
        door.maxZ = -0.25f;
        door.minX = 0.1f;
        door.minY = 1234567.0f;
        door.sumX = 100;
        door.sumY = 2.5f;
        door.sumZ = -3;
        door.humanCount = 2;
        app->model.zones[1].triggerCycle = 7; // disabled: never listed
        // Desk's trigger is four cycles older than the current cycle, and Triggers expects Door
        // alone.
        app->model.zones[2].triggerCycle = 3;
    }
    Person first;
    first.id = 1;
    // The fractions show that people's values are cut toward zero, not rounded: 120.9 becomes 120,
    // -40.5 becomes -40 and 359.9 becomes 359.
    first.x = 120.9f;
    first.y = -40.5f;
    first.direction = 359.9f;
    first.headHeight = 1750.2f;
    first.handHeight = 900.7f;
    first.speed = 3;
    // The second person keeps its default values, which the answer must print as zeros instead of
    // leaving the members out.
    Person second;
    second.id = 2;
    app->model.people = {first, second};
    // Matches the two people above, so that a reset to 0 can be told from a counter that was never
    // set.
    app->model.personCounter = 2;
    return app;
}

// Head deliberately lacks its closing brace: a test appends the expected sections in their order
// and then "}". With no section, Head + "}" is the whole answer.
const std::string Head = R"({"timestamp": "2024-03-05T07:08:09Z", "frame": "7")";
const std::string Zones =
    R"(,"zones": [{ "name": "Door", "count": 12, "density": 3, "triggered": true},)"
    R"({ "name": "Desk", "count": 0, "density": 0}])";
// The spelling of "levelHigh" and "LevelLow" differs in its first letter, and the comparison is
// exact, so both must stay as they are. Desk, which has no levels in StatusConfig, is expected
// without these two members but with zeros for its extents and sums.
const std::string ZonesAll =
    R"(,"zones": [{ "name": "Door", "count": 12, "density": 3, "triggered": true, )"
    R"("levelHigh": 10, "LevelLow": 2, "maxX": 1.5, "maxY": 1e+06, "maxZ": -0.25, )"
    R"("minX": 0.1, "minY": 1.23457e+06, "minZ": 0, "sumX": 100, "sumY": 2.5, "sumZ": -3},)"
    R"({ "name": "Desk", "count": 0, "density": 0, "maxX": 0, "maxY": 0, "maxZ": 0, )"
    R"("minX": 0, "minY": 0, "minZ": 0, "sumX": 0, "sumY": 0, "sumZ": 0}])";
// The form expected when HumanDetect is on: each listed zone gains its count of people and four
// entry and four exit counters, even when they are all zero.
const std::string ZonesHumans =
    R"(,"zones": [{ "name": "Door", "count": 12, "density": 3, "triggered": true, )"
    R"("humanCount": 2, "enter": [0,0,0,0], "exit": [0,0,0,0]},)"
    R"({ "name": "Desk", "count": 0, "density": 0, )"
    R"("humanCount": 0, "enter": [0,0,0,0], "exit": [0,0,0,0]}])";
// The id is a quoted string while the other members are bare whole numbers, cut from the floats
// set in StatusApp.
const std::string Humans =
    R"(,"humans": [{ "id": "1", "handHeight": 900, "headHeight": 1750, "x": 120, "y": -40, )"
    R"("direction": 359, "speed": 3},{ "id": "2", "handHeight": 0, "headHeight": 0, "x": 0, )"
    R"("y": 0, "direction": 0, "speed": 0}])";
// The "high" and "low" expected here are 1 and 1, not the configured levels 10 and 2 that the
// extended zone list prints.
const std::string Triggers =
    R"(,"triggers": [{ "name": "Door", "count": 12, "density": 3, "high": 1, "low": 1}])";

// Every answer must be one valid JSON object.
void ExpectValidJson(const std::string& text) {
    // The configuration parser doubles as the JSON check, so the tests need no second parser. On
    // failure both its error and the whole answer are printed, since the error alone would not
    // show which section broke.
    ConfigDocument parsed;
    std::string error;
    EXPECT_TRUE(ParseConfigText(parsed, text, &error)) << error << "\n" << text;
}

} // namespace

TEST(ActivityName, Table) {
    struct Case {
        int number;
        const char* expected;
    };
    // The sixteen valid numbers come first, then values outside the range: its direct neighbours 0
    // and 17, a far one, and negatives down to the smallest int, which would index out of bounds
    // if a lookup checked the upper end alone.
    const Case cases[] = {
        {1, "Brake Pipe with Iron Roughneck"},
        {2, "Disconnect Top Drive"},
        {3, "Dope the Pipe"},
        {4, "Elevator Closed on Pipe"},
        {5, "First Tong in Position"},
        {6, "Lay Down a Single"},
        {7, "Pick Up Single on Elevator"},
        {8, "Pick Up a Stand"},
        {9, "Rack Stand"},
        {10, "Second Tong in Position"},
        {11, "Slip Begin"},
        {12, "Slip End"},
        {13, "Stub the Pipe"},
        {14, "Stub the Stand"},
        {15, "Torqueing with Iron Roughneck"},
        {16, "Torqueing with Tongs"},
        {0, "unknown"},
        {17, "unknown"},
        {42, "unknown"},
        {-3, "unknown"},
        {std::numeric_limits<int>::min(), "unknown"},
    };
    for (const Case& c : cases) {
        // Adds the case to any failure message below it; without it a failure in the loop would
        // not tell which entry of the table was at fault.
        SCOPED_TRACE(c.number);
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two const char* would compare
        // addresses.
        EXPECT_STREQ(ActivityName(c.number), c.expected);
    }
}

TEST(BuildStatusText, SectionsInTheirOrder) {
    struct Case {
        const char* name;
        const char* query;
        bool humanDetect;
        std::optional<std::string> expected;
    };
    // Sections come out as humans, zones, triggers whatever the order in the query, and a repeated
    // token adds nothing. The "all" cases pin the prefix rule: the query's very first three
    // characters must be "all", so " all[zones]" with a leading space gives the plain list, while
    // "allzones[zones]" gives the extended one. The reset case expects both people, because the
    // answer shows the list from before the reset.
    const std::vector<Case> cases = {
        {"empty query answers the head", "", false, Head + "}"},
        {"no section", "[unknown]", false, Head + "}"},
        {"plain text", "hello", false, Head + "}"},
        {"zones", "[zones]", false, Head + Zones + "}"},
        {"all prefix extends the zones", "all[zones]", false, Head + ZonesAll + "}"},
        {"all elsewhere does not", "[zones]all", false, Head + Zones + "}"},
        {"all must be the first three letters", " all[zones]", false, Head + Zones + "}"},
        {"all is enough for the prefix", "allzones[zones]", false, Head + ZonesAll + "}"},
        {"repetition and order do not matter", "[humans][humans][zones]", false,
         Head + Humans + Zones + "}"},
        {"humans always before zones", "[zones][humans]", false, Head + Humans + Zones + "}"},
        {"triggers", "[triggers]", false, Head + Triggers + "}"},
        {"every section", "[triggers][zones][humans]", false,
         Head + Humans + Zones + Triggers + "}"},
        {"human counts with HumanDetect", "[zones]", true, Head + ZonesHumans + "}"},
        {"unclosed token", "[zones", false, Head + "}"},
        {"tokens are case sensitive", "[Zones]", false, Head + "}"},
        {"reset shows the list as it was", "[resetHumanCount][humans]", false, Head + Humans + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder and application, because a query can change the state it
        // reports: after "[resetHumanCount]" a shared application would have no people left for
        // another case.
        TempDir dir;
        auto app = StatusApp(dir);
        // Set straight in the settings after loading, so one configuration text serves both the
        // cases with and without human counts.
        app->settings.HumanDetect = c.humanDetect;
        const std::optional<std::string> answer = BuildStatusText(*app, c.query);
        EXPECT_EQ(answer, c.expected);
        if (answer) {
            ExpectValidJson(*answer);
        }
    }
}

TEST(BuildStatusText, ResetHumanCount) {
    // The token works alone, in the middle of other text and after another section.
    const char* queries[] = {"[resetHumanCount]", "x[resetHumanCount]y",
                             "[humans][resetHumanCount]"};
    for (const char* query : queries) {
        SCOPED_TRACE(query);
        TempDir dir;
        auto app = StatusApp(dir);
        ASSERT_TRUE(BuildStatusText(*app, query).has_value());
        EXPECT_TRUE(app->model.people.empty());
        EXPECT_EQ(app->model.personCounter, 0);
    }
    // The counterpart: a query that shows the people but has no reset token must leave both the
    // list and the counter alone.
    TempDir dir;
    auto app = StatusApp(dir);
    BuildStatusText(*app, "[humans]");
    EXPECT_EQ(app->model.people.size(), 2u);
    EXPECT_EQ(app->model.personCounter, 2);
}

// The reset starts the since-reset entry and exit counters again and leaves the other slots and
// who stands in the zones; the answer shows the counters as they were.
TEST(BuildStatusText, ResetHumanCountClearsTheSinceResetSlot) {
    TempDir dir;
    auto app = StatusApp(dir);
    app->settings.HumanDetect = true;
    // Without any zone the loops below would check nothing and the test would pass without proving
    // anything.
    ASSERT_FALSE(app->model.zones.empty());
    for (Zone& zone : app->model.zones) {
        // The four slots hold different values, so the checks show which one was cleared: 9,5,2,1
        // must become 9,0,2,1, which makes index 1 the since-reset slot.
        std::int32_t enter[4] = {9, 5, 2, 1};
        std::int32_t exit[4] = {8, 4, 1, 3};
        std::copy(std::begin(enter), std::end(enter), zone.enter);
        std::copy(std::begin(exit), std::end(exit), zone.exit);
        // Someone standing in the zone during the reset must remain an occupant; the checks below
        // look for this id again.
        zone.occupants = {{77, 1}};
    }
    const std::optional<std::string> answer = BuildStatusText(*app, "[zones][resetHumanCount]");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"enter\": [9,5,2,1], \"exit\": [8,4,1,3]"), std::string::npos)
        << *answer;
    // Runs over the model's zones and not over the answer, so the disabled zone, which no answer
    // lists, is checked as well.
    for (const Zone& zone : app->model.zones) {
        EXPECT_EQ(std::vector<std::int32_t>(std::begin(zone.enter), std::end(zone.enter)),
                  (std::vector<std::int32_t>{9, 0, 2, 1}));
        EXPECT_EQ(std::vector<std::int32_t>(std::begin(zone.exit), std::end(zone.exit)),
                  (std::vector<std::int32_t>{8, 0, 1, 3}));
        ASSERT_EQ(zone.occupants.size(), 1u);
        EXPECT_EQ(zone.occupants[0].sdkId, 77);
    }
    // A second query shows the cleared slots, whereas the first one, which carried the reset,
    // still showed the old numbers.
    const std::optional<std::string> after = BuildStatusText(*app, "[zones]");
    ASSERT_TRUE(after);
    EXPECT_NE(after->find("\"enter\": [9,0,2,1], \"exit\": [8,0,1,3]"), std::string::npos)
        << *after;
}

// A section that was asked for stays in the answer as an empty array when there is nothing to
// list, so a client can tell it from a section that was not requested.
TEST(BuildStatusText, NoEnabledZoneGivesAnEmptyArray) {
    TempDir dir;
    auto app = StatusApp(dir, R"({"CONFIG":{"HumanDetect":false}})");
    EXPECT_EQ(BuildStatusText(*app, "[zones][triggers]"), Head + R"(,"zones": [],"triggers": []})");
}

// The applications are built by hand here, since StatusApp would set a time stamp and a cycle
// count. Without a frame the time must read as zeros in the usual format and the frame number as
// 0, and the capture list comes before the people.
TEST(BuildStatusText, NoCameraAndNoFrameReadAsZeroTime) {
    struct Case {
        const char* name;
        const char* config;
    };
    const Case cases[] = {
        {"no camera", R"({"CONFIG":{"SensorCount":0}})"},
        {"no frame yet", R"({})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "config.json";
        WriteWholeFile(path, c.config);
        Application app;
        app.settings.configPath = path;
        ASSERT_TRUE(LoadConfigFile(app.settings.config, path));
        ASSERT_TRUE(ApplyConfig(app));
        EXPECT_EQ(BuildStatusText(app, "[captureList][humans]"),
                  R"({"timestamp": "0000-00-00T00:00:00Z", "frame": "0","captureList": [])"
                  R"(,"humans": []})");
    }
}

TEST(BuildStatusText, NamesAreEscapedAndNonFiniteFloatsAreNull) {
    TempDir dir;
    auto app = StatusApp(dir);
    // A quote, a backslash, a line break and the byte 0xff, which is not valid UTF-8. The first
    // three must come out as JSON escapes and the last as the replacement character, whose UTF-8
    // bytes are EF BF BD.
    app->model.zones[0].Zone = "Door \"A\"\\\n\xff";
    // JSON has no notation for NaN or infinity, so such values must appear as null for the answer
    // to parse.
    app->model.zones[0].maxX = std::numeric_limits<float>::quiet_NaN();
    app->model.zones[0].sumY = std::numeric_limits<float>::infinity();
    // The x of a person is printed as a whole number, and converting NaN to an integer type is
    // undefined in C++, so the null has to be decided before the conversion.
    app->model.people[0].x = std::numeric_limits<float>::quiet_NaN();
    // Far beyond the range of a 32-bit integer. The nearest float to 1e12 is 999999995904, which
    // is the number expected below, so the conversion needs a wider type.
    app->model.people[0].headHeight = 1e12f;
    // The "all" prefix is needed to get maxX and sumY into the answer at all.
    const std::optional<std::string> answer = BuildStatusText(*app, "all[zones][triggers][humans]");
    ASSERT_TRUE(answer.has_value());
    ExpectValidJson(*answer);
    EXPECT_NE(answer->find(R"("name": "Door \"A\"\\\n)"
                           "\xEF\xBF\xBD\""),
              std::string::npos)
        << *answer;
    EXPECT_NE(answer->find(R"("maxX": null)"), std::string::npos);
    EXPECT_NE(answer->find(R"("sumY": null)"), std::string::npos);
    EXPECT_NE(answer->find(R"("x": null)"), std::string::npos);
    EXPECT_NE(answer->find(R"("headHeight": 999999995904)"), std::string::npos);
}

TEST(BuildStatusText, EmbeddedCommands) {
    struct Case {
        const char* name;
        const char* query;
        std::optional<std::string> expected;
        const char* outputTiming; // in the saved file afterwards
    };
    // Each command adds its own "config" member in the order of the query, so two commands give
    // the key twice, and the later one decides the saved value: 10, then 11. A refused or unknown
    // command answers with an error and leaves 30 in the file. A command without its closing
    // bracket is dropped without a member, but terminated commands before it still run.
    const std::vector<Case> cases = {
        {"one command", "[config^seti^CONFIG^OutputTiming^10]", Head + R"(,"config": "OK"})", "10"},
        {"two commands in order",
         "[config^seti^CONFIG^OutputTiming^10][config^seti^CONFIG^OutputTiming^11]",
         Head + R"(,"config": "OK","config": "OK"})", "11"},
        {"after the sections", "[zones][config^seti^CONFIG^OutputTiming^10]",
         Head + Zones + R"(,"config": "OK"})", "10"},
        {"caret is not a real space", "[config^detect_angles^0]",
         Head + R"(,"config": "ERROR: Invalid message."})", "30"},
        {"refused update", "[config^seti^CONFIG^HumanDetect^1]",
         Head + R"(,"config": "ERROR: Invalid message."})", "30"},
        {"unknown command", "[configure]", Head + R"(,"config": "ERROR: Invalid message."})", "30"},
        {"unterminated command is ignored", "[zones][config^seti^CONFIG^OutputTiming^10",
         Head + Zones + "}", "30"},
        {"everything after an unterminated command is ignored",
         "[config^seti^CONFIG^OutputTiming^11][config^seti^CONFIG^OutputTiming^12",
         Head + R"(,"config": "OK"})", "11"},
        {"value cut by the closing bracket", "[config^sets^CONFIG^Title^Hall^B]",
         Head + R"(,"config": "OK"})", "30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // OutputTiming starts at 30, a value no command here sets, so finding 30 afterwards proves
        // that nothing was written to it.
        auto app = StatusApp(dir, R"({"CONFIG":{"ZoneCount":3,"HumanDetect":false,
            "OutputTiming":30},"ZONE_001":{"Zone":"Door","Enabled":true},
            "ZONE_003":{"Zone":"Desk","Enabled":true}})");
        // Whatever is printed while the commands run is captured and thrown away; this test judges
        // the answer and the saved file alone.
        testing::internal::CaptureStdout();
        const std::optional<std::string> answer = BuildStatusText(*app, c.query);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, c.expected);
        // Read back from disk instead of from settings.config: an update that changed memory but
        // never reached the file would otherwise pass.
        ConfigDocument saved;
        ASSERT_TRUE(LoadConfigFile(saved, app->settings.configPath));
        EXPECT_EQ(ConfigMemberText(saved, "CONFIG", "OutputTiming"), c.outputTiming);
    }
}

TEST(BuildStatusText, CommandsSeeTheStateBeforeThem) {
    TempDir dir;
    auto app = StatusApp(dir);
    testing::internal::CaptureStdout();
    // The zones are put into the answer before the command runs, so Door is still listed although
    // the same query disables it. The check on the model afterwards proves that the command did
    // take effect.
    const auto answer = BuildStatusText(*app, "[zones][config^setb^ZONE_001^Enabled^false]");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, Head + Zones + R"(,"config": "OK"})");
    EXPECT_FALSE(app->model.zones[0].Enabled);
}

TEST(BuildStatusText, GetCommandReplacesTheAnswerWithTheDocument) {
    // A get discards the rest of the answer, including sections asked for and the replies of
    // earlier commands. Those commands still run, as in the last query, where a set comes before
    // the get.
    const char* queries[] = {"[config]", "[zones][config]", "[config^get]",
                             "[config^seti^CONFIG^OutputTiming^10][config^getall]"};
    for (const char* query : queries) {
        SCOPED_TRACE(query);
        TempDir dir;
        auto app = StatusApp(dir);
        testing::internal::CaptureStdout();
        const std::optional<std::string> answer = BuildStatusText(*app, query);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(answer.has_value());
        // The document sent, the configuration in memory and the file on disk must be the same
        // text, whether or not the query changed something first.
        EXPECT_EQ(*answer, ConfigText(app->settings.config, -1));
        ConfigDocument saved;
        ASSERT_TRUE(LoadConfigFile(saved, app->settings.configPath));
        EXPECT_EQ(ConfigText(saved, -1), *answer);
    }
}

TEST(BuildStatusText, CommandWithoutReplySendsNothing) {
    TempDir dir;
    // With a sensor that is not live the command yields no reply.
    auto app = StatusApp(dir, R"({"SENSOR_001":{"IsLive":false}})");
    testing::internal::CaptureStdout();
    // A real space stands before the 0 here; with a caret in its place the command is answered
    // with an error, as the table in EmbeddedCommands shows. The missing reply withholds the whole
    // answer, even the zones asked for in the same query.
    EXPECT_EQ(BuildStatusText(*app, "[zones][config^detect_angles 0]"), std::nullopt);
    testing::internal::GetCapturedStdout();
}

TEST(ListCaptureFiles, BinAndOniFilesSortedByName) {
    TempDir dir;
    // The names probe the match: the extension is case sensitive (c.BIN and d.ONI are out), must
    // end the name (e.oni.txt is out) and needs its dot (bin and oni are out), while ".bin" alone
    // is enough. The name with a quote must come back unescaped, as escaping belongs to the JSON
    // answer.
    for (const char* name :
         {"b.bin", "a.bin", "notes.txt", "c.BIN", "x\"y.bin", "pre_1.bin", "pre_0.bin", "bin",
          ".bin", "room.oni", "pre_2.oni", "d.ONI", "oni", "e.oni.txt"}) {
        WriteWholeFile(dir / name, "x");
    }
    // A folder whose name ends in .bin must not be listed; only files count.
    std::filesystem::create_directory(dir / "folder.bin");
    // The closing separator matters: without it the last part of the path would be taken as the
    // beginning of the file names to look for in the parent folder.
    const std::string folder = dir.path.string() + "/";
    struct Case {
        const char* name;
        std::string capturePath;
        std::vector<std::string> expected;
    };
    // The text after the last separator filters by name, so "pre_" leaves three of the eight
    // files, and a backslash separates as well as a slash. A folder that does not exist gives an
    // empty list, not an error.
    const Case cases[] = {
        {"folder with separator",
         folder,
         {".bin", "a.bin", "b.bin", "pre_0.bin", "pre_1.bin", "pre_2.oni", "room.oni", "x\"y.bin"}},
        {"prefix after the separator", folder + "pre_", {"pre_0.bin", "pre_1.bin", "pre_2.oni"}},
        {"backslash separators",
         dir.path.string() + "\\pre_",
         {"pre_0.bin", "pre_1.bin", "pre_2.oni"}},
        {"missing folder", folder + "missing/", {}},
        {"shell text is only a name", folder + "$(touch pwned)/", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ListCaptureFiles(c.capturePath), c.expected);
    }
    // Listing must leave no trace: no dir.txt in the folder, and no file "pwned" in the working
    // directory, which would appear if the path were ever handed to a shell.
    EXPECT_FALSE(std::filesystem::exists(dir / "dir.txt"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(BuildStatusText, CaptureListOfTheFirstCamera) {
    TempDir dir;
    WriteWholeFile(dir / "TofCapture_1_b.bin", "x");
    WriteWholeFile(dir / "TofCapture_1_a.bin", "x");
    WriteWholeFile(dir / "q\"uote.bin", "x");
    auto app = StatusApp(dir);
    // The separator at the end makes the temporary folder itself the one to list. It also holds
    // config.json, which must not appear, and the file with a quote in its name must be escaped in
    // the answer.
    app->model.sensors[0]->CapturePath = dir.path.string() + "/";
    const auto answer = BuildStatusText(*app, "[captureList]");
    EXPECT_EQ(answer, Head + R"(,"captureList": ["TofCapture_1_a.bin","TofCapture_1_b.bin",)"
                             R"("q\"uote.bin"]})");
    EXPECT_FALSE(std::filesystem::exists(dir / "dir.txt"));
}

TEST(BuildStatusText, DrillActivity) {
    struct Case {
        const char* name;
        const char* body;
        std::optional<std::string> activity; // none: no drill key
    };
    // Zero, a negative number and an empty body mean no activity, so the drill key is left out. 42
    // is a positive number without a name and still gives a section, with "unknown" as its
    // activity.
    const Case cases[] = {
        {"seven with spaces", " 7\n", "Pick Up Single on Elevator"},
        {"seven", "7", "Pick Up Single on Elevator"},
        {"zero", "0", std::nullopt},
        {"empty", "", std::nullopt},
        {"unknown number", "42", "unknown"},
        {"negative", "-3", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server knows two targets: the one the number is read from and the one that resets
        // it.
        TestHttpServer server({{"/data_store.txt", c.body}, {"/php_store.php?data=0", ""}});
        TempDir dir;
        auto app = StatusApp(dir);
        // No worker is attached to the application, so the fetch happens inside BuildStatusText
        // and its result is already in this same answer.
        app->settings.DrillHost = server.Host();
        testing::internal::CaptureStdout();
        const std::optional<std::string> answer = BuildStatusText(*app, "[drill]");
        const std::string console = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(answer.has_value());
        ExpectValidJson(*answer);
        // Without an activity nothing may be printed to the console either.
        if (!c.activity) {
            EXPECT_EQ(*answer, Head + "}");
            EXPECT_EQ(console, "");
            continue;
        }
        const std::string number = std::to_string(LeadingInteger(c.body));
        // The expected text stops right before the confidence, the one value that varies. The
        // section's time stamp has the frame's time of day but a date of its own, so it does not
        // match the one in Head.
        std::string expected = Head;
        expected += ",\"drill\": [{\n \"activity\": \"";
        expected += *c.activity;
        expected += "\",\n \"activityId\": ";
        expected += number;
        expected += ",\n \"timestamp\": \"2019-07-11T07:08:09Z\",\n \"location\": \"North\",\n"
                    " \"job\": 12,\n \"duration\": 0,\n \"confidence\": ";
        ASSERT_EQ(answer->substr(0, expected.size()), expected);
        const std::string rest = answer->substr(expected.size());
        // Checked with ASSERT because the lines below cut the remainder at fixed places and
        // std::stoi throws on text that does not start with a number.
        ASSERT_EQ(rest.size(), 2 + 4u); // two digits, "\n}]}"
        const int confidence = std::stoi(rest.substr(0, 2));
        // The confidence is not a fixed number, so the test holds it to the range 80 to 98.
        EXPECT_GE(confidence, 80);
        EXPECT_LE(confidence, 98);
        EXPECT_EQ(rest.substr(2), "\n}]}");
        EXPECT_EQ(console, " drill:" + number + " ");
    }
}

TEST(BuildStatusText, WithTheWorkerTheActivityReachesALaterAnswer) {
    TestHttpServer server({{"/data_store.txt", "7"}, {"/php_store.php?data=0", ""}});
    TempDir dir;
    auto app = StatusApp(dir);
    app->settings.DrillHost = server.Host();
    // The worker lives on the stack of this test and the application only keeps a pointer to it,
    // so the pointer has to be taken back before the worker goes away.
    DrillWorker worker;
    StartDrillWorker(worker);
    app->runtime.drill = &worker;
    testing::internal::CaptureStdout();
    // The first answer does not wait for the host: no drill section yet.
    EXPECT_EQ(BuildStatusText(*app, "[drill]"), Head + "}");
    // Without this wait the next "[drill]" query could run before the first fetch is done and find
    // no activity.
    ASSERT_TRUE(WaitForDrillFetches(worker, 1));
    // Answers without "[drill]" leave the activity where it is.
    EXPECT_EQ(BuildStatusText(*app, "[triggers]").value_or("").find("drill"), std::string::npos);
    // Reports the 7 brought by the first fetch and at the same time asks for the next one.
    const std::optional<std::string> answer = BuildStatusText(*app, "[drill]");
    const std::string console = testing::internal::GetCapturedStdout();
    // EXPECT and not ASSERT, so that the steps below still detach and stop the worker when the
    // fetch does not arrive in time.
    EXPECT_TRUE(WaitForDrillFetches(worker, 2));
    // Detached before it is stopped, so the application never points at a stopped worker.
    app->runtime.drill = nullptr;
    StopDrillWorker(worker);
    ASSERT_TRUE(answer.has_value());
    ExpectValidJson(*answer);
    const std::string expected = Head + ",\"drill\": [{\n \"activity\": \"Pick Up Single on "
                                        "Elevator\",\n \"activityId\": 7,";
    EXPECT_EQ(answer->substr(0, expected.size()), expected);
    // Two queries asked for the drill section but the number is printed once, as the first answer
    // had no activity to report.
    EXPECT_EQ(console, " drill:7 ");
    // The third answer asked for one more fetch: two reads, each followed by its reset.
    EXPECT_EQ(server.Targets(),
              (std::vector<std::string>{"/data_store.txt", "/php_store.php?data=0",
                                        "/data_store.txt", "/php_store.php?data=0"}));
}

TEST(BuildStatusText, DrillWithoutLocationCreatesNullMembers) {
    TestHttpServer server({{"/data_store.txt", "3"}, {"/php_store.php?data=0", ""}});
    TempDir dir;
    // No "vemra_drill" section here, so there is neither a location nor a job to report.
    auto app = StatusApp(dir, R"({"CONFIG":{"ZoneCount":0}})");
    app->settings.DrillHost = server.Host();
    testing::internal::CaptureStdout();
    const std::optional<std::string> answer = BuildStatusText(*app, "[drill]");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answer.has_value());
    ExpectValidJson(*answer);
    EXPECT_NE(answer->find("\"location\": null,\n \"job\": null,"), std::string::npos) << *answer;
    // The query also writes the missing members into the configuration in memory as null, so a
    // status request can change settings.config without any command.
    EXPECT_EQ(ConfigSectionText(app->settings.config, "vemra_drill"),
              R"({"job":null,"location":null})");
}

TEST(BuildStatusText, NoDrillHostNoDrillKey) {
    TempDir dir;
    auto app = StatusApp(dir);
    // Confirms the precondition: StatusApp sets no host, so "[drill]" has nowhere to ask and must
    // leave the key out.
    EXPECT_EQ(app->settings.DrillHost, "");
    EXPECT_EQ(BuildStatusText(*app, "[drill]"), Head + "}");
}

// "[history]": the enabled zones' minutes of the last 24 hours, after the other sections; the
// sections before it are unchanged.
TEST(BuildStatusText, HistorySection) {
    TempDir dir;
    auto app = StatusApp(dir);
    // Enabled zones are named even before any run was recorded, with an empty list of minutes; the
    // disabled zone is missing here too.
    const std::string none =
        R"(,"history": [{ "name": "Door", "minutes": []},{ "name": "Desk", "minutes": []}])";
    EXPECT_EQ(BuildStatusText(*app, "[history]"), Head + none + "}");
    // One run now: an entry and an exit of a person who stayed 2.5 s in Door; Desk saw the run.
    const std::int64_t now = UtcMillisNow();
    // Both events concern zone index 0, Door: an entry, and an exit after a stay of 2500 ms, which
    // becomes the dwellMeanSeconds of 2.5. Desk has no event but still gets a minute full of
    // zeros, because the run covered it.
    RecordZoneHistory(app->model.zoneHistory, app->model.zones,
                      {{0, 1, true, 0}, {0, 2, false, 2500}}, now, false);
    char time[32];
    // The integer division drops the part of the minute already gone, and the factor 60 turns
    // whole minutes into seconds: 125000 ms gives 2, then 120 s. The answer names a minute by its
    // start.
    const std::time_t seconds = static_cast<std::time_t>(now / 60000 * 60);
    std::tm parts{};
    // Broken down as UTC, since the expected text ends in "Z"; local time would make the test
    // depend on the machine's time zone.
    gmtime_r(&seconds, &parts);
    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", &parts);
    const std::string minute = std::string(R"({"time": ")") + time + R"(", "peopleMean": 0, )";
    const std::string history =
        R"(,"history": [{ "name": "Door", "minutes": [)" + minute +
        R"("peoplePeak": 0, "entries": 1, "exits": 1, "dwellMeanSeconds": 2.5, )"
        R"("triggeredSeconds": 0}]},{ "name": "Desk", "minutes": [)" +
        minute +
        R"("peoplePeak": 0, "entries": 0, "exits": 0, "dwellMeanSeconds": 0, )"
        R"("triggeredSeconds": 0}]}])";
    struct Case {
        const char* name;
        const char* query;
        std::string expected;
    };
    const Case cases[] = {
        {"history alone", "[history]", Head + history + "}"},
        {"after the zones, whatever the order asked", "[history][zones]",
         Head + Zones + history + "}"},
        {"every other section as before", "[triggers][zones][humans][history]",
         Head + Humans + Zones + Triggers + history + "}"},
        {"not asked for", "[zones]", Head + Zones + "}"},
    };
    // One application serves all cases, as these queries read the history without changing it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> answer = BuildStatusText(*app, c.query);
        EXPECT_EQ(answer, c.expected);
        if (answer) {
            ExpectValidJson(*answer);
        }
    }
}

// "[presence]" and "[presence:N]": the grid over the room map and the milliseconds people stood
// in each cell over the last N minutes (the hour without N), after every other section.
TEST(BuildStatusText, PresenceSection) {
    TempDir dir;
    auto app = StatusApp(dir);
    View map;
    map.MapZoom = 0.01F; // 16 x 16 pixels at 0.01 pixels per unit: 2 x 2 cells of 800 units
    map.MapWidth = 16;
    map.MapHeight = 16;
    // The grid must be fitted to the map before the first run is recorded. 16 pixels at 0.01
    // pixels per unit are 1600 units, hence two cells of 800 in each direction.
    FitPresenceGrid(app->model.presence, map);
    // A second 14.5 minutes ago and half a second now: 1.5 s in cell (1, 0), 0.5 s in cell
    // (0, 1).
    const std::int64_t now = UtcMillisNow();
    // 870000 ms are 14.5 minutes.
    const std::int64_t earlier = now - 870000;
    PresenceMap& presence = app->model.presence;
    // The time between two runs counts for the people seen in the later one, so this empty run
    // merely starts the clock. The two runs after it add 500 ms each for the person on the right.
    // The empty run at now - 1000 closes the long gap without crediting it to anyone, and the last
    // run adds 500 ms for both people.
    RecordPresence(presence, {}, earlier - 1000);
    Person right;
    // 900 / 800 falls in column 1 and 10 / 800 in row 0. The other person has the coordinates
    // swapped and lands in column 0, row 1.
    right.x = 900;
    right.y = 10;
    Person below;
    below.x = 10;
    below.y = 900;
    RecordPresence(presence, {right}, earlier - 500);
    RecordPresence(presence, {right}, earlier);
    RecordPresence(presence, {}, now - 1000);
    RecordPresence(presence, {right, below}, now - 500);
    // Builds the expected section; minutes is the number the answer reports, after any limit was
    // applied. The cells are listed row by row, so with two columns cell (1, 0) is the second
    // value and cell (0, 1) the third: "0,1500,500,0".
    const auto section = [](int minutes, const char* cells) {
        return std::string(R"(,"presence": {"minutes": )") + std::to_string(minutes) +
               R"(, "mapZoom": 0.01, "mapShiftX": 0, "mapShiftY": 0, "originX": 0, )"
               R"("originY": 0, "cellSize": 800, "columns": 2, "rows": 2, "millis": [)" +
               cells + "]}";
    };
    // The runs 14.5 minutes ago fall in a window of 16 minutes, whatever the second now.
    struct Case {
        const char* name;
        const char* query;
        std::string expected;
    };
    // A request for 999 minutes is cut to 60 and reported as 60. "[presence:]" with no number is
    // not taken as the plain form and adds no section, and a presence token placed first still
    // comes out after the zones.
    const Case cases[] = {
        {"the hour", "[presence]", Head + section(60, "0,1500,500,0") + "}"},
        {"the last 16 minutes", "[presence:16]", Head + section(16, "0,1500,500,0") + "}"},
        {"the minutes held to the hour", "[presence:999]",
         Head + section(60, "0,1500,500,0") + "}"},
        {"after the other sections", "[presence:60][zones]",
         Head + Zones + section(60, "0,1500,500,0") + "}"},
        {"without a number of minutes", "[presence:]", Head + "}"},
        {"not asked for", "[zones]", Head + Zones + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> answer = BuildStatusText(*app, c.query);
        EXPECT_EQ(answer, c.expected);
        if (answer) {
            ExpectValidJson(*answer);
        }
    }
    // Two minutes hold the run now (it may fall in the minute before now's), not the earlier ones.
    const std::optional<std::string> recent = BuildStatusText(*app, "[presence:2]");
    ASSERT_TRUE(recent);
    // In the second cell 1500 shrinks to 500, because the 1000 ms from 14.5 minutes ago lie
    // outside the window; the third cell keeps its 500 from the latest run.
    EXPECT_TRUE(recent->ends_with(R"("millis": [0,500,500,0]}})")) << *recent;
}
