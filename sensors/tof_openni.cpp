// The OpenNI2 camera: a device thread that opens the device, picks the video mode nearest to the
// settings, streams depth and infrared and keeps the newest frame; everything OpenNI2 is called
// on that thread, never under the link's mutex.
#include "sensors/tof_openni.h"

#include "sensors/camera_model.h"
#include "sensors/capture_file.h"
#include "sensors/tof_live.h"

#include <OniCAPI.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int PixelVga = 0;
constexpr int RetryIntervalMs = 1000;
constexpr int WaitSliceMs = 100;
// The frame rates of the FrameRate setting, as the simulator and our cameras count them.
constexpr int FramesPerSecond[] = {30, 16, 10, 8, 4, 2, 1, 16, 10};
// The infrared picture of a device without an infrared stream: brightness falling with the
// square of the distance, as a time-of-flight return does, at this value one metre away.
constexpr float DerivedIrAtOneMetre = 4000;
// Depth frames in a row whose infrared frame never came before depth goes out unpaired.
constexpr int MaxUnmatchedDepth = 3;

struct OpenNiFrame {
    FrameHeader header; // number 0: no frame yet
    std::vector<std::uint16_t> depth = std::vector<std::uint16_t>(MaxFrameSamples);
    std::vector<std::uint16_t> ir = std::vector<std::uint16_t>(MaxFrameSamples);
    Intrinsics intrinsics;
};

} // namespace

struct OpenNiLink {
    std::string uri; // empty: the first device; fixed before the thread starts

    // Everything below is guarded by mutex, except the recording (recordMutex).
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool attemptDone = false; // the first opening attempt has finished
    bool opened = false;      // the device is open now
    bool lost = false;        // a device opened since Open was unplugged or fell silent
    // What the device is asked for; settingsVersion counts changes.
    int pixel = 1;
    int frameRate = 0;
    bool running = false;
    std::uint64_t settingsVersion = 0;
    std::string deviceName;
    std::string deviceUri;
    OpenNiFrame latest;

    std::mutex recordMutex;
    CaptureWriter writer;
    bool recording = false;

    // Set by OpenNI2's callback when the open device goes away.
    std::mutex callbackMutex;
    std::string openUri;
    bool disconnected = false;
};

bool IsOpenNiAddress(std::string_view address) { return address.starts_with(OpenNiPrefix); }

// OpenNI2 is started once per process, on first use, and left running: its drivers keep their
// own threads, and a camera may be opened again at any time.
static bool InitializeOpenNi() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = oniInitialize(ONI_API_VERSION) == ONI_STATUS_OK;
        if (!ok) {
            std::printf("ERROR: OpenNI2 could not start: %s\n", oniGetExtendedError());
            std::fflush(stdout);
        }
    });
    return ok;
}

static void OnDisconnected(const OniDeviceInfo* info, void* cookie) {
    auto* link = static_cast<OpenNiLink*>(cookie);
    std::lock_guard lock(link->callbackMutex);
    if (info != nullptr && link->openUri == info->uri) {
        link->disconnected = true;
    }
}

static void OnConnected(const OniDeviceInfo*, void*) {}
static void OnStateChanged(const OniDeviceInfo*, OniDeviceState, void*) {}

// Waits up to ms for stopping; true when the thread should end.
static bool WaitOrStop(OpenNiLink& link, int ms) {
    std::unique_lock lock(link.mutex);
    return link.changed.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return link.stopping; });
}

// The supported mode of the sensor nearest to the wanted size and rate: the size first (by
// pixel count), then the rate; depth in millimetres (or tenths, converted) or 16-bit infrared.
static bool NearestMode(const OniSensorInfo* info, int width, int height, int fps, bool depth,
                        OniVideoMode& chosen) {
    if (info == nullptr) {
        return false;
    }
    bool found = false;
    long bestSize = 0;
    int bestRate = 0;
    for (int i = 0; i < info->numSupportedVideoModes; ++i) {
        const OniVideoMode& mode = info->pSupportedVideoModes[i];
        const bool usable = depth ? (mode.pixelFormat == ONI_PIXEL_FORMAT_DEPTH_1_MM ||
                                     mode.pixelFormat == ONI_PIXEL_FORMAT_DEPTH_100_UM)
                                  : (mode.pixelFormat == ONI_PIXEL_FORMAT_GRAY16 ||
                                     mode.pixelFormat == ONI_PIXEL_FORMAT_GRAY8);
        if (!usable || mode.resolutionX > MaxFrameWidth || mode.resolutionY > MaxFrameHeight ||
            mode.resolutionX <= 0 || mode.resolutionY <= 0) {
            continue;
        }
        const long size = std::labs(static_cast<long>(mode.resolutionX) * mode.resolutionY -
                                    static_cast<long>(width) * height);
        const int rate = std::abs(mode.fps - fps);
        const bool preferFormat = found && size == bestSize && rate == bestRate &&
                                  mode.pixelFormat == ONI_PIXEL_FORMAT_DEPTH_1_MM;
        if (!found || size < bestSize || (size == bestSize && rate < bestRate) || preferFormat) {
            chosen = mode;
            bestSize = size;
            bestRate = rate;
            found = true;
        }
    }
    return found;
}

