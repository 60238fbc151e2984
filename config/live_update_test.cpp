// Tests of the live configuration updates.
#include "config/config.h"
#include "config/config_json.h"
#include "config/live_update.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Loads a fresh application the way a start would: parse the text, then apply it, so the document
// already holds the defaults the loader writes. The checks are EXPECT and not ASSERT because a
// fatal assertion needs a function that returns void; after a failed load the test goes on with
// whatever was applied.
std::unique_ptr<Application> AppliedFrom(const std::string& text) {
    auto app = std::make_unique<Application>();
    app->settings.configDir = "./";
    std::string error;
    EXPECT_TRUE(ParseConfigText(app->settings.config, text, &error)) << error;
    EXPECT_TRUE(ApplyConfig(*app, &error)) << error;
    return app;
}

// The reference points into the live document, so it shows later updates too. A test that needs
// the earlier state must dump it to text before the update, as RunCases does.
const json& Doc(Application& app) { return DocumentJson(app.settings.config); }

// The zones carry distinct names so that a test can see which section moved where: after ZONE_002
// is deleted, the name "C" must stand in ZONE_002.
const char* ThreeZones = R"({"CONFIG":{"ZoneCount":3,"SensorCount":1},
    "ZONE_001":{"Zone":"A"},"ZONE_002":{"Zone":"B"},"ZONE_003":{"Zone":"C"}})";
// No sensor section is given here. The loader fills them in, which is why deleting SENSOR_001 can
// expect the text "SENSOR_002" in the Sensor member that moved down.
const char* TwoSensors = R"({"CONFIG":{"SensorCount":2}})";
// An empty object loads with the defaults the cases build on: one zone, one view and one sensor,
// so "add^VIEW" must give a ViewCount of 2.
const char* Plain = "{}";

// One member to look up after an update. The pointer is a JSON pointer from the root of the
// document, such as "/CONFIG/ZoneCount".
struct Expect {
    const char* pointer;
    json value; // the value expected there; a discarded value: the member must be absent
};

// A discarded value stands for no JSON content, so it can serve as the mark for "absent". Null
// could not: a member that is present and holds null is something a test may want to expect.
json Absent() { return json(json::value_t::discarded); }

// One update on a freshly loaded document. The texts are held as plain pointers, so a text built
// at run time must outlive the RunCases call. Where members are listed, just those are compared,
// and a change elsewhere in the document goes unnoticed.
struct Case {
    const char* name;
    const char* config;
    const char* update;
    UpdateResult result;
    std::vector<Expect> expected; // empty: the document must be unchanged
};

// Comparing names instead of enumerators makes a failed check print "Restart" or "Refused" rather
// than raw bytes. The switch has no default, so a compiler that warns about unhandled enumerators
// points here when one is added.
std::string ResultName(UpdateResult result) {
    switch (result) {
    case UpdateResult::Done:
        return "Done";
    case UpdateResult::Restart:
        return "Restart";
    case UpdateResult::Refused:
        return "Refused";
    }
    return "?";
}

// Each case gets its own application, so rows do not depend on one another and may be reordered
// freely.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = AppliedFrom(c.config);
        // Taken after the load, so that the defaults the loader wrote into the document do not
        // count as changes made by the update.
        const std::string before = Doc(*app).dump();
        testing::internal::CaptureStdout();
        const UpdateResult result = ApplyUpdate(*app, c.update);
        // The capture ends before the checks below, because a failure message printed while it is
        // active would land in the captured text instead of the test output.
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ResultName(result), ResultName(c.result));
        // A reverse search from position 0 can match only at the very start, so this is a
        // starts-with test. The echo must show the text as received, with each "^" still in place;
        // further output, such as an error, may follow it.
        EXPECT_EQ(console.rfind(std::string("UPDATE:") + c.update, 0), 0u) << console;
        const json& doc = Doc(*app);
        // The whole document is compared as text, so a refused or ignored update may not leave
        // even an empty section behind.
        if (c.expected.empty()) {
            EXPECT_EQ(doc.dump(), before);
        }
        for (const Expect& e : c.expected) {
            SCOPED_TRACE(e.pointer);
            const json::json_pointer pointer(e.pointer);
            // Handled before the lookups below, since at() throws for a member that does not
            // exist.
            if (e.value.is_discarded()) {
                EXPECT_FALSE(doc.contains(pointer));
                continue;
            }
            // A fatal failure leaves RunCases at once, which skips the remaining rows but keeps
            // at() from throwing on the missing member.
            ASSERT_TRUE(doc.contains(pointer));
            // Wrapping one side in std::string makes this compare the letters and not two
            // pointers. Integers and floats share the type name "number", so it cannot tell them
            // apart; the dump below does.
            EXPECT_EQ(doc.at(pointer).type_name(), std::string(e.value.type_name()));
            // Text is compared because the library's own equality treats 5 and 5.0 as the same
            // value. The dumps "5" and "5.0" differ, so a seti that stored a float would be
            // caught.
            EXPECT_EQ(doc.at(pointer).dump(), e.value.dump());
        }
    }
}

} // namespace

