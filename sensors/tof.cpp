// The camera boundary's implementation: frames, the pinhole conversion and the rotation, and
// the Tof calls, which go to a replay of a capture file, to a live camera on the network or to
// an OpenNI2 device.
#include "camera/tof.h"

#include "sensors/camera_model.h"
#include "sensors/color_ramp.h"
#include "sensors/point_kernels.h"
#include "sensors/tof_live.h"
#include "sensors/tof_openni.h"
#include "sensors/tof_replay.h"

#include <filesystem>
#include <system_error>

// Converts depth frames to colors and 3D points, and passes camera calls on to a replay, a network
// camera or an OpenNI2 device. Each Open first closes what was open and then sets the flags in
// TofDevice; later calls read those flags to pick the back end, and answer NotOpen or an empty
// result when none fits. Convert fills the points that RotateZYX then turns in place, while
// ConvertRotated does both in one pass over the rows. Frames hold buffers of the largest size, so
// width, height and sampleCount tell which part is valid.
constexpr int ColorTableSize = 65536;
// The answer of calls to a camera that is not open.
constexpr Result NotOpen = -1;

// Holds all three back ends side by side; isReplay and isOpenNi select one and count only while
// isOpen is set. Close keeps the object, so the next Open reuses it together with what the back
// ends remember.
struct TofDevice {
    ReplayCamera replay;
    LiveCamera live;
    OpenNiCamera openni;
    bool isOpenNi = false; // a live camera reached through OpenNI2
    bool isReplay = false;
    bool isOpen = false;
};

// The sample buffer is allocated once at the largest frame size, so reading a frame only
// overwrites its front part. Samples past sampleCount may be left from an earlier, larger frame.
FrameDepth::FrameDepth()
    : data(MaxFrameSamples, NoMeasurement), colorR(ColorTableSize), colorG(ColorTableSize),
      colorB(ColorTableSize) {}

FrameIr::FrameIr() : data(MaxFrameSamples, NoMeasurement) {}

Frame3d::Frame3d() : points(MaxFrameSamples) {}

Result FrameDepth::CreateColorTable(int minDepth, int maxDepth) {
    // An empty or reversed range is refused before anything is written, so the previous tables
    // stay in place. For example, 500 to 500 returns -1.
    if (maxDepth <= minDepth) {
        return -1;
    }
    // The tables have an entry for each 16-bit sample value, 0 to 65535, so a sample can index
    // them directly, even when it lies outside minDepth to maxDepth.
    for (int depth = 0; depth < ColorTableSize; ++depth) {
        Rgb8 color; // a sample without measurement stays black
        if (depth != NoMeasurement) {
            color = DepthRampColor(DepthRampPosition(depth, minDepth, maxDepth));
        }
        colorR[static_cast<std::size_t>(depth)] = color.r;
        colorG[static_cast<std::size_t>(depth)] = color.g;
        colorB[static_cast<std::size_t>(depth)] = color.b;
    }
    return 0;
}

// Per-column and per-row factors of the frame's pinhole model, so each point costs two
// multiplications; false for a size the frames cannot hold.
static bool PinholeFactors(const FrameDepth& depth, float* columnFactor, float* rowFactor) {
    const int w = depth.width, h = depth.height;
    // The callers pass arrays of MaxFrameWidth and MaxFrameHeight entries, so this check must come
    // before the loops that fill them.
    if (w <= 0 || h <= 0 || w > MaxFrameWidth || h > MaxFrameHeight) {
        return false;
    }
    // Zero intrinsics in a frame stand for the default optics, so they are resolved for this frame
    // size before fx and fy are used as divisors.
    const Intrinsics k = ResolveIntrinsics(depth.intrinsics, w, h);
    for (int u = 0; u < w; ++u) {
        // With cx 160 and fx 200, column 260 gets the factor 0.5, so a depth of 1000 lies 500 to
        // the side of the optical axis.
        columnFactor[u] = (static_cast<float>(u) - k.cx) / k.fx;
    }
    for (int v = 0; v < h; ++v) {
        // Rows count downwards, so the minus sign makes y point up: with cy 120 and fy 200, row 20
        // gets +0.5 and row 220 gets -0.5.
        rowFactor[v] = -(static_cast<float>(v) - k.cy) / k.fy;
    }
    return true;
}