static float StreamFloat(OniStreamHandle stream, int property) {
    float value = 0;
    int size = sizeof value;
    if (oniStreamGetProperty(stream, property, &value, &size) != ONI_STATUS_OK) {
        return 0;
    }
    return value;
}

// The optics of a stream from its fields of view; the default optics when it gives none.
static Intrinsics StreamOptics(OniStreamHandle stream, int width, int height) {
    const double toDegrees = 180.0 / 3.14159265358979323846;
    const double horizontal = StreamFloat(stream, ONI_STREAM_PROPERTY_HORIZONTAL_FOV) * toDegrees;
    const double vertical = StreamFloat(stream, ONI_STREAM_PROPERTY_VERTICAL_FOV) * toDegrees;
    if (!(horizontal > 0 && horizontal < 180)) {
        return {};
    }
    const Intrinsics k = IntrinsicsForFieldOfView(width, height, horizontal, vertical);
    return IsDefaultIntrinsics(k, width, height) ? Intrinsics{} : k;
}

// The local time of a moment, as frames carry it.
static TimeStamp LocalTimeStamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return {static_cast<std::uint16_t>(local.tm_year + 1900),
            static_cast<std::uint16_t>(local.tm_mon + 1),
            static_cast<std::uint16_t>(local.tm_wday),
            static_cast<std::uint16_t>(local.tm_mday),
            static_cast<std::uint16_t>(local.tm_hour),
            static_cast<std::uint16_t>(local.tm_min),
            static_cast<std::uint16_t>(local.tm_sec)};
}

// Copies one OpenNI2 frame's samples: depth in millimetres with 0 (no measurement) as
// NoMeasurement, infrared widened to 16 bits. False for a frame that does not fit.
static bool CopySamples(const OniFrame& frame, std::vector<std::uint16_t>& out) {
    const int w = frame.width, h = frame.height;
    const OniPixelFormat format = frame.videoMode.pixelFormat;
    const int bytes = format == ONI_PIXEL_FORMAT_GRAY8 ? 1 : 2;
    if (w <= 0 || h <= 0 || w > MaxFrameWidth || h > MaxFrameHeight || frame.stride < w * bytes ||
        frame.dataSize < frame.stride * (h - 1) + w * bytes) {
        return false;
    }
    const auto* base = static_cast<const std::uint8_t*>(frame.data);
    for (int v = 0; v < h; ++v) {
        const std::uint8_t* row = base + static_cast<std::size_t>(v) * frame.stride;
        std::uint16_t* target = out.data() + static_cast<std::size_t>(v) * w;
        if (bytes == 1) {
            for (int u = 0; u < w; ++u) {
                target[u] = static_cast<std::uint16_t>(row[u] << 8);
            }
            continue;
        }
        const auto* samples = reinterpret_cast<const std::uint16_t*>(row);
        if (format == ONI_PIXEL_FORMAT_DEPTH_1_MM || format == ONI_PIXEL_FORMAT_DEPTH_100_UM) {
            const bool tenths = format == ONI_PIXEL_FORMAT_DEPTH_100_UM;
            for (int u = 0; u < w; ++u) {
                const std::uint16_t d = samples[u];
                target[u] =
                    d == 0 ? NoMeasurement : static_cast<std::uint16_t>(tenths ? (d + 5) / 10 : d);
            }
        } else {
            std::copy_n(samples, w, target);
        }
    }
    return true;
}

static void DeriveIr(const std::uint16_t* depth, std::uint16_t* out, int samples) {
    for (int i = 0; i < samples; ++i) {
        const std::uint16_t d = depth[i];
        float ir = 0;
        if (d != NoMeasurement && d > 0) {
            const float metres = static_cast<float>(d) / 1000.0f;
            ir = std::min(65534.0f, DerivedIrAtOneMetre / (metres * metres));
        }
        out[i] = static_cast<std::uint16_t>(ir);
    }
}