// The letter after "set" picks the type, and ":reset" asks for the restart. Floats in SENSOR_001
// AngleX go down to two decimals, towards minus infinity: 12.345 gives 12.34 and -0.001 gives
// -0.01. The expected values are floats widened to double, because the document holds the
// single-precision value and plain 12.34 would print differently. Incomplete texts such as
// "seti^CONFIG" change nothing and still count as Done, and "setf:reset" without a space asks for
// no restart.
TEST(ApplyUpdate, SetForms) {
    RunCases({
        {"integer",
         Plain,
         "seti^CONFIG^OutputTiming^10",
         UpdateResult::Done,
         {{"/CONFIG/OutputTiming", 10}}},
        {"float rounded down",
         Plain,
         "setf^SENSOR_001^AngleX^12.345",
         UpdateResult::Done,
         {{"/SENSOR_001/AngleX", double(12.34f)}}},
        {"negative float rounded down",
         Plain,
         "setf^SENSOR_001^AngleX^-0.001",
         UpdateResult::Done,
         {{"/SENSOR_001/AngleX", double(-0.01f)}}},
        {"boolean other than t",
         Plain,
         "setb^ZONE_001^Enabled^yes",
         UpdateResult::Done,
         {{"/ZONE_001/Enabled", false}}},
        {"boolean t",
         Plain,
         "setb^ZONE_001^Enabled^t",
         UpdateResult::Done,
         {{"/ZONE_001/Enabled", true}}},
        {"capital B",
         Plain,
         "setB^ZONE_001^Border^true",
         UpdateResult::Done,
         {{"/ZONE_001/Border", true}}},
        {"people from depth",
         Plain,
         "sets^CONFIG^PeopleSource^depth",
         UpdateResult::Done,
         {{"/CONFIG/PeopleSource", "depth"}}},
        {"string keeps its space",
         Plain,
         "sets^CONFIG^Title^Hall^B",
         UpdateResult::Done,
         {{"/CONFIG/Title", "Hall B"}}},
        {"new object",
         Plain,
         "sets^vemra_drill^job^Well^7",
         UpdateResult::Done,
         {{"/vemra_drill/job", "Well 7"}}},
        {"real spaces",
         Plain,
         "sets CONFIG Title Hall C",
         UpdateResult::Done,
         {{"/CONFIG/Title", "Hall C"}}},
        {"value cut at ]",
         Plain,
         "sets^CONFIG^Title^Hall]^more",
         UpdateResult::Done,
         {{"/CONFIG/Title", "Hall"}}},
        {"empty string value",
         Plain,
         "sets^CONFIG^OutputURL^",
         UpdateResult::Done,
         {{"/CONFIG/OutputURL", ""}}},
        {"space as fourth character stores a string",
         Plain,
         "set^CONFIG^Title^X",
         UpdateResult::Done,
         {{"/CONFIG/Title", "X"}}},
        {"reset asks for a restart",
         Plain,
         "setf:reset^SENSOR_001^AngleZ^5",
         UpdateResult::Restart,
         {{"/SENSOR_001/AngleZ", 5.0}}},
        {"no reset",
         Plain,
         "setf^SENSOR_001^AngleZ^5",
         UpdateResult::Done,
         {{"/SENSOR_001/AngleZ", 5.0}}},
        {"setb:reset",
         Plain,
         "setb:reset^SENSOR_001^IsEnabled^true",
         UpdateResult::Restart,
         {{"/SENSOR_001/IsEnabled", true}}},
        {"x with reset only restarts", Plain, "setx:reset^a^b^c", UpdateResult::Restart, {}},
        {"x without reset", Plain, "setx^CONFIG^Title^c", UpdateResult::Done, {}},
        {"integer without digits is 0",
         Plain,
         "seti^CONFIG^OutputTiming^abc",
         UpdateResult::Done,
         {{"/CONFIG/OutputTiming", 0}}},
        {"integer leading digits",
         Plain,
         "seti^CONFIG^OutputTiming^12x",
         UpdateResult::Done,
         {{"/CONFIG/OutputTiming", 12}}},
        {"negative integer",
         Plain,
         "seti^ZONE_001^LevelLow^-5",
         UpdateResult::Done,
         {{"/ZONE_001/LevelLow", -5}}},
        {"largest integer",
         Plain,
         "seti^CONFIG^OutputTiming^2147483647",
         UpdateResult::Done,
         {{"/CONFIG/OutputTiming", 2147483647}}},
        {"float into an integer key loads truncated",
         Plain,
         "setf^CONFIG^OutputTiming^7.9",
         UpdateResult::Done,
         {{"/CONFIG/OutputTiming", double(7.9f)}}},
        {"integer into a float key",
         Plain,
         "seti^SENSOR_001^AngleY^3",
         UpdateResult::Done,
         {{"/SENSOR_001/AngleY", 3}}},
        {"boolean into a float key",
         Plain,
         "setb^SENSOR_001^AngleY^true",
         UpdateResult::Done,
         {{"/SENSOR_001/AngleY", true}}},
        {"unknown key of a known section",
         Plain,
         "seti^CONFIG^Comment^4",
         UpdateResult::Done,
         {{"/CONFIG/Comment", 4}}},
        {"section beyond the count",
         Plain,
         "setf^SENSOR_005^AngleX^1.5",
         UpdateResult::Done,
         {{"/SENSOR_005/AngleX", 1.5}}},
        {"no space at all", Plain, "setiCONFIG", UpdateResult::Done, {}},
        {"no space and reset", Plain, "setf:reset", UpdateResult::Done, {}},
        {"section without key", Plain, "seti^CONFIG", UpdateResult::Done, {}},
        {"key without value", Plain, "seti^CONFIG^OutputTiming", UpdateResult::Done, {}},
        {"unknown first character", Plain, "hello^CONFIG^Title^x", UpdateResult::Done, {}},
        {"unknown first character with reset", Plain, "xxxx:reset^a", UpdateResult::Restart, {}},
    });
}

