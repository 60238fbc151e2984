// Tests of the people evaluator: the truth file's reading, and whole scenarios recorded by the
// simulator program, played through the real pipeline and the depthwatch-eval program.
#include "tests/support/temp_dir.h"
#include "tools/people_eval.h"

#include <cstdio>
#include <map>
#include <sstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace {

// Runs a command line; its exit status and standard output (with standard error).
int RunCommand(const std::string& command, std::string& output) {
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    output.clear();
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A configuration for the simulator's room: the default camera pose (and a second camera at
// the far wall looking back), a zone across the middle of the room.
std::string ConfigText(int cameras, const std::string& peopleSource = "camera") {
    std::string text = R"({"CONFIG": {"HumanDetect": true, "PeopleSource": ")" + peopleSource +
                       R"(", "FrameRate": 2, "SensorCount": )" + std::to_string(cameras) +
                       R"(, "ZoneCount": 1, "ViewCount": 1},
        "SENSOR_001": {"IsEnabled": true, "IsLive": false, "LocationX": 0, "LocationY": 100,
            "LocationZ": 2500, "AngleX": 60, "AngleY": 0, "AngleZ": 0, "AngleD": 0},)";
    if (cameras > 1) {
        text += R"("SENSOR_002": {"IsEnabled": true, "IsLive": false, "LocationX": 0,
            "LocationY": 7900, "LocationZ": 2500, "AngleX": 60, "AngleY": 0, "AngleZ": 0,
            "AngleD": 180},)";
    }
    text += R"("ZONE_001": {"Zone": "Middle", "Enabled": true, "X1": -2000, "X2": 2000,
            "Y1": 3500, "Y2": 5000, "Z1": 0, "Z2": 2600}})";
    return text;
}

// Records a scenario folder: 10 frames a second for the given frames.
void RecordScenario(const TempDir& folder, const std::string& options, int cameras, int frames,
                    const std::string& peopleSource = "camera") {
    std::string command = std::string(DW_SIM_PROGRAM) + " record " + folder / "camera1.bin";
    if (cameras > 1) {
        command += " " + folder / "camera2.bin" + " --camera 0,7900,2500,60,0,0,180";
    }
    command += " --frames " + std::to_string(frames) + " --frame-rate 2 --truth " +
               folder / "truth.csv " + options;
    std::string output;
    ASSERT_EQ(RunCommand(command, output), 0) << output;
    WriteWholeFile(folder / "config.json", ConfigText(cameras, peopleSource));
}

} // namespace