namespace {

// The streams of an open device, owned by the device thread.
struct OpenStreams {
    OniDeviceHandle device = nullptr;
    OniStreamHandle depth = nullptr;
    OniStreamHandle ir = nullptr;
    bool started = false;
    std::uint64_t appliedVersion = 0;
    int width = 0;
    int height = 0;
};

} // namespace

static void StopStreams(OpenStreams& s) {
    if (s.started) {
        oniStreamStop(s.depth);
        if (s.ir != nullptr) {
            oniStreamStop(s.ir);
        }
        s.started = false;
    }
}

// Sets the nearest modes and starts the streams; false when the device takes none.
static bool StartStreams(OpenStreams& s, int pixel, int frameRate) {
    StopStreams(s);
    const bool vga = pixel == PixelVga;
    const int width = vga ? 640 : 320, height = vga ? 480 : 240;
    const int fps = frameRate >= 0 && frameRate < static_cast<int>(std::size(FramesPerSecond))
                        ? FramesPerSecond[frameRate]
                        : 30;
    OniVideoMode mode{};
    if (!NearestMode(oniStreamGetSensorInfo(s.depth), width, height, fps, true, mode) ||
        oniStreamSetProperty(s.depth, ONI_STREAM_PROPERTY_VIDEO_MODE, &mode, sizeof mode) !=
            ONI_STATUS_OK) {
        // A device with one fixed mode may refuse to be set: it streams what it has.
        int size = sizeof mode;
        if (oniStreamGetProperty(s.depth, ONI_STREAM_PROPERTY_VIDEO_MODE, &mode, &size) !=
            ONI_STATUS_OK) {
            return false;
        }
    }
    if (s.ir != nullptr) {
        OniVideoMode irMode{};
        if (NearestMode(oniStreamGetSensorInfo(s.ir), mode.resolutionX, mode.resolutionY, mode.fps,
                        false, irMode)) {
            oniStreamSetProperty(s.ir, ONI_STREAM_PROPERTY_VIDEO_MODE, &irMode, sizeof irMode);
        }
    }
    if (oniStreamStart(s.depth) != ONI_STATUS_OK) {
        return false;
    }
    if (s.ir != nullptr && oniStreamStart(s.ir) != ONI_STATUS_OK) {
        // Depth alone still makes every picture: the infrared is derived from it.
        oniStreamDestroy(s.ir);
        s.ir = nullptr;
    }
    s.width = mode.resolutionX;
    s.height = mode.resolutionY;
    s.started = true;
    return true;
}

static void CloseStreams(OpenStreams& s) {
    StopStreams(s);
    if (s.ir != nullptr) {
        oniStreamDestroy(s.ir);
    }
    if (s.depth != nullptr) {
        oniStreamDestroy(s.depth);
    }
    if (s.device != nullptr) {
        oniDeviceClose(s.device);
    }
    s = OpenStreams{};
}

// Publishes a depth frame (with the newest infrared, or infrared derived from depth) as the
// latest, recording it first when a recording runs.
namespace {

// A depth frame copied into the incoming buffer, waiting for the infrared frame of its index.
struct PendingDepth {
    bool waiting = false;
    int width = 0;
    int height = 0;
    std::uint64_t timestamp = 0;
    long number = 0;
    int index = 0;
};

} // namespace

static void Publish(OpenNiLink& link, PendingDepth& frame, OpenNiFrame& incoming, bool haveIr,
                    const Intrinsics& optics) {
    frame.waiting = false;
    const long number = frame.number;
    const int samples = frame.width * frame.height;
    if (!haveIr) {
        DeriveIr(incoming.depth.data(), incoming.ir.data(), samples);
    }
    FrameHeader& header = incoming.header;
    header.number = static_cast<std::uint32_t>(number);
    header.width = static_cast<std::uint32_t>(frame.width);
    header.height = static_cast<std::uint32_t>(frame.height);
    header.humanCount = 0;
    header.timeMicros = frame.timestamp;
    header.timeStamp = LocalTimeStamp(std::time(nullptr));
    header.zMin = header.zMax = 0;
    incoming.intrinsics = optics;
    {
        std::lock_guard lock(link.recordMutex);
        if (link.recording) {
            if (link.writer.framesWritten == 0) {
                SetCaptureWriterOptics(link.writer, incoming.intrinsics);
            }
            WriteCaptureFrame(link.writer, header, incoming.depth.data(), incoming.ir.data(),
                              nullptr);
        }
    }
    std::lock_guard lock(link.mutex);
    std::swap(link.latest.header, incoming.header);
    std::swap(link.latest.depth, incoming.depth);
    std::swap(link.latest.intrinsics, incoming.intrinsics);
    if (haveIr) {
        // The infrared plane stays with the device thread: it is refreshed by its own stream.
        std::copy_n(incoming.ir.data(), samples, link.latest.ir.data());
    } else {
        std::swap(link.latest.ir, incoming.ir);
    }
}