// Adding goes by the first letter, so "Zebra" adds a zone, whereas deleting wants the exact
// section name: "Z_002", "ZONES_002" and "ZONE_0002" are all ignored. Deleting ZONE_002 of three
// moves "C" down into ZONE_002, removes ZONE_003 and lowers the count to 2. A sensor deletion asks
// for a restart even when the number is out of range and the document stays as it was.
TEST(ApplyUpdate, AddAndDelete) {
    RunCases({
        {"add zone", ThreeZones, "add^ZONE", UpdateResult::Done, {{"/CONFIG/ZoneCount", 4}}},
        {"add sensor restarts",
         ThreeZones,
         "add^SENSOR",
         UpdateResult::Restart,
         {{"/CONFIG/SensorCount", 2}}},
        {"add view", Plain, "add^VIEW", UpdateResult::Done, {{"/CONFIG/ViewCount", 2}}},
        {"add by first letter", Plain, "add Zebra", UpdateResult::Done, {{"/CONFIG/ZoneCount", 2}}},
        {"add something else", Plain, "add^QUEUE", UpdateResult::Done, {}},
        {"add nothing", Plain, "add^", UpdateResult::Done, {}},
        {"del middle zone",
         ThreeZones,
         "del^ZONE_002",
         UpdateResult::Done,
         {{"/CONFIG/ZoneCount", 2},
          {"/ZONE_001/Zone", "A"},
          {"/ZONE_002/Zone", "C"},
          {"/ZONE_003", Absent()}}},
        {"del last zone",
         ThreeZones,
         "del^ZONE_003",
         UpdateResult::Done,
         {{"/CONFIG/ZoneCount", 2}, {"/ZONE_002/Zone", "B"}, {"/ZONE_003", Absent()}}},
        {"del zone out of range", ThreeZones, "del^ZONE_004", UpdateResult::Done, {}},
        {"del zone 0", ThreeZones, "del^ZONE_000", UpdateResult::Done, {}},
        {"del sensor out of range still restarts",
         TwoSensors,
         "del^SENSOR_009",
         UpdateResult::Restart,
         {}},
        {"del sensor",
         TwoSensors,
         "del^SENSOR_001",
         UpdateResult::Restart,
         {{"/CONFIG/SensorCount", 1}, {"/SENSOR_001/Sensor", "SENSOR_002"}}},
        {"del view",
         Plain,
         "del^VIEW_001",
         UpdateResult::Done,
         {{"/CONFIG/ViewCount", 0}, {"/VIEW_001", Absent()}}},
        {"prefix must be exact: longer", ThreeZones, "del^ZONES_002", UpdateResult::Done, {}},
        {"prefix must be exact: first letter only",
         ThreeZones,
         "del^Z_002",
         UpdateResult::Done,
         {}},
        {"prefix must be exact: sensor lookalike",
         TwoSensors,
         "del^SX_001",
         UpdateResult::Done,
         {}},
        {"name too short", ThreeZones, "del^_002", UpdateResult::Done, {}},
        {"no underscore", ThreeZones, "del^ZONE0002", UpdateResult::Done, {}},
        {"four digits", ThreeZones, "del^ZONE_0002", UpdateResult::Done, {}},
    });
}

