// Tests of the sensor manager with simulated cameras on loopback and real capture files.
#include "config/config.h"
#include "sensors/camera_connect.h"
#include "sensors/sensor_manager.h"
#include "sensors/sim/sim_server.h"
#include "sensors/test_support.h"
#include "tests/support/free_port.h"

#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// A simulated camera that sends frames only when told to.
struct Camera {
    // Holds the listening server for as long as the Camera lives, so a test declares its Camera
    // before the Application whose sensors connect to it; locals are destroyed in reverse order,
    // and the sensors go first.
    SimServer server;
    // Port 0 asks the system for a free port, which Address() reads back from the server after the
    // start. A fixed port is for a test that needs the camera to appear at an address it used
    // earlier. With manualFrames on, a frame goes out when a test calls EmitSimFrame, so frame
    // numbers are exact.
    explicit Camera(int people = 1, int port = 0) {
        SimServerOptions options;
        options.port = port;
        options.manualFrames = true;
        started = StartSimServer(server, QuietScene(people, 1), options, nullptr);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(server.port); }
    // The default is applied before the constructor body runs, so the result of StartSimServer
    // assigned there is the value that stays.
    bool started = false;
};

// Builds the record without a configuration. PrepareSensor comes first so that the fields set
// below are the last word. Nothing connects here; that begins with OpenSensors.
std::unique_ptr<Sensor> LiveSensor(const std::string& address) {
    auto sensor = std::make_unique<Sensor>();
    PrepareSensor(*sensor);
    sensor->IsEnabled = true;
    sensor->IsLive = true;
    sensor->Sensor = "SENSOR_TEST";
    sensor->IpAddress = address;
    return sensor;
}

// The folder must end in a slash because path and file name are joined as they are: "/nowhere/"
// and "x.bin" give "/nowhere/x.bin". Callers therefore pass folder / "" for a temporary folder.
std::unique_ptr<Sensor> ReplaySensor(const std::string& folder, const std::string& file) {
    auto sensor = std::make_unique<Sensor>();
    PrepareSensor(*sensor);
    sensor->IsEnabled = true;
    sensor->IsLive = false;
    sensor->CapturePath = folder;
    sensor->CaptureFilename = file;
    return sensor;
}

// Asks the camera directly, past PollSensors, and does not use the frame up: tests wait here for a
// number and then still expect the poll to read it. The tests meet three kinds of answer: 0 while
// no camera is picked up, -1 after a lost connection, otherwise the number of the newest frame.
long Status(Sensor& sensor) {
    long number = 0;
    TimeStamp stamp;
    sensor.tofCamera.GetFrameStatus(number, stamp);
    return number;
}

// One open, streaming connection is enough for true, so with several connections to the same
// server this does not show that each is streaming. Tests wait for it before they emit a frame, so
// that there is a receiver for it.
bool Streaming(SimServer& server) {
    return WaitFor([&] {
        for (const SimConnectionState& state : SimConnectionStates(server)) {
            if (state.open && state.streaming) {
                return true;
            }
        }
        return false;
    });
}

// Long enough for any connect thread on loopback, also in sanitizer builds.
constexpr std::chrono::milliseconds ConnectWait{10000};

// Opens and runs the sensors and waits for the live ones, silencing their console output.
void Start(Application& app) {
    // GoogleTest allows one stdout capture at a time, so Start must not be called while a test has
    // its own capture running. Tests that check the console output make these calls themselves
    // instead.
    CaptureStdout();
    OpenSensors(app.model.sensors, app.settings.HumanDetect);
    RunSensors(app.model.sensors, app.settings.HumanDetect);
    // The wait ends at the limit even if a camera is not ready, and Start reports nothing about
    // it. A test that needs the camera must check for it afterwards, for example with Streaming.
    AwaitSensorConnects(app.model.sensors, app.settings.HumanDetect, ConnectWait);
    GetCapturedStdout();
}

