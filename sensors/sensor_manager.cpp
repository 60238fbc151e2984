// Life cycle of the cameras behind the sensor records: open, run, poll, read, close.
#include "sensors/sensor_manager.h"

#include <algorithm>
#include <cstdio>
#include <limits>

// The frame rate a live camera gets when it rejects the configured one.
constexpr int FallbackFrameRate = 2;
constexpr int DefaultFrameWidth = 320;
constexpr int DefaultFrameHeight = 240;
constexpr float NoDataCoordinate = 65535.0f;

// The settings every opened camera gets after its frame rate, then its pose.
static void SendCutoffsAndPose(Sensor& sensor) {
    Tof& tof = sensor.tofCamera;
    tof.SetLowSignalCutoff(sensor.LowSignalCutoff);
    tof.SetFarSignalCutoff(sensor.FarSignalCutoff);
    tof.SetEdgeSignalCutoff(sensor.EdgeSignalCutoff);
    tof.SetImpulseSignalCutoff(sensor.ImpulseSignalCutoff);
    tof.SetAttribute(sensor.LocationX, sensor.LocationY, sensor.LocationZ, sensor.AngleX,
                     sensor.AngleY, sensor.AngleZ);
}

static void OpenLiveSensor(Sensor& sensor) {
    Tof& tof = sensor.tofCamera;
    tof.info.name = sensor.Sensor;
    tof.info.address = sensor.IpAddress;
    tof.info.index = 0;
    if (tof.Open(tof.info) != 0) {
        std::printf("ERROR: Could not open %s.", sensor.IpAddress.c_str());
        return;
    }
    sensor.FpgaVer.clear();
    sensor.OsVer.clear();
    sensor.FirmwareVer.clear();
    tof.GetVersion(sensor.FpgaVer, sensor.OsVer, sensor.FirmwareVer);
    tof.SetCameraMode(sensor.CameraMode);
    tof.SetCameraPixel(sensor.CameraPixel);
    tof.SetDistanceMode(sensor.DistanceMode);
    tof.SetIrGain(sensor.IrGain);
    if (tof.SetFrameRate(sensor.FrameRate) != 0) {
        tof.SetFrameRate(FallbackFrameRate);
    }
    SendCutoffsAndPose(sensor);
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

void OpenSensors(Application& app) {
    for (auto& sensor : app.sensors) {
        if (!sensor->IsEnabled) {
            continue;
        }
        if (sensor->IsLive) {
            OpenLiveSensor(*sensor);
        } else {
            OpenReplaySensor(*sensor);
        }
    }
    std::fflush(stdout);
}

void RunSensors(Application& app) {
    const int mode = app.HumanDetect ? 1 : 0;
    for (auto& sensor : app.sensors) {
        if (sensor->IsEnabled) {
            sensor->tofCamera.Stop();
            sensor->tofCamera.Run(mode);
        }
    }
}

void CloseSensors(Application& app) {
    for (auto& sensor : app.sensors) {
        if (sensor->IsEnabled) {
            sensor->tofCamera.Stop();
            sensor->tofCamera.Close();
        }
    }
}

void ReadSensor(Application& app, int index) {
    Sensor& sensor = *app.sensors[static_cast<std::size_t>(index)];
    sensor.tofCamera.ReadFrame(sensor.depthFrame, sensor.irFrame);
    if (app.HumanDetect) {
        long frameNumber = 0;
        TimeStamp timeStamp;
        sensor.tofCamera.GetFrameStatus(frameNumber, timeStamp);
        sensor.tofCamera.ReadFrame(sensor.humansFrame);
    }
}

bool PollSensors(Application& app) {
    bool read = false;
    for (std::size_t i = 0; i < app.sensors.size(); ++i) {
        Sensor& sensor = *app.sensors[i];
        if (!sensor.IsEnabled) {
            continue;
        }
        long frameNumber = 0;
        TimeStamp timeStamp;
        sensor.tofCamera.GetFrameStatus(frameNumber, timeStamp);
        if (frameNumber < 0) {
            sensor.restartCount += 1;
            CloseSensors(app);
            OpenSensors(app);
            RunSensors(app);
            return false;
        }
        if (frameNumber > 0 && frameNumber != sensor.lastFrameNumber) {
            sensor.lastFrameNumber = static_cast<std::int32_t>(frameNumber);
            sensor.frameCount += 1;
            sensor.lastFrameTime = std::chrono::steady_clock::now();
            ReadSensor(app, static_cast<int>(i));
            read = true;
        }
    }
    return read;
}

void PrepareSensor(Sensor& sensor) {
    sensor.depthFrame.width = sensor.irFrame.width = DefaultFrameWidth;
    sensor.depthFrame.height = sensor.irFrame.height = DefaultFrameHeight;
    sensor.depthFrame.sampleCount = sensor.irFrame.sampleCount =
        DefaultFrameWidth * DefaultFrameHeight;
    std::fill(sensor.depthFrame.data.begin(), sensor.depthFrame.data.end(), NoMeasurement);
    std::fill(sensor.irFrame.data.begin(), sensor.irFrame.data.end(), NoMeasurement);
    std::fill(sensor.pointFrame.points.begin(), sensor.pointFrame.points.end(),
              Point3{NoDataCoordinate, NoDataCoordinate, NoDataCoordinate});
    sensor.lastFrameNumber = -1;
}