// The expected lists are empty, so each row also proves that the document was left untouched. The
// rows sit just past the limits: 2147483647 is accepted in SetForms while 2147483648 is refused
// here, and 1e39 is refused because it does not fit a float. Unknown keys do not escape the number
// checks, as the "custom" rows show.
TEST(ApplyUpdate, SetsThatWouldBreakLoadingAreRefused) {
    // "Notes" is a text at the top level, where sections normally stand, so a key cannot be set
    // inside it without destroying the text.
    const char* withNote = R"({"Notes":"plain text","CONFIG":{"ZoneCount":1}})";
    // This loads because the count of 1 leaves SENSOR_002 unread. "add^SENSOR" raises the count to
    // 2, which would bring in the text "x" as AngleX and make the next load fail, so the add
    // itself has to be refused.
    const char* badSecondSensor = R"({"CONFIG":{"SensorCount":1},"SENSOR_002":{"AngleX":"x"}})";
    RunCases({
        {"string for an integer key",
         Plain,
         "sets^CONFIG^RequestPort^abc",
         UpdateResult::Refused,
         {}},
        {"integer for a boolean key",
         Plain,
         "seti^CONFIG^HumanDetect^1",
         UpdateResult::Refused,
         {}},
        {"float for a boolean key", Plain, "setf^ZONE_001^Enabled^1", UpdateResult::Refused, {}},
        {"string for a boolean key",
         Plain,
         "sets^ZONE_001^Enabled^true",
         UpdateResult::Refused,
         {}},
        {"boolean for a text key", Plain, "setb^CONFIG^Title^true", UpdateResult::Refused, {}},
        {"integer for a text key", Plain, "seti^CONFIG^Title^5", UpdateResult::Refused, {}},
        {"float for the web root", Plain, "setf^CONFIG^WebRoot^5", UpdateResult::Refused, {}},
        {"unknown people source",
         Plain,
         "sets^CONFIG^PeopleSource^radar",
         UpdateResult::Refused,
         {}},
        {"number for the people source",
         Plain,
         "seti^CONFIG^PeopleSource^1",
         UpdateResult::Refused,
         {}},
        {"string for a key beyond the count",
         Plain,
         "sets^SENSOR_009^IsEnabled^yes",
         UpdateResult::Refused,
         {}},
        {"infinite float", Plain, "setf^SENSOR_001^AngleX^inf", UpdateResult::Refused, {}},
        {"not a number", Plain, "setf^SENSOR_001^AngleX^nan", UpdateResult::Refused, {}},
        {"float beyond single precision",
         Plain,
         "setf^SENSOR_001^AngleX^1e39",
         UpdateResult::Refused,
         {}},
        {"infinite float in an unknown key",
         Plain,
         "setf^custom^k^-inf",
         UpdateResult::Refused,
         {}},
        {"float beyond 32 bits for an integer key",
         Plain,
         "setf^CONFIG^RequestPort^3e9",
         UpdateResult::Refused,
         {}},
        {"integer above 32 bits",
         Plain,
         "seti^CONFIG^OutputTiming^2147483648",
         UpdateResult::Refused,
         {}},
        {"integer below 32 bits",
         Plain,
         "seti^CONFIG^OutputTiming^-2147483649",
         UpdateResult::Refused,
         {}},
        {"huge integer in an unknown key",
         Plain,
         "seti^custom^k^99999999999999999999999",
         UpdateResult::Refused,
         {}},
        {"member that is not an object", withNote, "sets^Notes^a^b", UpdateResult::Refused, {}},
        {"refusal cancels the restart",
         Plain,
         "setf:reset^SENSOR_001^AngleX^nan",
         UpdateResult::Refused,
         {}},
        {"add that would bring in a broken section",
         badSecondSensor,
         "add^SENSOR",
         UpdateResult::Refused,
         {}},
    });
}

TEST(ApplyUpdate, RefusedSetLeavesADocumentThatLoads) {
    auto app = AppliedFrom(Plain);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ApplyUpdate(*app, "sets^CONFIG^RequestPort^abc"), UpdateResult::Refused);
    const std::string console = testing::internal::GetCapturedStdout();
    // The leading line break matters: the error must begin on its own line after the echoed
    // update.
    EXPECT_NE(console.find("\nERROR: "), std::string::npos) << console;
    std::string error;
    // Applying the document once more shows that the refused text did not stay in it.
    EXPECT_TRUE(ApplyConfig(*app, &error)) << error;
    // 8888 is the default port, so the refused update left the setting at its loaded value.
    EXPECT_EQ(app->settings.RequestPort, 8888);
}

