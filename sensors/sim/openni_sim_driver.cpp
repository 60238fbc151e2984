// An OpenNI2 driver, built for tests only, that presents a running camera simulator
// (`depthwatch-sim serve`) as an OpenNI2 device, so that OpenNI2's own library can be tested
// without hardware. The simulator's address comes from DEPTHWATCH_SIM_CAMERA ("host:port"); the
// device's URI is "depthwatch-sim://host:port", which also opens a simulator at another address.
// It streams depth (millimetres, 0 without a measurement) and 16-bit infrared, and reports the
// simulator's fields of view. When the simulator goes away the device is disconnected; when it
// listens again the device is connected again. DEPTHWATCH_SIM_CAMERA_NO_IR=1 leaves the
// infrared sensor out, as on devices without one.
#include "camera/tof.h"
#include "sensors/camera_model.h"
#include "sensors/camera_protocol.h"

#include <Driver/OniDriverAPI.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// The two XnLib macros the driver export macro needs, which Debian does not ship.
#define XN_NEW(type, ...) new type(__VA_ARGS__)
#define XN_DELETE(p) delete (p)

namespace {

constexpr const char* UriPrefix = "depthwatch-sim://";
constexpr int Rates[] = {30, 16, 10, 8, 4, 2, 1};
constexpr int Sizes[][2] = {{320, 240}, {640, 480}};
constexpr int ModeCount = static_cast<int>(std::size(Rates) * std::size(Sizes));
constexpr int ProbeIntervalMs = 100;

void FillModes(OniVideoMode* modes, OniPixelFormat format) {
    int i = 0;
    for (const auto& size : Sizes) {
        for (int rate : Rates) {
            modes[i++] = {format, size[0], size[1], rate};
        }
    }
}

bool SupportedMode(const OniVideoMode& mode) {
    for (const auto& size : Sizes) {
        for (int rate : Rates) {
            if (mode.resolutionX == size[0] && mode.resolutionY == size[1] && mode.fps == rate) {
                return true;
            }
        }
    }
    return false;
}

// The simulator answers on its address.
bool Reachable(const std::string& address) {
    const std::optional<CameraAddress> parsed = ParseCameraAddress(address);
    if (!parsed) {
        return false;
    }
    const int fd = ConnectWithTimeout(*parsed, 200, -1);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

class SimDriver;
class SimDevice;

class SimStream : public oni::driver::StreamBase {
  public:
    SimStream(SimDevice& device, OniSensorType type) : device(device), type(type) {}
    ~SimStream() override;
    OniStatus start() override;
    void stop() override;
    OniStatus getProperty(int propertyId, void* data, int* pDataSize) override;
    OniStatus setProperty(int propertyId, const void* data, int dataSize) override;
    OniBool isPropertySupported(int propertyId) override;
    // Room for the largest frame: the mode may change after the buffers are made.
    int getRequiredFrameSize() override { return MaxFrameSamples * 2; }
    // Hands one frame of the simulator to OpenNI2. Called with the device's mutex held.
    void Deliver(const std::uint16_t* samples, int width, int height, long number, int fps);

    SimDevice& device;
    OniSensorType type;
};

class SimDevice : public oni::driver::DeviceBase {
  public:
    SimDevice(SimDriver& driver, std::string address, bool withIr);
    ~SimDevice() override;
    bool Open();
    OniStatus getSensorInfoList(OniSensorInfo** pSensorInfos, int* numSensors) override {
        *pSensorInfos = sensors;
        *numSensors = withIr ? 2 : 1;
        return ONI_STATUS_OK;
    }
    oni::driver::StreamBase* createStream(OniSensorType type) override {
        if (type != ONI_SENSOR_DEPTH && !(withIr && type == ONI_SENSOR_IR)) {
            return nullptr;
        }
        return new SimStream(*this, type);
    }
    void destroyStream(oni::driver::StreamBase* stream) override { delete stream; }

    void SetStarted(SimStream* stream, bool started) {
        {
            std::lock_guard lock(mutex);
            auto at = std::find(startedStreams.begin(), startedStreams.end(), stream);
            if (started && at == startedStreams.end()) {
                startedStreams.push_back(stream);
            } else if (!started && at != startedStreams.end()) {
                startedStreams.erase(at);
            }
        }
        changed.notify_all();
    }
    OniVideoMode Mode() {
        std::lock_guard lock(mutex);
        return mode;
    }
    void SetMode(const OniVideoMode& wanted) {
        std::lock_guard lock(mutex);
        mode.resolutionX = wanted.resolutionX;
        mode.resolutionY = wanted.resolutionY;
        mode.fps = wanted.fps;
        ++modeVersion;
    }
    // The fields of view in radians, horizontal or vertical: of the newest frame, or of the
    // frame Open asked for before any stream started.
    double FieldOfView(bool horizontal) {
        std::lock_guard lock(mutex);
        const int width = opticsWidth > 0 ? opticsWidth : mode.resolutionX;
        const int height = opticsHeight > 0 ? opticsHeight : mode.resolutionY;
        const Intrinsics k = ResolveIntrinsics(optics, width, height);
        return 2 * std::atan(horizontal ? width / 2.0 / k.fx : height / 2.0 / k.fy);
    }

    SimDriver& driver;
    std::string address;
    bool withIr;
    OniVideoMode depthModes[ModeCount];
    OniVideoMode irModes[ModeCount];
    OniSensorInfo sensors[2];
    Tof camera; // the delivery thread's, once it runs

    std::mutex mutex; // guards the fields below; held while frames are handed to OpenNI2
    std::condition_variable changed;
    std::vector<SimStream*> startedStreams;
    OniVideoMode mode{ONI_PIXEL_FORMAT_DEPTH_1_MM, 320, 240, 30};
    std::uint64_t modeVersion = 1;
    Intrinsics optics; // of the newest frame, opticsWidth x opticsHeight
    int opticsWidth = 0;
    int opticsHeight = 0;
    bool stopping = false;
    std::thread thread;

  private:
    void Run();
};

class SimDriver : public oni::driver::DriverBase {
  public:
    explicit SimDriver(OniDriverServices* services) : DriverBase(services) {}

    OniStatus initialize(oni::driver::DeviceConnectedCallback connected,
                         oni::driver::DeviceDisconnectedCallback disconnected,
                         oni::driver::DeviceStateChangedCallback stateChanged,
                         void* cookie) override {
        DriverBase::initialize(connected, disconnected, stateChanged, cookie);
        const char* noIr = std::getenv("DEPTHWATCH_SIM_CAMERA_NO_IR");
        withIr = noIr == nullptr || std::strcmp(noIr, "1") != 0;
        if (const char* address = std::getenv("DEPTHWATCH_SIM_CAMERA")) {
            watched = address;
            // A simulator already listening is a device from the start, as a camera plugged in
            // before OpenNI2 starts.
            if (Reachable(watched)) {
                Announce(watched);
            }
            watcher = std::thread([this] { Watch(); });
        }
        return ONI_STATUS_OK;
    }

    oni::driver::DeviceBase* deviceOpen(const char* uri, const char*) override {
        const std::string text = uri == nullptr ? "" : uri;
        if (!text.starts_with(UriPrefix)) {
            return nullptr;
        }
        auto* device = new SimDevice(*this, text.substr(std::strlen(UriPrefix)), withIr);
        if (!device->Open()) {
            delete device;
            return nullptr;
        }
        return device;
    }

    void deviceClose(oni::driver::DeviceBase* device) override { delete device; }

    OniStatus tryDevice(const char* uri) override {
        const std::string text = uri == nullptr ? "" : uri;
        if (!text.starts_with(UriPrefix) || !Reachable(text.substr(std::strlen(UriPrefix)))) {
            return ONI_STATUS_ERROR;
        }
        Announce(text.substr(std::strlen(UriPrefix)));
        return ONI_STATUS_OK;
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        if (watcher.joinable()) {
            watcher.join();
        }
    }

    // The simulator stopped answering: the device is gone until it listens again.
    void Lost(const std::string& address) {
        OniDeviceInfo info = Info(address);
        {
            std::lock_guard lock(mutex);
            present = false;
        }
        deviceDisconnected(&info);
    }

  private:
    static OniDeviceInfo Info(const std::string& address) {
        OniDeviceInfo info{};
        std::snprintf(info.uri, sizeof info.uri, "%s%s", UriPrefix, address.c_str());
        std::snprintf(info.vendor, sizeof info.vendor, "depthwatch");
        std::snprintf(info.name, sizeof info.name, "depthwatch-sim");
        return info;
    }

    void Announce(const std::string& address) {
        OniDeviceInfo info = Info(address);
        if (address == watched) {
            std::lock_guard lock(mutex);
            present = true;
        }
        deviceConnected(&info);
    }

    // Announces the watched simulator whenever it is there and was not.
    void Watch() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (!present) {
                lock.unlock();
                const bool reachable = Reachable(watched);
                lock.lock();
                if (reachable && !present && !stopping) {
                    lock.unlock();
                    Announce(watched);
                    lock.lock();
                }
            }
            changed.wait_for(lock, std::chrono::milliseconds(ProbeIntervalMs),
                             [&] { return stopping; });
        }
    }

