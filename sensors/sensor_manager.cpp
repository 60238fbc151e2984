// Life cycle of the cameras behind the sensor records: open, run, poll, read, close.
#include "sensors/sensor_manager.h"

#include "sensors/camera_connect.h"

#include <algorithm>
#include <cstdio>
#include <limits>

// The shortest time between two openings of a live camera after lost connections.
constexpr std::chrono::milliseconds LiveRestartInterval{1000};

// The settings every opened replay gets after its frame rate, then its pose.
static void SendCutoffsAndPose(Sensor& sensor) {
    Tof& tof = sensor.tofCamera;
    tof.SetLowSignalCutoff(sensor.LowSignalCutoff);
    tof.SetFarSignalCutoff(sensor.FarSignalCutoff);
    tof.SetEdgeSignalCutoff(sensor.EdgeSignalCutoff);
    tof.SetImpulseSignalCutoff(sensor.ImpulseSignalCutoff);
    tof.SetAttribute(sensor.LocationX, sensor.LocationY, sensor.LocationZ, sensor.AngleX,
                     sensor.AngleY, sensor.AngleZ);
}

static int RunModeOf(bool humanDetect) { return humanDetect ? 1 : 0; }

static LiveSettings LiveSettingsOf(const Sensor& sensor) {
    LiveSettings settings;
    settings.name = sensor.Sensor;
    settings.address = sensor.IpAddress;
    settings.CameraMode = sensor.CameraMode;
    settings.CameraPixel = sensor.CameraPixel;
    settings.DistanceMode = sensor.DistanceMode;
    settings.IrGain = sensor.IrGain;
    settings.FrameRate = sensor.FrameRate;
    settings.LowSignalCutoff = sensor.LowSignalCutoff;
    settings.FarSignalCutoff = sensor.FarSignalCutoff;
    settings.EdgeSignalCutoff = sensor.EdgeSignalCutoff;
    settings.ImpulseSignalCutoff = sensor.ImpulseSignalCutoff;
    settings.LocationX = sensor.LocationX;
    settings.LocationY = sensor.LocationY;
    settings.LocationZ = sensor.LocationZ;
    settings.AngleX = sensor.AngleX;
    settings.AngleY = sensor.AngleY;
    settings.AngleZ = sensor.AngleZ;
    return settings;
}

// Hands the live camera to a connect thread, which stops and closes it, opens it again,
// configures and runs it; the main cycle picks it up when that is done (PickUpCamera). Until
// then tofCamera is a closed camera: no frames, no waiting.
static void StartLiveSensor(Sensor& sensor, int runMode,
                            std::chrono::steady_clock::time_point notBefore = {}) {
    sensor.cameraConnect.reset(); // an earlier connect still running is cancelled first
    sensor.lastConnectStart = std::max(notBefore, std::chrono::steady_clock::now());
    sensor.cameraConnect =
        StartCameraConnect(std::move(sensor.tofCamera), LiveSettingsOf(sensor), runMode, notBefore);
    sensor.tofCamera = Tof();
}

// Takes a live camera over from its finished connect thread; false while it still runs.
static bool PickUpCamera(Sensor& sensor, bool humanDetect) {
    std::optional<ConnectedCamera> connected = TakeConnectedCamera(*sensor.cameraConnect);
    if (!connected) {
        return false;
    }
    sensor.cameraConnect.reset();
    sensor.tofCamera = std::move(connected->camera);
    if (!connected->opened) {
        std::printf("ERROR: Could not open %s.", sensor.IpAddress.c_str());
        std::fflush(stdout);
    } else {
        sensor.FpgaVer = std::move(connected->FpgaVer);
        sensor.OsVer = std::move(connected->OsVer);
        sensor.FirmwareVer = std::move(connected->FirmwareVer);
    }
    if (connected->usedRunMode != RunModeOf(humanDetect)) {
        // HumanDetect changed while the camera was being opened.
        sensor.tofCamera.Stop();
        sensor.tofCamera.Run(RunModeOf(humanDetect));
    }
    return true;
}

// Moves the first name of the replay list to its end and makes it the file to open.
static void TakeNextListFile(Sensor& sensor) {
    std::vector<std::string>& list = sensor.CaptureFilenameList;
    if (list.empty()) {
        return;
    }
    sensor.CaptureFilename = list.front();
    std::printf("\n\nCaptureListFile: %s\n", sensor.CaptureFilename.c_str());
    list.push_back(list.front());
    list.erase(list.begin());
}