// The rotation of RotateZYX as single-precision floats, row-major.
static void RotationFloats(float angleX, float angleY, float angleZ, float* m) {
    const Rotation r = RotationZYX(angleX, angleY, angleZ);
    for (int i = 0; i < 9; ++i) {
        // The index splits into row and column: i = 5 reads r.m[1][2].
        m[i] = static_cast<float>(r.m[i / 3][i % 3]);
    }
}

Result Frame3d::Convert(const FrameDepth& depth) {
    float columnFactor[MaxFrameWidth];
    float rowFactor[MaxFrameHeight];
    const int w = depth.width, h = depth.height;
    // A refused size returns before any member changes, so the points and size of the last
    // conversion remain valid together.
    if (!PinholeFactors(depth, columnFactor, rowFactor)) {
        return -1;
    }
    // The kernel is looked up once per frame, not once per row.
    const PointKernels kernels = PointKernelsAt(BestPointKernelLevel());
    for (int v = 0; v < h; ++v) {
        // Rows are packed without padding at the frame's own width: row 2 of a 320-wide frame
        // starts at sample 640.
        const std::size_t first = static_cast<std::size_t>(v) * w;
        kernels.convertRow(depth.data.data() + first, w, columnFactor, rowFactor[v],
                           points.data() + first);
    }
    width = w;
    height = h;
    sampleCount = w * h;
    return 0;
}

// Turns the first sampleCount points in place, so repeated calls add up. Call Convert again to
// start from unrotated points.
Result Frame3d::RotateZYX(float angleX, float angleY, float angleZ) {
    float m[9];
    RotationFloats(angleX, angleY, angleZ, m);
    PointKernelsAt(BestPointKernelLevel()).rotate(points.data(), sampleCount, m);
    return 0;
}

// Gives the result of a conversion and two rotations without a separate pass over the points. The
// kernel gets both matrices with each row, one from the three angles and one that turns by angleD
// about Z alone.
Result Frame3d::ConvertRotated(const FrameDepth& depth, float angleX, float angleY, float angleZ,
                               float angleD) {
    float columnFactor[MaxFrameWidth];
    float rowFactor[MaxFrameHeight];
    const int w = depth.width, h = depth.height;
    if (!PinholeFactors(depth, columnFactor, rowFactor)) {
        return -1;
    }
    float first[9];
    float second[9];
    RotationFloats(angleX, angleY, angleZ, first);
    RotationFloats(0, 0, angleD, second);
    const PointKernels kernels = PointKernelsAt(BestPointKernelLevel());
    for (int v = 0; v < h; ++v) {
        const std::size_t start = static_cast<std::size_t>(v) * w;
        kernels.convertRotateRow(depth.data.data() + start, w, columnFactor, rowFactor[v], first,
                                 second, points.data() + start);
    }
    width = w;
    height = h;
    sampleCount = w * h;
    return 0;
}

// Folder and file name of a capture; a folder without a trailing separator gets one.
static std::string CapturePath(const CaptureInfo& capture) {
    // An empty folder leaves the bare file name, which is relative to the current directory. Both
    // "rec" and "rec/" with "a.cap" give "rec/a.cap".
    if (capture.folder.empty() || capture.folder.back() == '/') {
        return capture.folder + capture.fileName;
    }
    return capture.folder + "/" + capture.fileName;
}

// These members are defaulted here because the unique_ptr needs the complete TofDevice to delete
// it, and that type is defined only in this source file.
Tof::Tof() = default;
Tof::~Tof() = default;
Tof::Tof(Tof&&) noexcept = default;
Tof& Tof::operator=(Tof&&) noexcept = default;

// The boundary takes the TofInfo by value.
Result Tof::Open(TofInfo openInfo) { // NOLINT(performance-unnecessary-value-param)
    // The result is ignored, since NotOpen is the normal answer on a first Open.
    Close();
    if (!device) {
        device = std::make_unique<TofDevice>();
    }
    device->isReplay = false;
    // Set before the attempt and kept when it fails: a network camera's link thread goes on
    // trying, so after a -1 later calls must still reach it, and Close must still stop it.
    device->isOpen = true;
    device->isOpenNi = IsOpenNiAddress(openInfo.address);
    if (device->isOpenNi) {
        return OpenOpenNi(device->openni, openInfo.address) ? 0 : -1;
    }
    return OpenLive(device->live, openInfo.address) ? 0 : -1;
}