    bool withIr = true;
    std::string watched;
    std::thread watcher;
    std::mutex mutex;
    std::condition_variable changed;
    bool present = false;
    bool stopping = false;
};

SimStream::~SimStream() { stop(); }

OniStatus SimStream::start() {
    device.SetStarted(this, true);
    return ONI_STATUS_OK;
}

void SimStream::stop() { device.SetStarted(this, false); }

OniStatus SimStream::getProperty(int propertyId, void* data, int* pDataSize) {
    const auto putInt = [&](int value) {
        if (*pDataSize != sizeof(int)) {
            return ONI_STATUS_BAD_PARAMETER;
        }
        std::memcpy(data, &value, sizeof value);
        return ONI_STATUS_OK;
    };
    switch (propertyId) {
    case ONI_STREAM_PROPERTY_VIDEO_MODE: {
        if (*pDataSize != sizeof(OniVideoMode)) {
            return ONI_STATUS_BAD_PARAMETER;
        }
        OniVideoMode mode = device.Mode();
        mode.pixelFormat =
            type == ONI_SENSOR_DEPTH ? ONI_PIXEL_FORMAT_DEPTH_1_MM : ONI_PIXEL_FORMAT_GRAY16;
        std::memcpy(data, &mode, sizeof mode);
        return ONI_STATUS_OK;
    }
    case ONI_STREAM_PROPERTY_HORIZONTAL_FOV:
    case ONI_STREAM_PROPERTY_VERTICAL_FOV: {
        const double radians = device.FieldOfView(propertyId == ONI_STREAM_PROPERTY_HORIZONTAL_FOV);
        // Radians as a float; some builds of OpenNI2 ask for a double.
        if (*pDataSize == sizeof(double)) {
            std::memcpy(data, &radians, sizeof radians);
            return ONI_STATUS_OK;
        }
        if (*pDataSize != sizeof(float)) {
            return ONI_STATUS_BAD_PARAMETER;
        }
        const auto single = static_cast<float>(radians);
        std::memcpy(data, &single, sizeof single);
        return ONI_STATUS_OK;
    }
    case ONI_STREAM_PROPERTY_MAX_VALUE:
        return putInt(type == ONI_SENSOR_DEPTH ? 10000 : 65534);
    case ONI_STREAM_PROPERTY_MIN_VALUE:
        return putInt(0);
    case ONI_STREAM_PROPERTY_STRIDE:
        return putInt(device.Mode().resolutionX * 2);
    case ONI_STREAM_PROPERTY_MIRRORING:
        return putInt(FALSE);
    case ONI_STREAM_PROPERTY_CROPPING: {
        // No cropping. OpenNI2's Recorder stores this only when a stream reports it, and its
        // file playback drops every frame of a stream whose recording lacks it.
        if (*pDataSize != sizeof(OniCropping)) {
            return ONI_STATUS_BAD_PARAMETER;
        }
        const OniCropping none{FALSE, 0, 0, 0, 0};
        std::memcpy(data, &none, sizeof none);
        return ONI_STATUS_OK;
    }
    default:
        return ONI_STATUS_NOT_SUPPORTED;
    }
}

