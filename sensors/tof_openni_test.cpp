// Tests of OpenNI2 cameras without hardware: the service runs on an "openni:" camera served by
// Debian's own libOpenNI2, which loads our test driver (the camera simulator presented as an
// OpenNI2 device) from a temporary folder. The system's OpenNI2 files are never touched.
#include "sensors/camera_model.h"
#include "sensors/capture_file.h"
#include "sensors/sim/oni1_pattern.h"
#include "sensors/sim/sim_render.h"
#include "sensors/test_support.h"
#include "sensors/tof_openni.h"
#include "sensors/tof_replay.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

#include <OniCAPI.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The main cycles the service reported: its progress marks ("." for a cycle that ran the
// pipeline, "-" for one that did not), told from the full stops of its messages by what comes
// before them.
std::size_t Cycles(const std::string& output) {
    std::size_t cycles = 0;
    char previous = '\n';
    for (char c : output) {
        if (c == '.' && (previous == '-' || previous == '.' || previous == '\n')) {
            ++cycles;
        }
        previous = c;
    }
    return cycles;
}

// A folder holding a copy of libOpenNI2 with our driver and OpenNI2's file playback driver in
// OpenNI2/Drivers beside it; programs started with LD_LIBRARY_PATH on it use only those drivers.
void MakeOpenNiFolder(const std::string& folder) {
    const fs::path library = fs::canonical(DW_OPENNI_LIBRARY);
    const fs::path drivers = fs::path(folder) / "OpenNI2" / "Drivers";
    fs::create_directories(drivers);
    fs::copy_file(library, fs::path(folder) / "libOpenNI2.so.0");
    fs::copy_file(DW_OPENNI_SIM_DRIVER, drivers / "libDepthwatchSimDriver.so.0");
    const fs::path playback = library.parent_path() / "OpenNI2" / "Drivers" / "libOniFile.so.0";
    if (fs::exists(playback)) {
        fs::copy_file(playback, drivers / "libOniFile.so.0");
    }
}

// The environment of the programs the test starts (they inherit it): the OpenNI2 folder, the
// simulator the driver presents, and leaks inside OpenNI2 itself left out of leak reports.
struct OpenNiEnvironment {
    OpenNiEnvironment(const std::string& folder, int simPort, bool withIr) {
        setenv("LD_LIBRARY_PATH", folder.c_str(), 1);
        setenv("DEPTHWATCH_SIM_CAMERA", ("127.0.0.1:" + std::to_string(simPort)).c_str(), 1);
        setenv("DEPTHWATCH_SIM_CAMERA_NO_IR", withIr ? "0" : "1", 1);
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
        if (const char* before = std::getenv("LSAN_OPTIONS"); before != nullptr) {
            lsanBefore = before;
        }
        setenv("LSAN_OPTIONS", "suppressions=" DW_OPENNI_LSAN_SUPPRESSIONS, 1);
    }
    ~OpenNiEnvironment() {
        unsetenv("LD_LIBRARY_PATH");
        unsetenv("DEPTHWATCH_SIM_CAMERA");
        unsetenv("DEPTHWATCH_SIM_CAMERA_NO_IR");
        if (lsanBefore) {
            setenv("LSAN_OPTIONS", lsanBefore->c_str(), 1); // NOLINT(concurrency-mt-unsafe)
        } else {
            unsetenv("LSAN_OPTIONS"); // NOLINT(concurrency-mt-unsafe)
        }
    }
    std::optional<std::string> lsanBefore;
    OpenNiEnvironment(const OpenNiEnvironment&) = delete;
    OpenNiEnvironment& operator=(const OpenNiEnvironment&) = delete;
};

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

// One sensor on the first OpenNI2 device, mounted where the simulator's camera is, with more
// sensor keys when given.
std::unique_ptr<ChildProcess> StartService(const std::string& folder, const std::string& config,
                                           const std::string& sensor = "") {
    std::ofstream(folder + "config.json")
        << "{\"CONFIG\": {\"RequestPort\": " << FreePort() << ", \"ZoneCount\": 0" << config
        << "},\n \"SENSOR_001\": {\"IsEnabled\": true, \"IsLive\": true, \"IpAddress\": "
           "\"openni:\", \"LocationY\": 100, \"LocationZ\": 2500, \"AngleX\": 60"
        << sensor << "}}\n";
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{DW_SERVICE_PROGRAM, "config.json"}, folder,
        folder + "service.out");
}