Result Tof::Open(const CaptureInfo& capture) {
    Close();
    if (!device) {
        device = std::make_unique<TofDevice>();
    }
    device->isReplay = true;
    device->isOpenNi = false;
    // Unlike a live camera, a replay that fails to open has nothing to wait for, so isOpen stays
    // false, as Close left it.
    if (!OpenReplay(device->replay, CapturePath(capture), nullptr)) {
        return -1;
    }
    device->isOpen = true;
    return 0;
}

// True for an open live camera (one that may still be connecting in the background).
static bool IsLive(const std::unique_ptr<TofDevice>& device) {
    return device && device->isOpen && !device->isReplay;
}

// Accepts a null device, as IsLive does. The two are never true together, and both are false after
// Close.
static bool IsReplay(const std::unique_ptr<TofDevice>& device) {
    return device && device->isOpen && device->isReplay;
}

// A command to the open live camera, over the network or through OpenNI2.
static Result SendCommand(TofDevice& device, const CommandMessage& command,
                          ReplyMessage* reply = nullptr) {
    if (device.isOpenNi) {
        return SendOpenNiCommand(device.openni, command, reply);
    }
    return SendLiveCommand(device.live, command, reply);
}

Result Tof::GetVersion(std::string& fpgaVersion, std::string& osVersion,
                       std::string& firmwareVersion) {
    // A replay has no camera to ask, so it gets NotOpen here although it accepts settings.
    if (!IsLive(device)) {
        return NotOpen;
    }
    CommandMessage command;
    command.code = CommandCode::GetVersion;
    ReplyMessage reply;
    const Result result = SendCommand(*device, command, &reply);
    // The caller's strings change only on success.
    if (result == 0) {
        fpgaVersion = reply.texts[0];
        osVersion = reply.texts[1];
        firmwareVersion = reply.texts[2];
    }
    return result;
}

// A setting goes to a live camera; a replay accepts and ignores it.
static Result SendSetting(std::unique_ptr<TofDevice>& device, CommandCode code, int value,
                          float floatValue = 0) {
    // This must come before the live path, so that a program written for a camera also runs on a
    // capture file.
    if (IsReplay(device)) {
        return 0;
    }
    if (!device || !device->isOpen) {
        return NotOpen;
    }
    CommandMessage command;
    command.code = code;
    command.value = value;
    // Integer settings travel in value and float settings in values[0]; the command code tells
    // which one counts.
    command.values[0] = floatValue;
    return SendCommand(*device, command);
}

Result Tof::SetCameraMode(int mode) {
    return SendSetting(device, CommandCode::SetCameraMode, mode);
}
Result Tof::SetCameraPixel(int pixel) {
    return SendSetting(device, CommandCode::SetCameraPixel, pixel);
}
Result Tof::SetDistanceMode(int mode) {
    return SendSetting(device, CommandCode::SetDistanceMode, mode);
}
Result Tof::SetIrGain(int gain) { return SendSetting(device, CommandCode::SetIrGain, gain); }
Result Tof::SetFrameRate(int rate) { return SendSetting(device, CommandCode::SetFrameRate, rate); }
Result Tof::SetLowSignalCutoff(int cutoff) {
    return SendSetting(device, CommandCode::SetLowSignalCutoff, cutoff);
}
Result Tof::SetFarSignalCutoff(float cutoff) {
    // The cutoff is a float, so the integer value is sent as 0.
    return SendSetting(device, CommandCode::SetFarSignalCutoff, 0, cutoff);
}
Result Tof::SetEdgeSignalCutoff(int cutoff) {
    return SendSetting(device, CommandCode::SetEdgeSignalCutoff, cutoff);
}
Result Tof::SetImpulseSignalCutoff(int cutoff) {
    return SendSetting(device, CommandCode::SetImpulseSignalCutoff, cutoff);
}