OniStatus SimStream::setProperty(int propertyId, const void* data, int dataSize) {
    if (propertyId != ONI_STREAM_PROPERTY_VIDEO_MODE) {
        return ONI_STATUS_NOT_SUPPORTED;
    }
    if (dataSize != sizeof(OniVideoMode)) {
        return ONI_STATUS_BAD_PARAMETER;
    }
    OniVideoMode mode;
    std::memcpy(&mode, data, sizeof mode);
    if (!SupportedMode(mode)) {
        return ONI_STATUS_NOT_SUPPORTED;
    }
    device.SetMode(mode);
    return ONI_STATUS_OK;
}

OniBool SimStream::isPropertySupported(int propertyId) {
    switch (propertyId) {
    case ONI_STREAM_PROPERTY_VIDEO_MODE:
    case ONI_STREAM_PROPERTY_HORIZONTAL_FOV:
    case ONI_STREAM_PROPERTY_VERTICAL_FOV:
    case ONI_STREAM_PROPERTY_MAX_VALUE:
    case ONI_STREAM_PROPERTY_MIN_VALUE:
    case ONI_STREAM_PROPERTY_STRIDE:
    case ONI_STREAM_PROPERTY_MIRRORING:
    case ONI_STREAM_PROPERTY_CROPPING:
        return TRUE;
    default:
        return FALSE;
    }
}