TEST(ApplyUpdate, AppliedUpdatesLoad) {
    // Every accepted set must leave a document the loader applies, fields included.
    struct Case {
        const char* name;
        const char* update;
        // Every row gives all three fields, not just the one it sets, so an update that disturbed
        // a neighbouring setting would fail too.
        std::int32_t requestPort;
        float angleX;
        bool humanDetect;
    };
    // The loader converts between number kinds: 80.5 is stored as a float but read into the
    // integer port as 80, and a boolean t is read as 1. The other columns repeat the defaults
    // 8888, 90 and true.
    const Case cases[] = {
        {"integer", "seti^CONFIG^RequestPort^9000", 9000, 90, true},
        {"float into integer", "setf^CONFIG^RequestPort^80.5", 80, 90, true},
        {"boolean into integer", "setb^CONFIG^RequestPort^t", 1, 90, true},
        {"float", "setf^SENSOR_001^AngleX^12.345", 8888, 12.34f, true},
        {"boolean", "setb^CONFIG^HumanDetect^false", 8888, 90, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = AppliedFrom(Plain);
        testing::internal::CaptureStdout();
        ApplyUpdate(*app, c.update);
        testing::internal::GetCapturedStdout();
        std::string error;
        // The update changes the document; the fields checked below follow when the document is
        // applied again. If that fails, the fields mean nothing, hence the fatal check.
        ASSERT_TRUE(ApplyConfig(*app, &error)) << error;
        EXPECT_EQ(app->settings.RequestPort, c.requestPort);
        // Exact comparison of floats works here because 12.34f widened to double and narrowed back
        // is the same float.
        EXPECT_EQ(app->model.sensors[0]->AngleX, c.angleX);
        EXPECT_EQ(app->settings.HumanDetect, c.humanDetect);
    }
}

// The main cycle reads the settings again from the document on every pass, but only does the
// work when something was written into it: every change must still reach the settings.
TEST(ApplyUpdate, EveryChangeReachesTheSettingsReadAgain) {
    auto app = AppliedFrom(Plain);
    // Settles the state after loading, so that the steps start from a pass with nothing pending
    // and each one has to trigger the new reading by itself.
    ReapplySettings(*app);
    struct Step {
        const char* update; // a command, or empty: a value written into the document in place
        // The steps share one application, so the expected values build up: the third step changes
        // the length to 9 while the angle keeps the 12.5 of the second.
        std::int32_t captureLength;
        float angleX;
    };
    // The sensor's AngleX starts at its default, 90.
    const Step steps[] = {
        {"seti^CONFIG^CaptureLength^7", 7, 90.0f},
        {"setf^SENSOR_001^AngleX^12.5", 7, 12.5f},
        {"", 9, 12.5f},
        {"seti^CONFIG^CaptureLength^3", 3, 12.5f},
        {"", 11, 12.5f},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(*step.update != '\0' ? step.update : "in place");
        // Both ways of writing are mixed on purpose in the steps, since a change made straight in
        // the document must be noticed just like one made by a command.
        if (*step.update != '\0') {
            testing::internal::CaptureStdout();
            ASSERT_EQ(ApplyUpdate(*app, step.update), UpdateResult::Done);
            testing::internal::GetCapturedStdout();
        } else {
            // For a step in place, the expected length is also the value written.
            ConfigSetInt(app->settings.config, "CONFIG", "CaptureLength", step.captureLength);
        }
        // The pass after the change and the one after that (nothing changed in between).
        for (int pass = 0; pass < 2; ++pass) {
            // The second pass has no new change to read and must keep the values, not fall back to
            // the earlier ones.
            ReapplySettings(*app);
            EXPECT_EQ(app->settings.CaptureLength, step.captureLength);
            EXPECT_EQ(app->model.sensors[0]->AngleX, step.angleX);
        }
    }
}

TEST(ApplyUpdate, AddedZoneGetsDefaultsAtTheNextLoad) {
    auto app = AppliedFrom(ThreeZones);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ApplyUpdate(*app, "add^ZONE"), UpdateResult::Done);
    testing::internal::GetCapturedStdout();
    std::string error;
    ASSERT_TRUE(ApplyConfig(*app, &error)) << error;
    // Fatal, because the next line reads the fourth zone, at index 3, and would run past the end
    // of a shorter list.
    ASSERT_EQ(app->model.zones.size(), 4u);
    EXPECT_EQ(app->model.zones[3].Zone, "ZONE_004");
    // The loader writes the defaults back into the document as well as into the zone. The document
    // is read through a const reference, so this lookup cannot create the member it is checking.
    EXPECT_EQ(Doc(*app)["ZONE_004"]["LevelLow"], -1);
}