// Streams an open device until it is lost or the camera is closed; true when it was lost.
static bool StreamDevice(OpenNiLink& link, OpenStreams& s) {
    OpenNiFrame incoming;
    bool haveIr = false;
    Clock::time_point lastFrame = Clock::now();
    Intrinsics optics;
    // The fields of view are asked for with the first frame of each size: a device may learn
    // its optics only once it streams.
    bool opticsKnown = false;
    // Frame numbers are the device's, moved up when it counts from 0: ours never carry 0.
    long indexOffset = -1;
    PendingDepth pending;
    // Depth frames whose infrared did not come in a row; a device whose two streams never share
    // frame indices gets its depth published at once, with the newest infrared.
    int unmatched = 0;
    int lastDepthIndex = -1;
    int irIndex = -1;
    for (;;) {
        int pixel = 1, frameRate = 0;
        bool running = false;
        std::uint64_t version = 0;
        {
            std::lock_guard lock(link.mutex);
            if (link.stopping) {
                return false;
            }
            pixel = link.pixel;
            frameRate = link.frameRate;
            running = link.running;
            version = link.settingsVersion;
        }
        {
            std::lock_guard lock(link.callbackMutex);
            if (link.disconnected) {
                return true;
            }
        }
        if (!running) {
            StopStreams(s);
            if (WaitOrStop(link, WaitSliceMs)) {
                return false;
            }
            continue;
        }
        if (!s.started || s.appliedVersion != version) {
            if (!StartStreams(s, pixel, frameRate)) {
                return true;
            }
            s.appliedVersion = version;
            lastFrame = Clock::now();
            haveIr = false;
            opticsKnown = false;
            indexOffset = -1;
            pending.waiting = false;
            irIndex = -1;
            unmatched = 0;
            lastDepthIndex = -1;
        }
        OniStreamHandle streams[2] = {s.depth, s.ir};
        const int count = s.ir != nullptr ? 2 : 1;
        int index = -1;
        if (oniWaitForAnyStream(streams, count, &index, WaitSliceMs) != ONI_STATUS_OK ||
            index < 0 || index >= count) {
            if (pending.waiting) {
                // Its infrared never came: a depth frame with the newest infrared beats none.
                ++unmatched;
                Publish(link, pending, incoming, haveIr, optics);
            }
            if (Clock::now() - lastFrame > std::chrono::milliseconds(OpenNiSilenceMs)) {
                return true;
            }
            continue;
        }
        OniFrame* frame = nullptr;
        if (oniStreamReadFrame(streams[index], &frame) != ONI_STATUS_OK || frame == nullptr) {
            continue;
        }
        if (index == 1) {
            haveIr = CopySamples(*frame, incoming.ir);
            irIndex = frame->frameIndex;
            if (irIndex == lastDepthIndex) {
                unmatched = 0; // the streams share indices again: pair them again
            }
            if (pending.waiting && pending.index == irIndex) {
                Publish(link, pending, incoming, haveIr, optics);
            }
        } else {
            if (pending.waiting) {
                // Overtaken before its infrared came (the stream keeps only its newest frame):
                // dropped, so that depth and infrared of one moment stay together.
                pending.waiting = false;
                ++unmatched;
            }
            if (CopySamples(*frame, incoming.depth)) {
                lastFrame = Clock::now();
                if (!opticsKnown || frame->width != s.width || frame->height != s.height) {
                    s.width = frame->width;
                    s.height = frame->height;
                    optics = StreamOptics(s.depth, s.width, s.height);
                    opticsKnown = true;
                }
                if (indexOffset < 0) {
                    indexOffset =
                        frame->frameIndex <= 0 ? 1 - static_cast<long>(frame->frameIndex) : 0;
                }
                lastDepthIndex = frame->frameIndex;
                pending = {true,
                           frame->width,
                           frame->height,
                           frame->timestamp,
                           frame->frameIndex + indexOffset,
                           frame->frameIndex};
                // Depth and infrared of one moment go out together; a device without infrared
                // gets it derived from depth.
                if (s.ir == nullptr || irIndex == frame->frameIndex ||
                    unmatched >= MaxUnmatchedDepth) {
                    unmatched = irIndex == frame->frameIndex ? 0 : unmatched;
                    Publish(link, pending, incoming, haveIr, optics);
                }
            }
        }
        oniFrameRelease(frame);
    }
}