void SimStream::Deliver(const std::uint16_t* samples, int width, int height, long number, int fps) {
    OniFrame* frame = getServices().acquireFrame();
    if (frame == nullptr) {
        return;
    }
    const int count = width * height;
    auto* out = static_cast<std::uint16_t*>(frame->data);
    if (type == ONI_SENSOR_DEPTH) {
        for (int i = 0; i < count; ++i) {
            out[i] = samples[i] == NoMeasurement ? 0 : samples[i];
        }
    } else {
        std::memcpy(out, samples, static_cast<std::size_t>(count) * 2);
    }
    frame->dataSize = count * 2;
    frame->sensorType = type;
    frame->frameIndex = static_cast<int>(number);
    frame->timestamp = static_cast<std::uint64_t>(number - 1) * 1000000u /
                       static_cast<std::uint64_t>(std::max(fps, 1));
    frame->width = width;
    frame->height = height;
    frame->videoMode = {type == ONI_SENSOR_DEPTH ? ONI_PIXEL_FORMAT_DEPTH_1_MM
                                                 : ONI_PIXEL_FORMAT_GRAY16,
                        width, height, fps};
    frame->croppingEnabled = FALSE;
    frame->cropOriginX = frame->cropOriginY = 0;
    frame->stride = width * 2;
    raiseNewFrame(frame);
    getServices().releaseFrame(frame);
}

SimDevice::SimDevice(SimDriver& driver, std::string address, bool withIr)
    : driver(driver), address(std::move(address)), withIr(withIr) {
    FillModes(depthModes, ONI_PIXEL_FORMAT_DEPTH_1_MM);
    FillModes(irModes, ONI_PIXEL_FORMAT_GRAY16);
    sensors[0] = {ONI_SENSOR_DEPTH, ModeCount, depthModes};
    sensors[1] = {ONI_SENSOR_IR, ModeCount, irModes};
}

// Opens the simulator and takes one frame for its optics: a real device knows its fields of
// view before it streams, and OpenNI2's Recorder stores them when a stream is attached, which
// may be before the first frame.
bool SimDevice::Open() {
    camera.info.address = address;
    if (camera.Open(camera.info) != 0) {
        return false;
    }
    camera.SetCameraPixel(1);
    camera.SetFrameRate(0);
    camera.Run(0);
    FrameDepth depth;
    FrameIr ir;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        long number = 0;
        TimeStamp stamp;
        if (camera.GetFrameStatus(number, stamp) != 0) {
            break;
        }
        if (number > 0 && camera.ReadFrame(depth, ir) == 0) {
            std::lock_guard lock(mutex);
            optics = depth.intrinsics;
            opticsWidth = depth.width;
            opticsHeight = depth.height;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    camera.Stop();
    thread = std::thread([this] { Run(); });
    return true;
}

SimDevice::~SimDevice() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
    camera.Close();
}

// Runs the simulator while a stream is started and hands every new frame to the started
// streams; a lost simulator disconnects the device.
void SimDevice::Run() {
    FrameDepth depth;
    FrameIr ir;
    long last = 0;
    bool running = false;
    std::uint64_t applied = 0;
    for (;;) {
        OniVideoMode wanted{};
        std::uint64_t version = 0;
        {
            std::unique_lock lock(mutex);
            if (!stopping && startedStreams.empty()) {
                lock.unlock();
                if (running) {
                    camera.Stop();
                    running = false;
                }
                lock.lock();
                changed.wait_for(lock, std::chrono::milliseconds(50),
                                 [&] { return stopping || !startedStreams.empty(); });
                continue;
            }
            if (stopping) {
                return;
            }
            wanted = mode;
            version = modeVersion;
        }
        if (!running || version != applied) {
            int rate = 0;
            while (Rates[rate] != wanted.fps) {
                ++rate;
            }
            camera.SetCameraPixel(wanted.resolutionX == 640 ? 0 : 1);
            camera.SetFrameRate(rate);
            camera.Run(0);
            running = true;
            applied = version;
        }
        long number = 0;
        TimeStamp stamp;
        camera.GetFrameStatus(number, stamp);
        if (number < 0) {
            driver.Lost(address);
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return stopping; });
            return;
        }
        if (number == 0 || number == last || camera.ReadFrame(depth, ir) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        last = number;
        std::lock_guard lock(mutex);
        optics = depth.intrinsics;
        opticsWidth = depth.width;
        opticsHeight = depth.height;
        if (depth.width != mode.resolutionX || depth.height != mode.resolutionY) {
            continue; // a frame of the size before the last change
        }
        for (SimStream* stream : startedStreams) {
            stream->Deliver(stream->type == ONI_SENSOR_DEPTH ? depth.data.data() : ir.data.data(),
                            depth.width, depth.height, number, wanted.fps);
        }
    }
}

} // namespace

ONI_EXPORT_DRIVER(SimDriver)
