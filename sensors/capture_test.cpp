// Tests of capture recording with simulated live cameras.
#include "config/config.h"
#include "sensors/capture.h"
#include "sensors/capture_file.h"
#include "sensors/sensor_manager.h"
#include "sensors/sim/sim_server.h"
#include "sensors/test_support.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Tests recording by running live sensors against in-process simulated cameras, with the working
// directory moved to a temporary folder so that the relative folder "captures" belongs to one
// test. The usual path is MakeSensor, then OpenSensors, RunSensors and AwaitSensorConnects, and
// only then StartCapture. Deliver pushes numbered frames and waits until the sensors hold them,
// which makes the frame counts exact. After StopCapture the files are listed by Files, their names
// taken apart by SplitCaptureName and their frames counted by FrameCount. Console messages are
// checked by capturing stdout around the calls.
struct Camera {
    SimServer server;
    Camera() {
        SimServerOptions options;
        // Port 0 lets the system pick a free port, so several cameras can run at once; Address
        // therefore reads the port from the server, not from the options.
        options.port = 0;
        // Frames are sent by EmitSimFrame in Deliver, so the test decides which ones fall inside a
        // recording.
        options.manualFrames = true;
        started = StartSimServer(server, QuietScene(1, 1), options, nullptr);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(server.port); }
    bool started = false;
};

// The fields are set after PrepareSensor, so the values given here are the ones that stand. A
// replay sensor passes live as false and gets its capture path and file name from the caller.
std::unique_ptr<Sensor> MakeSensor(bool live, const std::string& address) {
    auto sensor = std::make_unique<Sensor>();
    PrepareSensor(*sensor);
    sensor->IsEnabled = true;
    sensor->IsLive = live;
    sensor->IpAddress = address;
    return sensor;
}

// Stays 0 if GetFrameStatus writes no number. The tests number their frames from 1, so 0 is not
// mistaken for a delivered frame.
long Status(Sensor& sensor) {
    long number = 0;
    TimeStamp stamp;
    sensor.tofCamera.GetFrameStatus(number, stamp);
    return number;
}