// The link is held by value: the thread keeps it alive when Close leaves it to finish alone.
static void
RunOpenNi(std::shared_ptr<OpenNiLink> link) { // NOLINT(performance-unnecessary-value-param)
    const bool started = InitializeOpenNi();
    OniCallbackHandle callbacks = nullptr;
    OniDeviceCallbacks handlers{OnConnected, OnDisconnected, OnStateChanged};
    if (started) {
        oniRegisterDeviceCallbacks(&handlers, link.get(), &callbacks);
    }
    bool lost = false;
    while (started && !lost) {
        OpenStreams s;
        const char* uri = link->uri.empty() ? nullptr : link->uri.c_str();
        if (oniDeviceOpen(uri, &s.device) == ONI_STATUS_OK &&
            oniDeviceCreateStream(s.device, ONI_SENSOR_DEPTH, &s.depth) == ONI_STATUS_OK) {
            if (oniDeviceGetSensorInfo(s.device, ONI_SENSOR_IR) != nullptr &&
                oniDeviceCreateStream(s.device, ONI_SENSOR_IR, &s.ir) != ONI_STATUS_OK) {
                s.ir = nullptr;
            }
            OniDeviceInfo info{};
            oniDeviceGetInfo(s.device, &info);
            {
                std::lock_guard lock(link->callbackMutex);
                link->openUri = info.uri;
                link->disconnected = false;
            }
            {
                std::lock_guard lock(link->mutex);
                link->opened = true;
                link->attemptDone = true;
                link->deviceName = std::string(info.vendor) + " " + info.name;
                link->deviceUri = info.uri;
            }
            link->changed.notify_all();
            lost = StreamDevice(*link, s);
            CloseStreams(s);
            std::lock_guard lock(link->mutex);
            link->opened = false;
            link->lost = link->lost || lost;
        } else {
            CloseStreams(s);
            std::lock_guard lock(link->mutex);
            link->attemptDone = true;
        }
        link->changed.notify_all();
        if (WaitOrStop(*link, RetryIntervalMs)) {
            break;
        }
    }
    {
        std::lock_guard lock(link->mutex);
        link->attemptDone = true;
    }
    link->changed.notify_all();
    if (callbacks != nullptr) {
        oniUnregisterDeviceCallbacks(callbacks);
    }
}

OpenNiCamera::~OpenNiCamera() { CloseOpenNi(*this); }

bool OpenOpenNi(OpenNiCamera& camera, const std::string& address) {
    CloseOpenNi(camera);
    auto link = std::make_shared<OpenNiLink>();
    link->uri = address.substr(std::min(address.size(), OpenNiPrefix.size()));
    camera.address = address;
    camera.link = link;
    camera.haveRead = false;
    std::fill(std::begin(camera.reported), std::end(camera.reported), false);
    camera.thread = std::thread(RunOpenNi, link);
    std::unique_lock lock(link->mutex);
    link->changed.wait_for(lock, std::chrono::milliseconds(OpenTimeoutMs),
                           [&] { return link->attemptDone; });
    return link->opened;
}

void CloseOpenNi(OpenNiCamera& camera) {
    if (!camera.link) {
        return;
    }
    {
        std::lock_guard lock(camera.link->recordMutex);
        camera.link->recording = false;
        CloseCaptureWriter(camera.link->writer);
    }
    {
        std::lock_guard lock(camera.link->mutex);
        camera.link->stopping = true;
    }
    camera.link->changed.notify_all();
    if (camera.thread.joinable()) {
        camera.thread.join();
    }
    camera.link.reset();
    camera.haveRead = false;
}

static const char* SettingName(CommandCode code) {
    switch (code) {
    case CommandCode::SetCameraMode:
        return "CameraMode";
    case CommandCode::SetDistanceMode:
        return "DistanceMode";
    case CommandCode::SetIrGain:
        return "IrGain";
    case CommandCode::SetLowSignalCutoff:
        return "LowSignalCutoff";
    case CommandCode::SetFarSignalCutoff:
        return "FarSignalCutoff";
    case CommandCode::SetEdgeSignalCutoff:
        return "EdgeSignalCutoff";
    case CommandCode::SetImpulseSignalCutoff:
        return "ImpulseSignalCutoff";
    default:
        return "";
    }
}

