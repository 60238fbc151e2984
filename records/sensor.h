// One configured camera (a SENSOR_nnn section), its camera object, frames and depth history.
#pragma once

#include "camera/tof.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The temporal filter's history covers the first 320 x 240 samples of a frame.
constexpr int HistoryPixels = 76800;
constexpr int MaxHistorySlots = 1000;

struct TemporalFilterState; // analysis/temporal_filter_state.h
struct CameraConnect;       // sensors/camera_connect.h

struct Sensor {
    std::int32_t CameraMode = 6;
    std::int32_t CameraPixel = 1;
    std::int32_t IrGain = 8;
    std::int32_t DistanceMode = 1;
    std::int32_t FrameRate = 0;
    std::int32_t LowSignalCutoff = 20;
    float FarSignalCutoff = 0.1f;
    std::int32_t EdgeSignalCutoff = 0;
    std::int32_t ImpulseSignalCutoff = 20;
    bool IsEnabled = false;
    bool IsLive = true;
    std::string Sensor;
    std::string IpAddress;

    Tof tofCamera;

    std::string CapturePath;
    std::string CaptureFilename;
    float AngleX = 90;
    float AngleY = 0;
    float AngleZ = 0;
    float AngleD = 0;
    float LocationX = 0;
    float LocationY = 0;
    float LocationZ = 0;
    bool MirrorH = false;
    bool MirrorV = false;
    bool SwapAxis = false;
    bool IsVisible = true;
    std::int32_t TemporalFilter = 0;
    bool DetectAngle = true;

    FrameDepth depthFrame;
    FrameIr irFrame;
    Frame3d pointFrame;
    FrameHumans humansFrame;
    std::int32_t lastFrameNumber = -1;
    // Main thread only, for "/metrics" and "/healthz": frames read, restarts after the camera
    // reported a lost connection, and when the last frame was read (none before the first).
    std::uint64_t frameCount = 0;
    std::uint32_t restartCount = 0;
    std::chrono::steady_clock::time_point lastFrameTime{};
    // Main thread only: a live camera being opened on a connect thread; while it is set,
    // tofCamera is closed and the camera belongs to that thread (sensors/camera_connect.h).
    std::shared_ptr<CameraConnect> cameraConnect;
    std::chrono::steady_clock::time_point lastConnectStart{}; // main thread only
    // Main thread only: true from PrepareSensor until the first frame is read, while the frames
    // hold the no-data fill; the pipeline then draws the sensor only for a client waiting for
    // one of its pictures, so cameras that never deliver cost nothing per run.
    bool awaitingFirstFrame = false;
    // Main thread only: the frame read last has not been worked by the pipeline yet. Set when a
    // frame is read, cleared by the pipeline's run: a frame is filtered once, and a camera without
    // a new frame keeps its points and pictures of the last one.
    bool frameNew = true;

    std::string FpgaVer;
    std::string OsVer;
    std::string FirmwareVer;

    // Capture files to replay in turn; filled by configuration commands, not saved.
    std::vector<std::string> CaptureFilenameList;
    // Main thread: the last recording of this camera failed (its failure was printed); cleared
    // when a recording ends well.
    bool recordingFailed = false;

    // Per-pixel ring of depth samples for the temporal filter, historySlots slots per pixel,
    // pixels in groups of 32 so that one frame's slot is one cache line per group: slot s of
    // pixel p at ((p / 32) * historySlots + s) * 32 + p % 32 (read it through
    // DepthHistorySample). Empty until a temporal filter first needs it; a slot never written
    // reads as NoMeasurement.
    std::vector<std::uint16_t> depthHistory;
    std::int32_t historySlots = 0;
    std::int32_t historyIndex = 0;
    // What the temporal filter keeps beside the ring so that its cost does not grow with the
    // window; defined in analysis/. Null while no temporal filter is in use.
    std::shared_ptr<TemporalFilterState> temporalState;
};

// The sensors of a configuration. Sensors are large and own camera connections: held by pointer so
// the array can be rebuilt without moving them.
using SensorArray = std::vector<std::unique_ptr<Sensor>>;
