// Recording live cameras into time-stamped capture files.
#include "sensors/capture.h"

#include <cstdio>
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

void StartCapture(Application& app) {
    if (app.CaptureLength < 1) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string stamp = CaptureStamp(local);
    for (std::size_t i = 0; i < app.sensors.size(); ++i) {
        Sensor& sensor = *app.sensors[i];
        if (!sensor.IsEnabled || !sensor.IsLive) {
            continue;
        }
        const CaptureInfo capture{CaptureFolder, CaptureFileName(static_cast<int>(i), stamp)};
        if (sensor.tofCamera.CreateCaptureFile(capture) != 0) {
            std::printf("Create Capture Error (File:%s)\n", capture.fileName.c_str());
            continue;
        }
        const Result result = sensor.tofCamera.Capture(true);
        if (result == 0) {
            std::printf("Capture started ([%s][%s])\n", capture.folder.c_str(),
                        capture.fileName.c_str());
            app.capturing = true;
        } else {
            std::printf("Capture Start Error (%d)\n", result);
        }
    }
    std::fflush(stdout);
}

void StopCapture(Application& app) {
    for (auto& sensor : app.sensors) {
        if (sensor->IsEnabled) {
            sensor->tofCamera.Capture(false);
        }
    }
}
