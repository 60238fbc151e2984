// Tests of the simulator's command line.
#include "sensors/sim/sim_options.h"

#include <gtest/gtest.h>

// The tests cut a command line into words at the spaces, pass them to ParseSimCommandLine and
// check the verdict, the fields of the filled SimCommandLine or the help text built from it.
// Parsing and PeopleRecordsSwitch run tables of rows with a new line and error for each row, so
// nothing carries over from one row to the next. The remaining tests parse one long command line
// and check where its values land. The words are views into the text passed in, which works here
// because the texts are string literals that outlive the parse.
static std::vector<std::string_view> Split(const char* text) {
    std::vector<std::string_view> words;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        // With no space left, the count is npos and substr takes everything to the end, so the
        // last word needs no special case.
        words.push_back(rest.substr(0, space));
        // Leaving here is required: npos + 1 wraps to 0, so the remove_prefix below would drop
        // nothing and the loop would repeat the last word forever.
        if (space == std::string_view::npos) {
            break;
        }
        // Exactly one space is dropped. Two spaces in a row would therefore yield an empty word,
        // while a single space at the end of the text yields none.
        rest.remove_prefix(space + 1);
    }
    return words;
}

// Each row is one rule of the grammar, and accepted forms stand near the rejected ones that differ
// in one detail. Two cameras with two addresses pass, for instance, while two cameras with one
// address, or two addresses with one camera, fail.
TEST(SimOptions, Parsing) {
    struct Row {
        const char* name;
        const char* arguments;
        bool ok;
        // Compared only when ok is true; rejected rows carry Help just to fill the field.
        SimMode mode;
    };
    // Literals split over two source lines are joined without a space, so "0,7900," and
    // "2500,60,0,0,180" reach the parser as a single camera value of seven numbers.
    const Row rows[] = {
        {"nothing is help", "", true, SimMode::Help},
        {"help", "--help", true, SimMode::Help},
        {"help after a mode", "serve --help", true, SimMode::Help},
        {"serve", "serve", true, SimMode::Serve},
        {"serve on a port", "serve --listen 0.0.0.0:9001", true, SimMode::Serve},
        {"serve on any port", "serve --listen 127.0.0.1:0", true, SimMode::Serve},
        {"record", "record out.bin --frames 10", true, SimMode::Record},
        {"record with equals", "record out.bin --frames=10 --size=640x480", true, SimMode::Record},
        {"record needs frames", "record out.bin", false, SimMode::Help},
        {"record needs a file", "record --frames 3", false, SimMode::Help},
        {"zero frames", "record out.bin --frames 0", false, SimMode::Help},
        {"odd size", "record out.bin --frames 1 --size 100x100", false, SimMode::Help},
        {"frame rate", "record out.bin --frames 1 --frame-rate 6", true, SimMode::Record},
        {"rejected frame rate", "record out.bin --frames 1 --frame-rate 9", false, SimMode::Help},
        {"pose", "serve --LocationX -100 --AngleX=75.5 --AngleD 10", true, SimMode::Serve},
        {"bad number", "serve --LocationZ tall", false, SimMode::Help},
        {"walk", "serve --walk -1000,3000,1000,5000,1200", true, SimMode::Serve},
        {"walk with four numbers", "serve --walk 1,2,3,4", false, SimMode::Help},
        {"walk with six numbers", "serve --walk 1,2,3,4,5,6", false, SimMode::Help},
        {"walk standing still", "serve --walk 1,2,3,4,0", false, SimMode::Help},
        {"people", "serve --people 0 --seed 99 --noise 0", true, SimMode::Serve},
        {"first id", "serve --first-id 1001", true, SimMode::Serve},
        {"first id zero", "serve --first-id 0", false, SimMode::Help},
        {"too many people", "serve --people 65", false, SimMode::Help},
        {"negative noise", "serve --noise -1", false, SimMode::Help},
        {"fields of view", "serve --fov 70,55", true, SimMode::Serve},
        {"one field of view", "serve --fov 70", false, SimMode::Help},
        {"field of view of 180", "serve --fov 180,55", false, SimMode::Help},
        {"zero field of view", "serve --fov 70,0", false, SimMode::Help},
        {"unknown option", "serve --colour red", false, SimMode::Help},
        {"missing value", "serve --seed", false, SimMode::Help},
        {"stray word", "serve now", false, SimMode::Help},
        {"bad listen", "serve --listen host:port", false, SimMode::Help},
        {"stand", "serve --stand 0,2000,0,4000,1000,5", true, SimMode::Serve},
        {"sit", "serve --sit=0,2000,0,4000,1000,30", true, SimMode::Serve},
        {"sit with five numbers", "serve --sit 0,2000,0,4000,1000", false, SimMode::Help},
        {"stand at speed 0", "serve --stand 0,2000,0,4000,0,5", false, SimMode::Help},
        {"pair", "serve --pair -2000,4000,2000,4000,1200,450", true, SimMode::Serve},
        {"pass", "serve --pass -2000,4000,2000,4000,1200,300", true, SimMode::Serve},
        {"pass with a negative gap", "serve --pass 0,0,1,1,1000,-1", false, SimMode::Help},
        {"heights", "serve --heights 1100,0,1950", true, SimMode::Serve},
        {"height too small", "serve --heights 1100,300", false, SimMode::Help},
        {"height not a number", "serve --heights 1100,tall", false, SimMode::Help},
        {"two cameras served",
         "serve --listen 127.0.0.1:0 --listen 127.0.0.1:0 --camera 0,7900,"
         "2500,60,0,0,180",
         true, SimMode::Serve},
        {"two cameras, one address", "serve --camera 0,7900,2500,60,0,0,180", false, SimMode::Help},
        {"two addresses, one camera", "serve --listen 127.0.0.1:0 --listen 127.0.0.1:0", false,
         SimMode::Help},
        {"second address bad",
         "serve --listen 127.0.0.1:0 --listen host:port --camera 0,7900,2500,"
         "60,0,0,180",
         false, SimMode::Help},
        {"camera with six numbers", "serve --camera 0,7900,2500,60,0,0", false, SimMode::Help},
        {"two cameras recorded", "record a.bin b.bin --frames 3 --camera 0,7900,2500,60,0,0,180",
         true, SimMode::Record},
        {"two cameras, one file", "record a.bin --frames 3 --camera 0,7900,2500,60,0,0,180", false,
         SimMode::Help},
        {"one camera, two files", "record a.bin b.bin --frames 3", false, SimMode::Help},
        {"serve without people records", "serve --no-people-records --people 2", true,
         SimMode::Serve},
        {"record without people records", "record out.bin --no-people-records --frames 2", true,
         SimMode::Record},
        {"people records switch takes no value", "serve --no-people-records=1", false,
         SimMode::Help},
    };
    for (const Row& row : rows) {
        // Names the row in any failure below, since all rows share the same source lines.
        SCOPED_TRACE(row.name);
        SimCommandLine line;
        std::string error;
        // A wrong verdict ends the whole test, so later rows are not run. The parser has already
        // run when error is streamed, so a row that should have passed shows the parser's own
        // reason.
        ASSERT_EQ(ParseSimCommandLine(Split(row.arguments), line, error), row.ok) << error;
        if (row.ok) {
            EXPECT_EQ(line.mode, row.mode);
        } else {
            // A refusal has to come with a message for the user.
            EXPECT_FALSE(error.empty());
        }
    }
}