// A camera address that accepts connections (the kernel completes them) and never says a word.
struct SilentCamera {
    // The port in the zeroed address stays 0, so the kernel picks a free one at bind. Nobody calls
    // accept: a client's connect succeeds from the listen queue, and then its wait for a greeting
    // runs out.
    SilentCamera() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 16);
        // getsockname takes the buffer size in and writes the used size back, so it needs a
        // variable. It must follow bind, since the port chosen by the kernel is not known before.
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~SilentCamera() { ::close(fd); }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another socket. Deleting the copy also leaves the type without a move, so
    // containers hold it through unique_ptr.
    SilentCamera(const SilentCamera&) = delete;
    SilentCamera& operator=(const SilentCamera&) = delete;
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    int fd = -1;
    int port = 0;
};

} // namespace

// Checks the whole conversation with one camera: the version is asked first, the settings follow,
// and Stop comes right before Run. Adding or moving a command in the connect code means changing
// the list below too.
TEST(SensorManager, OpensLiveCamerasWithEverySettingInOrder) {
    Camera camera;
    ASSERT_TRUE(camera.started);
    Application app;
    app.model.sensors.push_back(LiveSensor(camera.Address()));
    Sensor& sensor = *app.model.sensors[0];
    // A stale value that must be replaced by the camera's own answer, which shows that the version
    // was really read on connecting.
    sensor.FpgaVer = "old";
    sensor.CameraPixel = 0;
    sensor.FrameRate = 3;
    sensor.IrGain = 12;
    CaptureStdout();
    OpenSensors(app.model.sensors, app.settings.HumanDetect);
    RunSensors(app.model.sensors, app.settings.HumanDetect);
    AwaitSensorConnects(app.model.sensors, app.settings.HumanDetect, ConnectWait);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(sensor.FpgaVer, "SIM-FPGA 1.0");
    EXPECT_EQ(sensor.FirmwareVer, "SIM-FW 1.0");
    EXPECT_FALSE(sensor.OsVer.empty());
    const std::vector<SimConnectionState> states = SimConnectionStates(camera.server);
    // One connection carries the whole exchange. A second entry would mean that the camera was
    // connected again between configuring and running.
    ASSERT_EQ(states.size(), 1u);
    const std::vector<CommandCode> order = {CommandCode::GetVersion,
                                            CommandCode::SetCameraMode,
                                            CommandCode::SetCameraPixel,
                                            CommandCode::SetDistanceMode,
                                            CommandCode::SetIrGain,
                                            CommandCode::SetFrameRate,
                                            CommandCode::SetLowSignalCutoff,
                                            CommandCode::SetFarSignalCutoff,
                                            CommandCode::SetEdgeSignalCutoff,
                                            CommandCode::SetImpulseSignalCutoff,
                                            CommandCode::SetAttribute,
                                            CommandCode::Stop,
                                            CommandCode::Run};
    // Stops the test on a different count, so the loop below cannot index past the recorded
    // commands.
    ASSERT_EQ(states[0].commands.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(states[0].commands[i].code, order[i]);
    }
    EXPECT_EQ(states[0].camera.width, 640);
    EXPECT_EQ(states[0].camera.irGain, 12);
    EXPECT_EQ(states[0].frameRate, 3);
    // Nothing here sets HumanDetect, so this also pins its default: run mode 1 is the mode with
    // people.
    EXPECT_EQ(states[0].runMode, 1);
    CloseSensors(app.model.sensors);
    EXPECT_TRUE(WaitFor([&] {
        return SimConnectionStates(camera.server).empty() ||
               !SimConnectionStates(camera.server)[0].open;
    }));
}

