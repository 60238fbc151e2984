// Tests of replay: pacing at the recorded times, looping, pausing, and the Tof calls on files.
#include "sensors/test_support.h"
#include "sensors/tof_replay.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

// Checks the replay camera against a clock that moves only when a test moves it. PlaySteps writes
// a small capture with WriteTimedFile, opens it in a ReplayCamera whose clock is FakeClock, and
// walks a table of steps: each sets fakeNow, applies an action, then compares the status, the
// frame and its people. That order is needed, because the status picks the frame that the read
// delivers, and the read fills the people handed out last. The later tests go through the Tof
// calls instead, except one that opens a cut file directly.
std::int64_t fakeNow = 0;
// MicrosClock is a plain function pointer and can carry no state, so the time lives in fakeNow.
std::int64_t FakeClock() { return fakeNow; }

// Writes 4 x 2 frames whose depth samples all equal their index in the file, recorded at the
// given times (microseconds); frame i holds i people.
void WriteTimedFile(const std::string& path, const std::vector<std::uint64_t>& times) {
    CaptureWriter writer;
    ASSERT_TRUE(OpenCaptureWriter(writer, path, 4, 2));
    for (std::size_t i = 0; i < times.size(); ++i) {
        FrameHeader header;
        // Recorded numbers start at 100 while replay counts from 1, so passing the recorded number
        // on as the status would fail the tests.
        header.number = static_cast<std::uint32_t>(100 + i);
        header.width = 4;
        header.height = 2;
        // The count wraps after 3, so a frame 4 would hold nobody; PlaySteps expects the same
        // remainder.
        header.humanCount = static_cast<std::uint32_t>(i % 4);
        header.timeMicros = times[i];
        header.timeStamp.second = static_cast<std::uint16_t>(i);
        header.zMin = -static_cast<float>(i);
        header.zMax = static_cast<float>(i);
        std::vector<std::uint16_t> depth(8, static_cast<std::uint16_t>(i));
        // The offset of 50 tells the two images apart: frame 2 has depth 2 and infrared 52, so
        // swapped buffers would show.
        std::vector<std::uint16_t> ir(8, static_cast<std::uint16_t>(50 + i));
        std::vector<HumanRecord> humans(MaxHumans);
        for (std::size_t p = 0; p < humans.size(); ++p) {
            // An id names both frame and person: person 1 of frame 2 is 201.
            humans[p].id = static_cast<std::int32_t>(i * 100 + p);
        }
        ASSERT_TRUE(WriteCaptureFrame(writer, header, depth.data(), ir.data(), humans.data()));
    }
    ASSERT_TRUE(CloseCaptureWriter(writer));
}

// Steps run in order on one camera, so each builds on the state the earlier ones left. Times count
// from opening the file, not from "run". The number is loops * frames + index + 1: in a file of
// three frames, number 5 is index 1 in the second pass.
struct Step {
    const char* action; // "run", "stop", "pause", "resume" or "" (just advance)
    std::int64_t atMillis;
    long number;   // the status expected after the action
    int fileIndex; // the frame expected from ReadFrame, -1 for none
};