// Playback names go to the camera in the application and not into the document. The section's
// number selects the camera, so CAMERA_002 reaches the second one.
TEST(ApplyUpdate, PlaybackList) {
    struct Case {
        const char* name;
        // Sent in order to the same application, so a later update meets the list an earlier one
        // left.
        std::vector<const char*> updates;
        std::vector<std::string> first;
        std::vector<std::string> second;
        const char* console; // text the console must hold
    };
    // Commas separate the names and empty items count: "a.bin,,b.bin" gives three entries. An X as
    // the first item empties the list before the rest is appended, so "X,c.bin" leaves just c.bin.
    const Case cases[] = {
        {"two names appended",
         {"sets^SENSOR_001^CaptureFilenameList^a.bin,b.bin"},
         {"a.bin", "b.bin"},
         {},
         ""},
        {"X empties first",
         {"sets^SENSOR_001^CaptureFilenameList^a.bin,b.bin",
          "sets^SENSOR_001^CaptureFilenameList^X,c.bin"},
         {"c.bin"},
         {},
         ""},
        {"second camera", {"sets^SENSOR_002^CaptureFilenameList^d.bin"}, {}, {"d.bin"}, ""},
        {"camera out of range",
         {"sets^SENSOR_009^CaptureFilenameList^a.bin"},
         {},
         {},
         "\nInvalid sensor SENSOR_009."},
        {"camera 0",
         {"sets^SENSOR_000^CaptureFilenameList^a.bin"},
         {},
         {},
         "\nInvalid sensor SENSOR_000."},
        {"any ten-character section",
         {"sets^CAMERA_002^CaptureFilenameList^e.bin"},
         {},
         {"e.bin"},
         ""},
        {"empty items kept",
         {"sets^SENSOR_001^CaptureFilenameList^a.bin,,b.bin"},
         {"a.bin", "", "b.bin"},
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two cameras are needed, as both lists are checked for every row: names sent to one must
        // not show up in the other.
        auto app = AppliedFrom(TwoSensors);
        const std::string before = Doc(*app).dump();
        testing::internal::CaptureStdout();
        for (const char* update : c.updates) {
            // A camera number out of range is reported on the console but still counts as Done,
            // unlike a list that breaks its bounds, which is Refused.
            EXPECT_EQ(ApplyUpdate(*app, update), UpdateResult::Done);
        }
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(app->model.sensors[0]->CaptureFilenameList, c.first);
        EXPECT_EQ(app->model.sensors[1]->CaptureFilenameList, c.second);
        EXPECT_NE(console.find(c.console), std::string::npos) << console;
        EXPECT_EQ(Doc(*app).dump(), before); // the list is not part of the configuration
    }
}

// The key has its special meaning in a camera's section. In CONFIG it is an ordinary text that
// goes into the document, and the camera's list stays empty.
TEST(ApplyUpdate, PlaybackListKeyInAnotherSectionIsAText) {
    auto app = AppliedFrom(Plain);
    testing::internal::CaptureStdout();
    ApplyUpdate(*app, "sets^CONFIG^CaptureFilenameList^a.bin");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Doc(*app)["CONFIG"]["CaptureFilenameList"], "a.bin");
    EXPECT_TRUE(app->model.sensors[0]->CaptureFilenameList.empty());
}

TEST(ApplyUpdate, InvalidUtf8TextSavesAndLoads) {
    auto app = AppliedFrom(Plain);
    testing::internal::CaptureStdout();
    // The bytes 0xFF and 0xFE cannot occur in valid UTF-8, and the JSON library by default throws
    // when it writes out such a text. The update must therefore not make the configuration
    // impossible to save.
    ApplyUpdate(*app, "sets^ZONE_001^Zone^bad\xff\xfe");
    testing::internal::GetCapturedStdout();
    std::string error;
    ASSERT_TRUE(ApplyConfig(*app, &error)) << error;
    const std::string text = ConfigText(app->settings.config, 4);
    ConfigDocument reloaded;
    ASSERT_TRUE(ParseConfigText(reloaded, text, &error)) << error;
    // Each invalid byte becomes one replacement character, U+FFFD, which is the three bytes EF BF
    // BD, so two bad bytes give two of them.
    EXPECT_EQ(ConfigGetText(reloaded, "ZONE_001", "Zone", ""), "bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(LeadingInteger, ReadsLikeAtoiWithoutOverflow) {
    struct Case {
        const char* name;
        const char* text;
        std::int64_t expected;
    };
    // The negative limit in the table is -big, which is one above the smallest 64-bit integer:
    // both signs are held at the same magnitude.
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {"digits", "42", 42},
        {"leading blanks", "  7", 7},
        {"plus", "+8", 8},
        {"minus", "-3", -3},
        {"stops at a letter", "12ab", 12},
        {"no digits", "abc", 0},
        {"empty", "", 0},
        {"sign only", "-", 0},
        {"held at the limit", "99999999999999999999999", big},
        {"held at the negative limit", "-99999999999999999999999", -big},
        {"leading zeros", "007", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LeadingInteger(c.text), c.expected);
    }
}

TEST(ConfigMemberText, ReadsAndCreatesMembers) {
    struct Case {
        const char* name;
        const char* config;
        const char* expected;
        const char* documentAfter; // the "vemra_drill" member afterwards
    };
    // Reading can change the document: a missing key or section reads as "null" and exists
    // afterwards with that value. A section that is a plain text also reads as "null" but keeps
    // its content. Texts come back as JSON, with their quotes and escapes, so North is expected as
    // "North" in quotes.
    const Case cases[] = {
        {"string", R"({"vemra_drill":{"location":"North"}})", "\"North\"",
         R"({"location":"North"})"},
        {"number", R"({"vemra_drill":{"location":12}})", "12", R"({"location":12})"},
        {"missing key is created", R"({"vemra_drill":{}})", "null", R"({"location":null})"},
        {"missing object is created", R"({})", "null", R"({"location":null})"},
        {"not an object stays", R"({"vemra_drill":"x"})", "null", R"("x")"},
        {"escaped string", R"({"vemra_drill":{"location":"a\"b"}})", R"("a\"b")",
         R"({"location":"a\"b"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigDocument document;
        ASSERT_TRUE(ParseConfigText(document, c.config));
        // Must run before the check below, since this call is what creates the missing member.
        EXPECT_EQ(ConfigMemberText(document, "vemra_drill", "location"), c.expected);
        EXPECT_EQ(ConfigSectionText(document, "vemra_drill"), c.documentAfter);
    }
}