// Sets many options at once to values that differ from each other where they could be confused, so
// a value stored in the wrong field shows up. It also mixes the "--walk=..." form with the form
// that puts the value in the next word.
TEST(SimOptions, ValuesLandInTheScene) {
    SimCommandLine line;
    std::string error;
    ASSERT_TRUE(ParseSimCommandLine(
        Split("record cap.bin --frames 25 --size 640x480 --frame-rate 2 --seed 7 --people 1 "
              "--walk=0,2000,0,6000,1300 --first-id 500 --noise 0.5 --truth t.csv --LocationX 10 "
              "--LocationY 20 "
              "--LocationZ 2000 --AngleX 45 --AngleY 1 --AngleZ -2 --AngleD 3 --fov 70,55.5"),
        line, error))
        << error;
    EXPECT_EQ(line.file, "cap.bin");
    EXPECT_EQ(line.frames, 25);
    EXPECT_EQ(line.width, 640);
    EXPECT_EQ(line.height, 480);
    // The setting is kept as given and not converted to frames per second.
    EXPECT_EQ(line.frameRate, 2);
    EXPECT_EQ(line.scene.seed, 7u);
    EXPECT_EQ(line.scene.people, 1);
    // Must stop the test on failure, because the next lines index the first element.
    ASSERT_EQ(line.scene.walks.size(), 1u);
    // The fourth number of --walk is y2 and the fifth the speed, so 0,2000,0,6000,1300 gives 6000
    // and 1300.
    EXPECT_EQ(line.scene.walks[0].y2, 6000);
    EXPECT_EQ(line.scene.walks[0].speed, 1300);
    // Exact comparison works for 0.5 and for 55.5 below because both have an exact binary form.
    EXPECT_EQ(line.scene.noise, 0.5f);
    EXPECT_EQ(line.scene.firstId, 500);
    EXPECT_EQ(line.truthPath, "t.csv");
    EXPECT_EQ(line.scene.fieldOfViewX, 70);
    EXPECT_EQ(line.scene.fieldOfViewY, 55.5f);
    // The switch is absent from this command line, so the default has to survive.
    EXPECT_TRUE(line.peopleRecords);
    const SimPose& pose = line.scene.pose;
    EXPECT_EQ(pose.LocationX, 10);
    EXPECT_EQ(pose.LocationY, 20);
    EXPECT_EQ(pose.LocationZ, 2000);
    EXPECT_EQ(pose.AngleX, 45);
    EXPECT_EQ(pose.AngleY, 1);
    // A value starting with a minus sign must be read as a number and not as another option.
    EXPECT_EQ(pose.AngleZ, -2);
    EXPECT_EQ(pose.AngleD, 3);
}