TEST(PeopleEval, TruthText) {
    struct Row {
        const char* name;
        const char* text;
        std::size_t frames;
        int cameras; // of the first person
        bool ok;
    };
    const Row rows[] = {
        {"one camera",
         "frame,timeMs,person,id,inView,x,y,headHeight,handHeight,direction\n"
         "1,0,0,1,1,10.5,3000.0,1750.0,735.0,90.0\n1,0,1,0,0,0,0,1750,735,0\n"
         "2,33,0,1,1,11.0,3030.0,1750.0,735.0,90.0\n2,33,1,0,0,0,0,1750,735,0\n",
         2, -1, true},
        {"two cameras",
         "frame,timeMs,person,id,inView,x,y,headHeight,handHeight,direction,inView1,inView2\n"
         "1,0,0,1,1,10,3000,1750,735,90,1,1\n",
         1, 2, true},
        {"line ends with carriage returns",
         "frame,timeMs,person,id,inView,x,y,headHeight,handHeight,direction\r\n"
         "1,0,0,1,1,10,3000,1750,735,90\r\n",
         1, -1, true},
        {"columns in another order",
         "id,frame,x,y,timeMs,person,inView,headHeight\n1,1,0,0,0,0,1,1700\n", 1, -1, true},
        {"missing column", "frame,timeMs,person,id,x,y,headHeight\n1,0,0,1,0,0,1700\n", 0, -1,
         false},
        {"short line",
         "frame,timeMs,person,id,inView,x,y,headHeight,handHeight,direction\n1,0,0,1,1,10\n", 0, -1,
         false},
        {"bad number",
         "frame,timeMs,person,id,inView,x,y,headHeight,handHeight,direction\n"
         "1,0,0,1,1,ten,3000,1750,735,90\n",
         0, -1, false},
        {"frames out of order",
         "frame,timeMs,person,id,inView,x,y,headHeight,handHeight,direction\n"
         "2,33,0,1,1,10,3000,1750,735,90\n1,0,0,1,1,10,3000,1750,735,90\n",
         0, -1, false},
        {"empty", "", 0, -1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<TruthFrame> frames;
        std::string error;
        ASSERT_EQ(ParseTruthText(row.text, frames, error), row.ok) << error;
        if (!row.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_EQ(frames.size(), row.frames);
        ASSERT_FALSE(frames[0].people.empty());
        EXPECT_EQ(frames[0].people[0].cameras, row.cameras);
        EXPECT_EQ(frames[0].people[0].id, 1);
        EXPECT_TRUE(frames[0].people[0].inView);
    }
    std::vector<TruthFrame> frames;
    std::string error;
    ASSERT_TRUE(ParseTruthText(rows[0].text, frames, error));
    EXPECT_EQ(frames[1].frame, 2u);
    EXPECT_EQ(frames[1].timeMs, 33);
    EXPECT_EQ(frames[1].people[0].x, 11.0f);
    EXPECT_EQ(frames[1].people[0].y, 3030.0f);
    EXPECT_EQ(frames[1].people[0].headHeight, 1750.0f);
    EXPECT_FALSE(frames[1].people[1].inView);
}

// The cameras' own people records are the simulator's truth, so the pipeline's people must
// match it all but exactly: the evaluator's own sanity check. Truth of another seed must not.
TEST(PeopleEval, CameraPeopleMatchTheirTruth) {
    struct Row {
        const char* name;
        const char* options;
        int cameras;
    };
    const Row rows[] = {
        {"walkers", "--seed 3 --people 4", 1},
        {"seated, standing and passing",
         "--people 0 --sit=-2000,2500,-500,4500,900,4 --stand=2800,7000,0,4200,1000,3 "
         "--pass=-2500,4300,2500,4300,1200,400 --heights 0,1150",
         1},
        {"two cameras of one room", "--seed 4 --people 4", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        RecordScenario(folder, row.options, row.cameras, 120);
        EvalScenario scenario;
        std::string error;
        ASSERT_TRUE(ScenarioFromFolder(folder / "", scenario, error)) << error;
        EXPECT_EQ(scenario.captures.size(), static_cast<std::size_t>(row.cameras));
        EvalResult result;
        ASSERT_TRUE(RunScenario(scenario, result, error)) << error;
        EXPECT_EQ(result.peopleSource, "camera");
        EXPECT_EQ(result.cameras, row.cameras);
        ASSERT_EQ(result.zoneNames, std::vector<std::string>{"Middle"});
        const EvalCounts& counts = result.counts;
        EXPECT_EQ(counts.frames, 120);
        EXPECT_GT(counts.truthObjects, 100);
        const EvalFigures f = ComputeFigures(counts);
        EXPECT_GE(f.mota, 0.999);
        EXPECT_GE(f.idf1, 0.999);
        EXPECT_LT(f.medianError, 1);
        EXPECT_EQ(counts.idSwitches, 0);
        ASSERT_EQ(counts.zones.size(), 1u);
        EXPECT_GT(counts.zones[0].entries.truth, 0);
        EXPECT_EQ(f.countingAccuracy, 1);
        EXPECT_EQ(f.countExact, 1);
        if (row.cameras > 1) {
            EXPECT_GT(counts.sharedTruth, 0);
            EXPECT_EQ(f.sharedOneTrack, 1);
        } else {
            EXPECT_EQ(counts.sharedTruth, 0);
        }
        EXPECT_GT(f.msPerCameraFrame, 0);
    }
}

// People from depth keep a zone until beyond its edge margin; the truth's membership follows
// the same rule, so a walker crossing the zone cleanly is counted exactly in every frame but
// the few where the detector has not yet found and confirmed the walker or misses them on an
// edge (6 here; a truth leaving at the box's edge costs 3 more, one or two per exit).
TEST(PeopleEval, DepthPeopleKeepTheZoneToTheMargin) {
    TempDir folder;
    RecordScenario(folder, "--people 0 --noise 0 --walk=-2600,4200,2600,4200,1000", 1, 140,
                   "depth");
    EvalScenario scenario;
    EvalResult result;
    std::string error;
    ASSERT_TRUE(ScenarioFromFolder(folder / "", scenario, error)) << error;
    ASSERT_TRUE(RunScenario(scenario, result, error)) << error;
    EXPECT_EQ(result.peopleSource, "depth");
    const EvalCounts& counts = result.counts;
    ASSERT_EQ(counts.zones.size(), 1u);
    const ZoneFigures& zone = counts.zones[0];
    // Across the zone (4 m wide) at 1 m/s, back and across again: in at 0.6 s, out at 4.6 s,
    // in at 5.8 s, out at 9.8 s, in at 11 s.
    EXPECT_EQ(zone.entries.truth, 3);
    EXPECT_EQ(zone.exits.truth, 2);
    EXPECT_EQ(ComputeFigures(counts).countingAccuracy, 1);
    EXPECT_EQ(zone.frames, 140);
    EXPECT_GE(zone.exactFrames, zone.frames - 6);

    // The trace holds what the figures were taken from: a line per true and reported person
    // and per zone frame, the detector's heads, and every true and counted event.
    const std::string trace = TraceText(result);
    std::map<std::string, std::int64_t> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const std::string kind = line.substr(0, line.find(','));
        lines[kind == "event" ? line.substr(line.rfind(',') + 1) : kind] += 1;
    }
    EXPECT_EQ(lines["truth"], counts.truthObjects);
    EXPECT_EQ(lines["found"], counts.foundObjects);
    EXPECT_EQ(lines["count"], zone.frames);
    EXPECT_GT(lines["head"], counts.truthObjects / 2);
    EXPECT_EQ(lines["true"], zone.entries.truth + zone.exits.truth);
    EXPECT_EQ(lines["counted"], zone.entries.counted + zone.exits.counted);
    EXPECT_EQ(lines.size(), 6u) << trace.substr(0, 400);
}

TEST(PeopleEval, ProgramJudgesTheCounting) {
    TempDir good, wrong;
    RecordScenario(good, "--seed 5 --people 4", 1, 100);
    RecordScenario(wrong, "--seed 5 --people 4", 1, 100);
    // The same captures against the truth of another room: counts and people disagree.
    std::string output;
    ASSERT_EQ(RunCommand(std::string(DW_SIM_PROGRAM) + " record " + wrong / "other.bin" +
                             " --frames 100 --frame-rate 2 --seed 6 --people 4 --truth " +
                             wrong / "truth.csv",
                         output),
              0)
        << output;
    const std::string program = DW_EVAL_PROGRAM;
    struct Row {
        const char* name;
        std::string arguments;
        int status;
        const char* shows;
    };
    const Row rows[] = {
        {"good counting", "--min-counting 0.98 " + good / "", 0, "meets 0.9800"},
        {"explicit files",
         "--config " + good / "config.json" + " --truth " + good / "truth.csv" + " --capture " +
             good / "camera1.bin" + " --name mine",
         0, "scenario mine: 1 camera(s), people source \"camera\""},
        {"wrong truth", "--min-counting 0.98 " + wrong / "", 1, "FAILED: counting accuracy"},
        {"both, overall", "--min-counting 0.98 " + good / "" + " " + wrong / "", 1,
         "overall, 2 scenario(s)"},
        {"no scenario", "", 2, "Usage:"},
        {"missing folder", good / "nothing", 2, "no camera1.bin"},
        {"files without a capture",
         "--config " + good / "config.json" + " --truth " + good / "truth.csv", 2, "go together"},
        {"bad threshold", "--min-counting 2 " + good / "", 2, "0 to 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RunCommand(program + " " + row.arguments, output), row.status) << output;
        EXPECT_NE(output.find(row.shows), std::string::npos) << output;
    }
}

TEST(PeopleEval, ScenariosThatCannotBeJudged) {
    struct Row {
        const char* name;
        void (*spoil)(const TempDir& folder);
        const char* says;
    };
    const Row rows[] = {
        {"truth starting a frame late",
         [](const TempDir& folder) {
             const std::string text = ReadWholeFile(folder / "truth.csv");
             // The header, then everything from frame 2 on.
             const std::size_t header = text.find('\n') + 1;
             WriteWholeFile(folder / "truth.csv",
                            text.substr(0, header) + text.substr(text.find("\n2,") + 1));
         },
         "where the captures have frame 1"},
        {"people detection off",
         [](const TempDir& folder) {
             std::string text = ConfigText(1);
             text.replace(text.find("\"HumanDetect\": true"), 19, "\"HumanDetect\": false");
             WriteWholeFile(folder / "config.json", text);
         },
         "HumanDetect is off"},
        {"more captures than sensors",
         [](const TempDir& folder) {
             std::filesystem::copy_file(folder / "camera1.bin", folder / "camera2.bin");
         },
         "fewer sensors than captures"},
        {"a damaged truth file",
         [](const TempDir& folder) { WriteWholeFile(folder / "truth.csv", "frame,x\n1,2\n"); },
         "lacks the column"},
        {"an unreadable capture",
         [](const TempDir& folder) { WriteWholeFile(folder / "camera1.bin", "not a capture"); },
         "camera1.bin"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        RecordScenario(folder, "--people 2", 1, 10);
        row.spoil(folder);
        EvalScenario scenario;
        std::string error;
        ASSERT_TRUE(ScenarioFromFolder(folder / "", scenario, error)) << error;
        EvalResult result;
        EXPECT_FALSE(RunScenario(scenario, result, error));
        EXPECT_NE(error.find(row.says), std::string::npos) << error;
    }
}
