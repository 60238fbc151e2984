// End-to-end tests of the cameras through the running service: recording from the simulator,
// replaying what was recorded, losing and regaining a camera, and the recording length.
#include "sensors/capture_file.h"
#include "sensors/sim/sim_render.h"
#include "sensors/test_support.h"
#include "sensors/tof_replay.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Runs the service and the camera simulator as child processes and judges them by their output and
// the files they leave. Each test works in its own temporary folder, starts the simulator before
// the service that connects to it, and waits for text in the service's output rather than for
// fixed times where it can. The first test also renders the expected frames itself and compares
// them with the recording, both read directly and through a replay. The others kill and restart
// the simulator, and count cycles between recordings.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns only after the simulator has reported that it is listening, so a service started next
// finds the port open. EXPECT_TRUE does not stop the test: a simulator that fails to start is
// reported and returned all the same.
std::unique_ptr<ChildProcess> StartSimulator(const std::string& folder, int port,
                                             const std::vector<std::string>& scene) {
    std::vector<std::string> command = {DW_SIM_PROGRAM, "serve", "--listen",
                                        "127.0.0.1:" + std::to_string(port)};
    command.insert(command.end(), scene.begin(), scene.end());
    auto sim = std::make_unique<ChildProcess>(command, folder,
                                              folder + "sim-" + std::to_string(port) + ".out");
    EXPECT_TRUE(sim->WaitForOutput("listening on", 20s)) << sim->Output();
    return sim;
}

// A configuration with one sensor section; the sensor sees the simulator's default pose.
std::string ServiceConfig(const std::string& config, const std::string& sensor) {
    // Both arguments are raw JSON spliced in after a last member, so each must be empty or begin
    // with a comma.
    return "{\"CONFIG\": {\"RequestPort\": " + std::to_string(FreePort()) + ", \"ZoneCount\": 0" +
           config +
           "},\n \"SENSOR_001\": {\"IsEnabled\": true, \"LocationY\": 100, \"LocationZ\": 2500, "
           "\"AngleX\": 60" +
           sensor + "}}\n";
}