// A failed ASSERT ends only this helper, so a calling test with several rows still goes on to the
// next one.
void PlaySteps(const std::vector<std::uint64_t>& times, const std::vector<Step>& steps) {
    TempDir folder;
    WriteTimedFile(folder / "timed.bin", times);
    ReplayCamera camera;
    // Opening leaves the clock as it is, so it can be set first; it has to be in place before
    // RunReplay takes playStart from it.
    camera.clock = FakeClock;
    // Starting at 5 s rather than 0 catches a position taken from the raw clock instead of from
    // its distance to playStart.
    fakeNow = 5000000;
    ASSERT_TRUE(OpenReplay(camera, folder / "timed.bin", nullptr));
    const std::int64_t start = fakeNow;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.action) + " at " + std::to_string(step.atMillis) + " ms");
        fakeNow = start + step.atMillis * 1000;
        const std::string action = step.action;
        if (action == "run") {
            RunReplay(camera);
        } else if (action == "stop") {
            StopReplay(camera);
        } else if (action == "pause" || action == "resume") {
            PauseReplay(camera, action == "pause");
        }
        TimeStamp stamp;
        // This call also stores currentNumber and currentIndex, which ReadReplayFrame uses;
        // without it the read would deliver the frame of the previous step.
        ASSERT_EQ(ReplayFrameStatus(camera, stamp), step.number);
        FrameDepth depth;
        FrameIr ir;
        ASSERT_EQ(ReadReplayFrame(camera, depth, ir), step.fileIndex >= 0);
        if (step.fileIndex < 0) {
            continue;
        }
        // The status stamp comes from a separate header read, kept under stampIndex, while
        // depth.timeStamp comes with the full frame; both must name the same frame.
        EXPECT_EQ(stamp.second, step.fileIndex);
        EXPECT_EQ(depth.width, 4);
        EXPECT_EQ(depth.height, 2);
        EXPECT_EQ(depth.sampleCount, 8);
        EXPECT_EQ(ir.sampleCount, 8);
        EXPECT_EQ(depth.data[7], step.fileIndex);
        EXPECT_EQ(ir.data[0], 50 + step.fileIndex);
        EXPECT_EQ(depth.timeStamp.second, step.fileIndex);
        FrameHumans humans;
        ASSERT_TRUE(ReadReplayHumans(camera, humans));
        EXPECT_EQ(humans.count, step.fileIndex % 4);
        ASSERT_EQ(humans.humans.size(), static_cast<std::size_t>(step.fileIndex % 4));
        // Calling back() on an empty vector is undefined, so frames without people skip this.
        // Frame 2 has two people, the last with id 201.
        if (humans.count > 0) {
            EXPECT_EQ(humans.humans.back().id, step.fileIndex * 100 + humans.count - 1);
        }
        EXPECT_EQ(humans.zMax, static_cast<float>(step.fileIndex));
    }
}

} // namespace

// Pairs of steps 1 ms apart pin each change to the exact time: a frame is due at its own time, not
// after it. Time before "run" does not count, hence 0 at 500 ms. The last step is 4010 ms into
// play: 10 full passes of 375 ms and 260 ms more, which is index 2, so 10 * 3 + 2 + 1 = 33.
TEST(ReplayCamera, PacedAtTheRecordedTimesAndLooping) {
    // Frames at 0, 100 and 250 ms after the first; one pass lasts 250 ms plus the mean gap of
    // 125 ms, so frame 0 comes round again at 375 ms.
    PlaySteps({7000000, 7100000, 7250000}, {
                                               {"", 0, 0, -1},
                                               {"", 500, 0, -1},
                                               {"run", 1000, 1, 0},
                                               {"", 1099, 1, 0},
                                               {"", 1100, 2, 1},
                                               {"", 1249, 2, 1},
                                               {"", 1250, 3, 2},
                                               {"", 1374, 3, 2},
                                               {"", 1375, 4, 0},
                                               {"", 1475, 5, 1},
                                               {"", 1000 + 375 * 10 + 260, 33, 2},
                                           });
}

// One pass lasts 300 ms. Pausing at 160 freezes play there, so after resuming at 6000 the frame at
// 200 ms is due at 6040. Stopping at 6100 freezes play at 260 ms. "run" at 9200 keeps the pause
// set just before, so play moves again only from the resume at 20000 and wraps 40 ms later.
TEST(ReplayCamera, PauseAndStopHoldTheCurrentFrame) {
    PlaySteps({0, 100000, 200000}, {
                                       {"run", 0, 1, 0},
                                       {"", 150, 2, 1},
                                       {"pause", 160, 2, 1},
                                       {"", 5000, 2, 1},
                                       {"resume", 6000, 2, 1},
                                       {"", 6039, 2, 1},
                                       {"", 6040, 3, 2},
                                       {"stop", 6100, 3, 2},
                                       {"", 9000, 3, 2},
                                       {"pause", 9100, 3, 2},
                                       {"run", 9200, 3, 2},
                                       {"", 20000, 3, 2},
                                       {"resume", 20000, 3, 2},
                                       {"", 20040, 4, 0},
                                   });
}