// Applying a document with another sensor count changes records only: the running camera
// stays connected until the caller closes the replaced sensors, and the new sensors' cameras are
// opened afterwards, as the main cycle does.
TEST(SensorManager, ReplacedSensorsKeepTheirCamerasUntilClosed) {
    Camera camera;
    ASSERT_TRUE(camera.started);
    Application app;
    const std::string text = R"({"CONFIG":{"SensorCount":1},"SENSOR_001":{"IsEnabled":true,)"
                             R"("IsLive":true,"IpAddress":")" +
                             camera.Address() + R"("}})";
    std::string error;
    ASSERT_TRUE(ParseConfigText(app.settings.config, text, &error)) << error;
    ASSERT_TRUE(ApplyConfig(app, &error)) << error;
    Start(app);
    ASSERT_TRUE(Streaming(camera.server));
    // Counts open connections rather than entries, because the server may still list a connection
    // that has been closed.
    auto openConnections = [&] {
        int open = 0;
        for (const SimConnectionState& state : SimConnectionStates(camera.server)) {
            open += state.open ? 1 : 0;
        }
        return open;
    };
    ASSERT_EQ(openConnections(), 1);

    ConfigSetInt(app.settings.config, "CONFIG", "SensorCount", 2);
    ConfigSetText(app.settings.config, "SENSOR_002", "IpAddress", camera.Address());
    ConfigSetBool(app.settings.config, "SENSOR_002", "IsEnabled", true);
    ASSERT_TRUE(ApplyConfig(app, &error)) << error;
    // The old record has moved here with its camera still connected. ApplyConfig does no camera
    // work itself, which is why the server still counts one connection below.
    ASSERT_EQ(app.model.replacedSensors.size(), 1u);
    EXPECT_TRUE(app.runtime.loader.sensorsRebuilt);
    EXPECT_EQ(openConnections(), 1); // still the old camera's connection

    CloseReplacedSensors(app.model.replacedSensors);
    EXPECT_TRUE(app.model.replacedSensors.empty());
    EXPECT_TRUE(WaitFor([&] { return openConnections() == 0; }));
    // Both new records name the same address, so this one server ends up with two connections, one
    // for each sensor.
    Start(app);
    EXPECT_TRUE(WaitFor([&] { return openConnections() == 2; }));
    CloseSensors(app.model.sensors);
    EXPECT_TRUE(WaitFor([&] { return openConnections() == 0; }));
}

// The server refuses 42, so the connect code sends a second SetFrameRate with 2. The sensor record
// keeps the configured 42: the fallback concerns the camera and does not rewrite the setting.
TEST(SensorManager, RejectedFrameRateFallsBackToTwo) {
    Camera camera;
    Application app;
    app.model.sensors.push_back(LiveSensor(camera.Address()));
    app.model.sensors[0]->FrameRate = 42;
    Start(app);
    const SimConnectionState state = SimConnectionStates(camera.server).at(0);
    std::vector<std::int32_t> rates;
    for (const SimCommandRecord& command : state.commands) {
        if (command.code == CommandCode::SetFrameRate) {
            rates.push_back(command.value);
        }
    }
    EXPECT_EQ(rates, (std::vector<std::int32_t>{42, 2}));
    EXPECT_EQ(state.frameRate, 2);
    EXPECT_EQ(app.model.sensors[0]->FrameRate, 42);
}

TEST(SensorManager, FrameNumbersFiveFiveSix) {
    Camera first, second;
    Application app;
    app.model.sensors.push_back(LiveSensor(first.Address()));
    app.model.sensors.push_back(LiveSensor(second.Address()));
    Start(app);
    ASSERT_TRUE(Streaming(first.server));
    Sensor& a = *app.model.sensors[0];
    Sensor& b = *app.model.sensors[1];
    struct Row {
        const char* name;
        std::uint32_t emit; // 0: nothing new
        bool polled;
        std::int32_t last;
    };
    const Row rows[] = {
        {"first 5 is read", 5, true, 5},
        {"5 again is not", 0, false, 5},
        {"6 is read", 6, true, 6},
    };
    // The rows run on the same sensors and build on each other: after 5 is read, the second row
    // emits nothing and must leave lastFrameNumber at 5, and only then does 6 count as new.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.emit != 0) {
            EmitSimFrame(first.server, row.emit);
            // The frame travels over a socket and arrives some time after EmitSimFrame returns.
            // Polling before the status shows its number could miss it and fail the row by chance.
            ASSERT_TRUE(WaitFor([&] { return Status(a) == row.emit; }));
        }
        a.depthFrame.data[0] = 12345; // overwritten only by a read
        EXPECT_EQ(PollSensors(app.model.sensors, app.settings.HumanDetect), row.polled);
        EXPECT_EQ(a.lastFrameNumber, row.last);
        EXPECT_EQ(a.depthFrame.data[0] != 12345, row.polled);
        // The second camera is connected but never sends, so its record keeps -1, the value for no
        // frame read yet. A frame of the first sensor must not leak into it.
        EXPECT_EQ(b.lastFrameNumber, -1);
    }
    EXPECT_EQ(a.depthFrame.width, 320);
    EXPECT_GT(a.humansFrame.count, -1);
}

