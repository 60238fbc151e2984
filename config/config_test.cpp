// Tests of loading, applying and saving the configuration.
#include "config/config.h"
#include "config/config_json.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <sys/stat.h>

using nlohmann::json;

namespace {

// An application whose configuration comes from the given text.
std::unique_ptr<Application> AppliedFrom(const std::string& text) {
    // The application is returned by pointer, so the addresses of its records stay the same for
    // the tests that compare them.
    auto app = std::make_unique<Application>();
    // A fixed folder makes the joined WebRoot predictable: the default "." becomes "./." in the
    // settings.
    app->settings.configDir = "./";
    std::string error;
    // EXPECT and not ASSERT, because ASSERT macros return without a value and do not compile in a
    // function that returns one. A refused text is therefore reported, and the test goes on with
    // what was applied.
    EXPECT_TRUE(ParseConfigText(app->settings.config, text, &error)) << error;
    EXPECT_TRUE(ApplyConfig(*app, &error)) << error;
    return app;
}

// The reference is const, so indexing it cannot add a key by accident. In return, indexing a
// missing key is not allowed on a const value, which is why tests check contains() first where a
// key may be absent.
const json& Doc(Application& app) { return DocumentJson(app.settings.config); }

} // namespace

TEST(ConfigLoad, EmptyObjectFillsEveryDefault) {
    auto app = AppliedFrom("{}");
    const json& doc = Doc(*app);
    // The three counts default to 1, so an empty object grows to CONFIG and one section each for
    // view, sensor and zone.
    ASSERT_EQ(doc.size(), 4u);
    // Fifteen keys from the table and WebRoot, which is read separately. The three sizes below
    // equal the lengths of their tables, so adding a key to the schema means raising the number
    // here.
    EXPECT_EQ(doc["CONFIG"].size(), 16u);
    EXPECT_EQ(doc["VIEW_001"].size(), 23u);
    EXPECT_EQ(doc["SENSOR_001"].size(), 31u);
    EXPECT_EQ(doc["ZONE_001"].size(), 16u);

    EXPECT_EQ(doc["CONFIG"]["Title"], "Quarrimond");
    EXPECT_EQ(doc["CONFIG"]["RequestPort"], 8888);
    EXPECT_EQ(doc["CONFIG"]["WebRoot"], ".");
    EXPECT_EQ(doc["CONFIG"]["AccessToken"], "");
    EXPECT_EQ(doc["CONFIG"]["HumanDetect"], true);
    EXPECT_EQ(doc["CONFIG"]["PeopleSource"], "camera");
    EXPECT_EQ(doc["VIEW_001"]["View"], "VIEW_001");
    EXPECT_EQ(doc["VIEW_001"]["JpegQuality"], 60);
    // The type is checked and not the value, because the JSON library compares 0 and 0.0 as equal.
    // It shows that a default is stored with the type of its member, not as the integer in the
    // table.
    EXPECT_TRUE(doc["VIEW_001"]["MapZoom"].is_number_float());
    EXPECT_EQ(doc["SENSOR_001"]["Sensor"], "SENSOR_001");
    EXPECT_EQ(doc["SENSOR_001"]["IpAddress"], "192.168.0.105");
    EXPECT_EQ(doc["SENSOR_001"]["CaptureFilename"], "TofCapture.bin");
    EXPECT_EQ(doc["SENSOR_001"]["AngleX"].get<double>(), 90.0);
    // The expected value is the float widened to double. A plain 0.1 would not compare equal to
    // the stored 0.10000000149011612.
    EXPECT_EQ(doc["SENSOR_001"]["FarSignalCutoff"].get<double>(), double(0.1f));
    EXPECT_EQ(doc["ZONE_001"]["Zone"], "ZONE_001");
    EXPECT_EQ(doc["ZONE_001"]["LevelLow"], -1);

    EXPECT_EQ(app->settings.ViewCount, 1);
    EXPECT_EQ(app->model.views.size(), 1u);
    EXPECT_EQ(app->model.sensors.size(), 1u);
    EXPECT_EQ(app->model.zones.size(), 1u);
    // The folder "./" and the value "." are joined as plain text, with no tidying of the path.
    EXPECT_EQ(app->settings.WebRoot, "./.");
    EXPECT_EQ(app->model.sensors[0]->Sensor, "SENSOR_001");
    EXPECT_EQ(app->model.sensors[0]->lastFrameNumber, -1);
}