static void OpenReplaySensor(Sensor& sensor) {
    TakeNextListFile(sensor);
    Tof& tof = sensor.tofCamera;
    if (tof.Open(CaptureInfo{sensor.CapturePath, sensor.CaptureFilename}) != 0) {
        const std::string joined = sensor.CapturePath + sensor.CaptureFilename;
        std::printf("ERROR: Could not open %s in %s.", joined.c_str(), sensor.CapturePath.c_str());
        sensor.IsEnabled = false;
        return;
    }
    tof.SetIrGain(sensor.IrGain);
    tof.SetFrameRate(sensor.FrameRate);
    SendCutoffsAndPose(sensor);
}

void OpenSensors(SensorArray& sensors, bool humanDetect) {
    for (auto& sensor : sensors) {
        if (!sensor->IsEnabled) {
            continue;
        }
        if (sensor->IsLive) {
            StartLiveSensor(*sensor, RunModeOf(humanDetect));
        } else {
            OpenReplaySensor(*sensor);
        }
    }
    std::fflush(stdout);
}

void RunSensors(SensorArray& sensors, bool humanDetect) {
    const int mode = RunModeOf(humanDetect);
    for (auto& sensor : sensors) {
        if (!sensor->IsEnabled) {
            continue;
        }
        if (sensor->cameraConnect) {
            // Its connect thread runs it when it is configured.
            SetConnectRunMode(*sensor->cameraConnect, mode);
        } else {
            sensor->tofCamera.Stop();
            sensor->tofCamera.Run(mode);
        }
    }
}

static void CloseSensor(Sensor& sensor) {
    // A connect still running is cancelled, also for a sensor disabled meanwhile: its camera is
    // closed with it.
    sensor.cameraConnect.reset();
    if (sensor.IsEnabled) {
        sensor.tofCamera.Stop();
        sensor.tofCamera.Close();
    }
}

void CloseSensors(SensorArray& sensors) {
    for (auto& sensor : sensors) {
        CloseSensor(*sensor);
    }
}

void CloseReplacedSensors(SensorArray& replaced) {
    for (auto& sensor : replaced) {
        CloseSensor(*sensor);
    }
    replaced.clear();
}

void ReadSensor(Sensor& sensor, bool humanDetect) {
    sensor.tofCamera.ReadFrame(sensor.depthFrame, sensor.irFrame);
    sensor.frameNew = true;
    if (humanDetect) {
        long frameNumber = 0;
        TimeStamp timeStamp;
        sensor.tofCamera.GetFrameStatus(frameNumber, timeStamp);
        sensor.tofCamera.ReadFrame(sensor.humansFrame);
    }
}

// Closes, opens and runs one sensor's camera again: a live camera on its connect thread, a
// replay here (opening a file does not wait).
static void RestartSensor(Sensor& sensor, bool humanDetect) {
    if (sensor.IsLive) {
        // A camera that connects and fails again at once is tried about once a second, not as
        // fast as it answers.
        StartLiveSensor(sensor, RunModeOf(humanDetect),
                        sensor.lastConnectStart + LiveRestartInterval);
        return;
    }
    sensor.tofCamera.Stop();
    sensor.tofCamera.Close();
    OpenReplaySensor(sensor);
    std::fflush(stdout);
    if (sensor.IsEnabled) {
        sensor.tofCamera.Stop();
        sensor.tofCamera.Run(RunModeOf(humanDetect));
    }
}

void AwaitSensorConnects(SensorArray& sensors, bool humanDetect, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (auto& sensor : sensors) {
        if (sensor->cameraConnect && AwaitCameraConnect(*sensor->cameraConnect, until)) {
            PickUpCamera(*sensor, humanDetect);
        }
    }
}

bool PollSensors(SensorArray& sensors, bool humanDetect) {
    bool read = false;
    for (auto& slot : sensors) {
        Sensor& sensor = *slot;
        if (!sensor.IsEnabled) {
            continue;
        }
        if (sensor.cameraConnect && !PickUpCamera(sensor, humanDetect)) {
            continue;
        }
        long frameNumber = 0;
        TimeStamp timeStamp;
        sensor.tofCamera.GetFrameStatus(frameNumber, timeStamp);
        if (frameNumber < 0) {
            // Only the lost camera is restarted; the others go on delivering.
            sensor.restartCount += 1;
            RestartSensor(sensor, humanDetect);
            continue;
        }
        if (frameNumber > 0 && frameNumber != sensor.lastFrameNumber) {
            sensor.lastFrameNumber = static_cast<std::int32_t>(frameNumber);
            sensor.frameCount += 1;
            sensor.awaitingFirstFrame = false;
            sensor.lastFrameTime = std::chrono::steady_clock::now();
            ReadSensor(sensor, humanDetect);
            read = true;
        }
    }
    return read;
}
