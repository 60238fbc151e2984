// The OpenNI2 camera behind Tof::Open(TofInfo) with an address "openni:" (the first device
// OpenNI2 finds) or "openni:URI" (that device): a background thread opens the device through
// OpenNI2, streams depth (and infrared where the device has it) and keeps the newest frame,
// reopening the device when it comes back after being unplugged.
#pragma once

#include "camera/tof.h"
#include "sensors/camera_protocol.h"

#include <memory>
#include <string>
#include <string_view>
#include <thread>

constexpr std::string_view OpenNiPrefix = "openni:";
// A running device that delivers no frame for this long counts as lost.
constexpr int OpenNiSilenceMs = 2000;

// True for an address that names an OpenNI2 device.
bool IsOpenNiAddress(std::string_view address);

struct OpenNiLink; // shared by the main thread and the device thread

struct OpenNiCamera {
    OpenNiCamera() = default;
    ~OpenNiCamera();
    OpenNiCamera(const OpenNiCamera&) = delete;
    OpenNiCamera& operator=(const OpenNiCamera&) = delete;

    std::string address;              // as configured, for console lines
    std::shared_ptr<OpenNiLink> link; // null while closed
    std::thread thread;
    // Settings the device cannot take, each reported once per camera. Main thread only.
    bool reported[CommandCodeCount] = {};
    // The last frame read, whose (empty) people ReadFrame(FrameHumans&) hands out.
    bool haveRead = false;
};

// Starts the device thread and waits up to OpenTimeoutMs for the device; true when it opened.
// The thread goes on trying about once a second when it did not.
bool OpenOpenNi(OpenNiCamera& camera, const std::string& address);
void CloseOpenNi(OpenNiCamera& camera);
// Settings, Run, Stop and GetVersion. The frame size and rate choose the nearest video mode;
// settings the device has no counterpart for are reported once and accepted.
Result SendOpenNiCommand(OpenNiCamera& camera, const CommandMessage& command, ReplyMessage* reply);
// Newest frame number, 0 before the first, -1 once the device was lost since Open.
long OpenNiFrameStatus(OpenNiCamera& camera, TimeStamp& timeStamp);
bool ReadOpenNiFrame(OpenNiCamera& camera, FrameDepth& depth, FrameIr& ir);
bool ReadOpenNiHumans(OpenNiCamera& camera, FrameHumans& humans);
bool CreateOpenNiCapture(OpenNiCamera& camera, const std::string& path);
Result SetOpenNiCapture(OpenNiCamera& camera, bool start);