// The folder is put in front of WebRoot unless the value begins with a slash. The join is textual,
// so "../www" keeps its dots behind the folder.
TEST(ConfigLoad, WebRootRelativeToTheConfigurationUnlessAbsolute) {
    struct Case {
        const char* name;
        const char* configDir;
        const char* webRoot;
        const char* expected;
    };
    const Case cases[] = {
        {"default", "./", ".", "./."},
        {"relative", "/etc/depthwatch/", "../www", "/etc/depthwatch/../www"},
        {"absolute", "/etc/depthwatch/", "/usr/share/depthwatch/www", "/usr/share/depthwatch/www"},
        {"absolute, no folder", "", "/srv/www", "/srv/www"},
        {"relative, no folder", "", "www", "www"},
        {"empty", "/etc/x/", "", "/etc/x/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        app.settings.configDir = c.configDir;
        std::string error;
        // The nested braces make an object, since each inner list is a pair that begins with a
        // string. Dumping it to text sends the value through the same parser as a file.
        const json text = {{"CONFIG", {{"WebRoot", c.webRoot}}}};
        ASSERT_TRUE(ParseConfigText(app.settings.config, text.dump(), &error)) << error;
        ASSERT_TRUE(ApplyConfig(app, &error)) << error;
        EXPECT_EQ(app.settings.WebRoot, c.expected);
        // The settings read again each cycle find the same folder.
        ReapplySettings(app);
        // This holds because the join starts from the document's value. Joining onto the field,
        // which already has the folder, would give "././." after a second pass.
        EXPECT_EQ(app.settings.WebRoot, c.expected);
        // The document keeps the value as written.
        EXPECT_EQ(Doc(app)["CONFIG"]["WebRoot"], c.webRoot);
    }
}

// Number and boolean keys convert between each other within limits: a float loses its fraction
// toward zero, and true and false become 1 and 0. The opposite direction, a number for a boolean
// key, is refused, as BrokenDocumentsAreRefusedAndChangeNothing shows.
TEST(ConfigLoad, ValuesAreReadWithTheKeysConversions) {
    struct Case {
        const char* name;
        const char* text;
        std::int32_t requestPort;
        float angleX;
        bool humanDetect;
    };
    const Case cases[] = {
        {"null counts as missing", R"({"CONFIG":{"RequestPort":null}})", 8888, 90, true},
        {"float into integer truncates", R"({"CONFIG":{"RequestPort":7.9}})", 7, 90, true},
        {"negative float truncates toward zero", R"({"CONFIG":{"RequestPort":-7.9}})", -7, 90,
         true},
        {"true reads as 1", R"({"CONFIG":{"RequestPort":true}})", 1, 90, true},
        {"integer into float", R"({"SENSOR_001":{"AngleX":3}})", 8888, 3.0f, true},
        {"false into float", R"({"SENSOR_001":{"AngleX":false}})", 8888, 0.0f, true},
        {"boolean kept", R"({"CONFIG":{"HumanDetect":false}})", 8888, 90, false},
        {"text after the first value is ignored", R"({"CONFIG":{"RequestPort":1}} trailing)", 1, 90,
         true},
    };
    // Each row sets at most one key, so the other two of the three checks also prove that
    // unrelated keys keep their defaults of 8888, 90 and true.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = AppliedFrom(c.text);
        EXPECT_EQ(app->settings.RequestPort, c.requestPort);
        EXPECT_EQ(app->model.sensors[0]->AngleX, c.angleX);
        EXPECT_EQ(app->settings.HumanDetect, c.humanDetect);
    }
    auto app = AppliedFrom(R"({"CONFIG":{"RequestPort":null}})");
    // The null is overwritten in the document itself, so a later read or save finds the default
    // and not the null.
    EXPECT_EQ(Doc(*app)["CONFIG"]["RequestPort"], 8888);
}