// The lost camera is tried in both places of the array, since a poll loop that stopped at the lost
// one would pass when the healthy sensor comes first.
TEST(SensorManager, ALostCameraRestartsOnlyItselfWhileTheOthersDeliver) {
    struct Row {
        const char* name;
        bool lostFirst; // else the second sensor is lost, polled after the healthy one
    };
    const Row rows[] = {{"first lost while the second has a frame", true},
                        {"second lost after the first was read", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Camera first, second;
        Application app;
        app.model.sensors.push_back(LiveSensor(first.Address()));
        app.model.sensors.push_back(LiveSensor(second.Address()));
        Start(app);
        ASSERT_TRUE(Streaming(first.server));
        ASSERT_TRUE(Streaming(second.server));
        Sensor& a = *app.model.sensors[0];
        Sensor& b = *app.model.sensors[1];
        Camera& healthy = row.lostFirst ? second : first;
        Camera& lost = row.lostFirst ? first : second;
        Sensor& healthySensor = row.lostFirst ? b : a;
        Sensor& lostSensor = row.lostFirst ? a : b;
        EmitSimFrame(healthy.server, 3);
        ASSERT_TRUE(WaitFor([&] { return Status(healthySensor) == 3; }));
        DropSimConnections(lost.server);
        // Waits until the client side has noticed the drop. Before that, a poll would find nothing
        // wrong and restartCount would still be 0.
        ASSERT_TRUE(WaitFor([&] { return Status(lostSensor) == -1; }));
        CaptureStdout();
        // The healthy camera's frame is read in the same cycle, whatever the order.
        EXPECT_TRUE(PollSensors(app.model.sensors, app.settings.HumanDetect));
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(healthySensor.lastFrameNumber, 3);
        EXPECT_EQ(lostSensor.lastFrameNumber, -1);
        EXPECT_EQ(lostSensor.restartCount, 1u);
        EXPECT_EQ(healthySensor.restartCount, 0u);
        // The lost camera is being opened again on its own; until it is picked up it reports
        // nothing, and the healthy camera goes on.
        EXPECT_EQ(Status(lostSensor), 0);
        EmitSimFrame(healthy.server, 4);
        ASSERT_TRUE(WaitFor([&] { return Status(healthySensor) == 4; }));
        EXPECT_TRUE(WaitFor([&] {
            return PollSensors(app.model.sensors, app.settings.HumanDetect) &&
                   healthySensor.lastFrameNumber == 4;
        }));
        // The poll belongs inside the wait: a finished connect is picked up by PollSensors, which
        // clears cameraConnect. Two accepted connections are the first one and the restart; both
        // conditions together mean the new camera is in place and streaming.
        ASSERT_TRUE(WaitFor([&] {
            PollSensors(app.model.sensors, app.settings.HumanDetect);
            return SimConnectionsAccepted(lost.server) == 2u && !lostSensor.cameraConnect &&
                   Streaming(lost.server);
        }));
        // Only the lost camera was connected again.
        EXPECT_EQ(SimConnectionsAccepted(healthy.server), 1u);
        EmitSimFrame(lost.server, 8);
        ASSERT_TRUE(WaitFor([&] { return Status(lostSensor) == 8; }));
        EXPECT_TRUE(PollSensors(app.model.sensors, app.settings.HumanDetect));
        EXPECT_EQ(lostSensor.lastFrameNumber, 8);
        EXPECT_EQ(healthySensor.lastFrameNumber, 4);
    }
}

// The six silent sensors stand before the healthy one in the array, so opening or polling that
// waited for each in turn would delay the healthy camera by all six.
TEST(SensorManager, SilentCamerasAreOpenedWithoutHoldingUpTheOthers) {
    constexpr int SilentCount = 6;
    Camera healthy;
    ASSERT_TRUE(healthy.started);
    std::vector<std::unique_ptr<SilentCamera>> silent;
    Application app;
    for (int i = 0; i < SilentCount; ++i) {
        silent.push_back(std::make_unique<SilentCamera>());
        app.model.sensors.push_back(LiveSensor(silent.back()->Address()));
    }
    app.model.sensors.push_back(LiveSensor(healthy.Address()));
    Sensor& healthySensor = *app.model.sensors.back();
    CaptureStdout();
    OpenSensors(app.model.sensors, app.settings.HumanDetect);
    RunSensors(app.model.sensors, app.settings.HumanDetect);
    // OpenSensors has not waited for any camera: a silent one is given half a second to greet,
    // and every connect is still in flight when it returns.
    for (int i = 0; i < SilentCount; ++i) {
        SCOPED_TRACE(i);
        // Must be an assertion that ends the test, because the next line dereferences the pointer.
        ASSERT_TRUE(app.model.sensors[i]->cameraConnect);
        EXPECT_FALSE(TakeConnectedCamera(*app.model.sensors[i]->cameraConnect));
    }
    // The healthy camera delivers while the silent ones are still being tried.
    ASSERT_TRUE(Streaming(healthy.server));
    EmitSimFrame(healthy.server, 2);
    EXPECT_TRUE(WaitFor([&] {
        return PollSensors(app.model.sensors, app.settings.HumanDetect) &&
               healthySensor.lastFrameNumber == 2;
    }));
    // Each silent camera ends with its console line, stays enabled and keeps being tried.
    ASSERT_TRUE(WaitFor([&] {
        PollSensors(app.model.sensors, app.settings.HumanDetect);
        for (const auto& sensor : app.model.sensors) {
            if (sensor->cameraConnect) {
                return false;
            }
        }
        return true;
    }));
    // The capture began before OpenSensors, so it holds the error lines of all six connects. Each
    // is searched for by its address, since the order in which the threads finish is not fixed.
    const std::string output = GetCapturedStdout();
    for (int i = 0; i < SilentCount; ++i) {
        SCOPED_TRACE(i);
        const std::string line = "ERROR: Could not open " + silent[i]->Address() + ".";
        EXPECT_NE(output.find(line), std::string::npos) << output;
        EXPECT_TRUE(app.model.sensors[i]->IsEnabled);
        // A camera that never opened reports 0, not the -1 of a lost connection, so it is not
        // mistaken for one that has to be restarted.
        EXPECT_EQ(Status(*app.model.sensors[i]), 0);
    }
    EXPECT_EQ(SimConnectionsAccepted(healthy.server), 1u);
}

// Closes while the connect thread is still waiting for a greeting. The connect must be gone from
// the record at once, and a later poll must neither deliver a frame nor print the error of a
// failed open.
TEST(SensorManager, CloseCancelsConnectsInFlight) {
    SilentCamera silent;
    Application app;
    app.model.sensors.push_back(LiveSensor(silent.Address()));
    CaptureStdout();
    OpenSensors(app.model.sensors, app.settings.HumanDetect);
    RunSensors(app.model.sensors, app.settings.HumanDetect);
    ASSERT_TRUE(app.model.sensors[0]->cameraConnect);
    CloseSensors(app.model.sensors);
    EXPECT_FALSE(app.model.sensors[0]->cameraConnect);
    EXPECT_FALSE(PollSensors(app.model.sensors, app.settings.HumanDetect));
    // A cancelled connect prints nothing: the camera was given up, not found missing.
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(Status(*app.model.sensors[0]), 0);
}

// Nothing listens on the free port at first, so the connect fails with its message. A live sensor
// stays enabled after that, unlike a replay sensor, because a camera may be switched on later.
TEST(SensorManager, UnreachableLiveCameraStaysEnabledAndIsPickedUpLater) {
    const int port = FreePort();
    Application app;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    app.model.sensors.push_back(LiveSensor(address));
    CaptureStdout();
    OpenSensors(app.model.sensors, app.settings.HumanDetect);
    RunSensors(app.model.sensors, app.settings.HumanDetect);
    AwaitSensorConnects(app.model.sensors, app.settings.HumanDetect, ConnectWait);
    EXPECT_EQ(GetCapturedStdout(), "ERROR: Could not open " + address + ".");
    Sensor& sensor = *app.model.sensors[0];
    EXPECT_TRUE(sensor.IsEnabled);
    EXPECT_FALSE(PollSensors(app.model.sensors, app.settings.HumanDetect));
    Camera camera(1, port);
    ASSERT_TRUE(camera.started);
    // No poll is made between starting the server and this wait: connecting, configuring and
    // running happen on the connect thread. PollSensors further down then picks up a camera that
    // is already streaming.
    ASSERT_TRUE(Streaming(camera.server));
    EmitSimFrame(camera.server, 2);
    CaptureStdout();
    EXPECT_TRUE(WaitFor([&] { return PollSensors(app.model.sensors, app.settings.HumanDetect); }));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(sensor.lastFrameNumber, 2);
    // The failed attempts came before the server existed, so it counts just the one that
    // succeeded.
    EXPECT_EQ(SimConnectionsAccepted(camera.server), 1u);
}

TEST(SensorManager, HumanDetectChoosesTheRunModeAndThePeopleRead) {
    struct Row {
        const char* name;
        bool humanDetect;
        int runMode;
    };
    const Row rows[] = {{"with people", true, 1}, {"without people", false, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts the server directly, not through Camera, because the scene is built by hand: no
        // people from QuietScene, then one walk of its own.
        SimServer server;
        SimServerOptions options;
        options.port = 0;
        options.manualFrames = true;
        SceneOptions scene = QuietScene(0);
        scene.walks.push_back({0, 3000, 0, 6000, 1000});
        ASSERT_TRUE(StartSimServer(server, scene, options, nullptr));
        Application app;
        app.settings.HumanDetect = row.humanDetect;
        app.model.sensors.push_back(LiveSensor("127.0.0.1:" + std::to_string(server.port)));
        Start(app);
        ASSERT_TRUE(Streaming(server));
        EXPECT_EQ(SimConnectionStates(server).at(0).runMode, row.runMode);
        Sensor& sensor = *app.model.sensors[0];
        // A count that no read can produce. With people on it becomes 1; with people off it must
        // still be -7, which shows that the people part of the record was not touched.
        sensor.humansFrame.count = -7;
        EmitSimFrame(server, 1);
        ASSERT_TRUE(WaitFor([&] { return Status(sensor) == 1; }));
        EXPECT_TRUE(PollSensors(app.model.sensors, app.settings.HumanDetect));
        EXPECT_EQ(sensor.humansFrame.count, row.humanDetect ? 1 : -7);
        if (row.humanDetect) {
            EXPECT_EQ(sensor.humansFrame.humans.at(0).id, 1);
            EXPECT_NEAR(sensor.humansFrame.humans.at(0).y, 3000 - 100, 0.01);
        }
    }
}

TEST(SensorManager, DisabledSensorsAreLeftAlone) {
    Camera camera;
    Application app;
    app.model.sensors.push_back(LiveSensor(camera.Address()));
    app.model.sensors[0]->IsEnabled = false;
    TempDir folder;
    // The file does not exist, so an attempt to open it would print an error. The empty output
    // below shows that the disabled replay sensor was not tried.
    app.model.sensors.push_back(ReplaySensor(folder / "", "none.bin"));
    app.model.sensors[1]->IsEnabled = false;
    CaptureStdout();
    OpenSensors(app.model.sensors, app.settings.HumanDetect);
    RunSensors(app.model.sensors, app.settings.HumanDetect);
    EXPECT_FALSE(PollSensors(app.model.sensors, app.settings.HumanDetect));
    CloseSensors(app.model.sensors);
    EXPECT_EQ(GetCapturedStdout(), "");
    // Connects run on their own threads, so a count of 0 taken at once would prove little. The
    // pause gives a wrongly started connect time to reach the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(SimConnectionsAccepted(camera.server), 0u);
}

// Each opening takes the front name of the list, stores it in CaptureFilename and moves it to the
// back: a, b, c becomes b, c, a with a open. The fourth row is back at the first file.
TEST(SensorManager, ReplayListCyclesThroughItsFiles) {
    TempDir folder;
    ASSERT_TRUE(WriteSimCapture(folder / "a.bin", 2, QuietScene(), 320, 240));
    ASSERT_TRUE(WriteSimCapture(folder / "b.bin", 2, QuietScene(), 640, 480));
    ASSERT_TRUE(WriteSimCapture(folder / "c.bin", 2, QuietScene(), 320, 240));
    Application app;
    app.model.sensors.push_back(ReplaySensor(folder / "", "TofCapture.bin"));
    Sensor& sensor = *app.model.sensors[0];
    sensor.CaptureFilenameList = {"a.bin", "b.bin", "c.bin"};
    struct Row {
        const char* name;
        const char* opened;
        std::vector<std::string> listAfter;
        int width;
    };
    const Row rows[] = {
        {"first opening", "a.bin", {"b.bin", "c.bin", "a.bin"}, 320},
        {"next restart", "b.bin", {"c.bin", "a.bin", "b.bin"}, 640},
        {"third", "c.bin", {"a.bin", "b.bin", "c.bin"}, 320},
        {"round again", "a.bin", {"b.bin", "c.bin", "a.bin"}, 320},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureStdout();
        // In the first row nothing is open yet, so this also requires that closing an unopened
        // sensor prints nothing.
        CloseSensors(app.model.sensors);
        OpenSensors(app.model.sensors, app.settings.HumanDetect);
        RunSensors(app.model.sensors, app.settings.HumanDetect);
        EXPECT_EQ(GetCapturedStdout(), std::string("\n\nCaptureListFile: ") + row.opened + "\n");
        EXPECT_EQ(sensor.CaptureFilename, row.opened);
        EXPECT_EQ(sensor.CaptureFilenameList, row.listAfter);
        ASSERT_TRUE(
            WaitFor([&] { return PollSensors(app.model.sensors, app.settings.HumanDetect); }));
        // The width comes from the frame itself: 640 for b.bin and 320 for the others, so the name
        // and the data must change together.
        EXPECT_EQ(sensor.depthFrame.width, row.width);
    }
}

TEST(SensorManager, ReplayListMovesOnAfterAFailedOpen) {
    TempDir folder;
    ASSERT_TRUE(WriteSimCapture(folder / "good.bin", 1, QuietScene()));
    Application app;
    app.model.sensors.push_back(ReplaySensor(folder / "", "TofCapture.bin"));
    Sensor& sensor = *app.model.sensors[0];
    sensor.CaptureFilenameList = {"missing.bin", "good.bin"};
    CaptureStdout();
    OpenSensors(app.model.sensors, app.settings.HumanDetect);
    // The message is path, file, " in ", path and a full stop. The path ends in a slash, so its
    // last part reads as folder / "." here.
    EXPECT_EQ(GetCapturedStdout(), "\n\nCaptureListFile: missing.bin\nERROR: Could not open " +
                                       folder / "missing.bin in " + folder / ".");
    EXPECT_FALSE(sensor.IsEnabled);
    // The list has moved on although the open failed. Without that, a missing file at the front
    // would be tried again at each restart and good.bin would never be reached.
    EXPECT_EQ(sensor.CaptureFilenameList, (std::vector<std::string>{"good.bin", "missing.bin"}));
    // The next configuration read enables it again; the next restart takes the next file.
    sensor.IsEnabled = true;
    CaptureStdout();
    CloseSensors(app.model.sensors);
    OpenSensors(app.model.sensors, app.settings.HumanDetect);
    RunSensors(app.model.sensors, app.settings.HumanDetect);
    EXPECT_EQ(GetCapturedStdout(), "\n\nCaptureListFile: good.bin\n");
    EXPECT_TRUE(sensor.IsEnabled);
    EXPECT_TRUE(WaitFor([&] { return PollSensors(app.model.sensors, app.settings.HumanDetect); }));
}

TEST(SensorManager, ReplayThatCannotOpenIsDisabledWithItsMessage) {
    struct Row {
        const char* name;
        std::string path;
        std::string file;
        std::string message;
    };
    const Row rows[] = {
        {"empty path", "", "nosuch.bin", "ERROR: Could not open nosuch.bin in ."},
        {"path and file", "/nowhere/", "x.bin",
         "ERROR: Could not open /nowhere/x.bin in /nowhere/."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Application app;
        app.model.sensors.push_back(ReplaySensor(row.path, row.file));
        CaptureStdout();
        OpenSensors(app.model.sensors, app.settings.HumanDetect);
        RunSensors(app.model.sensors, app.settings.HumanDetect);
        // The capture covers RunSensors as well, so the message must come once and running a
        // sensor that failed to open must add nothing. With an empty path the text ends in "in .",
        // where the dot is just the full stop.
        EXPECT_EQ(GetCapturedStdout(), row.message);
        EXPECT_FALSE(app.model.sensors[0]->IsEnabled);
        EXPECT_FALSE(PollSensors(app.model.sensors, app.settings.HumanDetect));
    }
}

TEST(SensorManager, ReplayOfAFifoOrADeviceFailsAtOnce) {
    TempDir folder;
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a plain open would hang the test. /dev/null in the other row opens at once but is not a
    // capture file; both must end in the usual error.
    ASSERT_EQ(::mkfifo((folder / "fifo.bin").c_str(), 0600), 0);
    struct Row {
        const char* name;
        std::string path;
        std::string file;
    };
    const Row rows[] = {{"a FIFO without a writer", folder / "", "fifo.bin"},
                        {"a device", "/dev/", "null"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Application app;
        app.model.sensors.push_back(ReplaySensor(row.path, row.file));
        CaptureStdout();
        OpenSensors(app.model.sensors, app.settings.HumanDetect);
        RunSensors(app.model.sensors, app.settings.HumanDetect);
        EXPECT_EQ(GetCapturedStdout(),
                  "ERROR: Could not open " + row.path + row.file + " in " + row.path + ".");
        EXPECT_FALSE(app.model.sensors[0]->IsEnabled);
        EXPECT_FALSE(PollSensors(app.model.sensors, app.settings.HumanDetect));
    }
}

TEST(SensorManager, ReplayDeliversFramesAndPauses) {
    TempDir folder;
    ASSERT_TRUE(WriteSimCapture(folder / "walk.bin", 30, QuietScene(2, 1)));
    Application app;
    app.model.sensors.push_back(ReplaySensor(folder / "", "walk.bin"));
    Start(app);
    Sensor& sensor = *app.model.sensors[0];
    ASSERT_TRUE(WaitFor([&] { return PollSensors(app.model.sensors, app.settings.HumanDetect); }));
    // The starting number is taken from the first read rather than assumed, since the replay runs
    // on its own clock and a poll may come after several frames.
    const std::int32_t first = sensor.lastFrameNumber;
    ASSERT_TRUE(WaitFor([&] {
        return PollSensors(app.model.sensors, app.settings.HumanDetect) &&
               sensor.lastFrameNumber > first;
    }));
    sensor.tofCamera.PauseEmulationTof(true);
    // Reads a frame that may have been ready just before the pause took hold. Its result is
    // ignored because either answer is right; only after this is the held number steady.
    PollSensors(app.model.sensors, app.settings.HumanDetect);
    const std::int32_t held = sensor.lastFrameNumber;
    // Gives the replay time to go on if the pause had no effect; an immediate poll could find
    // nothing new even then.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(PollSensors(app.model.sensors, app.settings.HumanDetect));
    EXPECT_EQ(sensor.lastFrameNumber, held);
    sensor.tofCamera.PauseEmulationTof(false);
    EXPECT_TRUE(WaitFor([&] { return PollSensors(app.model.sensors, app.settings.HumanDetect); }));
    EXPECT_GT(sensor.lastFrameNumber, held);
}