TEST(ApplyUpdate, PlaybackListIsBounded) {
    // One byte over the bound, next to a name of exactly the permitted length, so the two rows pin
    // the limit from both sides.
    const std::string longName(MaxPlaybackNameBytes + 1, 'n');
    const std::string longestName(MaxPlaybackNameBytes, 'n');
    std::string fullList;
    for (std::size_t i = 0; i < MaxPlaybackListNames; ++i) {
        // The comma goes in front of every name but the first. A trailing one would add an empty
        // item, which counts as a name, and the list would hold 1001 instead of 1000.
        fullList += (i == 0 ? "" : ",") + std::to_string(i) + ".bin";
    }
    struct Row {
        const char* name;
        std::vector<std::string> updates;
        UpdateResult last;  // the result of the last update
        std::size_t length; // of the list afterwards
    };
    // The bound applies to the list as it would be afterwards, and a message is taken whole or not
    // at all. With a.bin present, 1000 more names would make 1001, so none is added and the length
    // stays 1. After X the count starts from zero, so one extra name fits a full list. A single
    // overlong name also drops the valid a.bin sent before it, leaving 0.
    const Row rows[] = {
        {"a full list in one message",
         {"sets^SENSOR_001^CaptureFilenameList^" + fullList},
         UpdateResult::Done,
         MaxPlaybackListNames},
        {"one more is refused and changes nothing",
         {"sets^SENSOR_001^CaptureFilenameList^" + fullList,
          "sets^SENSOR_001^CaptureFilenameList^extra.bin"},
         UpdateResult::Refused,
         MaxPlaybackListNames},
        {"one more after X fits",
         {"sets^SENSOR_001^CaptureFilenameList^" + fullList,
          "sets^SENSOR_001^CaptureFilenameList^X,extra.bin"},
         UpdateResult::Done,
         1},
        {"a message above the bound is refused whole",
         {"sets^SENSOR_001^CaptureFilenameList^a.bin",
          "sets^SENSOR_001^CaptureFilenameList^" + fullList},
         UpdateResult::Refused,
         1},
        {"the longest name",
         {"sets^SENSOR_001^CaptureFilenameList^" + longestName},
         UpdateResult::Done,
         1},
        {"a longer name",
         {"sets^SENSOR_001^CaptureFilenameList^a.bin," + longName},
         UpdateResult::Refused,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto app = AppliedFrom(TwoSensors);
        testing::internal::CaptureStdout();
        UpdateResult last = UpdateResult::Done;
        for (const std::string& update : row.updates) {
            // Just the last result is kept. Whether the earlier updates worked shows in the
            // length: the full list must still hold 1000 names after the refused extra one.
            last = ApplyUpdate(*app, update);
        }
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ResultName(last), ResultName(row.last));
        EXPECT_EQ(app->model.sensors[0]->CaptureFilenameList.size(), row.length);
        if (row.last == UpdateResult::Refused) {
            EXPECT_NE(console.find("ERROR: update refused: "), std::string::npos) << console;
        }
    }
}

// A ten-thousand-zone document, numbered as the loader names its sections.
std::string ManyZones(int count, int sections) {
    // The count and the number of sections are separate so that a document can hold sections
    // beyond its count: ManyZones(1001, 1002) leaves ZONE_1002 outside it.
    std::string text = R"({"CONFIG":{"ZoneCount":)" + std::to_string(count) + "}";
    for (int i = 1; i <= sections; ++i) {
        // Each zone's name carries its original number, so after a deletion the content tells
        // where a section came from.
        text += ",\"" + SectionName("ZONE", i) + "\":{\"Zone\":\"z" + std::to_string(i) + "\"}";
    }
    return text + "}";
}

