// Opening, configuring and reopening a live camera on a thread of its own.
#include "sensors/camera_connect.h"

// The frame rate a live camera gets when it rejects the configured one.
constexpr int FallbackFrameRate = 2;

static bool Cancelled(ConnectSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.cancelled;
}

// The opening sequence of a live camera: version, settings, pose. Each call waits for the
// camera's answer; a camera that stops answering is dropped by its link, so the remaining
// calls return at once.
static void ConfigureCamera(Tof& camera, const LiveSettings& settings, ConnectSlot& slot,
                            ConnectedCamera& result) {
    camera.GetVersion(result.FpgaVer, result.OsVer, result.FirmwareVer);
    if (Cancelled(slot)) {
        return;
    }
    camera.SetCameraMode(settings.CameraMode);
    camera.SetCameraPixel(settings.CameraPixel);
    camera.SetDistanceMode(settings.DistanceMode);
    camera.SetIrGain(settings.IrGain);
    if (camera.SetFrameRate(settings.FrameRate) != 0) {
        camera.SetFrameRate(FallbackFrameRate);
    }
    if (Cancelled(slot)) {
        return;
    }
    camera.SetLowSignalCutoff(settings.LowSignalCutoff);
    camera.SetFarSignalCutoff(settings.FarSignalCutoff);
    camera.SetEdgeSignalCutoff(settings.EdgeSignalCutoff);
    camera.SetImpulseSignalCutoff(settings.ImpulseSignalCutoff);
    camera.SetAttribute(settings.LocationX, settings.LocationY, settings.LocationZ, settings.AngleX,
                        settings.AngleY, settings.AngleZ);
}

// The connect thread. The slot is held by value: it outlives the CameraConnect when needed.
static void
RunConnect(std::shared_ptr<ConnectSlot> slot, // NOLINT(performance-unnecessary-value-param)
           Tof camera, const LiveSettings& settings,
           std::chrono::steady_clock::time_point notBefore) {
    ConnectedCamera result;
    camera.Stop();
    camera.Close();
    {
        std::unique_lock lock(slot->mutex);
        slot->changed.wait_until(lock, notBefore, [&] { return slot->cancelled; });
    }
    camera.info.name = settings.name;
    camera.info.address = settings.address;
    camera.info.index = 0;
    if (!Cancelled(*slot) && camera.Open(camera.info) == 0) {
        result.opened = true;
        ConfigureCamera(camera, settings, *slot, result);
    }
    int runMode = 0;
    {
        std::lock_guard lock(slot->mutex);
        runMode = slot->runMode;
    }
    // A camera that failed to open still gets the run state: its link remembers it and repeats
    // it when the camera is reached in the background.
    if (!Cancelled(*slot)) {
        camera.Stop();
        camera.Run(runMode);
    }
    {
        std::lock_guard lock(slot->mutex);
        slot->camera = std::move(camera);
        slot->opened = result.opened;
        slot->usedRunMode = runMode;
        slot->FpgaVer = std::move(result.FpgaVer);
        slot->OsVer = std::move(result.OsVer);
        slot->FirmwareVer = std::move(result.FirmwareVer);
        slot->done = true;
    }
    slot->changed.notify_all();
}

CameraConnect::~CameraConnect() {
    if (slot) {
        {
            std::lock_guard lock(slot->mutex);
            slot->cancelled = true;
        }
        slot->changed.notify_all();
    }
    if (thread.joinable()) {
        thread.join();
    }
}

std::shared_ptr<CameraConnect> StartCameraConnect(Tof camera, LiveSettings settings, int runMode,
                                                  std::chrono::steady_clock::time_point notBefore) {
    auto connect = std::make_shared<CameraConnect>();
    connect->slot = std::make_shared<ConnectSlot>();
    connect->slot->runMode = runMode;
    connect->thread =
        std::thread(RunConnect, connect->slot, std::move(camera), std::move(settings), notBefore);
    return connect;
}

void SetConnectRunMode(CameraConnect& connect, int runMode) {
    std::lock_guard lock(connect.slot->mutex);
    connect.slot->runMode = runMode;
}

std::optional<ConnectedCamera> TakeConnectedCamera(CameraConnect& connect) {
    ConnectedCamera taken;
    {
        std::lock_guard lock(connect.slot->mutex);
        if (!connect.slot->done) {
            return std::nullopt;
        }
        taken.camera = std::move(connect.slot->camera);
        taken.opened = connect.slot->opened;
        taken.usedRunMode = connect.slot->usedRunMode;
        taken.FpgaVer = std::move(connect.slot->FpgaVer);
        taken.OsVer = std::move(connect.slot->OsVer);
        taken.FirmwareVer = std::move(connect.slot->FirmwareVer);
    }
    // Done is the thread's last step: the join returns at once.
    connect.thread.join();
    return taken;
}

bool AwaitCameraConnect(CameraConnect& connect, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(connect.slot->mutex);
    return connect.slot->changed.wait_until(lock, until, [&] { return connect.slot->done; });
}