// Pausing before "run" is remembered. "run" then makes frame 1 available, but the play position
// stays at 0 until the resume at 1000, so the second frame is due at 1100.
TEST(ReplayCamera, PausedBeforeRunStartsHeld) {
    PlaySteps({0, 100000}, {
                               {"pause", 0, 0, -1},
                               {"run", 10, 1, 0},
                               {"", 900, 1, 0},
                               {"resume", 1000, 1, 0},
                               {"", 1100, 2, 1},
                           });
}

TEST(ReplayCamera, OddTimesStillPlayEveryFrame) {
    struct Row {
        const char* name;
        std::vector<std::uint64_t> times;
        std::vector<Step> steps;
    };
    // Default spacing is 33333 microseconds, so three frames at one time make a pass of 99999 and
    // wrap just before 100 ms. Where times go backwards, indexes 1 and 2 are both due at 100 ms
    // and the later one wins, so the number goes from 1 to 3. Leaps are cut to MaxReplayMicros,
    // which keeps the period within 64 bits. With the first time at UINT64_MAX, all later ones
    // count as 0 and get the default spacing.
    const Row rows[] = {
        {"a single frame comes round every 33.3 ms",
         {123},
         {{"run", 0, 1, 0}, {"", 33, 1, 0}, {"", 34, 2, 0}, {"", 100, 4, 0}}},
        {"frames all at one time are spaced 33.3 ms apart",
         {500, 500, 500},
         {{"run", 0, 1, 0}, {"", 34, 2, 1}, {"", 67, 3, 2}, {"", 100, 4, 0}}},
        {"times going backwards are held",
         {0, 100000, 50000, 200000},
         {{"run", 0, 1, 0}, {"", 99, 1, 0}, {"", 100, 3, 2}, {"", 199, 3, 2}, {"", 200, 4, 3}}},
        {"a leap beyond any recording is held at the limit",
         {0, std::uint64_t{1} << 62},
         {{"run", 0, 1, 0}, {"", 1000000, 1, 0}}},
        {"leaps that would overflow once summed",
         {0, std::uint64_t{1} << 62, std::uint64_t{1} << 63},
         {{"run", 0, 1, 0}, {"", 1000000, 1, 0}}},
        {"a first frame later than all others holds them at its time",
         {UINT64_MAX, 0, 7},
         {{"run", 0, 1, 0}, {"", 34, 2, 1}, {"", 67, 3, 2}, {"", 100, 4, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own folder and camera, and the clock is set back to 5 s, so no row
        // depends on another.
        PlaySteps(row.times, row.steps);
    }
}

TEST(ReplayTof, OpensPlaysAndCloses) {
    TempDir folder;
    ASSERT_TRUE(WriteSimCapture(folder / "room.bin", 3, QuietScene(1)));
    struct Row {
        const char* name;
        CaptureInfo capture;
    };
    const Row rows[] = {
        {"folder with separator", {folder / "", "room.bin"}},
        {"folder without separator", {folder.path.string(), "room.bin"}},
        {"path in the file name", {"", folder / "room.bin"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tof tof;
        ASSERT_EQ(tof.Open(row.capture), 0);
        // The odd start value shows that the status writes 0 itself before Run, rather than
        // leaving the variable alone.
        long number = -5;
        TimeStamp stamp;
        EXPECT_EQ(tof.GetFrameStatus(number, stamp), 0);
        EXPECT_EQ(number, 0);
        EXPECT_EQ(tof.SetIrGain(8), 0);
        EXPECT_EQ(tof.SetFrameRate(0), 0);
        EXPECT_EQ(tof.SetAttribute(0, 0, 0, 90, 0, 0), 0);
        EXPECT_EQ(tof.Stop(), 0);
        EXPECT_EQ(tof.Run(1), 0);
        tof.GetFrameStatus(number, stamp);
        // No fake clock is set here, so time may pass between the calls and only a lower bound can
        // be expected.
        EXPECT_GE(number, 1);
        FrameDepth depth;
        FrameIr ir;
        FrameHumans humans;
        EXPECT_EQ(tof.ReadFrame(depth, ir), 0);
        EXPECT_EQ(tof.ReadFrame(humans), 0);
        EXPECT_EQ(depth.width, 320);
        EXPECT_EQ(ir.height, 240);
        EXPECT_EQ(stamp.year, 2024);
        EXPECT_EQ(tof.PauseEmulationTof(true), 0);
        // Recording is refused while a file is being replayed.
        EXPECT_EQ(tof.CreateCaptureFile({folder / "", "copy.bin"}), -1);
        EXPECT_EQ(tof.Close(), 0);
        tof.GetFrameStatus(number, stamp);
        EXPECT_EQ(number, 0);
        EXPECT_NE(tof.ReadFrame(depth, ir), 0);
    }
}

TEST(ReplayTof, FilesThatCannotPlayFailOpen) {
    TempDir folder;
    ASSERT_TRUE(WriteSimCapture(folder / "good.bin", 2, QuietScene()));
    std::ofstream(folder / "foreign.bin") << std::string(5000, 'z');
    // Cutting a copy of a file that is otherwise complete leaves its length as the only
    // difference.
    std::filesystem::copy_file(folder / "good.bin", folder / "truncated.bin");
    // Half of the first frame: nothing complete is left.
    std::filesystem::resize_file(folder / "truncated.bin", 32 + 48 + 1000);
    struct Row {
        const char* name;
        std::string file;
    };
    const Row rows[] = {{"missing", "missing.bin"},
                        {"foreign", "foreign.bin"},
                        {"truncated in the first frame", "truncated.bin"},
                        {"a folder", ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tof tof;
        // After a failed Open the object must behave as if never opened: status number 0, and Run
        // refused.
        EXPECT_NE(tof.Open(CaptureInfo{folder / "", row.file}), 0);
        long number = -5;
        TimeStamp stamp;
        tof.GetFrameStatus(number, stamp);
        EXPECT_EQ(number, 0);
        EXPECT_NE(tof.Run(0), 0);
    }
}

TEST(ReplayTof, TruncatedLastFrameIsDroppedAndTheRestPlays) {
    TempDir folder;
    ASSERT_TRUE(WriteSimCapture(folder / "cut.bin", 3, QuietScene(2, 1)));
    const auto size = std::filesystem::file_size(folder / "cut.bin");
    // Taking 100 bytes off the end damages only the last of the three frames, so opening still
    // succeeds with the first two.
    std::filesystem::resize_file(folder / "cut.bin", size - 100);
    ReplayCamera camera;
    ASSERT_TRUE(OpenReplay(camera, folder / "cut.bin", nullptr));
    EXPECT_EQ(camera.reader.frames.size(), 2u);
}

// The status call is the exception here: it succeeds and writes 0, while the other calls report
// failure. The preset "a" and -7 show that failed calls leave their outputs untouched.
TEST(NeverOpenedTof, AnswersZeroAndDoesNothing) {
    Tof tof;
    long number = -9;
    TimeStamp stamp;
    EXPECT_EQ(tof.GetFrameStatus(number, stamp), 0);
    EXPECT_EQ(number, 0);
    std::string a = "a", b = "b", c = "c";
    EXPECT_NE(tof.GetVersion(a, b, c), 0);
    EXPECT_EQ(a, "a");
    EXPECT_NE(tof.SetFrameRate(0), 0);
    EXPECT_NE(tof.SetAttribute(0, 0, 0, 0, 0, 0), 0);
    EXPECT_NE(tof.Run(1), 0);
    EXPECT_NE(tof.Stop(), 0);
    EXPECT_NE(tof.Close(), 0);
    FrameDepth depth;
    FrameIr ir;
    FrameHumans humans;
    humans.count = -7;
    EXPECT_NE(tof.ReadFrame(depth, ir), 0);
    EXPECT_NE(tof.ReadFrame(humans), 0);
    EXPECT_EQ(humans.count, -7);
    EXPECT_EQ(depth.data[0], NoMeasurement);
    EXPECT_NE(tof.PauseEmulationTof(true), 0);
    EXPECT_NE(tof.CreateCaptureFile({"", "x.bin"}), 0);
    EXPECT_NE(tof.Capture(true), 0);
    // An unopened Tof can be moved, and the new object still answers the status with 0.
    Tof moved(std::move(tof));
    moved.GetFrameStatus(number, stamp);
    EXPECT_EQ(number, 0);
}