TEST(ApplyUpdate, LoweredCountsTakeTheirSectionsAlong) {
    // Kept in a named variable for the whole test because the rows below hold pointers into its
    // text.
    const std::string thousandAndOne = ManyZones(1001, 1002);
    // ZONE_004 lies beyond the count of 3, as a section prepared for later. It must survive a
    // lowered count and come into use when the count is raised to 4.
    const char* prepared = R"({"CONFIG":{"ZoneCount":3,"ViewCount":2},
        "ZONE_001":{"Zone":"A"},"ZONE_002":{"Zone":"B"},"ZONE_003":{"Zone":"C"},
        "ZONE_004":{"Zone":"prepared"},"VIEW_002":{"Width":8}})";
    // Lowering a count removes the sections between the new and the old count: from 3 to 1,
    // ZONE_002 and ZONE_003 go and ZONE_004 stays. A count of 0 removes ZONE_001 but keeps
    // VIEW_001. Deleting ZONE_1000 of 1001 moves z1001 down and leaves ZONE_1002 alone, as it was
    // outside the count. "ZONE_01000" is not how the section is written, so it is ignored.
    RunCases({
        {"zone count lowered",
         prepared,
         "seti^CONFIG^ZoneCount^1",
         UpdateResult::Done,
         {{"/CONFIG/ZoneCount", 1},
          {"/ZONE_001/Zone", "A"},
          {"/ZONE_002", Absent()},
          {"/ZONE_003", Absent()},
          {"/ZONE_004/Zone", "prepared"}}},
        {"zone count 0",
         prepared,
         "seti^CONFIG^ZoneCount^0",
         UpdateResult::Done,
         {{"/ZONE_001", Absent()}, {"/ZONE_003", Absent()}, {"/ZONE_004/Zone", "prepared"}}},
        {"a negative count throws nothing away",
         prepared,
         "seti^CONFIG^ZoneCount^-1",
         UpdateResult::Done,
         {{"/ZONE_001/Zone", "A"}, {"/ZONE_003/Zone", "C"}}},
        {"raised count keeps and takes the prepared section",
         prepared,
         "seti^CONFIG^ZoneCount^4",
         UpdateResult::Done,
         {{"/ZONE_003/Zone", "C"}, {"/ZONE_004/Zone", "prepared"}}},
        {"view count 0 keeps VIEW_001",
         prepared,
         "seti^CONFIG^ViewCount^0",
         UpdateResult::Done,
         {{"/VIEW_001/Width", 320}, {"/VIEW_002", Absent()}}},
        {"del above 999",
         thousandAndOne.c_str(),
         "del^ZONE_1000",
         UpdateResult::Done,
         {{"/CONFIG/ZoneCount", 1000},
          {"/ZONE_999/Zone", "z999"},
          {"/ZONE_1000/Zone", "z1001"},
          {"/ZONE_1001", Absent()},
          {"/ZONE_1002/Zone", "z1002"}}},
        {"del of the last one above 999",
         thousandAndOne.c_str(),
         "del^ZONE_1001",
         UpdateResult::Done,
         {{"/CONFIG/ZoneCount", 1000}, {"/ZONE_1000/Zone", "z1000"}, {"/ZONE_1001", Absent()}}},
        {"del above the count", thousandAndOne.c_str(), "del^ZONE_1002", UpdateResult::Done, {}},
        {"del with a leading zero above 999",
         thousandAndOne.c_str(),
         "del^ZONE_01000",
         UpdateResult::Done,
         {}},
    });
}

TEST(ApplyUpdate, PicturesStayWithinTheirMemoryBudget) {
    // This document loads although its picture is above the budget, so an update can meet a size
    // that is already too large.
    const char* oversized = R"({"VIEW_001":{"Width":65535,"Height":65535}})";
    // The size counts as a product: 3840 x 2160, about 8.3 million pixels, is accepted, while a
    // map of 4096 x 65535, about 268 million, is refused. From a size already above the budget,
    // smaller pictures and unrelated keys still go through, so the user can get back down; growing
    // 40000 x 40000 to 65535 x 40000 does not. Deleting VIEW_001 is refused when the view that
    // would take its place is too large.
    RunCases({
        {"width 65535 with the default height",
         Plain,
         "seti^VIEW_001^Width^65535",
         UpdateResult::Refused,
         {}},
        {"a 4k view",
         R"({"VIEW_001":{"Width":3840}})",
         "seti^VIEW_001^Height^2160",
         UpdateResult::Done,
         {{"/VIEW_001/Height", 2160}}},
        {"a map of 4096 x 65535",
         R"({"VIEW_001":{"MapWidth":4096}})",
         "seti^VIEW_001^MapHeight^65535",
         UpdateResult::Refused,
         {}},
        {"deleting the first view brings in a larger one",
         R"({"CONFIG":{"ViewCount":2},"VIEW_002":{"Width":65535,"Height":65535}})",
         "del^VIEW_001",
         UpdateResult::Refused,
         {}},
        {"a further view is not drawn",
         Plain,
         "seti^VIEW_002^Width^65535",
         UpdateResult::Done,
         {{"/VIEW_002/Width", 65535}}},
        {"loaded above the budget: smaller is taken",
         oversized,
         "seti^VIEW_001^Height^240",
         UpdateResult::Done,
         {{"/VIEW_001/Height", 240}}},
        {"loaded above the budget: other keys are taken",
         oversized,
         "seti^CONFIG^OutputTiming^5",
         UpdateResult::Done,
         {{"/CONFIG/OutputTiming", 5}}},
        {"loaded above the budget: larger is refused",
         R"({"VIEW_001":{"Width":40000,"Height":40000}})",
         "seti^VIEW_001^Width^65535",
         UpdateResult::Refused,
         {}},
    });
}
