// The live camera behind Tof::Open(TofInfo): a TCP link to the camera, kept by a background
// thread that receives frames, answers to commands and reconnects about once a second.
#pragma once

#include "camera/tof.h"
#include "sensors/camera_protocol.h"
#include "sensors/capture_file.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// How long Open waits for the camera, and a command for its answer, before giving up. The
// background link keeps trying after a failed Open.
constexpr int OpenTimeoutMs = 500;
constexpr int ReplyTimeoutMs = 500;
constexpr int ReconnectIntervalMs = 1000;

// Results of live calls besides the camera's own answers.
constexpr Result NotConnected = -2;
constexpr Result NoAnswer = -3;
// Stopping a recording: its file could not be written completely (errno says why), or no
// frame came while it ran; a file without a complete frame is removed in both cases.
constexpr Result RecordingFailed = -4;
constexpr Result RecordingEmpty = -5;

struct LiveLink; // shared by the main thread and the link thread

struct LiveCamera {
    LiveCamera() = default;
    ~LiveCamera();
    LiveCamera(const LiveCamera&) = delete;
    LiveCamera& operator=(const LiveCamera&) = delete;

    CameraAddress address;
    std::shared_ptr<LiveLink> link; // null while closed
    std::thread thread;
    // The last value of every setting and the run state, kept across Close and Open so that a
    // camera reached later in the background gets them too. Main thread only.
    std::optional<CommandMessage> settings[CommandCodeCount];
    // The people of the last frame read, handed out by ReadFrame(FrameHumans&).
    FrameHeader readHeader;
    std::vector<HumanRecord> readHumans;
    bool haveRead = false;
};

// Starts the link and waits up to OpenTimeoutMs for the camera; true when it answered.
bool OpenLive(LiveCamera& camera, const std::string& address);
void CloseLive(LiveCamera& camera);
// Sends a command and waits for the camera's result; NotConnected or NoAnswer otherwise.
Result SendLiveCommand(LiveCamera& camera, CommandMessage command, ReplyMessage* reply = nullptr);
// Newest frame number, 0 before the first, -1 once the connection made since Open was lost.
// Copies a received frame's depth and infrared planes (header.width x header.height samples) and
// its time stamp and optics into the frame records; shared by every camera kept behind a link.
void CopyFramePlanes(const FrameHeader& header, const std::uint16_t* depthSamples,
                     const std::uint16_t* irSamples, const Intrinsics& intrinsics,
                     FrameDepth& depth, FrameIr& ir);
long LiveFrameStatus(LiveCamera& camera, TimeStamp& timeStamp);
bool ReadLiveFrame(LiveCamera& camera, FrameDepth& depth, FrameIr& ir);
bool ReadLiveHumans(LiveCamera& camera, FrameHumans& humans);
// Recording: the link thread appends every frame received while recording.
bool CreateLiveCapture(LiveCamera& camera, const std::string& path);
Result SetLiveCapture(LiveCamera& camera, bool start);
