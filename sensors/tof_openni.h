// The OpenNI2 camera behind Tof::Open(TofInfo) with an address "openni:" (the first device
// OpenNI2 finds) or "openni:URI" (that device): a background thread opens the device through
// OpenNI2, streams depth (and infrared where the device has it) and keeps the newest frame,
// reopening the device when it comes back after being unplugged.
#pragma once

#include "camera/tof.h"
#include "sensors/camera_protocol.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A recording made with OpenNI2 (".oni"), played through OpenNI2's own file playback one depth
// frame at a time (its manual speed: a frame is decoded only when asked for), so that the
// replay camera can pace it by its time stamps like one of our capture files.
constexpr std::string_view OniExtension = ".oni";
// True for a capture file name that OpenNI2's file playback plays.
bool IsOniFileName(std::string_view name);

struct OniPlaybackDevice; // the open OpenNI2 device and its depth stream

constexpr std::size_t NoOniFrame = static_cast<std::size_t>(-1);

struct OniPlayback {
    OniPlayback();
    ~OniPlayback();
    OniPlayback(const OniPlayback&) = delete;
    OniPlayback& operator=(const OniPlayback&) = delete;

    std::string path;
    std::unique_ptr<OniPlaybackDevice> device; // null while closed
    // Per depth frame decoded so far, as recorded. The file has no index of its frame times,
    // so they are learnt as it plays, one frame ahead of the frame due.
    std::vector<std::uint64_t> timeMicros;
    bool indexed = false; // every frame's time is known: the end was reached once
    int width = 0;
    int height = 0;
    Intrinsics optics;          // from the depth stream's fields of view
    TimeStamp stamp;            // the local time of the file's last change, for every frame
    std::size_t frameCount = 0; // as the file tells; 0 when it does not
    bool repeats = false;       // the device goes on from the last frame to the first by itself
    std::size_t next = 0;       // frames the device decoded since it was opened
    // The two frames decoded last (samples in millimetres) and their indices, so that
    // decoding one ahead keeps the frame due now.
    std::array<std::vector<std::uint16_t>, 2> decoded;
    std::array<std::size_t, 2> decodedIndex{NoOniFrame, NoOniFrame};
};

// Opens the recording and decodes its first frame, which gives the frame size and optics: false
// (and error) when OpenNI2 cannot play it or it holds no depth frame of a size we take. The
// cost does not grow with the length of the recording.
bool OpenOniPlayback(OniPlayback& playback, const std::string& path, std::string* error);
void CloseOniPlayback(OniPlayback& playback);
// Decodes the first frame whose time is not known yet and adds its time; false once the end
// (or a damaged tail, or a frame of another size) is reached, which sets indexed.
bool ReadOniAhead(OniPlayback& playback);
// Decodes depth frame index (one whose time is known) into depth (millimetres) and ir
// (derived from depth: recordings of depth cameras rarely hold infrared of the same moment).
// Going back means starting over.
bool ReadOniFrame(OniPlayback& playback, std::size_t index, FrameDepth& depth, FrameIr& ir);
