// Tests of the commands that drive the cameras, with replay cameras playing simulated captures.
#include "config/config.h"
#include "sensors/sensor_manager.h"
#include "sensors/test_support.h"
#include "services/commands.h"
#include "services/status_query.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <thread>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// One replay camera on the given files of folder, its configuration file in the same folder;
// the cameras opened and started as at start-up.
struct ReplayRig {
    // Members are destroyed in reverse order, so the folder outlives the application whose cameras
    // play files from it.
    TempDir folder;
    std::unique_ptr<Application> app;

    explicit ReplayRig(bool enabled = true) {
        for (const char* name : {"walk.bin", "a.bin", "b.bin"}) {
            // The slash binds tighter than the plus: folder / "" gives the folder as a prefix and
            // the name is appended. walk.bin is configured below; a.bin and b.bin wait for tests
            // that switch files.
            EXPECT_TRUE(WriteSimCapture(folder / "" + name, 30, QuietScene(1)));
        }
        const std::string path = folder / "config.json";
        WriteWholeFile(path, std::string(R"({"SENSOR_001":{"IsLive":false,"IsEnabled":)") +
                                 (enabled ? "true" : "false") + R"(,"CapturePath":")" +
                                 folder / "" + R"(","CaptureFilename":"walk.bin"}})");
        app = std::make_unique<Application>();
        app->settings.configPath = path;
        app->settings.configDir = folder / "";
        std::string error;
        // The order matters: loading fills the document, applying it sets up the sensor records,
        // and opening and running work on those records.
        EXPECT_TRUE(LoadConfigFile(app->settings.config, path, &error)) << error;
        EXPECT_TRUE(ApplyConfig(*app, &error)) << error;
        // Google Test allows one stdout capture at a time, so this one must end before Run starts
        // its own.
        CaptureStdout();
        OpenSensors(app->model.sensors, app->settings.HumanDetect);
        RunSensors(app->model.sensors, app->settings.HumanDetect);
        GetCapturedStdout();
    }
    ~ReplayRig() { CloseSensors(app->model.sensors); }
    ReplayRig(const ReplayRig&) = delete;
    ReplayRig& operator=(const ReplayRig&) = delete;

    Sensor& Camera() { return *app->model.sensors[0]; }
    std::optional<std::string> Run(const char* command) {
        CaptureStdout();
        std::optional<std::string> reply = ProcessCommand(*app, command);
        console = GetCapturedStdout();
        return reply;
    }
    // True when a new frame arrives within the wait.
    bool FrameArrives(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
        // No main cycle runs here, so the polling inside the wait is what takes in new frames.
        return WaitFor(
            [this] { return PollSensors(app->model.sensors, app->settings.HumanDetect); }, wait);
    }
    std::string console;
};

} // namespace

TEST(CameraCommands, PauseHoldsAndResumesReplay) {
    struct Case {
        const char* name;
        const char* command;
        bool frames; // new frames go on arriving after it
    };
    // One camera goes through these in order, so each case starts from the state the one before
    // left. "pause1" has six characters and none in seventh place, so it resumes; "pause 5" reads
    // 5, which is above 0, and pauses.
    const Case cases[] = {
        {"pause with caret", "pause^1", false},
        {"resume", "pause^0", true},
        {"pause with a space", "pause 5", false},
        {"nothing from the seventh character", "pause1", true},
        {"pause again", "^pause^1", false},
        {"pause alone resumes", "pause", true},
    };
    ReplayRig rig;
    // Frames must be flowing before the first pause, or their absence afterwards would prove
    // nothing.
    ASSERT_TRUE(rig.FrameArrives());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.Run(c.command), std::string(ReplyOk));
        PollSensors(rig.app->model.sensors,
                    rig.app->settings.HumanDetect); // a frame that was already due
        if (c.frames) {
            EXPECT_TRUE(rig.FrameArrives());
        } else {
            // The frame number is compared as well as the poll result, so a frame taken in without
            // being reported would also fail the case.
            const std::int32_t held = rig.Camera().lastFrameNumber;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_FALSE(PollSensors(rig.app->model.sensors, rig.app->settings.HumanDetect));
            EXPECT_EQ(rig.Camera().lastFrameNumber, held);
        }
    }
}

TEST(CameraCommands, ResetReopensWithTheNextPlaybackFile) {
    ReplayRig rig;
    ASSERT_TRUE(rig.FrameArrives());
    // Without ":reset" the list is stored but the cameras are not reopened, so the first reset
    // below starts at the head of the list.
    EXPECT_EQ(rig.Run("sets^SENSOR_001^CaptureFilenameList^a.bin,b.bin"), std::string(ReplyOk));
    struct Case {
        const char* command;
        const char* opened;
    };
    // Each reset takes the next name and the list wraps: a.bin, b.bin, then a.bin again.
    const Case cases[] = {{"reset", "a.bin"}, {"^reset", "b.bin"}, {"reset", "a.bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(rig.Run(c.command), std::string(ReplyOk));
        EXPECT_EQ(rig.console, std::string("\n\nCaptureListFile: ") + c.opened + "\n");
        EXPECT_EQ(rig.Camera().CaptureFilename, c.opened);
        EXPECT_TRUE(rig.FrameArrives());
    }
}

TEST(CameraCommands, SetWithResetRestartsTheCameras) {
    ReplayRig rig(false);
    // A disabled camera delivers nothing, so a frame after the restart shows that the new setting
    // took effect.
    EXPECT_FALSE(rig.FrameArrives(std::chrono::milliseconds(150)));
    EXPECT_EQ(rig.Run("setb:reset^SENSOR_001^IsEnabled^true"), std::string(ReplyOk));
    EXPECT_NE(rig.console.find("restart\n"), std::string::npos) << rig.console;
    EXPECT_TRUE(rig.Camera().IsEnabled);
    EXPECT_TRUE(rig.FrameArrives());

    // Without ":reset" the setting is saved but the cameras go on as they are.
    EXPECT_EQ(rig.Run("sets^SENSOR_001^CaptureFilename^a.bin"), std::string(ReplyOk));
    EXPECT_EQ(rig.console.find("restart"), std::string::npos) << rig.console;
    EXPECT_EQ(rig.Camera().CaptureFilename, "a.bin");
    EXPECT_EQ(rig.Run("reset"), std::string(ReplyOk));
    EXPECT_TRUE(rig.FrameArrives());
}

TEST(CameraCommands, StatusTimeStampComesFromTheLastFrame) {
    ReplayRig rig;
    ASSERT_TRUE(rig.FrameArrives());
    const std::optional<std::string> answer = BuildStatusText(*rig.app, "[humans]");
    ASSERT_TRUE(answer.has_value());
    // The simulated capture's frames carry 2024-01-01 12:00:ss.
    EXPECT_EQ(answer->rfind("{\"timestamp\": \"2024-01-01T12:00:", 0), 0u) << *answer;
}
