// Opening, configuring and reopening a live camera on a thread of its own, so that a camera that
// is slow, silent, flapping or away never holds up the main cycle. The main thread hands the
// sensor's camera to a connect thread and later picks it up, connected or still trying.
#pragma once

#include "camera/tof.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// What a connect thread sends to the camera: a copy of the sensor's settings, so that no
// Sensor record crosses threads.
struct LiveSettings {
    std::string name;
    std::string address;
    int CameraMode = 0;
    int CameraPixel = 0;
    int DistanceMode = 0;
    int IrGain = 0;
    int FrameRate = 0;
    int LowSignalCutoff = 0;
    float FarSignalCutoff = 0;
    int EdgeSignalCutoff = 0;
    int ImpulseSignalCutoff = 0;
    float LocationX = 0;
    float LocationY = 0;
    float LocationZ = 0;
    float AngleX = 0;
    float AngleY = 0;
    float AngleZ = 0;
};

// The hand-off between the main thread and one connect thread, the only place where a camera
// changes threads. The connect thread owns `camera` until it sets `done`, the main thread from
// then on. Every field is guarded by `mutex`, which is held only for a few assignments: never
// across a camera call or console output.
struct ConnectSlot {
    std::mutex mutex;
    std::condition_variable changed; // signalled when done or cancelled is set
    bool done = false;
    bool cancelled = false; // the main thread no longer wants the camera: stop sending
    int runMode = 0;        // wanted by the main thread, read by the connect thread before Run
    int usedRunMode = 0;    // what the camera was run with
    bool opened = false;    // Open succeeded (else the camera keeps trying in the background)
    Tof camera;
    std::string FpgaVer;
    std::string OsVer;
    std::string FirmwareVer;
};

// One connect in flight, owned by the main thread (Sensor::cameraConnect). Destroying it
// cancels the connect and joins its thread, which takes at most one camera time-out.
struct CameraConnect {
    CameraConnect() = default;
    ~CameraConnect();
    CameraConnect(const CameraConnect&) = delete;
    CameraConnect& operator=(const CameraConnect&) = delete;

    std::shared_ptr<ConnectSlot> slot;
    std::thread thread;
};

// A camera whose connect thread has finished.
struct ConnectedCamera {
    Tof camera;
    bool opened = false;
    int usedRunMode = 0;
    std::string FpgaVer;
    std::string OsVer;
    std::string FirmwareVer;
};

// Starts a thread that stops and closes `camera` (the sensor's previous camera, whose
// remembered settings it keeps), waits until notBefore, opens it at settings.address, sends the
// version request and the settings, and runs it with runMode (or the mode set later by
// SetConnectRunMode).
std::shared_ptr<CameraConnect> StartCameraConnect(Tof camera, LiveSettings settings, int runMode,
                                                  std::chrono::steady_clock::time_point notBefore);
void SetConnectRunMode(CameraConnect& connect, int runMode);
// The camera once its connect thread has finished (the thread is joined), nothing before.
std::optional<ConnectedCamera> TakeConnectedCamera(CameraConnect& connect);
// Waits until the connect thread has finished or the time is up; true when it has finished.
bool AwaitCameraConnect(CameraConnect& connect, std::chrono::steady_clock::time_point until);