Result Tof::SetAttribute(float locationX, float locationY, float locationZ, float angleX,
                         float angleY, float angleZ) {
    if (IsReplay(device)) {
        return 0;
    }
    if (!IsLive(device)) {
        return NotOpen;
    }
    CommandMessage command;
    command.code = CommandCode::SetAttribute;
    const float values[6] = {locationX, locationY, locationZ, angleX, angleY, angleZ};
    std::copy(values, values + 6, command.values);
    return SendCommand(*device, command);
}

Result Tof::Run(int mode) {
    if (IsReplay(device)) {
        // The mode has no effect on a replay.
        RunReplay(device->replay);
        return 0;
    }
    if (!IsLive(device)) {
        return NotOpen;
    }
    CommandMessage command;
    command.code = CommandCode::Run;
    command.value = mode;
    return SendCommand(*device, command);
}

Result Tof::Stop() {
    if (IsReplay(device)) {
        StopReplay(device->replay);
        return 0;
    }
    if (!IsLive(device)) {
        return NotOpen;
    }
    CommandMessage command;
    command.code = CommandCode::Stop;
    return SendCommand(*device, command);
}

// A second Close returns NotOpen and does nothing. The TofDevice itself is kept for the next Open.
Result Tof::Close() {
    if (!device || !device->isOpen) {
        return NotOpen;
    }
    if (device->isReplay) {
        CloseReplay(device->replay);
    } else if (device->isOpenNi) {
        CloseOpenNi(device->openni);
    } else {
        CloseLive(device->live);
    }
    device->isOpen = false;
    return 0;
}

Result Tof::GetFrameStatus(long& frameNumber, TimeStamp& timeStamp) {
    // A camera that is not open reports frame number 0 with result 0; only a negative number from
    // a back end becomes -1.
    frameNumber = 0;
    if (IsReplay(device)) {
        frameNumber = ReplayFrameStatus(device->replay, timeStamp);
    } else if (IsLive(device)) {
        frameNumber = device->isOpenNi ? OpenNiFrameStatus(device->openni, timeStamp)
                                       : LiveFrameStatus(device->live, timeStamp);
    }
    return frameNumber < 0 ? -1 : 0;
}

Result Tof::ReadFrame(FrameDepth& depth, FrameIr& ir) {
    bool read = false;
    if (IsReplay(device)) {
        read = ReadReplayFrame(device->replay, depth, ir);
    } else if (IsLive(device)) {
        read = device->isOpenNi ? ReadOpenNiFrame(device->openni, depth, ir)
                                : ReadLiveFrame(device->live, depth, ir);
    }
    return read ? 0 : -1;
}

// For a network camera, these are the people of the frame last taken by the depth and IR
// ReadFrame, so call that one first.
Result Tof::ReadFrame(FrameHumans& humans) {
    bool read = false;
    if (IsReplay(device)) {
        read = ReadReplayHumans(device->replay, humans);
    } else if (IsLive(device)) {
        read = device->isOpenNi ? ReadOpenNiHumans(device->openni, humans)
                                : ReadLiveHumans(device->live, humans);
    }
    return read ? 0 : -1;
}

Result Tof::PauseEmulationTof(bool pause) {
    // Only a replay can be paused; an open live camera gets NotOpen too.
    if (!IsReplay(device)) {
        return NotOpen;
    }
    PauseReplay(device->replay, pause);
    return 0;
}

Result Tof::CreateCaptureFile(const CaptureInfo& capture) {
    if (!IsLive(device)) {
        return NotOpen;
    }
    if (!capture.folder.empty()) {
        std::error_code error;
        // The error_code overload keeps this from throwing. The error is not looked at, because
        // opening the file below decides the result.
        std::filesystem::create_directories(capture.folder, error);
    }
    const std::string path = CapturePath(capture);
    if (device->isOpenNi) {
        return CreateOpenNiCapture(device->openni, path) ? 0 : -1;
    }
    return CreateLiveCapture(device->live, path) ? 0 : -1;
}

Result Tof::Capture(bool start) {
    if (!IsLive(device)) {
        return NotOpen;
    }
    // The back end's code is passed on unchanged, so callers can see RecordingFailed and
    // RecordingEmpty as well as 0 and -1.
    return device->isOpenNi ? SetOpenNiCapture(device->openni, start)
                            : SetLiveCapture(device->live, start);
}