Result SendOpenNiCommand(OpenNiCamera& camera, const CommandMessage& command, ReplyMessage* reply) {
    if (!camera.link) {
        return -1;
    }
    OpenNiLink& link = *camera.link;
    std::unique_lock lock(link.mutex);
    const bool opened = link.opened;
    switch (command.code) {
    case CommandCode::GetVersion:
        if (!opened) {
            return NotConnected;
        }
        if (reply != nullptr) {
            reply->texts[0] = link.deviceName;
            reply->texts[1] = "OpenNI2";
            reply->texts[2] = link.deviceUri;
        }
        return 0;
    case CommandCode::SetCameraPixel:
        if (command.value != 0 && command.value != 1) {
            return 1;
        }
        link.pixel = command.value;
        ++link.settingsVersion;
        return 0;
    case CommandCode::SetFrameRate:
        if (command.value < 0 || command.value >= static_cast<int>(std::size(FramesPerSecond))) {
            return 1;
        }
        link.frameRate = command.value;
        ++link.settingsVersion;
        return 0;
    case CommandCode::Run:
    case CommandCode::Stop:
        link.running = command.code == CommandCode::Run;
        lock.unlock();
        link.changed.notify_all();
        return opened ? 0 : NotConnected;
    case CommandCode::SetAttribute:
        return 0; // the pose matters only to cameras that find people themselves
    default: {
        lock.unlock();
        const auto index = static_cast<std::uint32_t>(command.code);
        if (index < CommandCodeCount && !camera.reported[index]) {
            camera.reported[index] = true;
            std::printf("Camera %s: %s is not a setting of OpenNI2 devices; ignored.\n",
                        camera.address.c_str(), SettingName(command.code));
            std::fflush(stdout);
        }
        return 0;
    }
    }
}

long OpenNiFrameStatus(OpenNiCamera& camera, TimeStamp& timeStamp) {
    if (!camera.link) {
        return 0;
    }
    std::lock_guard lock(camera.link->mutex);
    if (camera.link->lost) {
        return -1;
    }
    timeStamp = camera.link->latest.header.timeStamp;
    return static_cast<long>(camera.link->latest.header.number);
}

bool ReadOpenNiFrame(OpenNiCamera& camera, FrameDepth& depth, FrameIr& ir) {
    if (!camera.link) {
        return false;
    }
    OpenNiLink& link = *camera.link;
    std::lock_guard lock(link.mutex);
    const FrameHeader& header = link.latest.header;
    if (header.number == 0) {
        return false;
    }
    CopyFramePlanes(header, link.latest.depth.data(), link.latest.ir.data(), link.latest.intrinsics,
                    depth, ir);
    camera.haveRead = true;
    return true;
}

bool ReadOpenNiHumans(OpenNiCamera& camera, FrameHumans& humans) {
    if (!camera.link || !camera.haveRead) {
        return false;
    }
    // OpenNI2 devices report no people; the service finds them in the points.
    humans.count = 0;
    humans.humans.clear();
    humans.zMin = humans.zMax = 0;
    return true;
}

bool CreateOpenNiCapture(OpenNiCamera& camera, const std::string& path) {
    if (!camera.link) {
        return false;
    }
    std::uint32_t width = 0, height = 0;
    Intrinsics optics;
    {
        std::lock_guard lock(camera.link->mutex);
        if (camera.link->latest.header.number != 0) {
            width = camera.link->latest.header.width;
            height = camera.link->latest.header.height;
            optics = camera.link->latest.intrinsics;
        } else {
            const bool vga = camera.link->pixel == PixelVga;
            width = vga ? 640 : 320;
            height = vga ? 480 : 240;
        }
    }
    std::lock_guard lock(camera.link->recordMutex);
    camera.link->recording = false;
    return OpenCaptureWriter(camera.link->writer, path, width, height, false, optics);
}

Result SetOpenNiCapture(OpenNiCamera& camera, bool start) {
    if (!camera.link) {
        return -1;
    }
    std::lock_guard lock(camera.link->recordMutex);
    if (start) {
        if (camera.link->writer.file == nullptr) {
            return -1;
        }
        camera.link->recording = true;
        return 0;
    }
    camera.link->recording = false;
    const bool empty = camera.link->writer.framesWritten == 0;
    if (!CloseCaptureWriter(camera.link->writer)) {
        return RecordingFailed;
    }
    return empty ? RecordingEmpty : 0;
}

// File playback.

bool IsOniFileName(std::string_view name) {
    return name.size() > OniExtension.size() && name.ends_with(OniExtension);
}