std::vector<std::string> CaptureFiles(const std::string& folder) {
    std::vector<std::string> names;
    if (fs::is_directory(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(OpenNiAddress, OnlyTheOpenNiFormsLeaveOurProtocol) {
    struct Row {
        const char* address;
        bool openni;
    };
    const Row rows[] = {
        {"openni:", true},
        {"openni:depthwatch-sim://127.0.0.1:9000", true},
        {"openni:/home/me/room.oni", true},
        {"127.0.0.1", false},
        {"127.0.0.1:8630", false},
        {"[::1]:8630", false},
        {"openni", false},
        {"OpenNI:", false},
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(IsOpenNiAddress(row.address), row.openni);
    }
}

// The service on an OpenNI2 camera records what the simulator rendered, with the device's own
// 70 x 55 degree optics, so that its points land on the room's surfaces; a device without an
// infrared stream gets infrared derived from depth; CameraPixel and FrameRate choose the video
// mode.
TEST(OpenNiService, SeesTheSimulatedRoomThroughTheDevicesOwnOptics) {
    struct Row {
        const char* name;
        bool withIr;
        const char* sensor; // more sensor keys
        int width, height;
        int framesPerSecond;
    };
    const Row rows[] = {
        {"depth and infrared", true, "", 320, 240, 30},
        {"depth only", false, "", 320, 240, 30},
        {"640 x 480 at 10 frames a second", true, ", \"CameraPixel\": 0, \"FrameRate\": 2", 640,
         480, 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        MakeOpenNiFolder(folder / "openni");
        const int simPort = FreePort();
        auto sim = StartSimulator(folder / "", simPort,
                                  {"--people", "0", "--noise", "0", "--fov", "70,55"});
        OpenNiEnvironment environment(folder / "openni", simPort, row.withIr);
        auto service = StartService(folder / "", ", \"CaptureLength\": 1000000", row.sensor);
        ASSERT_TRUE(WaitFor([&] { return Cycles(service->Output()) >= 15; }, 40s))
            << service->Output();
        ASSERT_EQ(service->Stop(), 0) << service->Output();
        const std::string output = service->Output();
        EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
        // Settings an OpenNI2 device has no counterpart for are reported once.
        EXPECT_EQ(Count(output, "Camera openni:: IrGain is not a setting of OpenNI2 devices; "
                                "ignored.\n"),
                  1u)
            << output;

        const std::vector<std::string> files = CaptureFiles(folder / "captures");
        ASSERT_EQ(files.size(), 1u) << output;
        CaptureReader reader;
        std::string error;
        ASSERT_TRUE(OpenCaptureReader(reader, folder / "captures/" + files[0], &error)) << error;
        ASSERT_GE(reader.frames.size(), 5u);
        ASSERT_EQ(reader.width, static_cast<std::uint32_t>(row.width));
        ASSERT_EQ(reader.height, static_cast<std::uint32_t>(row.height));
        // The optics came from the device's fields of view.
        EXPECT_EQ(reader.version, CaptureOpticsVersion);
        const Intrinsics expected = IntrinsicsForFieldOfView(row.width, row.height, 70, 55);
        EXPECT_NEAR(reader.optics.fx, expected.fx, 0.01);
        EXPECT_NEAR(reader.optics.fy, expected.fy, 0.01);
        EXPECT_EQ(reader.optics.cx, expected.cx);
        EXPECT_EQ(reader.optics.cy, expected.cy);

        SceneOptions options = QuietScene(0, 0);
        options.fieldOfViewX = 70;
        options.fieldOfViewY = 55;
        Scene scene;
        BuildScene(scene, options);
        StaticView view;
        BuildStaticView(scene, row.width, row.height, view);
        SimCameraSettings camera;
        camera.width = row.width;
        camera.height = row.height;
        const std::int64_t ticksPerFrame = SimTicksPerSecond / row.framesPerSecond;
        FrameDepth depth;
        FrameIr ir;
        std::vector<HumanRecord> humans(MaxHumans);
        std::uint32_t previous = 0;
        for (std::size_t i = 0; i < reader.frames.size(); ++i) {
            SCOPED_TRACE(i);
            FrameHeader header;
            ASSERT_TRUE(ReadCaptureFrame(reader, i, header, depth.data.data(), ir.data.data(),
                                         humans.data()));
            EXPECT_GT(header.number, previous);
            previous = header.number;
            EXPECT_EQ(header.humanCount, 0u);
            // Frame numbers are the simulator's: its picture of that moment, sample for sample.
            SimFrame rendered;
            RenderSimFrame(scene, view,
                           (static_cast<std::int64_t>(header.number) - 1) * ticksPerFrame, camera,
                           rendered);
            ASSERT_TRUE(
                std::equal(rendered.depth.begin(), rendered.depth.end(), depth.data.begin()));
            if (row.withIr) {
                ASSERT_TRUE(std::equal(rendered.ir.begin(), rendered.ir.end(), ir.data.begin()));
            } else {
                for (std::size_t p = 0; p < rendered.depth.size(); ++p) {
                    ASSERT_EQ(ir.data[p] > 0, depth.data[p] != NoMeasurement) << p;
                }
            }
        }

        // Through the recorded optics every point lies on the room's walls, floor or ceiling
        // (the furniture stands inside them), within a few millimetres.
        depth.width = row.width;
        depth.height = row.height;
        depth.sampleCount = row.width * row.height;
        depth.intrinsics = reader.optics;
        Frame3d points;
        ASSERT_EQ(points.ConvertRotated(depth, 60, 0, 0, 0), 0);
        int valid = 0, outside = 0, onFloor = 0;
        for (std::size_t p = 0; p < static_cast<std::size_t>(depth.sampleCount); ++p) {
            if (depth.data[p] == NoMeasurement) {
                continue;
            }
            const float x = points.points[p].x, y = points.points[p].y + 100,
                        z = points.points[p].z + 2500;
            ++valid;
            outside += (x < -3005 || x > 3005 || y < -5 || y > 8005 || z < -5 || z > 3005) ? 1 : 0;
            onFloor += std::abs(z) < 5 ? 1 : 0;
        }
        EXPECT_GT(valid, depth.sampleCount / 2);
        EXPECT_EQ(outside, 0);
        EXPECT_GT(onFloor, depth.sampleCount / 10);
        EXPECT_EQ(sim->Stop(), 0);
    }
}

// Unplugging the device (the simulator gone) is a lost camera: the service restarts it once,
// and when the device is back it streams again without another restart.
TEST(OpenNiService, UnplugAndReplugRestartTheCamera) {
    TempDir folder;
    MakeOpenNiFolder(folder / "openni");
    const int simPort = FreePort();
    auto sim = StartSimulator(folder / "", simPort, {"--people", "1"});
    OpenNiEnvironment environment(folder / "openni", simPort, true);
    auto service = StartService(folder / "", "");
    ASSERT_TRUE(WaitFor([&] { return Cycles(service->Output()) >= 10; }, 40s)) << service->Output();
    const std::string lost = "ERROR: Could not open openni:.";
    EXPECT_EQ(Count(service->Output(), lost), 0u);

    sim->Kill();
    ASSERT_TRUE(WaitFor([&] { return Count(service->Output(), lost) == 1; }, 20s))
        << service->Output();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Count(service->Output(), lost), 1u) << service->Output();

    const std::string truth = folder / "truth.csv";
    sim = StartSimulator(folder / "", simPort, {"--people", "1", "--truth", truth});
    // The device comes back and the service asks it for frames again: the simulator's truth
    // grows by a line for each frame it sends.
    const auto frameLines = [&] {
        std::ifstream in(truth);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        return std::count(text.begin(), text.end(), '\n');
    };
    EXPECT_TRUE(WaitFor([&] { return frameLines() > 30; }, 20s)) << frameLines();
    const std::size_t cycles = Cycles(service->Output());
    EXPECT_TRUE(WaitFor([&] { return Cycles(service->Output()) > cycles + 5; }, 20s));
    const std::string output = service->Output();
    EXPECT_EQ(Count(output, lost), 1u) << output;
    EXPECT_EQ(Count(output, "ERROR"), 1u) << output;
    EXPECT_EQ(service->Stop(), 0) << output;
    EXPECT_EQ(sim->Stop(), 0);
}

// Run only as a child of OniReplay tests: OpenNI2's own Recorder writes DW_ONI_RECORD_TO from a
// device's depth stream until DW_ONI_RECORD_FRAMES frames came. The device is the first one (with
// the test's OpenNI2 folder on LD_LIBRARY_PATH: the test process itself has the system's
// libOpenNI2, which knows only the system's drivers), set to 320 x 240 at 30 frames a second; or,
// with DW_ONI_RECORD_FROM naming a recording, that recording played by OpenNI2's own file
// playback driver, frame by frame.
TEST(OniRecorderChild, RecordsTheFirstDevice) {
    // The environment is read before any thread of OpenNI2 runs.
    const char* target = std::getenv("DW_ONI_RECORD_TO");         // NOLINT(concurrency-mt-unsafe)
    const char* framesText = std::getenv("DW_ONI_RECORD_FRAMES"); // NOLINT(concurrency-mt-unsafe)
    const char* from = std::getenv("DW_ONI_RECORD_FROM");         // NOLINT(concurrency-mt-unsafe)
    if (target == nullptr || framesText == nullptr) {
        GTEST_SKIP() << "the recorder of the OniReplay tests";
    }
    const int frames = std::atoi(framesText);
    ASSERT_EQ(oniInitialize(ONI_API_VERSION), ONI_STATUS_OK);
    OniDeviceHandle device = nullptr;
    ASSERT_EQ(oniDeviceOpen(from, &device), ONI_STATUS_OK) << oniGetExtendedError();
    if (from != nullptr) {
        const float manual = -1.0f;
        ASSERT_EQ(oniDeviceSetProperty(device, ONI_DEVICE_PROPERTY_PLAYBACK_SPEED, &manual,
                                       sizeof manual),
                  ONI_STATUS_OK);
    }
    OniStreamHandle depth = nullptr;
    ASSERT_EQ(oniDeviceCreateStream(device, ONI_SENSOR_DEPTH, &depth), ONI_STATUS_OK);
    if (from == nullptr) {
        const OniVideoMode mode{ONI_PIXEL_FORMAT_DEPTH_1_MM, 320, 240, 30};
        ASSERT_EQ(oniStreamSetProperty(depth, ONI_STREAM_PROPERTY_VIDEO_MODE, &mode, sizeof mode),
                  ONI_STATUS_OK);
    }
    OniRecorderHandle recorder = nullptr;
    ASSERT_EQ(oniCreateRecorder(target, &recorder), ONI_STATUS_OK) << oniGetExtendedError();
    ASSERT_EQ(oniRecorderAttachStream(recorder, depth, FALSE), ONI_STATUS_OK);
    ASSERT_EQ(oniStreamStart(depth), ONI_STATUS_OK);
    ASSERT_EQ(oniRecorderStart(recorder), ONI_STATUS_OK);
    for (int read = 0; read < frames;) {
        int index = -1;
        OniFrame* frame = nullptr;
        ASSERT_EQ(oniWaitForAnyStream(&depth, 1, &index, 5000), ONI_STATUS_OK);
        ASSERT_EQ(oniStreamReadFrame(depth, &frame), ONI_STATUS_OK);
        read += 1;
        oniFrameRelease(frame);
    }
    oniRecorderStop(recorder);
    oniRecorderDestroy(&recorder);
    oniStreamStop(depth);
    oniStreamDestroy(depth);
    oniDeviceClose(device);
    // OpenNI2 is left running to the end of the process, as in the service: shutting it down
    // unloads the drivers, and the leak checker then takes what their globals held for leaks.
}

namespace {

std::int64_t oniClockNow = 0;
std::int64_t OniTestClock() { return oniClockNow; }

// Runs OniRecorderChild in a child process of this test, recording frames into target from the
// first device, or from the recording from through OpenNI2's file playback.
void RunRecorderChild(const std::string& folder, const std::string& target, int frames,
                      const char* from) {
    // The child inherits these; the test process itself has no other thread reading them.
    setenv("DW_ONI_RECORD_TO", target.c_str(), 1);                 // NOLINT(concurrency-mt-unsafe)
    setenv("DW_ONI_RECORD_FRAMES", std::to_string(frames).c_str(), // NOLINT(concurrency-mt-unsafe)
           1);
    if (from != nullptr) {
        setenv("DW_ONI_RECORD_FROM", from, 1); // NOLINT(concurrency-mt-unsafe)
    }
    ChildProcess recorder(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=OniRecorderChild.*"}, folder,
        folder + "recorder.out");
    unsetenv("DW_ONI_RECORD_TO");     // NOLINT(concurrency-mt-unsafe)
    unsetenv("DW_ONI_RECORD_FRAMES"); // NOLINT(concurrency-mt-unsafe)
    unsetenv("DW_ONI_RECORD_FROM");   // NOLINT(concurrency-mt-unsafe)
    // The child ends by itself once its frames came; a signal could cut its shutdown short.
    EXPECT_EQ(recorder.Wait(60s), 0) << recorder.Output();
    EXPECT_NE(recorder.Output().find("[  PASSED  ] 1 test"), std::string::npos)
        << recorder.Output();
}

// Records frames of the simulator (one person walking across, no noise, a 70 x 55 degree
// camera) through our plug-in into folder/room.oni with OpenNI2's Recorder, in a child process.
void RecordOni(const std::string& folder, int frames) {
    MakeOpenNiFolder(folder + "openni");
    const int simPort = FreePort();
    auto sim = StartSimulator(
        folder, simPort,
        {"--people", "0", "--walk", "-2000,4000,2000,4000,1000", "--noise", "0", "--fov", "70,55"});
    OpenNiEnvironment environment(folder + "openni", simPort, true);
    RunRecorderChild(folder, folder + "room.oni", frames, nullptr);
    EXPECT_EQ(sim->Stop(), 0);
}

// Plays the open replay through two passes on the test clock, and check sees every frame read
// with its index in the file. The first pass learns the frame times as it goes: the clock steps
// a millisecond at a time, and each frame must come, in order, within that step of its recorded
// time. The second pass goes to each frame's time, and the frame numbers count on through it.
void PlayTwoPasses(
    ReplayCamera& replay,
    const std::function<void(std::size_t, const FrameDepth&, const FrameIr&)>& check) {
    FrameDepth depth;
    FrameIr ir;
    TimeStamp stamp;
    constexpr std::int64_t start = 1000, step = 1000;
    oniClockNow = start;
    RunReplay(replay);
    std::vector<std::int64_t> came; // the clock when each frame of the first pass came
    const auto known = [&] { return static_cast<long>(replay.times.size()); };
    for (long number = 0, last = 0; replay.periodMicros == 0 || number <= known();
         oniClockNow += step) {
        ASSERT_LT(oniClockNow, start + 600'000'000) << "the first pass never ends";
        number = ReplayFrameStatus(replay, stamp);
        if (number == last || number > known()) {
            continue;
        }
        SCOPED_TRACE("0/" + std::to_string(number - 1));
        ASSERT_EQ(number, last + 1);
        last = number;
        came.push_back(oniClockNow - start);
        ASSERT_TRUE(ReadReplayFrame(replay, depth, ir));
        check(static_cast<std::size_t>(number - 1), depth, ir);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    const std::size_t count = replay.times.size();
    ASSERT_EQ(came.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_GE(came[i], replay.times[i]) << i;
        EXPECT_LT(came[i], replay.times[i] + step) << i;
    }
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE("1/" + std::to_string(i));
        oniClockNow = start + replay.periodMicros + replay.times[i];
        ASSERT_EQ(ReplayFrameStatus(replay, stamp), static_cast<long>(count + i + 1));
        ASSERT_TRUE(ReadReplayFrame(replay, depth, ir));
        check(i, depth, ir);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

// Runs the service with one replay sensor on folder/name until it has gone through cycles main
// cycles, and expects it to end cleanly without an error.
void ExpectServicePlays(const TempDir& folder, const std::string& name, std::size_t cycles) {
    SCOPED_TRACE("the service playing " + name);
    std::ofstream(folder / "config.json")
        << "{\"CONFIG\": {\"RequestPort\": " << FreePort()
        << ", \"ZoneCount\": 0},\n \"SENSOR_001\": {\"IsEnabled\": true, \"IsLive\": false, "
           "\"CapturePath\": \""
        << folder / ""
        << "\", \"CaptureFilename\": \"" << name << "\"}}\n";
    ChildProcess service({DW_SERVICE_PROGRAM, "config.json"}, folder / "",
                         folder / (name + ".out"));
    ASSERT_TRUE(WaitFor([&] { return Cycles(service.Output()) >= cycles; }, 40s))
        << service.Output();
    ASSERT_EQ(service.Stop(), 0) << service.Output();
    EXPECT_EQ(service.Output().find("ERROR"), std::string::npos) << service.Output();
}

} // namespace

// A recording written by OpenNI2's own Recorder from our plug-in plays through the replay camera
// frame for frame: every frame the plug-in served, in order, sample for sample, with the
// device's optics, looping back to the first frame and holding still while paused.
TEST(OniReplay, PlaysWhatOpenNisRecorderWroteFrameForFrame) {
    TempDir folder;
    RecordOni(folder / "", 40);
    if (HasFatalFailure()) {
        return;
    }
    // bench/camera_bench measures the replay of this recording (bench/README.md).
    if (const char* keep = std::getenv("DW_ONI_KEEP")) { // NOLINT(concurrency-mt-unsafe)
        fs::copy_file(folder / "room.oni", keep, fs::copy_options::overwrite_existing);
    }
    ReplayCamera replay;
    replay.clock = OniTestClock;
    std::string error;
    ASSERT_TRUE(OpenReplay(replay, folder / "room.oni", &error)) << error;
    ASSERT_TRUE(replay.isOni);
    ASSERT_EQ(replay.oni.width, 320);
    ASSERT_EQ(replay.oni.height, 240);
    const Intrinsics expected = IntrinsicsForFieldOfView(320, 240, 70, 55);
    EXPECT_NEAR(replay.oni.optics.fx, expected.fx, 0.01);
    EXPECT_NEAR(replay.oni.optics.fy, expected.fy, 0.01);
    EXPECT_NEAR(replay.oni.optics.cx, expected.cx, 0.01);
    EXPECT_NEAR(replay.oni.optics.cy, expected.cy, 0.01);
    // Opening decoded the first frame and the one after it, not the whole recording.
    EXPECT_EQ(replay.times.size(), 2u);

    SceneOptions options = QuietScene(0, 0);
    options.walks.push_back({-2000, 4000, 2000, 4000, 1000});
    options.fieldOfViewX = 70;
    options.fieldOfViewY = 55;
    Scene scene;
    BuildScene(scene, options);
    StaticView view;
    BuildStaticView(scene, 320, 240, view);
    SimCameraSettings camera;
    const std::int64_t ticksPerFrame = SimTicksPerSecond / 30;
    // The plug-in stamps simulator frame n at (n - 1) / 30 s and the Recorder counts times
    // from its first frame: the simulator frame of each recorded one is the first one's number
    // (found by its samples) moved on by the recorded time.
    FrameDepth first;
    FrameIr firstIr;
    ASSERT_TRUE(ReadOniFrame(replay.oni, 0, first, firstIr));
    long firstNumber = 0;
    for (long n = 1; n <= 600 && firstNumber == 0; ++n) {
        SimFrame rendered;
        RenderSimFrame(scene, view, (n - 1) * ticksPerFrame, camera, rendered);
        if (std::equal(rendered.depth.begin(), rendered.depth.end(), first.data.begin())) {
            firstNumber = n;
        }
    }
    ASSERT_GT(firstNumber, 0) << "the first recorded frame is no frame of the simulator";
    // The simulator frame of recorded frame i (whose time is known once it is read).
    const auto number = [&](std::size_t i) {
        const std::vector<std::uint64_t>& micros = replay.oni.timeMicros;
        return firstNumber + std::lround(static_cast<double>(micros[i] - micros[0]) * 30 / 1e6);
    };
    FrameHumans humans;
    std::set<std::vector<std::uint16_t>> distinct;
    PlayTwoPasses(replay, [&](std::size_t i, const FrameDepth& depth, const FrameIr& ir) {
        ASSERT_EQ(depth.width, 320);
        EXPECT_EQ(depth.intrinsics.fx, replay.oni.optics.fx);
        SimFrame rendered;
        RenderSimFrame(scene, view, (number(i) - 1) * ticksPerFrame, camera, rendered);
        ASSERT_TRUE(std::equal(rendered.depth.begin(), rendered.depth.end(), depth.data.begin()));
        for (std::size_t p = 0; p < rendered.depth.size(); ++p) {
            ASSERT_EQ(ir.data[p] > 0, depth.data[p] != NoMeasurement) << p;
        }
        ASSERT_TRUE(ReadReplayHumans(replay, humans));
        EXPECT_EQ(humans.count, 0);
        distinct.insert(rendered.depth);
    });
    ASSERT_FALSE(HasFatalFailure());
    // Every frame the Recorder stored (as many as the file says it holds: its last one or two
    // of the 40 read may still have been on their way to the Recorder when it stopped), and no
    // frame twice: the times rise.
    const std::size_t count = replay.times.size();
    EXPECT_EQ(count, replay.oni.frameCount);
    ASSERT_GE(count, 30u);
    for (std::size_t i = 1; i < count; ++i) {
        EXPECT_GT(replay.oni.timeMicros[i], replay.oni.timeMicros[i - 1]) << i;
    }
    // The person walks: the frames differ, so equal samples mean the right frame.
    EXPECT_GT(distinct.size(), count / 2);

    // Paused, the frame holds; running again, play goes on from where it stopped.
    PauseReplay(replay, true);
    TimeStamp stamp;
    const long held = ReplayFrameStatus(replay, stamp);
    oniClockNow += 10 * replay.periodMicros;
    EXPECT_EQ(ReplayFrameStatus(replay, stamp), held);
    PauseReplay(replay, false);
    EXPECT_EQ(ReplayFrameStatus(replay, stamp), held);
    oniClockNow += replay.periodMicros;
    EXPECT_EQ(ReplayFrameStatus(replay, stamp), held + static_cast<long>(count));
    CloseReplay(replay);

    // And the service plays it as a replay sensor, through its loops, without a complaint.
    ExpectServicePlays(folder, "room.oni", 2 * count);
}

// A recording made by another OpenNI implementation, OpenNI 1.x with its own Recorder
// (depthwatch-oni1-writer), plays through OpenNI2's file playback with that recording's own
// size, frame rate and fields of view: every frame in order, sample for sample, at its recorded
// time, looping; and the service plays it as a replay sensor. So does the recording OpenNI2's
// Recorder makes of it from OpenNI2's file playback driver.
TEST(OniReplay, PlaysARecordingOfOpenNi1WithItsOwnOptics) {
#ifndef DW_ONI1_WRITER
    GTEST_SKIP() << "OpenNI 1.x (libopenni-dev) was not found when building";
#else
    struct Row {
        const char* name;
        int frames, width, height, framesPerSecond;
        double horizontalDegrees, verticalDegrees;
    };
    const Row rows[] = {
        {"320 x 240 at 25, 58 x 45 degrees", 30, 320, 240, 25, 58, 45},
        {"640 x 480 at 15, 45 x 34 degrees", 12, 640, 480, 15, 45, 34},
    };
    // Writes folder/openni1.oni as the row says; false when the writer failed.
    const auto write = [](const TempDir& folder, const Row& row) {
        const pid_t writer = SpawnProcess(
            {DW_ONI1_WRITER, folder / "openni1.oni", std::to_string(row.frames),
             std::to_string(row.width), std::to_string(row.height),
             std::to_string(row.framesPerSecond), std::to_string(row.horizontalDegrees),
             std::to_string(row.verticalDegrees)},
            folder / "", folder / "writer.out");
        const bool written = WaitForExitWithin(writer, 60s) == 0;
        EXPECT_TRUE(written) << ReadOutput(folder / "writer.out");
        return written;
    };
    // Plays file through two passes and checks every frame against what the writer wrote.
    // missable: how many of the first frames a recording made again may lack.
    const auto check = [](const std::string& file, const Row& row, std::size_t missable) {
        ReplayCamera replay;
        replay.clock = OniTestClock;
        std::string error;
        ASSERT_TRUE(OpenReplay(replay, file, &error)) << error;
        ASSERT_TRUE(replay.isOni);
        ASSERT_EQ(replay.oni.width, row.width);
        ASSERT_EQ(replay.oni.height, row.height);
        // The optics are the recording's, not ours (a 90 degree field of view).
        const Intrinsics expected = IntrinsicsForFieldOfView(
            row.width, row.height, row.horizontalDegrees, row.verticalDegrees);
        EXPECT_NEAR(replay.oni.optics.fx, expected.fx, 0.01);
        EXPECT_NEAR(replay.oni.optics.fy, expected.fy, 0.01);
        EXPECT_NEAR(replay.oni.optics.cx, expected.cx, 0.01);
        EXPECT_NEAR(replay.oni.optics.cy, expected.cy, 0.01);
        EXPECT_GT(std::abs(replay.oni.optics.fx - row.width / 2.0), 10.0);

        // Opening decoded the first frame and the one after it, not the whole recording.
        EXPECT_EQ(replay.times.size(), 2u);

        int firstNumber = 0; // the writer's number of the recording's first frame
        PlayTwoPasses(replay, [&](std::size_t i, const FrameDepth& depth, const FrameIr&) {
            ASSERT_EQ(depth.width, row.width);
            ASSERT_EQ(depth.height, row.height);
            EXPECT_EQ(depth.intrinsics.fx, replay.oni.optics.fx);
            EXPECT_EQ(depth.intrinsics.fy, replay.oni.optics.fy);
            // The writer numbers its frames from 1 and draws the number into the box (1500 +
            // 10 n mm, the wall around it 4000 mm); a recording made again may begin a frame or
            // two later, and goes on frame by frame. A hole (0) reads as no measurement.
            int number = 0;
            const std::size_t line = static_cast<std::size_t>(row.height / 3 + 5) * row.width;
            for (int x = 0; x < row.width && number == 0; ++x) {
                const std::uint16_t d = depth.data[line + x];
                number = d < 4000 && d >= 1500 ? (d - 1500) / 10 : 0;
            }
            if (i == 0 && firstNumber == 0) {
                firstNumber = number;
            }
            ASSERT_GE(firstNumber, 1);
            ASSERT_LE(firstNumber, 1 + static_cast<int>(missable));
            ASSERT_EQ(number, firstNumber + static_cast<int>(i));
            int holes = 0;
            for (int y = 0; y < row.height; ++y) {
                for (int x = 0; x < row.width; ++x) {
                    const std::uint16_t written =
                        Oni1PatternDepth(row.width, row.height, number, x, y);
                    const std::uint16_t read =
                        depth.data[static_cast<std::size_t>(y) * row.width + x];
                    ASSERT_EQ(read, written == 0 ? NoMeasurement : written) << x << "," << y;
                    holes += read == NoMeasurement ? 1 : 0;
                }
            }
            EXPECT_EQ(holes, 16);
        });
        ASSERT_FALSE(HasFatalFailure());
        // Every frame written (or as many as the recording says it holds), at the writer's
        // frame rate.
        const std::size_t count = replay.times.size();
        EXPECT_EQ(count, replay.oni.frameCount);
        ASSERT_LE(count, static_cast<std::size_t>(row.frames));
        ASSERT_GE(count + missable, static_cast<std::size_t>(row.frames));
        const std::int64_t period = 1000000 / row.framesPerSecond;
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(replay.times[i], static_cast<std::int64_t>(i) * period) << i;
        }
        CloseReplay(replay);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        ASSERT_TRUE(write(folder, row));
        check(folder / "openni1.oni", row, 0);
        ASSERT_FALSE(HasFatalFailure());
        // OpenNI2's own Recorder records it again from OpenNI2's own file playback driver: a
        // recording OpenNI2 made from a device other than our plug-in, which plays alike.
        RunRecorderChild(folder / "", folder / "openni2.oni", row.frames,
                         (folder / "openni1.oni").c_str());
        ASSERT_FALSE(HasFatalFailure());
        SCOPED_TRACE("recorded again by OpenNI2");
        check(folder / "openni2.oni", row, 2);
    }

    // The service plays both as replay sensors, through their loops, without a complaint.
    TempDir folder;
    ASSERT_TRUE(write(folder, rows[0]));
    ExpectServicePlays(folder, "openni1.oni", 2 * static_cast<std::size_t>(rows[0].frames));
    RunRecorderChild(folder / "", folder / "openni2.oni", rows[0].frames,
                     (folder / "openni1.oni").c_str());
    ASSERT_FALSE(HasFatalFailure());
    ExpectServicePlays(folder, "openni2.oni", 2 * static_cast<std::size_t>(rows[0].frames));
#endif
}

// Files OpenNI2 cannot play fail to open with a reason, as damaged capture files do.
TEST(OniReplay, RefusesWhatIsNotARecording) {
    TempDir folder;
    std::ofstream(folder / "text.oni") << "not a recording";
    const std::ofstream empty(folder / "empty.oni");
    for (const char* name : {"text.oni", "empty.oni", "missing.oni"}) {
        SCOPED_TRACE(name);
        ReplayCamera replay;
        std::string error;
        EXPECT_FALSE(OpenReplay(replay, folder / name, &error));
        EXPECT_FALSE(error.empty());
        TimeStamp stamp;
        RunReplay(replay);
        EXPECT_EQ(ReplayFrameStatus(replay, stamp), 0);
    }
}