// A missing key and a null both end as "camera". Values other than the two accepted ones are
// covered by the refused documents further down.
TEST(ConfigLoad, PeopleSource) {
    struct Case {
        const char* text;
        const char* source;
    };
    const Case cases[] = {
        {R"({})", "camera"},
        {R"({"CONFIG":{"PeopleSource":null}})", "camera"},
        {R"({"CONFIG":{"PeopleSource":"camera"}})", "camera"},
        {R"({"CONFIG":{"PeopleSource":"depth"}})", "depth"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto app = AppliedFrom(c.text);
        EXPECT_EQ(app->settings.PeopleSource, c.source);
        // value() returns its second argument when the key is absent, so this lookup works on the
        // const document without a contains() check.
        EXPECT_EQ(Doc(*app)["CONFIG"].value("PeopleSource", "camera"), c.source);
    }
}

// ViewCount asks for two views while the document describes one. The second section is created
// from defaults, and its View key takes the section name because the schema gives nullptr there.
TEST(ConfigLoad, MissingViewSectionIsCreatedWithItsOwnName) {
    auto app = AppliedFrom(R"({"CONFIG":{"ViewCount":2},"VIEW_001":{"Zoom":2.5}})");
    ASSERT_EQ(app->model.views.size(), 2u);
    // 2.5 is exact in single precision, so the comparison needs no tolerance.
    EXPECT_EQ(app->model.views[0].Zoom, 2.5f);
    EXPECT_EQ(app->model.views[1].View, "VIEW_002");
    EXPECT_EQ(Doc(*app)["VIEW_002"]["View"], "VIEW_002");
}

// The limit is applied to the record, not to the document: after applying 5000 the sensor works
// with 1000 while the document still says 5000.
TEST(ConfigLoad, TemporalFilterIsHeldAtOneThousand) {
    auto app = AppliedFrom(R"({"SENSOR_001":{"TemporalFilter":5000}})");
    EXPECT_EQ(app->model.sensors[0]->TemporalFilter, 1000);
    EXPECT_EQ(Doc(*app)["SENSOR_001"]["TemporalFilter"], 5000);
}

TEST(ConfigLoad, CountChangeRebuildsOnlyItsOwnArray) {
    auto app = AppliedFrom(R"({"CONFIG":{"ZoneCount":3,"SensorCount":2}})");
    // These run-time fields tell a kept zone from a rebuilt one: a new record would start with
    // both at 0.
    app->model.zones[0].triggered = 1;
    app->model.zones[0].count = 7;
    // The raw address identifies the record. It remains valid after the rebuild below because the
    // old sensors are moved to replacedSensors and not destroyed.
    Sensor* firstSensor = app->model.sensors[0].get();
    app->model.views[0].ShiftX = 99; // run-time value, replaced by the next read

    // Same counts: arrays and run-time contents are kept.
    ASSERT_TRUE(ApplyConfig(*app));
    EXPECT_EQ(app->model.zones[0].triggered, 1);
    EXPECT_EQ(app->model.sensors[0].get(), firstSensor);
    // The array was kept, but its keys were read again, so the 99 set in the record gives way to
    // the document's 0.
    EXPECT_EQ(app->model.views[0].ShiftX, 0);

    // Lowering ZoneCount rebuilds the zones only; ZONE_003 stays in the document.
    ConfigSetInt(app->settings.config, "CONFIG", "ZoneCount", 2);
    ASSERT_TRUE(ApplyConfig(*app));
    ASSERT_EQ(app->model.zones.size(), 2u);
    // Zones that lie within both the old and the new count lose their run-time contents too,
    // because the whole array is made anew.
    EXPECT_EQ(app->model.zones[0].triggered, 0);
    EXPECT_EQ(app->model.zones[0].count, 0);
    EXPECT_EQ(app->model.sensors[0].get(), firstSensor);
    // Still false although AppliedFrom has already built the sensor array once: the first
    // application does not count as a rebuild.
    EXPECT_FALSE(app->runtime.loader.sensorsRebuilt);
    // Lowering a count does not delete sections, so raising it again later finds the old settings
    // of ZONE_003.
    EXPECT_TRUE(Doc(*app).contains("ZONE_003"));

    // Changing SensorCount rebuilds the sensors and flags them for opening.
    EXPECT_TRUE(app->model.replacedSensors.empty());
    ConfigSetInt(app->settings.config, "CONFIG", "SensorCount", 3);
    ASSERT_TRUE(ApplyConfig(*app));
    ASSERT_EQ(app->model.sensors.size(), 3u);
    EXPECT_TRUE(app->runtime.loader.sensorsRebuilt);
    for (auto& sensor : app->model.sensors) {
        EXPECT_EQ(sensor->lastFrameNumber, -1);
    }
    // SENSOR_003 was not in the document, so it is created with its defaults and named after its
    // section.
    EXPECT_EQ(app->model.sensors[2]->Sensor, "SENSOR_003");
    // The old records are kept for the caller, which closes their cameras before they go.
    ASSERT_EQ(app->model.replacedSensors.size(), 2u);
    // The same address proves that the record itself was moved and not copied. A copy would leave
    // the caller closing a camera on a different record.
    EXPECT_EQ(app->model.replacedSensors[0].get(), firstSensor);
    EXPECT_EQ(app->model.replacedSensors[1]->Sensor, "SENSOR_002");
}

// Which applications hand old sensor records to the caller: only a change of SensorCount after
// the first application replaces them, and a refused document replaces nothing.
TEST(ConfigLoad, OnlyARebuiltSensorArrayHandsOverTheOldSensors) {
    struct Case {
        const char* name;
        const char* key;
        std::int32_t value;
        bool applies;
        std::size_t replaced;
    };
    // The expected number is the size of the old array, 2, whatever the new count is: going to 3
    // sensors and going to 0 both hand over 2 records. A count of 65 is refused in validation,
    // before any array is touched.
    const Case cases[] = {
        {"same counts", "ZoneCount", 1, true, 0},
        {"another zone count", "ZoneCount", 4, true, 0},
        {"another view count", "ViewCount", 3, true, 0},
        {"one sensor more", "SensorCount", 3, true, 2},
        {"no sensor", "SensorCount", 0, true, 2},
        {"a sensor count above the limit", "SensorCount", MaxSensorCount + 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = AppliedFrom(R"({"CONFIG":{"ZoneCount":1,"SensorCount":2}})");
        // The first application builds the sensors without handing over anything, so records found
        // after the second one come from that second call.
        EXPECT_TRUE(app->model.replacedSensors.empty());
        ConfigSetInt(app->settings.config, "CONFIG", c.key, c.value);
        EXPECT_EQ(ApplyConfig(*app), c.applies);
        EXPECT_EQ(app->model.replacedSensors.size(), c.replaced);
        // The flag and the handed-over records go together: neither appears without the other in
        // these rows.
        EXPECT_EQ(app->runtime.loader.sensorsRebuilt, c.replaced != 0);
    }
}

TEST(ConfigLoad, PrepareSensorGivesNoDataFrames) {
    Sensor sensor;
    // Values that no reset frame can hold are planted first, so the checks below fail if a frame
    // or the frame number is left as it was.
    sensor.depthFrame.data[5] = 1234;
    sensor.pointFrame.points[7] = {1, 2, 3};
    sensor.lastFrameNumber = 17;
    PrepareSensor(sensor);
    EXPECT_EQ(sensor.lastFrameNumber, -1);
    EXPECT_EQ(sensor.depthFrame.width, 320);
    EXPECT_EQ(sensor.depthFrame.height, 240);
    // 320 x 240 samples make 76800.
    EXPECT_EQ(sensor.irFrame.sampleCount, 76800);
    EXPECT_EQ(sensor.depthFrame.data[5], NoMeasurement);
    // The last sample of the buffer is checked as well, so the reset has to reach the end of its
    // capacity.
    EXPECT_EQ(sensor.irFrame.data[MaxFrameSamples - 1], NoMeasurement);
    EXPECT_EQ(sensor.pointFrame.points[7].x, 65535.0f);
    EXPECT_EQ(sensor.pointFrame.points[7].z, 65535.0f);
    EXPECT_TRUE(sensor.awaitingFirstFrame);
}

TEST(ConfigLoad, CountsOfZeroAndBelow) {
    // The capture starts before the application is made, because the message is printed during the
    // first ApplyConfig inside AppliedFrom.
    testing::internal::CaptureStdout();
    auto app = AppliedFrom(R"({"CONFIG":{"ViewCount":0,"SensorCount":-2,"ZoneCount":0}})");
    ASSERT_TRUE(ApplyConfig(*app)); // a second pass reports nothing new
    std::string out = testing::internal::GetCapturedStdout();
    // A negative count is reported and treated as 0, while a count of exactly 0 is accepted
    // without a word. Two applications ran, so a message repeated on each pass would appear twice
    // here and fail.
    EXPECT_EQ(out, "ERROR: SensorCount -2 counts as 0\n");
    EXPECT_EQ(app->settings.ViewCount, 0);
    // The setting keeps its 0 while the array holds one view, so code must not take ViewCount for
    // the size of the views.
    ASSERT_EQ(app->model.views.size(), 1u); // the pictures still use VIEW_001
    EXPECT_EQ(app->model.views[0].View, "VIEW_001");
    EXPECT_TRUE(app->model.sensors.empty());
    EXPECT_TRUE(app->model.zones.empty());
}

// Documents are refused at two stages. Text that is not a JSON object already fails in
// ParseConfigText; a well-formed object with a wrong type or range parses and is then refused by
// ApplyConfig. The parses field says which stage a row belongs to.
TEST(ConfigLoad, BrokenDocumentsAreRefusedAndChangeNothing) {
    struct Case {
        const char* name;
        const char* text;
        bool parses;
        const char* problem;
    };
    // The numbers are chosen to hit one limit each. 4294967296 is 2 to the 32nd and cannot be
    // stored in 32 bits, while 2000000000 can, so it gets as far as the limit on zones. 1e300 is a
    // valid double but far beyond the largest float, about 3.4e38.
    const Case cases[] = {
        {"not JSON", "{\"CONFIG\":", false, "not valid JSON"},
        {"empty file", "", false, "not valid JSON"},
        {"top level array", "[1,2]", false, "top level is not an object"},
        {"section not an object", R"({"CONFIG":5})", true, "CONFIG is not an object"},
        {"view section not an object", R"({"VIEW_001":"x"})", true, "VIEW_001 is not an object"},
        {"text key given a number", R"({"CONFIG":{"Title":5}})", true, "CONFIG.Title"},
        {"boolean key given a number", R"({"ZONE_001":{"Enabled":1}})", true, "ZONE_001.Enabled"},
        {"integer key given a string", R"({"CONFIG":{"RequestPort":"80"}})", true,
         "CONFIG.RequestPort is not a number"},
        {"integer outside 32 bits", R"({"CONFIG":{"RequestPort":4294967296}})", true,
         "outside the 32-bit"},
        {"float outside single precision", R"({"SENSOR_001":{"AngleX":1e300}})", true,
         "single-precision"},
        {"WebRoot not text", R"({"CONFIG":{"WebRoot":[]}})", true, "CONFIG.WebRoot"},
        {"huge zone count", R"({"CONFIG":{"ZoneCount":2000000000}})", true,
         "CONFIG.ZoneCount 2000000000 is above the limit of 10000"},
        {"too many sensors", R"({"CONFIG":{"SensorCount":65}})", true, "above the limit of 64"},
        {"unknown people source", R"({"CONFIG":{"PeopleSource":"radar"}})", true,
         "CONFIG.PeopleSource \"radar\" is not \"camera\" or \"depth\""},
        {"people source in capitals", R"({"CONFIG":{"PeopleSource":"Depth"}})", true,
         "CONFIG.PeopleSource \"Depth\""},
        {"people source not text", R"({"CONFIG":{"PeopleSource":1}})", true,
         "CONFIG.PeopleSource is not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The application starts from a good document, so there is a known state that a refusal
        // must leave alone.
        auto app = AppliedFrom(R"({"CONFIG":{"Title":"Good"}})");
        std::string error;
        ConfigDocument document;
        ASSERT_EQ(ParseConfigText(document, c.text, &error), c.parses) << error;
        if (c.parses) {
            // The document is replaced while the records still come from the good one, as happens
            // when a running service loads a new file.
            app->settings.config = document;
            EXPECT_FALSE(ApplyConfig(*app, &error));
        }
        // A part of the message is enough, so its wording may change around the section and key
        // that it has to name.
        EXPECT_NE(error.find(c.problem), std::string::npos) << error;
        EXPECT_EQ(app->settings.Title, "Good");
    }
}

// ZoneCount is 1 by default, so ZONE_002 is outside what is applied, and "other" is no known
// section. Both may hold a value of any type, and applying the document keeps them.
TEST(ConfigLoad, SectionsBeyondTheCountsAreNotChecked) {
    auto app = AppliedFrom(R"({"ZONE_002":"anything","other":[1]})");
    EXPECT_EQ(Doc(*app)["ZONE_002"], "anything");
}

// Rounding goes toward minus infinity, so -0.001 becomes -0.01 and not 0. It must still leave a
// value alone that already is the nearest float to a hundredth.
TEST(ConfigFloat, RoundsDownToHundredthsWithoutDrift) {
    struct Case {
        float input;
        float expected;
    };
    // 0.53f is really about 0.52999997 and -2.38f about -2.3800001, so a bare floor of 100 times
    // the value would give 0.52 and -2.39. Neighbouring floats near 1e9 are 64 apart, so there are
    // no hundredths to drop and the value comes back unchanged.
    const Case cases[] = {
        {12.345f, 12.34f}, {0.999f, 0.99f}, {-0.001f, -0.01f}, {-0.5f, -0.5f},
        {1.239f, 1.23f},   {0.53f, 0.53f},  {-0.15f, -0.15f},  {-2.38f, -2.38f},
        {0.1f, 0.1f},      {90.0f, 90.0f},  {0.0f, 0.0f},      {1234.567f, 1234.56f},
        {-1e-7f, -0.01f},  {1e9f, 1e9f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        float once = RoundDownToHundredths(c.input);
        EXPECT_EQ(once, c.expected);
        // Values are rounded again on later saves, so a second rounding must change nothing;
        // otherwise a setting would creep down by 0.01 each time.
        EXPECT_EQ(RoundDownToHundredths(once), once);
    }
    // NaN is not equal to itself, so it cannot be a row of the table and needs isnan.
    EXPECT_TRUE(std::isnan(RoundDownToHundredths(NAN)));
}

TEST(ConfigSave, FileFormatAndRoundTrip) {
    TempDir dir;
    // The text mixes known keys with an unknown key, Comment, and an unknown section whose members
    // are out of order. Saving has to keep both, because the document is more than the keys the
    // loader reads.
    auto app = AppliedFrom(
        R"({"CONFIG":{"Title":"Salle é","Comment":"kept"},"SENSOR_001":{"AngleX":12.345,
            "LocationX":-2.38},"extra":{"b":1,"a":2}})");
    const std::string path = dir / "config.json";
    ASSERT_TRUE(SaveConfig(*app, path));
    const std::string first = ReadWholeFile(path);
    // Four spaces of indent and keys in alphabetical order: the JSON library sorts object members,
    // so AccessToken comes before CaptureLength whatever the order of the schema. The same sorting
    // puts "a" before "b" in the extra section below.
    EXPECT_NE(first.find("\n    \"CONFIG\": {\n        \"AccessToken\": \"\",\n        "
                         "\"CaptureLength\": 0,"),
              std::string::npos);
    EXPECT_NE(first.find("\"Title\": \"Salle é\""), std::string::npos); // UTF-8 unescaped
    EXPECT_NE(first.find("\"Comment\": \"kept\""), std::string::npos);
    // 12.345 is rounded down to 12.34 when saved, and the nearest float to that, widened to
    // double, prints as 12.34000015258789.
    EXPECT_NE(first.find("\"AngleX\": 12.34000015258789"), std::string::npos);
    EXPECT_NE(first.find("\"FarSignalCutoff\": 0.10000000149011612"), std::string::npos);
    EXPECT_NE(first.find("\"extra\": {\n        \"a\": 2,\n        \"b\": 1\n    }"),
              std::string::npos);
    // The file ends with exactly one line end: the last character is one and the character before
    // it is not.
    EXPECT_EQ(first.back(), '\n');
    EXPECT_NE(first[first.size() - 2], '\n');
    // The file must hold WebRoot as it was written, not the joined "./." of the settings. Saving
    // the joined value would put the folder in front once more at each load.
    EXPECT_EQ(first.find("WebRoot\": \"./"), std::string::npos);

    // Load, apply and save again, several times: the file does not change.
    for (int i = 0; i < 4; ++i) {
        // A fresh application in every round means that nothing but the file carries the settings
        // over, so a value that drifts would show as a difference from the first text.
        Application again;
        again.settings.configDir = "./";
        ASSERT_TRUE(LoadConfigFile(again.settings.config, path));
        ASSERT_TRUE(ApplyConfig(again));
        // This negative value sits slightly below its hundredth as a float, so it is the kind that
        // would slip to -2.39 without the care taken in RoundDownToHundredths.
        EXPECT_EQ(again.model.sensors[0]->LocationX, -2.38f);
        ASSERT_TRUE(SaveConfig(again, path));
        EXPECT_EQ(ReadWholeFile(path), first);
    }
}

TEST(ConfigSave, InvalidUtf8IsReplacedNotFatal) {
    TempDir dir;
    auto app = AppliedFrom("{}");
    // The bytes ff and fe cannot occur in UTF-8. The JSON library throws on such text by default
    // when writing, so one bad title would otherwise stop the whole save. The title is set in the
    // record to show that saving copies it into the document.
    app->settings.Title = std::string("bad \xff\xfe bytes");
    // The length of 7 is given because a string made from the bare literal would end at the null
    // character and never contain it.
    ConfigSetText(app->settings.config, "CONFIG", "Other", std::string("nul\0cut", 7));
    ASSERT_TRUE(SaveConfig(*app, dir / "c.json"));
    const std::string text = ReadWholeFile(dir / "c.json");
    // Each bad byte becomes one replacement character, U+FFFD, which takes the three bytes ef bf
    // bd in UTF-8; hence the sequence appears twice.
    EXPECT_NE(text.find("bad \xef\xbf\xbd\xef\xbf\xbd bytes"), std::string::npos);
    // A text value is cut at its first null character, so "cut" is not written.
    EXPECT_NE(text.find("\"Other\": \"nul\""), std::string::npos);
    ConfigDocument reread;
    // Reading the file back proves that the replacements left valid JSON.
    EXPECT_TRUE(LoadConfigFile(reread, dir / "c.json"));
}

TEST(ConfigSave, FailedSaveIsReportedAndLeavesTheFile) {
    // A folder that does not exist fails for root too (root writes into read-only folders).
    TempDir dir;
    auto app = AppliedFrom("{}");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(SaveConfig(*app, dir / "missing/config.json"));
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 matches at the start alone, so the message has to be the first thing
    // printed.
    EXPECT_EQ(out.rfind("ERROR: cannot save ", 0), 0u) << out;

    // A save never leaves a temporary file or a partial target behind.
    const std::string path = dir / "config.json";
    // An existing target is needed here to see that the save replaces it in place and does not
    // leave a second file beside it.
    WriteWholeFile(path, "{\"CONFIG\":{\"Title\":\"old\"}}");
    ASSERT_TRUE(SaveConfig(*app, path));
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        (void)entry;
        ++entries;
    }
    // One entry is the target itself; a leftover temporary file in the folder would make it two.
    EXPECT_EQ(entries, 1);
}

TEST(ConfigSave, RemoveNumberedSection) {
    struct Case {
        const char* name;
        int n;
        std::vector<std::string> expectedNames; // names left, in order, with their former names
    };
    // The names S1 to S3 stay inside the sections, so they show where each one came from. Removing
    // number 2 moves S3 from SENSOR_003 to SENSOR_002 and leaves no SENSOR_003. A number outside 1
    // to 3 must remove nothing, and must not shift anything either.
    const Case cases[] = {
        {"middle", 2, {"S1", "S3"}},
        {"last", 3, {"S1", "S2"}},
        {"first", 1, {"S2", "S3"}},
        {"zero changes nothing", 0, {"S1", "S2", "S3"}},
        {"above the count changes nothing", 4, {"S1", "S2", "S3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigDocument document;
        ParseConfigText(document, R"({"SENSOR_001":{"Sensor":"S1"},"SENSOR_002":{"Sensor":"S2"},
                                      "SENSOR_003":{"Sensor":"S3"},"ZONE_001":{}})");
        RemoveNumberedSection(document, "SENSOR", c.n, 3);
        const json& doc = DocumentJson(document);
        // All three numbers are visited, not just the ones expected to remain, so a last section
        // left behind after the shift is caught as well.
        for (std::size_t i = 0; i < 3; ++i) {
            std::string name = SectionName("SENSOR", int(i) + 1);
            if (i < c.expectedNames.size()) {
                ASSERT_TRUE(doc.contains(name)) << name;
                EXPECT_EQ(doc[name]["Sensor"], c.expectedNames[i]);
            } else {
                EXPECT_FALSE(doc.contains(name)) << name;
            }
        }
        // Sections with another prefix keep their numbers.
        EXPECT_TRUE(doc.contains("ZONE_001"));
    }
}

TEST(ConfigLoad, CachedLoadSeesEveryChangeOfTheFile) {
    TempDir dir;
    const std::string path = dir / "c.json";
    WriteWholeFile(path, R"({"CONFIG":{"Title":"one"}})");
    ConfigDocument document;
    bool read = false;
    // A fresh document has no remembered file, so the first cached load has to read it.
    ASSERT_TRUE(LoadConfigFileCached(document, path, nullptr, &read));
    EXPECT_TRUE(read);
    EXPECT_EQ(ConfigGetText(document, "CONFIG", "Title", ""), "one");
    // An unchanged file is not read again: a change made in memory (by a command whose save
    // failed) stays in force.
    ConfigSetText(document, "CONFIG", "Title", "changed in memory");
    ASSERT_TRUE(LoadConfigFileCached(document, path, nullptr, &read));
    // The flag is set to false on a skipped read, so a caller may reuse one variable without
    // clearing it between calls.
    EXPECT_FALSE(read);
    EXPECT_EQ(ConfigGetText(document, "CONFIG", "Title", ""), "changed in memory");
    // Forgotten, the file is read again.
    ForgetConfigFile(document);
    ASSERT_TRUE(LoadConfigFileCached(document, path, nullptr, &read));
    EXPECT_TRUE(read);
    EXPECT_EQ(ConfigGetText(document, "CONFIG", "Title", ""), "one");
    // Same size, rewritten in place.
    WriteWholeFile(path, R"({"CONFIG":{"Title":"two"}})");
    // "one" and "two" have the same length, so the size does not change, and rewriting in place
    // should leave the inode alone too. That leaves the file times to give the change away.
    ASSERT_TRUE(LoadConfigFileCached(document, path, nullptr, &read));
    EXPECT_TRUE(read);
    EXPECT_EQ(ConfigGetText(document, "CONFIG", "Title", ""), "two");
    // Replaced by a broken file: an error, and the document stays as it was.
    WriteWholeFile(path, R"({"CONFIG":)");
    std::string error;
    EXPECT_FALSE(LoadConfigFileCached(document, path, &error));
    // The failed parse must not touch the document, so the service can go on with its last good
    // settings.
    EXPECT_EQ(ConfigGetText(document, "CONFIG", "Title", ""), "two");
    std::filesystem::remove(path);
    // A missing file is an error even though the document still holds earlier contents: the cache
    // does not hide that the file is gone.
    EXPECT_FALSE(LoadConfigFileCached(document, path, &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

// A file holding an access token is readable by its owner alone; others keep their mode.
TEST(ConfigSave, FileWithAnAccessTokenIsPrivate) {
    // The text is a std::string and not a C string because the last row is put together at run
    // time.
    struct Row {
        const char* name;
        std::string config;
        unsigned mode;
    };
    const Row rows[] = {
        {"no token", R"({"CONFIG":{}})", 0644},
        {"empty token", R"({"CONFIG":{"AccessToken":""}})", 0644},
        {"token", R"({"CONFIG":{"AccessToken":"sha256:00:)" + std::string(64, 'a') + "\"}}", 0600},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto app = AppliedFrom(row.config);
        const std::string path = dir / "config.json";
        ASSERT_TRUE(SaveConfig(*app, path));
        // The word struct is needed because a function named stat exists beside the type, and the
        // plain name means the function.
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // The mask keeps the nine permission bits and drops the file type, which st_mode also
        // carries. 0600 leaves reading and writing to the owner alone.
        EXPECT_EQ(info.st_mode & 0777, row.mode);
    }
}

TEST(ConfigSave, TextWithoutAKey) {
    auto app = AppliedFrom(R"({"CONFIG":{"AccessToken":"secret","Title":"T"}})");
    EXPECT_EQ(app->settings.AccessToken, "secret");
    const std::string text =
        ConfigTextWithoutKey(app->settings.config, "CONFIG", "AccessToken", -1);
    // The name of the key is searched for, so the whole member has to be gone and not just its
    // value.
    EXPECT_EQ(text.find("AccessToken"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Title\":\"T\""), std::string::npos) << text;
    // The document itself keeps the key.
    EXPECT_NE(ConfigText(app->settings.config, -1).find("\"AccessToken\":\"secret\""),
              std::string::npos);
}

// The view's three pictures are decided together and before the map, which gets what is left of
// the budget. Pictures that do not fit take nothing, so an oversized view leaves all of the budget
// to the map.
TEST(PictureBudget, PlanKeepsTheViewPicturesFirst) {
    struct Row {
        const char* name;
        std::int32_t width, height, mapWidth, mapHeight;
        bool viewPictures, map;
        std::uint64_t asked;
    };
    // This is 12884508675 bytes, more than 32 bits can hold, so the ull suffix has to stand on the
    // first factor to make the whole product 64 bits wide.
    const std::uint64_t huge = 65535ull * 65535 * 3;
    // The budget is 134217728 bytes. The 4k row needs 74649600 for the view and 50331648 for the
    // map, together 124981248, and fits. In the last row the view takes 134184960, which leaves
    // 32768 bytes and so no room for the same map. Sides out of range cost 0 bytes, so both flags
    // stay true there.
    const Row rows[] = {
        {"defaults", 320, 240, 320, 240, true, true, 4 * 320 * 240 * 3},
        {"4k view and a 4096 map", 3840, 2160, 4096, 4096, true, true,
         3ull * 3840 * 2160 * 3 + 4096ull * 4096 * 3},
        {"oversized view, small map", 65535, 65535, 320, 240, false, true,
         3 * huge + 320 * 240 * 3},
        {"small view, oversized map", 320, 240, 65535, 65535, true, false,
         3 * 320 * 240 * 3 + huge},
        {"both oversized", 65535, 65535, 65535, 65535, false, false, 4 * huge},
        {"a side out of range is not drawn and costs nothing", 0, 240, -5, 70000, true, true, 0},
        {"each fits, together not: the map goes", 4096, 3640, 4096, 4096, true, false,
         3ull * 4096 * 3640 * 3 + 4096ull * 4096 * 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PicturePlan plan = PlanPictures(row.width, row.height, row.mapWidth, row.mapHeight);
        EXPECT_EQ(plan.viewPictures, row.viewPictures);
        EXPECT_EQ(plan.map, row.map);
        // asked counts all four pictures even when some are refused, while bytes counts those that
        // are drawn and therefore must stay within the budget.
        EXPECT_EQ(plan.asked, row.asked);
        EXPECT_LE(plan.bytes, PictureMemoryBudget);
    }
}

TEST(PictureBudget, FileAboveTheBudgetLoadsWithOneErrorLine) {
    struct Row {
        const char* name;
        const char* config;
        const char* said; // in the one error line; empty: no line
    };
    // Exceeding the budget is not a configuration error: ApplyConfig still succeeds and the
    // pictures are left out. The last row has a huge second view, which costs nothing because the
    // budget looks at VIEW_001 alone.
    const Row rows[] = {
        {"within", R"({"VIEW_001":{"Width":640,"Height":480}})", ""},
        {"view pictures", R"({"VIEW_001":{"Width":65535,"Height":65535}})",
         "the x, y and z pictures are not drawn"},
        {"map", R"({"VIEW_001":{"MapWidth":65535,"MapHeight":65535}})",
         "the map picture is not drawn"},
        {"both",
         R"({"VIEW_001":{"Width":65535,"Height":65535,"MapWidth":65535,"MapHeight":65535}})",
         "the x, y, z and map pictures are not drawn"},
        {"a further view is not drawn", R"({"VIEW_002":{"Width":65535,"Height":65535}})", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The capture spans the application inside AppliedFrom and the repeated one, so the single
        // line expected below also means that the second pass stayed silent.
        testing::internal::CaptureStdout();
        auto app = AppliedFrom(row.config);
        std::string error;
        EXPECT_TRUE(ApplyConfig(*app, &error)); // applied again: nothing new to say
        const std::string out = testing::internal::GetCapturedStdout();
        // Rows without an expected message require that nothing at all was printed.
        if (*row.said == '\0') {
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(out.rfind("ERROR: the pictures of VIEW_001 need ", 0), 0u) << out;
        EXPECT_NE(out.find(row.said), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST(ConfigSave, SymlinkedFileIsSavedThroughTheLink) {
    const std::string token = "sha256:00:" + std::string(64, 'a');
    struct Row {
        const char* name;
        const char* link;   // the configuration path the service is given
        const char* target; // where the link chain ends, relative to the folder
        const char* chain;  // a link in between ("" for none)
        bool absolute;      // the first link names its target with an absolute path
        bool holdsToken;
    };
    const Row rows[] = {
        {"relative link", "config.json", "real/config.json", "", false, false},
        {"absolute link", "config.json", "real/config.json", "", true, false},
        {"chain of two links", "config.json", "real/config.json", "middle.json", false, false},
        {"link with a token", "config.json", "real/config.json", "", false, true},
        {"dangling link", "config.json", "real/new.json", "", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::filesystem::create_directory(dir.path / "real");
        const std::string target = dir / row.target;
        // The dangling row leaves its target out, so the save has to create the file at the place
        // the link points to.
        if (std::string(row.name) != "dangling link") {
            WriteWholeFile(target, R"({"CONFIG":{"Title":"old"}})");
            // The mode is set explicitly so that it does not depend on the umask. For the row with
            // a token this also shows that an existing file is narrowed from 0644 to 0600.
            chmod(target.c_str(), 0644);
        }
        // With a chain the first link points to the link in between, otherwise straight to the
        // target: config.json to middle.json to real/config.json, or config.json to
        // real/config.json.
        const std::string firstHop = *row.chain ? std::string(row.chain) : std::string(row.target);
        // A relative link is resolved from the folder that holds the link, not from the working
        // directory, so the bare name is right here. Saving has to follow the same rule to find
        // the target.
        std::filesystem::create_symlink(row.absolute ? dir / firstHop : firstHop,
                                        dir.path / row.link);
        if (*row.chain) {
            std::filesystem::create_symlink(row.target, dir.path / row.chain);
        }
        auto app = AppliedFrom(row.holdsToken ? R"({"CONFIG":{"AccessToken":")" + token + "\"}}"
                                              : R"({"CONFIG":{"Title":"new"}})");
        ASSERT_TRUE(SaveConfig(*app, dir / row.link));
        // A save that renamed its temporary file onto the given path would replace the link with a
        // plain file and leave the real file with its old contents.
        EXPECT_TRUE(std::filesystem::is_symlink(dir.path / row.link));
        if (*row.chain) {
            EXPECT_TRUE(std::filesystem::is_symlink(dir.path / row.chain));
        }
        ConfigDocument saved;
        // The target is opened by its own path and not through the link, so the new contents must
        // really have arrived there.
        ASSERT_TRUE(LoadConfigFile(saved, target));
        if (row.holdsToken) {
            EXPECT_EQ(ConfigGetText(saved, "CONFIG", "AccessToken", ""), token);
        } else {
            EXPECT_EQ(ConfigGetText(saved, "CONFIG", "Title", ""), "new");
        }
        struct stat info {};
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        // The mode is checked on the target because stat on a link would report the target's mode
        // anyway, and the token lies in that file.
        EXPECT_EQ(info.st_mode & 0777, row.holdsToken ? 0600u : 0644u);
        // Nothing else appeared: no temporary file, no plain file in place of a link.
        int entries = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path)) {
            (void)entry;
            ++entries;
        }
        // The dangling row reaches the same 3 because the save adds the target that was not there
        // before.
        EXPECT_EQ(entries, 3 + (*row.chain ? 1 : 0)); // the link(s), real/, the target
    }
}