// How long one depth frame may take to decode before the recording counts as damaged.
constexpr int OniFrameTimeoutMs = 2000;

struct OniPlaybackDevice {
    OniDeviceHandle device = nullptr;
    OniStreamHandle depth = nullptr;
};

OniPlayback::OniPlayback() = default;
OniPlayback::~OniPlayback() { CloseOniPlayback(*this); }

static void CloseOniDevice(OniPlayback& playback) {
    if (!playback.device) {
        return;
    }
    OniPlaybackDevice& d = *playback.device;
    if (d.depth != nullptr) {
        oniStreamStop(d.depth);
        oniStreamDestroy(d.depth);
    }
    if (d.device != nullptr) {
        oniDeviceClose(d.device);
    }
    playback.device.reset();
    playback.next = 0;
}

// The number of depth frames the file says it holds; 0 when it does not say.
static std::size_t OniFrameCount(const OniPlayback& playback) {
    int count = 0;
    int size = sizeof count;
    if (oniStreamGetProperty(playback.device->depth, ONI_STREAM_PROPERTY_NUMBER_OF_FRAMES, &count,
                             &size) != ONI_STATUS_OK ||
        count < 0) {
        return 0;
    }
    return static_cast<std::size_t>(count);
}

// Opens the file at its first frame, in manual speed (a frame is decoded each time a wait
// finds none); only the depth stream is made, so other streams' records pass. A file that says
// how many frames it holds plays on from its last frame to its first by itself (OpenNI2's
// repeat), so that looping never closes the device: OpenNI2's file playback destroys a stream
// without stopping its own thread first, which now and then crashes the process.
// The playback reads the recorded video mode and fields of view only once a stream has
// started (before, it reports 0 x 0), so they are asked for with the first frame.
static bool OpenOniDevice(OniPlayback& playback, std::string* error) {
    CloseOniDevice(playback);
    const auto fail = [&](const char* what) {
        if (error != nullptr) {
            *error = std::string(what) + ": " + oniGetExtendedError();
        }
        CloseOniDevice(playback);
        return false;
    };
    if (!InitializeOpenNi()) {
        return fail("OpenNI2 could not start");
    }
    playback.device = std::make_unique<OniPlaybackDevice>();
    OniPlaybackDevice& d = *playback.device;
    if (oniDeviceOpen(playback.path.c_str(), &d.device) != ONI_STATUS_OK) {
        d.device = nullptr;
        return fail("OpenNI2 cannot play the file");
    }
    const float manual = -1.0f;
    const OniBool noRepeat = FALSE;
    if (oniDeviceSetProperty(d.device, ONI_DEVICE_PROPERTY_PLAYBACK_SPEED, &manual,
                             sizeof manual) != ONI_STATUS_OK ||
        oniDeviceSetProperty(d.device, ONI_DEVICE_PROPERTY_PLAYBACK_REPEAT_ENABLED, &noRepeat,
                             sizeof noRepeat) != ONI_STATUS_OK) {
        return fail("not a recording");
    }
    if (oniDeviceCreateStream(d.device, ONI_SENSOR_DEPTH, &d.depth) != ONI_STATUS_OK) {
        d.depth = nullptr;
        return fail("the recording holds no depth");
    }
    if (oniStreamStart(d.depth) != ONI_STATUS_OK) {
        return fail("the depth of the recording does not start");
    }
    playback.frameCount = OniFrameCount(playback);
    const OniBool repeat = TRUE;
    playback.repeats = playback.frameCount > 0 &&
                       oniDeviceSetProperty(d.device, ONI_DEVICE_PROPERTY_PLAYBACK_REPEAT_ENABLED,
                                            &repeat, sizeof repeat) == ONI_STATUS_OK;
    playback.next = 0;
    return true;
}