// The switch turns the field off by being named, in both modes and wherever it stands among the
// other options; leaving it out keeps the field true.
TEST(SimOptions, PeopleRecordsSwitch) {
    struct Row {
        const char* arguments;
        bool peopleRecords;
    };
    const Row rows[] = {
        {"serve", true},
        {"serve --no-people-records", false},
        {"serve --no-people-records --truth t.csv --people 1", false},
        {"record out.bin --frames 3 --no-people-records", false},
        {"record out.bin --frames 3", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments);
        SimCommandLine line;
        std::string error;
        ASSERT_TRUE(ParseSimCommandLine(Split(row.arguments), line, error)) << error;
        EXPECT_EQ(line.peopleRecords, row.peopleRecords);
    }
}

// Options given without a mode, and ahead of --help, still have to reach the configuration text,
// so a user can preview the settings for a given placement.
TEST(SimOptions, HelpShowsTheMatchingConfiguration) {
    SimCommandLine line;
    std::string error;
    ASSERT_TRUE(ParseSimCommandLine(
        Split("--listen 127.0.0.1:9100 --LocationZ 2750 --AngleX 55 --help"), line, error));
    const std::string help = SimHelpText(line);
    // Numbers are expected with two decimals. AngleD is not on the command line, so its 0.00
    // checks that settings left alone are printed too.
    for (const char* part :
         {"serve", "record", "--walk", "--truth", "--no-people-records", "--seed", "--people",
          "--noise", "--fov", "\"IpAddress\": \"127.0.0.1:9100\"", "\"LocationZ\": 2750.00",
          "\"AngleX\": 55.00", "\"AngleD\": 0.00", "\"IsLive\": true", "MapZoom"}) {
        // Each part is looked for on its own, so their order in the text is free and every missing
        // part is reported.
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
}

// Covers the options that append to lists, where the order of the entries and the flag telling two
// related options apart both matter.
TEST(SimOptions, SceneOptionsAndCamerasLandInTheLine) {
    SimCommandLine line;
    std::string error;
    ASSERT_TRUE(ParseSimCommandLine(
        Split("record a.bin b.bin --frames 5 --stand 1,2,3,4,900,6 --sit 5,6,7,8,800,20 "
              "--pair 0,1000,0,7000,1100,450 --pass -2000,4000,2000,4000,1300,300 "
              "--heights 1200,0,1900 --camera 100,7900,2600,55,1,2,180"),
        line, error))
        << error;
    // The first file belongs to the first camera and stays in file; moreFiles starts with the
    // second camera.
    EXPECT_EQ(line.file, "a.bin");
    ASSERT_EQ(line.moreFiles.size(), 1u);
    EXPECT_EQ(line.moreFiles[0], "b.bin");
    // --stand and --sit share one list in command line order, told apart by seated.
    ASSERT_EQ(line.scene.stays.size(), 2u);
    EXPECT_FALSE(line.scene.stays[0].seated);
    EXPECT_EQ(line.scene.stays[0].seconds, 6);
    EXPECT_TRUE(line.scene.stays[1].seated);
    EXPECT_EQ(line.scene.stays[1].speed, 800);
    // --pair and --pass likewise share a list, with passing as the difference.
    ASSERT_EQ(line.scene.pairs.size(), 2u);
    EXPECT_FALSE(line.scene.pairs[0].passing);
    EXPECT_EQ(line.scene.pairs[0].gap, 450);
    EXPECT_TRUE(line.scene.pairs[1].passing);
    EXPECT_EQ(line.scene.pairs[1].x1, -2000);
    // The 0 in the middle must keep its place, or the heights after it would move to other people.
    EXPECT_EQ(line.scene.heights, (std::vector<float>{1200, 0, 1900}));
    // One --camera makes one entry although the room then has two cameras, as the first one is
    // held in scene.pose.
    ASSERT_EQ(line.scene.cameras.size(), 1u);
    const SimPose& pose = line.scene.cameras[0];
    EXPECT_EQ(pose.LocationX, 100);
    EXPECT_EQ(pose.LocationY, 7900);
    EXPECT_EQ(pose.LocationZ, 2600);
    EXPECT_EQ(pose.AngleX, 55);
    EXPECT_EQ(pose.AngleY, 1);
    EXPECT_EQ(pose.AngleZ, 2);
    EXPECT_EQ(pose.AngleD, 180);
}

// The second address, LocationY 7900 and AngleD 180 come from the added camera, so a help text
// that printed the first camera alone would fail.
TEST(SimOptions, HelpShowsEveryCamerasConfiguration) {
    SimCommandLine line;
    std::string error;
    ASSERT_TRUE(ParseSimCommandLine(Split("serve --listen 127.0.0.1:9100 --listen 127.0.0.1:9101 "
                                          "--camera 0,7900,2500,60,0,0,180 --help"),
                                    line, error))
        << error;
    const std::string help = SimHelpText(line);
    for (const char* part : {"--stand", "--sit", "--pair", "--pass", "--heights", "--camera",
                             "\"IpAddress\": \"127.0.0.1:9101\"", "\"LocationY\": 7900.00",
                             "\"AngleD\": 180.00", "SENSOR_002"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
}