// A missing folder gives an empty list instead of an exception from the iterator. The names are
// sorted because directory order is unspecified; the order is by character, so index 0 comes
// before 2, but 10 would too.
std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    if (std::filesystem::is_directory(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The index and the stamp of a name "TofCapture_<index>_<yyyy-mm-dd_hhmmss>.bin"; false when
// the name has another shape.
bool SplitCaptureName(const std::string& name, std::string& index, std::string& stamp) {
    const std::string prefix = "TofCapture_", suffix = ".bin";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The size check guarantees that the length computed for the middle part cannot wrap
    // below zero.
    if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const std::string middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // The first underscore ends the index; the stamp has one of its own between date and time.
    // "12_2000-12-31_235959" splits into "12" and "2000-12-31_235959".
    const std::size_t underscore = middle.find('_');
    if (underscore == std::string::npos) {
        return false;
    }
    // Both results are written before the stamp is checked, so after a false return they may hold
    // parts of a rejected name.
    index = middle.substr(0, underscore);
    stamp = middle.substr(underscore + 1);
    const std::string shape = "dddd-dd-dd_dddddd";
    if (stamp.size() != shape.size() || index.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // Each 'd' in the shape demands a digit, and each other character must match itself. The
        // cast is needed because isdigit is undefined for negative char values.
        if ((shape[i] == 'd') != (std::isdigit(static_cast<unsigned char>(stamp[i])) != 0) ||
            (shape[i] != 'd' && stamp[i] != shape[i])) {
            return false;
        }
    }
    return true;
}

// A file that cannot be opened counts as 0 frames, the same as an empty one; the tests expect 1 or
// 2, so either case fails them.
std::size_t FrameCount(const std::string& path) {
    CaptureReader reader;
    return OpenCaptureReader(reader, path, nullptr) ? reader.frames.size() : 0;
}

// Sends a frame from every camera and waits until each of the sensors holds it.
void Deliver(const std::vector<Camera*>& cameras, const std::vector<Sensor*>& sensors,
             std::uint32_t number) {
    for (Camera* camera : cameras) {
        EmitSimFrame(camera->server, number);
    }
    for (Sensor* sensor : sensors) {
        // The number must differ from the frame the sensor already holds, or the wait ends at
        // once. A failed assertion leaves only Deliver, and the calling test runs on.
        ASSERT_TRUE(WaitFor([&] { return Status(*sensor) == number; }));
    }
}

} // namespace

TEST(CaptureNames, StampAndFileName) {
    struct Row {
        const char* name;
        std::tm time;
        int index;
        const char* stamp;
        const char* file;
    };
    std::tm march{};
    // tm_year counts from 1900 and tm_mon from 0, so 121 and 2 mean March 2021. The single-digit
    // day and time fields check the padding with zeros.
    march.tm_year = 121;
    march.tm_mon = 2;
    march.tm_mday = 4;
    march.tm_hour = 5;
    march.tm_min = 6;
    march.tm_sec = 7;
    std::tm newYear{};
    newYear.tm_year = 100;
    newYear.tm_mon = 11;
    newYear.tm_mday = 31;
    newYear.tm_hour = 23;
    newYear.tm_min = 59;
    newYear.tm_sec = 59;
    const Row rows[] = {
        {"the documented example", march, 0, "2021-03-04_050607",
         "TofCapture_0_2021-03-04_050607.bin"},
        {"end of a year, index 12", newYear, 12, "2000-12-31_235959",
         "TofCapture_12_2000-12-31_235959.bin"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CaptureStamp(row.time), row.stamp);
        EXPECT_EQ(CaptureFileName(row.index, row.stamp), row.file);
    }
}

TEST(Capture, LengthBelowOneRecordsNothing) {
    TempDir folder;
    CurrentDirectory here(folder.path);
    Camera camera;
    Application app;
    app.model.sensors.push_back(MakeSensor(true, camera.Address()));
    // Capturing begins before the sensors open, so the empty output expected below covers opening
    // and connecting as well as the refused starts.
    CaptureStdout();
    OpenSensors(app.model.sensors, app.settings.HumanDetect);
    RunSensors(app.model.sensors, app.settings.HumanDetect);
    AwaitSensorConnects(app.model.sensors, app.settings.HumanDetect, std::chrono::seconds(10));
    for (int length : {0, -3}) {
        app.settings.CaptureLength = length;
        // The |= keeps an earlier success, so a start at either length would leave capturing true
        // and fail the test.
        app.runtime.capturing |= StartCapture(app.model.sensors, app.settings.CaptureLength);
    }
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_FALSE(app.runtime.capturing);
    EXPECT_FALSE(std::filesystem::exists("captures"));
}

// Of four sensors, 0 and 2 are live, 1 replays a file and 3 is live but disabled. Only 0 and 2 may
// record, and the index in the file name must be the position in the sensor list: a running count
// of recordings would give 0 and 1.
TEST(Capture, LiveSensorsRecordWithTheirIndexAndOneStamp) {
    TempDir folder;
    CurrentDirectory here(folder.path);
    Camera zero, two, disabled;
    ASSERT_TRUE(WriteSimCapture(folder / "replay.bin", 3, QuietScene()));
    Application app;
    app.settings.CaptureLength = 3;
    app.model.sensors.push_back(MakeSensor(true, zero.Address()));
    app.model.sensors.push_back(MakeSensor(false, ""));
    app.model.sensors[1]->CapturePath = folder / "";
    app.model.sensors[1]->CaptureFilename = "replay.bin";
    app.model.sensors.push_back(MakeSensor(true, two.Address()));
    app.model.sensors.push_back(MakeSensor(true, disabled.Address()));
    app.model.sensors[3]->IsEnabled = false;
    CaptureStdout();
    OpenSensors(app.model.sensors, app.settings.HumanDetect);
    RunSensors(app.model.sensors, app.settings.HumanDetect);
    AwaitSensorConnects(app.model.sensors, app.settings.HumanDetect, std::chrono::seconds(10));
    // The clock is read on both sides of the start because the second may change during the call.
    // The stamp has to match one of the seconds in between, formatted as local time.
    const std::time_t before = std::time(nullptr);
    app.runtime.capturing |= StartCapture(app.model.sensors, app.settings.CaptureLength);
    const std::time_t after = std::time(nullptr);
    const std::string output = GetCapturedStdout();
    EXPECT_TRUE(app.runtime.capturing);
    const std::vector<std::string> files = Files("captures");
    ASSERT_EQ(files.size(), 2u);
    std::string firstIndex, firstStamp, secondIndex, secondStamp;
    ASSERT_TRUE(SplitCaptureName(files[0], firstIndex, firstStamp)) << files[0];
    ASSERT_TRUE(SplitCaptureName(files[1], secondIndex, secondStamp)) << files[1];
    EXPECT_EQ(firstIndex, "0");
    EXPECT_EQ(secondIndex, "2");
    EXPECT_EQ(firstStamp, secondStamp);
    std::vector<std::string> stamps;
    for (std::time_t t = before; t <= after; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        stamps.push_back(CaptureStamp(local));
    }
    EXPECT_NE(std::find(stamps.begin(), stamps.end(), firstStamp), stamps.end());
    // Messages come in sensor order, which matches the sorted file order here because "0" sorts
    // before "2".
    EXPECT_EQ(output, "Capture started ([./captures/][" + files[0] + "])\n" +
                          "Capture started ([./captures/][" + files[1] + "])\n");
    const std::vector<Sensor*> live = {app.model.sensors[0].get(), app.model.sensors[2].get()};
    Deliver({&zero, &two}, live, 1);
    Deliver({&zero, &two}, live, 2);
    StopCapture(app.model.sensors);
    // Frame 3 still reaches the sensors after the stop but must not reach the files, so each count
    // stays at 2.
    Deliver({&zero, &two}, live, 3);
    EXPECT_EQ(FrameCount("captures/" + files[0]), 2u);
    EXPECT_EQ(FrameCount("captures/" + files[1]), 2u);
}

TEST(Capture, DisabledLiveSensorGetsNoStopCall) {
    TempDir folder;
    CurrentDirectory here(folder.path);
    Camera camera;
    Application app;
    app.settings.CaptureLength = 1;
    app.model.sensors.push_back(MakeSensor(true, camera.Address()));
    CaptureStdout();
    OpenSensors(app.model.sensors, app.settings.HumanDetect);
    RunSensors(app.model.sensors, app.settings.HumanDetect);
    AwaitSensorConnects(app.model.sensors, app.settings.HumanDetect, std::chrono::seconds(10));
    app.runtime.capturing |= StartCapture(app.model.sensors, app.settings.CaptureLength);
    GetCapturedStdout();
    const std::vector<std::string> files = Files("captures");
    ASSERT_EQ(files.size(), 1u);
    Deliver({&camera}, {app.model.sensors[0].get()}, 1);
    // Disabled while recording: StopCapture passes it by, so its recording goes on.
    app.model.sensors[0]->IsEnabled = false;
    StopCapture(app.model.sensors);
    Deliver({&camera}, {app.model.sensors[0].get()}, 2);
    // Enabled again so that the second StopCapture reaches the sensor and ends the recording
    // before the file is read.
    app.model.sensors[0]->IsEnabled = true;
    StopCapture(app.model.sensors);
    // One frame from before the sensor was disabled and one from after the first stop; had that
    // stop taken effect, the count would be 1.
    EXPECT_EQ(FrameCount("captures/" + files[0]), 2u);
}

TEST(Capture, FileThatCannotBeCreatedIsReported) {
    TempDir folder;
    CurrentDirectory here(folder.path);
    // The temporary stream closes at the end of the statement, leaving a plain file whose name
    // blocks the folder.
    std::ofstream("captures") << "a file where the folder should be";
    Camera camera;
    Application app;
    app.settings.CaptureLength = 2;
    app.model.sensors.push_back(MakeSensor(true, camera.Address()));
    CaptureStdout();
    OpenSensors(app.model.sensors, app.settings.HumanDetect);
    RunSensors(app.model.sensors, app.settings.HumanDetect);
    AwaitSensorConnects(app.model.sensors, app.settings.HumanDetect, std::chrono::seconds(10));
    app.runtime.capturing |= StartCapture(app.model.sensors, app.settings.CaptureLength);
    const std::string output = GetCapturedStdout();
    const std::string opening = "Create Capture Error (File:", closing = ")\n";
    ASSERT_EQ(output.rfind(opening, 0), 0u) << output;
    // Ensures that some text lies between opening and closing, so the length passed to substr
    // below cannot wrap.
    ASSERT_GT(output.size(), opening.size() + closing.size());
    EXPECT_EQ(output.substr(output.size() - closing.size()), closing);
    std::string index, stamp;
    EXPECT_TRUE(SplitCaptureName(
        output.substr(opening.size(), output.size() - opening.size() - closing.size()), index,
        stamp))
        << output;
    EXPECT_EQ(index, "0");
    EXPECT_FALSE(app.runtime.capturing);
}

// The sensor is live and enabled, but OpenSensors is not called, so StartCapture has to report the
// failure. Only the start of the message is compared because the stamp depends on the clock.
TEST(Capture, NeverOpenedLiveSensorCannotRecord) {
    TempDir folder;
    CurrentDirectory here(folder.path);
    Application app;
    app.settings.CaptureLength = 2;
    app.model.sensors.push_back(MakeSensor(true, "127.0.0.1:1"));
    CaptureStdout();
    app.runtime.capturing |= StartCapture(app.model.sensors, app.settings.CaptureLength);
    const std::string output = GetCapturedStdout();
    EXPECT_EQ(output.rfind("Create Capture Error (File:TofCapture_0_", 0), 0u) << output;
    EXPECT_FALSE(app.runtime.capturing);
}

TEST(Capture, ARecordingStartedInTheSameSecondDoesNotReplaceTheLast) {
    TempDir folder;
    CurrentDirectory here(folder.path);
    Camera camera;
    Application app;
    app.settings.CaptureLength = 1;
    app.model.sensors.push_back(MakeSensor(true, camera.Address()));
    std::string output;
    std::vector<std::string> files;
    // Retried until both starts fall into one second.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Removes the recording of the previous attempt, so the file list describes the current
        // attempt alone.
        std::filesystem::remove_all("captures");
        CaptureStdout();
        OpenSensors(app.model.sensors, app.settings.HumanDetect);
        RunSensors(app.model.sensors, app.settings.HumanDetect);
        AwaitSensorConnects(app.model.sensors, app.settings.HumanDetect, std::chrono::seconds(10));
        const std::time_t before = std::time(nullptr);
        app.runtime.capturing |= StartCapture(app.model.sensors, app.settings.CaptureLength);
        GetCapturedStdout();
        // Numbers 1, 11, 21 and so on differ between attempts, so a frame from an earlier attempt
        // cannot satisfy the wait.
        Deliver({&camera}, {app.model.sensors[0].get()},
                static_cast<std::uint32_t>(attempt * 10 + 1));
        StopCapture(app.model.sensors);
        // Cleared because |= would otherwise carry the first start's success into the check of the
        // second.
        app.runtime.capturing = false;
        CaptureStdout();
        app.runtime.capturing |= StartCapture(app.model.sensors, app.settings.CaptureLength);
        output = GetCapturedStdout();
        // The first reading precedes the first start and this one follows the second, so equal
        // values place both starts in one second.
        const bool sameSecond = std::time(nullptr) == before;
        files = Files("captures");
        CloseSensors(app.model.sensors);
        if (sameSecond) {
            break;
        }
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(output, "Create Capture Error (File:" + files[0] + ")\n");
    EXPECT_FALSE(app.runtime.capturing);
    // The single frame of the first recording is still there, so the refused start did not
    // truncate the file.
    EXPECT_EQ(FrameCount("captures/" + files[0]), 1u);
}
