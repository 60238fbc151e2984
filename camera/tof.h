// The camera boundary: the classes and calls through which the system drives a time-of-flight
// camera, live over the network or replaying a capture file. Nothing of ours is included here,
// so another implementation of these calls can replace ours at link time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using Result = int; // 0 is success

// Depth and infrared samples at or above this value carry no measurement.
constexpr std::uint16_t NoMeasurement = 65535;
constexpr int MaxFrameWidth = 640;
constexpr int MaxFrameHeight = 480;
constexpr int MaxFrameSamples = MaxFrameWidth * MaxFrameHeight;

// The frame time: year, month (1..12), day of week (0 = Sunday..6), day, hour, minute, second.
struct TimeStamp {
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t dayOfWeek = 0;
    std::uint16_t day = 0;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
};

// What a live camera is opened with: the first text is the sensor's name, the fourth its
// network address ("host" or "host:port"), the first integer is 0.
struct TofInfo {
    std::string name;
    std::string model;
    std::string serialNumber;
    std::string address;
    std::int32_t index = 0;
    std::int32_t reserved = 0;
};

// A capture file: folder (with its trailing separator, or empty) and file name.
struct CaptureInfo {
    std::string folder;
    std::string fileName;
};

// A camera's pinhole optics at one frame size, in pixels: focal lengths and the principal point,
// measured from the centre of the first pixel. Zero focal lengths stand for the default optics,
// a 90-degree-wide field of view centred in the frame (fx = fy = width / 2,
// cx = (width - 1) / 2, cy = (height - 1) / 2), which every camera had before cameras reported
// their own.
struct Intrinsics {
    float fx = 0;
    float fy = 0;
    float cx = 0;
    float cy = 0;
};

struct FrameDepth {
    FrameDepth();
    int width = 0;
    int height = 0;
    int sampleCount = 0;
    std::vector<std::uint16_t> data; // MaxFrameSamples, row-major, millimetres
    TimeStamp timeStamp;
    // The optics the samples were taken with, set by ReadFrame; Frame3d::Convert uses them.
    Intrinsics intrinsics;
    std::vector<std::uint8_t> colorR; // 65536 entries each, indexed by a depth value
    std::vector<std::uint8_t> colorG;
    std::vector<std::uint8_t> colorB;
    Result CreateColorTable(int minDepth, int maxDepth);
};

struct FrameIr {
    FrameIr();
    int width = 0;
    int height = 0;
    int sampleCount = 0;
    std::vector<std::uint16_t> data; // MaxFrameSamples, row-major
};

struct Point3 {
    float x = 0;
    float y = 0;
    float z = 0;
};

struct Frame3d {
    Frame3d();
    int width = 0;
    int height = 0;
    int sampleCount = 0;
    std::vector<Point3> points; // MaxFrameSamples, same index as the depth sample
    // One point per depth sample through the frame's own optics (depth.intrinsics); a sample of
    // NoMeasurement gives a point whose coordinates are NaN.
    Result Convert(const FrameDepth& depth);
    // Rotates every point in place by the three angles, in degrees.
    Result RotateZYX(float angleX, float angleY, float angleZ);
    // Convert, then RotateZYX(angleX, angleY, angleZ), then RotateZYX(0, 0, angleD), in one pass
    // over the points: the same floats as the three calls.
    Result ConvertRotated(const FrameDepth& depth, float angleX, float angleY, float angleZ,
                          float angleD);
};

// One person as the camera reports it: 28 bytes on the wire and in capture files.
struct HumanRecord {
    std::int32_t id = 0;
    float x = 0;
    float y = 0;
    float direction = 0; // degrees
    float headHeight = 0;
    float handHeight = 0;
    std::int32_t reserved = 0;
};
static_assert(sizeof(HumanRecord) == 28);

constexpr int MaxHumans = 64;

struct FrameHumans {
    int count = 0;
    std::vector<HumanRecord> humans; // count entries
    float zMin = 0;                  // z range of the people seen (sensor-centred)
    float zMax = 0;
};

struct TofDevice; // the implementation's state

class Tof {
  public:
    Tof();
    ~Tof();
    Tof(Tof&&) noexcept;
    Tof& operator=(Tof&&) noexcept;
    Tof(const Tof&) = delete;
    Tof& operator=(const Tof&) = delete;

    TofInfo info; // filled by the system before a live Open

    Result Open(TofInfo info);
    Result Open(const CaptureInfo& capture);
    Result GetVersion(std::string& fpgaVersion, std::string& osVersion,
                      std::string& firmwareVersion);
    Result SetCameraMode(int mode);
    Result SetCameraPixel(int pixel);
    Result SetDistanceMode(int mode);
    Result SetIrGain(int gain);
    Result SetFrameRate(int rate);
    Result SetLowSignalCutoff(int cutoff);
    Result SetFarSignalCutoff(float cutoff);
    Result SetEdgeSignalCutoff(int cutoff);
    Result SetImpulseSignalCutoff(int cutoff);
    Result SetAttribute(float locationX, float locationY, float locationZ, float angleX,
                        float angleY, float angleZ);
    Result Run(int mode); // 1 with people detection, 0 without
    Result Stop();
    Result Close();
    // frameNumber: negative on failure, 0 before the first frame, else the newest frame's number.
    Result GetFrameStatus(long& frameNumber, TimeStamp& timeStamp);
    Result ReadFrame(FrameDepth& depth, FrameIr& ir);
    Result ReadFrame(FrameHumans& humans);
    Result PauseEmulationTof(bool pause);
    Result CreateCaptureFile(const CaptureInfo& capture);
    Result Capture(bool start);

  private:
    std::unique_ptr<TofDevice> device;
};
