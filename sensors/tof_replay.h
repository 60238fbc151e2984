// The replay camera behind Tof::Open(CaptureInfo): plays a capture file, or a recording made
// with OpenNI2 (".oni"), at its recorded pace, looping, and holds the current frame while
// stopped or paused.
#pragma once

#include "camera/tof.h"
#include "sensors/capture_file.h"
#include "sensors/tof_openni.h"

#include <cstdint>
#include <string>
#include <vector>

// Microseconds on a monotonic clock; tests give the camera their own clock.
using MicrosClock = std::int64_t (*)();
std::int64_t SteadyMicros();

// The gap before the first frame comes round again when a file has a single frame, or frames
// that all carry one time.
constexpr std::int64_t DefaultFrameMicros = 33333;
// The latest a frame can come after the first, about 31 years: later times in a damaged file are
// held at it.
constexpr std::int64_t MaxReplayMicros = 1'000'000'000'000'000;

constexpr std::size_t NoIndex = static_cast<std::size_t>(-1);

struct ReplayCamera {
    CaptureReader reader;
    OniPlayback oni; // open instead of the reader for an ".oni" file
    bool isOni = false;
    MicrosClock clock = SteadyMicros;
    // Per frame, microseconds after the first, never decreasing; for an ".oni" recording only
    // the frames its play has reached so far, until its first pass reached the end.
    std::vector<std::int64_t> times;
    // One pass through the file, with the gap back to frame 0; 0 while not known yet.
    std::int64_t periodMicros = 0;
    bool running = false;
    bool paused = false;
    bool started = false;          // Run was called at least once since opening
    std::int64_t playedMicros = 0; // play time accumulated up to playStart
    std::int64_t playStart = 0;    // clock when play last resumed
    long currentNumber = 0;        // frame number given by the last status, 0 before the first
    std::size_t currentIndex = 0;  // its index in the file
    // The time stamp of one frame, for the status.
    std::size_t stampIndex = NoIndex;
    TimeStamp stamp;
    // The last frame read, whose people ReadFrame(FrameHumans&) hands out.
    FrameHeader readHeader;
    std::vector<HumanRecord> readHumans;
    long readNumber = 0;
};

// Opens the file (through OpenNI2 for a name ending in ".oni") and rewinds to the first frame;
// false (and error) when it cannot be played.
bool OpenReplay(ReplayCamera& camera, const std::string& path, std::string* error);
void CloseReplay(ReplayCamera& camera);
void RunReplay(ReplayCamera& camera);
void StopReplay(ReplayCamera& camera);
void PauseReplay(ReplayCamera& camera, bool pause);
// The number of the frame due now: frames are counted from 1 through every loop, so each
// frame delivered has a new number; 0 until Run.
long ReplayFrameStatus(ReplayCamera& camera, TimeStamp& timeStamp);
bool ReadReplayFrame(ReplayCamera& camera, FrameDepth& depth, FrameIr& ir);
bool ReadReplayHumans(ReplayCamera& camera, FrameHumans& humans);
