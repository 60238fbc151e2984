// Recording live cameras into time-stamped capture files.
#include "sensors/capture.h"

#include "sensors/tof_live.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// The recording folder, relative to the current directory.
constexpr const char* CaptureFolder = "./captures/";

std::string CaptureStamp(const std::tm& local) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

std::string CaptureFileName(int index, const std::string& stamp) {
    char name[128];
    std::snprintf(name, sizeof name, "TofCapture_%d_%s.bin", index, stamp.c_str());
    return name;
}

bool StartCapture(SensorArray& sensors, std::int32_t captureLength) {
    bool started = false;
    if (captureLength < 1) {
        return started;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string stamp = CaptureStamp(local);
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        Sensor& sensor = *sensors[i];
        if (!sensor.IsEnabled || !sensor.IsLive) {
            continue;
        }
        const CaptureInfo capture{CaptureFolder, CaptureFileName(static_cast<int>(i), stamp)};
        if (sensor.tofCamera.CreateCaptureFile(capture) != 0) {
            // Retried at every start of a recording: said once until a recording succeeds.
            if (!sensor.recordingFailed) {
                std::printf("Create Capture Error (File:%s)\n", capture.fileName.c_str());
                sensor.recordingFailed = true;
            }
            continue;
        }
        const Result result = sensor.tofCamera.Capture(true);
        if (result == 0) {
            std::printf("Capture started ([%s][%s])\n", capture.folder.c_str(),
                        capture.fileName.c_str());
            started = true;
        } else {
            std::printf("Capture Start Error (%d)\n", result);
        }
    }
    std::fflush(stdout);
    return started;
}

void StopCapture(SensorArray& sensors) {
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        Sensor& sensor = *sensors[i];
        if (!sensor.IsEnabled) {
            continue;
        }
        const Result result = sensor.tofCamera.Capture(false);
        if (result == RecordingFailed) {
            // A full disk fails every recording until space comes back: one line for them all.
            const int error = errno;
            if (!sensor.recordingFailed) {
                std::printf("ERROR: recording sensor %zu: write: %s (files without a complete "
                            "frame are removed)\n",
                            i, std::strerror(error));
                sensor.recordingFailed = true;
            }
        } else if (result == 0) {
            // Only a recording that kept frames shows the disk writable again.
            sensor.recordingFailed = false;
        }
    }
}