// Decodes the next depth frame of the open device into the older of the two decoded buffers;
// false at the end of the recording, at a damaged frame, or at a frame of another size than
// the first (which the playback could not show).
static bool DecodeNextOniFrame(OniPlayback& playback) {
    OniStreamHandle stream = playback.device->depth;
    int ready = -1;
    OniFrame* frame = nullptr;
    if (oniWaitForAnyStream(&stream, 1, &ready, OniFrameTimeoutMs) != ONI_STATUS_OK ||
        oniStreamReadFrame(stream, &frame) != ONI_STATUS_OK) {
        return false;
    }
    const std::size_t absolute = playback.next++;
    const std::size_t index = playback.repeats ? absolute % playback.frameCount : absolute;
    if (index == 0 && playback.width == 0 && frame->width > 0 && frame->height > 0 &&
        frame->width <= MaxFrameWidth && frame->height <= MaxFrameHeight) {
        playback.width = frame->width;
        playback.height = frame->height;
        playback.optics = StreamOptics(playback.device->depth, frame->width, frame->height);
        for (auto& buffer : playback.decoded) {
            buffer.resize(static_cast<std::size_t>(frame->width) * frame->height);
        }
    }
    const std::size_t slot = absolute % 2;
    const bool ok = playback.width > 0 && frame->width == playback.width &&
                    frame->height == playback.height && CopySamples(*frame, playback.decoded[slot]);
    if (ok) {
        playback.decodedIndex[slot] = index;
        if (index == playback.timeMicros.size()) {
            playback.timeMicros.push_back(frame->timestamp);
        }
    }
    oniFrameRelease(frame);
    return ok;
}

// The local time of the file's last change.
static TimeStamp FileTimeStamp(const std::string& path) {
    struct stat info {};
    return LocalTimeStamp(::stat(path.c_str(), &info) == 0 ? info.st_mtime : std::time(nullptr));
}

bool OpenOniPlayback(OniPlayback& playback, const std::string& path, std::string* error) {
    CloseOniPlayback(playback);
    playback.path = path;
    if (!OpenOniDevice(playback, error)) {
        return false;
    }
    if (!DecodeNextOniFrame(playback)) {
        if (error != nullptr) {
            *error = "the recording holds no depth frame of a size we take";
        }
        CloseOniPlayback(playback);
        return false;
    }
    playback.indexed = playback.frameCount == 1;
    playback.stamp = FileTimeStamp(path);
    return true;
}

void CloseOniPlayback(OniPlayback& playback) {
    CloseOniDevice(playback);
    playback.timeMicros.clear();
    playback.indexed = false;
    playback.frameCount = 0;
    playback.repeats = false;
    playback.width = playback.height = 0;
    playback.optics = {};
    playback.decodedIndex = {NoOniFrame, NoOniFrame};
}

// Opens the device again at its first frame, for going back.
static bool RewindOni(OniPlayback& playback) {
    playback.decodedIndex = {NoOniFrame, NoOniFrame};
    return OpenOniDevice(playback, nullptr);
}

bool ReadOniAhead(OniPlayback& playback) {
    if (playback.indexed || playback.width == 0) {
        return false;
    }
    const std::size_t wanted = playback.timeMicros.size();
    if ((playback.next > wanted || !playback.device) && !RewindOni(playback)) {
        playback.indexed = true;
        return false;
    }
    while (playback.next <= wanted) {
        if (!DecodeNextOniFrame(playback)) {
            playback.indexed = true; // the end, or a damaged tail: play what came before it
            return false;
        }
    }
    if (playback.frameCount > 0 && playback.timeMicros.size() >= playback.frameCount) {
        playback.indexed = true;
    }
    return true;
}

bool ReadOniFrame(OniPlayback& playback, std::size_t index, FrameDepth& depth, FrameIr& ir) {
    if (index >= playback.timeMicros.size()) {
        return false;
    }
    std::size_t slot = playback.decodedIndex[0] == index ? 0 : 1;
    if (playback.decodedIndex[slot] != index) {
        // Frames before the wanted one are decoded and passed over: the playback only goes
        // forward, round the loop when it repeats, else from the start again.
        const std::size_t count = playback.frameCount;
        const bool round = playback.repeats && playback.device && playback.indexed &&
                           playback.timeMicros.size() == count;
        std::size_t ahead = 0;
        if (round) {
            ahead = (index + count - playback.next % count) % count;
        } else {
            if ((index < playback.next || !playback.device) && !RewindOni(playback)) {
                return false;
            }
            ahead = index - playback.next;
        }
        for (std::size_t k = 0; k <= ahead; ++k) {
            if (!DecodeNextOniFrame(playback)) {
                return false;
            }
        }
        slot = (playback.next - 1) % 2;
        if (playback.decodedIndex[slot] != index) {
            return false;
        }
    }
    const int samples = playback.width * playback.height;
    std::copy_n(playback.decoded[slot].data(), samples, depth.data.data());
    DeriveIr(depth.data.data(), ir.data.data(), samples);
    depth.width = ir.width = playback.width;
    depth.height = ir.height = playback.height;
    depth.sampleCount = ir.sampleCount = samples;
    depth.timeStamp = playback.stamp;
    depth.intrinsics = playback.optics;
    return true;
}