// The stream is a temporary that closes at the end of its statement, so the configuration is
// completely written before the process starts. The call does not wait for the service to be
// ready; the tests watch its output for that.
std::unique_ptr<ChildProcess> StartService(const std::string& folder, const std::string& config) {
    std::ofstream(folder + "config.json") << config;
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{DW_SERVICE_PROGRAM, "config.json"}, folder,
        folder + "service.out");
}

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A missing folder gives an empty list. The names are sorted because directory iteration has no
// defined order.
std::vector<std::string> CaptureFiles(const std::string& folder) {
    std::vector<std::string> names;
    if (std::filesystem::is_directory(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(CameraService, RecordsTheSimulatorAndTheRecordingReplaysFrameForFrame) {
    TempDir folder;
    const int simPort = FreePort();
    auto sim = StartSimulator(folder / "", simPort, {"--people", "2", "--seed", "11"});
    auto service =
        StartService(folder / "", ServiceConfig(", \"CaptureLength\": 1000000",
                                                ", \"IsLive\": true, \"IpAddress\": \"127.0.0.1:" +
                                                    std::to_string(simPort) + "\""));
    ASSERT_TRUE(WaitFor([&] { return Count(service->Output(), ".") >= 15; }, 30s))
        << service->Output();
    // The recording is opened only after the service has exited, so nothing is still being written
    // to it.
    ASSERT_EQ(service->Stop(), 0) << service->Output();
    const std::string output = service->Output();
    EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
    // One start message and, below, one file show that the large CaptureLength kept the whole run
    // in a single recording.
    EXPECT_EQ(Count(output, "Capture started ([./captures/][TofCapture_0_"), 1u) << output;

    const std::vector<std::string> files = CaptureFiles(folder / "captures");
    ASSERT_EQ(files.size(), 1u);
    const std::string recording = folder / "captures/" + files[0];
    CaptureReader reader;
    ASSERT_TRUE(OpenCaptureReader(reader, recording, nullptr));
    const std::size_t count = reader.frames.size();
    // The bound is lower than the 15 dots awaited above, so a few dots without a recorded frame
    // behind them do not fail the test.
    ASSERT_GE(count, 10u);

    // Every recorded frame is the simulator's frame of its number, people included.
    SceneOptions options;
    // People and seed must equal the simulator's arguments above, otherwise the rendered scene
    // differs from the recorded one.
    options.people = 2;
    options.seed = 11;
    Scene scene;
    BuildScene(scene, options);
    StaticView view;
    BuildStaticView(scene, 320, 240, view);
    // The buffers have room for the largest frame. The comparisons below run over the length of
    // the expected frame, so unused space at the end does not matter.
    std::vector<std::uint16_t> depth(MaxFrameSamples), ir(MaxFrameSamples);
    std::vector<HumanRecord> humans(MaxHumans);
    std::vector<SimFrame> expected(count);
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        FrameHeader header;
        ASSERT_TRUE(ReadCaptureFrame(reader, i, header, depth.data(), ir.data(), humans.data()));
        // Numbers must rise but may leave gaps, as a frame the camera sent need not have been
        // recorded.
        EXPECT_GT(header.number, previous);
        previous = header.number;
        // The scene time follows from the frame's own number and not from its index in the file,
        // so gaps do no harm: number 1 renders at 0, number 2 at 8, number 5 at 32.
        RenderSimFrame(scene, view, (static_cast<std::int64_t>(header.number) - 1) * 8, {},
                       expected[i]);
        ASSERT_TRUE(std::equal(expected[i].depth.begin(), expected[i].depth.end(), depth.begin()));
        ASSERT_TRUE(std::equal(expected[i].ir.begin(), expected[i].ir.end(), ir.begin()));
        ASSERT_EQ(header.humanCount, expected[i].header.humanCount);
        EXPECT_EQ(header.zMax, expected[i].header.zMax);
        // The camera's clock: frame k at (k - 1) / 30 s, which paces the replay.
        EXPECT_EQ(header.timeMicros, expected[i].header.timeMicros);
    }

    // Replayed at its recorded pace, the file gives those frames one after another, then again.
    static std::int64_t now = 0;
    // The replay runs on a clock that the test sets by hand, so its pace is checked exactly and
    // without waiting. The variable is static so that the lambda can read it without a capture.
    ReplayCamera replay;
    replay.clock = [] { return now; };
    now = 1000000000;
    ASSERT_TRUE(OpenReplay(replay, recording, nullptr));
    RunReplay(replay);
    // Recorded times are added to the moment at which the replay was set running, so this value
    // must not change during the loop.
    const std::int64_t start = now;
    FrameDepth frameDepth;
    FrameIr frameIr;
    FrameHumans frameHumans;
    for (std::size_t pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(std::to_string(pass) + "/" + std::to_string(i));
            // Jumps to the exact moment at which frame i is due in this pass. The status expected
            // next keeps counting over the wrap: with 12 frames, the first frame of the second
            // pass is number 13.
            now = start + static_cast<std::int64_t>(pass) * replay.periodMicros + replay.times[i];
            TimeStamp stamp;
            ASSERT_EQ(ReplayFrameStatus(replay, stamp), static_cast<long>(pass * count + i + 1));
            ASSERT_TRUE(ReadReplayFrame(replay, frameDepth, frameIr));
            ASSERT_TRUE(ReadReplayHumans(replay, frameHumans));
            ASSERT_TRUE(std::equal(expected[i].depth.begin(), expected[i].depth.end(),
                                   frameDepth.data.begin()));
            ASSERT_EQ(frameHumans.count, static_cast<int>(expected[i].header.humanCount));
        }
    }
    // And the service plays the recording as a camera.
    sim->Kill();
    // Both services write to the same output path. Removing the old file keeps the first run's
    // dots from satisfying the wait below.
    std::filesystem::remove(folder / "service.out");
    auto replayService = StartService(
        folder / "", ServiceConfig("", ", \"IsLive\": false, \"CapturePath\": \"captures/\", "
                                       "\"CaptureFilename\": \"" +
                                           files[0] + "\""));
    // The threshold grows with the recording: 12 frames call for 24 dots.
    ASSERT_TRUE(WaitFor([&] { return Count(replayService->Output(), ".") >= 2 * count; }, 30s))
        << replayService->Output();
    ASSERT_EQ(replayService->Stop(), 0);
    EXPECT_EQ(replayService->Output().find("ERROR"), std::string::npos);
}

// Follows one service through the loss and return of its live camera. The replaying sensor matters
// in the middle part: its frames keep the dots coming while the live camera is away.
TEST(CameraService, RestartsItsCamerasWhenTheSimulatorDiesAndPicksItUpAgain) {
    TempDir folder;
    const int simPort = FreePort();
    const std::string address = "127.0.0.1:" + std::to_string(simPort);
    auto sim = StartSimulator(folder / "", simPort, {"--people", "1"});
    TempDir replayFolder;
    ASSERT_TRUE(WriteSimCapture(replayFolder / "other.bin", 20, QuietScene(1, 1)));
    // A second sensor replays a file; it is restarted with the live one.
    std::string config = ServiceConfig(", \"SensorCount\": 2",
                                       ", \"IsLive\": true, \"IpAddress\": \"" + address + "\"");
    // The last closing brace ends the outermost object, so the new section lands beside SENSOR_001
    // and not inside it.
    config.insert(config.rfind('}'), ", \"SENSOR_002\": {\"IsEnabled\": true, \"IsLive\": false, "
                                     "\"CapturePath\": \"" +
                                         replayFolder / "" +
                                         "\", \"CaptureFilename\": \"other.bin\"}");
    auto service = StartService(folder / "", config);
    ASSERT_TRUE(WaitFor([&] { return Count(service->Output(), ".") >= 10; }, 30s))
        << service->Output();
    const std::string lost = "ERROR: Could not open " + address + ".";
    // Establishes that the message is absent while the simulator runs, so the one awaited after
    // the kill must come from the loss.
    EXPECT_EQ(Count(service->Output(), lost), 0u);

    sim->Kill();
    ASSERT_TRUE(WaitFor([&] { return Count(service->Output(), lost) == 1; }, 10s))
        << service->Output();
    // Reconnecting goes on in the background: no further restarts while the camera is away,
    // and the replay keeps the cycle busy.
    const std::size_t dotsWhileAway = Count(service->Output(), ".");
    // A fixed sleep is needed here because the test looks for something that must not happen: a
    // second error would have this long to appear.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(Count(service->Output(), lost), 1u) << service->Output();
    EXPECT_GT(Count(service->Output(), "."), dotsWhileAway);

    const std::string truth = folder / "truth.csv";
    // The same port is used again, as the service still holds the address from its configuration.
    // Only this second simulator writes the truth file, so its lines prove frames sent after the
    // return.
    sim = StartSimulator(folder / "", simPort, {"--people", "1", "--truth", truth});
    // The service reconnects in the background and asks for frames again: the simulator's
    // truth grows by a line for each frame it sends (one person, one line).
    const auto frameLines = [&] {
        // Until the simulator has created the file, ReadText gives an empty string and the count
        // is 0.
        const std::string text = ReadText(truth);
        return std::count(text.begin(), text.end(), '\n');
    };
    EXPECT_TRUE(WaitFor([&] { return frameLines() > 30; }, 10s)) << frameLines();
    const std::string output = service->Output();
    EXPECT_EQ(Count(output, lost), 1u) << output;
    // Over the whole run the lost camera must be the only error, so neither reconnecting nor the
    // second sensor may add one.
    EXPECT_EQ(Count(output, "ERROR"), 1u) << output;
    EXPECT_EQ(service->Stop(), 0) << service->Output();
    EXPECT_EQ(sim->Stop(), 0);
}

// Checks the rhythm of the recordings through the order of start messages and dots in the output,
// then matches the files on disk with those messages.
TEST(CameraService, CaptureLengthThreeReplacesTheRecordingAfterEveryFourthProcessedCycle) {
    TempDir folder;
    const int simPort = FreePort();
    auto sim = StartSimulator(folder / "", simPort, {"--people", "1"});
    // Two frames a second, so that every recording gets a name of its own.
    auto service = StartService(
        folder / "",
        ServiceConfig(", \"CaptureLength\": 3",
                      ", \"IsLive\": true, \"FrameRate\": 5, \"IpAddress\": \"127.0.0.1:" +
                          std::to_string(simPort) + "\""));
    const std::string started = "Capture started ([./captures/][";
    // Four starts enclose at least three finished recordings: the first, whose dot count differs,
    // and two or more regular ones.
    ASSERT_TRUE(WaitFor([&] { return Count(service->Output(), started) >= 4; }, 40s))
        << service->Output();
    ASSERT_EQ(service->Stop(), 0);
    const std::string output = service->Output();
    std::vector<std::size_t> starts;
    for (std::size_t at = output.find(started); at != std::string::npos;
         at = output.find(started, at + 1)) {
        starts.push_back(at);
    }
    ASSERT_GE(starts.size(), 4u);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        SCOPED_TRACE(i);
        // Counting begins after the end of the start line, because the path in that line contains
        // dots of its own.
        const std::size_t lineEnd = output.find('\n', starts[i]) + 1;
        // Traced by cycle: the first recording sees dots 1 to 3, and cycle 4 prints the second
        // start before dot 4. Dots 4 to 7 then come before the third start, which makes four.
        const std::string between = output.substr(lineEnd, starts[i + 1] - lineEnd);
        // The first recording starts before the first cycle; later ones start in the cycle that
        // ends the previous one, before its "." is printed.
        EXPECT_EQ(std::count(between.begin(), between.end(), '.'), i == 0 ? 3 : 4) << between;
    }
    const std::vector<std::string> files = CaptureFiles(folder / "captures");
    // The recording running at the stop is removed when it got no frame yet.
    EXPECT_LE(files.size(), starts.size());
    // At most one start may lack a file: with 5 starts, 4 or 5 files are accepted.
    EXPECT_GE(files.size() + 1, starts.size());
    // The last file is left out, since the stop may have cut it short. The sorted names put it at
    // the end if they sort by start time.
    for (std::size_t i = 0; i + 1 < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_NE(output.find(started + files[i] + "])\n"), std::string::npos);
        CaptureReader reader;
        ASSERT_TRUE(OpenCaptureReader(reader, folder / "captures/" + files[i], nullptr));
        // Four cycles belong to a recording, and one frame fewer or more is accepted.
        EXPECT_GE(reader.frames.size(), 3u);
        EXPECT_LE(reader.frames.size(), 5u);
    }
}
