// The replay camera.
#include "sensors/tof_replay.h"

#include <algorithm>
#include <chrono>
#include <vector>

std::int64_t SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A frame's time relative to the first frame; damaged files may go backwards, which is held
// at 0, or leap far ahead, which is held at MaxReplayMicros so that no sum of times can overflow.
static std::int64_t RelativeMicros(std::uint64_t first, std::uint64_t at) {
    return at < first ? std::int64_t{0}
                      : static_cast<std::int64_t>(std::min<std::uint64_t>(
                            at - first, static_cast<std::uint64_t>(MaxReplayMicros)));
}

// Frame times relative to the first frame, never decreasing, and the period of one pass.
static void BuildTimes(ReplayCamera& camera, const std::vector<std::uint64_t>& micros) {
    camera.times.assign(micros.size(), 0);
    for (std::size_t i = 1; i < micros.size(); ++i) {
        camera.times[i] = std::max(camera.times[i - 1], RelativeMicros(micros[0], micros[i]));
    }
    const std::int64_t last = camera.times.back();
    if (micros.size() > 1 && last == 0) {
        for (std::size_t i = 0; i < micros.size(); ++i) {
            camera.times[i] = static_cast<std::int64_t>(i) * DefaultFrameMicros;
        }
    }
    const auto count = static_cast<std::int64_t>(micros.size());
    const std::int64_t span = camera.times.back();
    const std::int64_t gap =
        count > 1 ? std::max<std::int64_t>(1, span / (count - 1)) : DefaultFrameMicros;
    camera.periodMicros = span + gap;
}

// How many frames of an ".oni" recording one status may decode ahead, so that a late caller
// (or a recording whose frames all carry one time) never holds the main cycle for long.
constexpr int OniFramesAheadPerStatus = 8;

// An ".oni" recording learns its frame times as it plays its first pass: the frames up to the
// first one not due at position are decoded, one ahead of the frame due. Once its end was
// reached, the times are final and the period known.
static void IndexOniUpTo(ReplayCamera& camera, std::int64_t position) {
    OniPlayback& oni = camera.oni;
    for (int n = 0; n < OniFramesAheadPerStatus && !oni.indexed && camera.times.back() <= position;
         ++n) {
        if (!ReadOniAhead(oni)) {
            break;
        }
        camera.times.push_back(std::max(camera.times.back(),
                                        RelativeMicros(oni.timeMicros[0], oni.timeMicros.back())));
    }
    if (oni.indexed && camera.periodMicros == 0) {
        BuildTimes(camera, oni.timeMicros);
    }
}

bool OpenReplay(ReplayCamera& camera, const std::string& path, std::string* error) {
    CloseReplay(camera);
    camera.isOni = IsOniFileName(path);
    if (camera.isOni) {
        if (!OpenOniPlayback(camera.oni, path, error)) {
            return false;
        }
        camera.times.assign(1, 0);
        camera.periodMicros = 0; // known once the first pass reached the end
        IndexOniUpTo(camera, 0);
        camera.readHumans.resize(MaxHumans);
        return true;
    }
    if (!OpenCaptureReader(camera.reader, path, error)) {
        return false;
    }
    std::vector<std::uint64_t> micros(camera.reader.frames.size());
    std::transform(camera.reader.frames.begin(), camera.reader.frames.end(), micros.begin(),
                   [](const CaptureIndexEntry& frame) { return frame.timeMicros; });
    BuildTimes(camera, micros);
    camera.readHumans.resize(MaxHumans);
    return true;
}

void CloseReplay(ReplayCamera& camera) {
    CloseCaptureReader(camera.reader);
    CloseOniPlayback(camera.oni);
    camera.isOni = false;
    camera.times.clear();
    camera.periodMicros = 0;
    camera.running = false;
    camera.paused = false;
    camera.started = false;
    camera.playedMicros = 0;
    camera.playStart = 0;
    camera.currentNumber = 0;
    camera.currentIndex = 0;
    camera.readNumber = 0;
    camera.stampIndex = NoIndex;
}

static bool Playing(const ReplayCamera& camera) { return camera.running && !camera.paused; }

static std::int64_t PlayPosition(const ReplayCamera& camera) {
    return Playing(camera) ? camera.playedMicros + (camera.clock() - camera.playStart)
                           : camera.playedMicros;
}

// Freezes or restarts the play clock around a change of running or paused.
static void ChangePlayState(ReplayCamera& camera, bool running, bool paused) {
    camera.playedMicros = PlayPosition(camera);
    camera.running = running;
    camera.paused = paused;
    camera.playStart = camera.clock();
}

void RunReplay(ReplayCamera& camera) {
    if (camera.times.empty()) {
        return;
    }
    camera.started = true;
    ChangePlayState(camera, true, camera.paused);
}

void StopReplay(ReplayCamera& camera) { ChangePlayState(camera, false, camera.paused); }

void PauseReplay(ReplayCamera& camera, bool pause) {
    ChangePlayState(camera, camera.running, pause);
}

long ReplayFrameStatus(ReplayCamera& camera, TimeStamp& timeStamp) {
    if (!camera.started || camera.times.empty()) {
        return 0;
    }
    const std::int64_t position = std::max<std::int64_t>(0, PlayPosition(camera));
    if (camera.isOni) {
        IndexOniUpTo(camera, position);
    }
    // Until an ".oni" recording's end was reached, play is in its first pass.
    const std::int64_t period = camera.periodMicros;
    const std::int64_t loops = period > 0 ? position / period : 0;
    const std::int64_t within = period > 0 ? position % period : position;
    const auto next = std::upper_bound(camera.times.begin(), camera.times.end(), within);
    camera.currentIndex = static_cast<std::size_t>(next - camera.times.begin()) - 1;
    camera.currentNumber =
        static_cast<long>(loops * static_cast<std::int64_t>(camera.times.size()) +
                          static_cast<std::int64_t>(camera.currentIndex) + 1);
    if (camera.isOni) {
        camera.stamp = camera.oni.stamp;
    } else if (camera.stampIndex != camera.currentIndex) {
        FrameHeader header;
        if (ReadCaptureFrameHeader(camera.reader, camera.currentIndex, header)) {
            camera.stamp = header.timeStamp;
            camera.stampIndex = camera.currentIndex;
        }
    }
    timeStamp = camera.stamp;
    return camera.currentNumber;
}

bool ReadReplayFrame(ReplayCamera& camera, FrameDepth& depth, FrameIr& ir) {
    if (camera.currentNumber == 0) {
        return false;
    }
    if (camera.isOni) {
        if (!ReadOniFrame(camera.oni, camera.currentIndex, depth, ir)) {
            return false;
        }
        camera.readHeader = FrameHeader{}; // OpenNI2 recordings carry no people
        camera.readNumber = camera.currentNumber;
        return true;
    }
    FrameHeader header;
    if (!ReadCaptureFrame(camera.reader, camera.currentIndex, header, depth.data.data(),
                          ir.data.data(), camera.readHumans.data())) {
        return false;
    }
    const int width = static_cast<int>(header.width), height = static_cast<int>(header.height);
    depth.width = ir.width = width;
    depth.height = ir.height = height;
    depth.sampleCount = ir.sampleCount = width * height;
    depth.timeStamp = header.timeStamp;
    depth.intrinsics = camera.reader.optics;
    camera.readHeader = header;
    camera.readNumber = camera.currentNumber;
    return true;
}

bool ReadReplayHumans(ReplayCamera& camera, FrameHumans& humans) {
    if (camera.readNumber == 0) {
        return false;
    }
    const auto count = static_cast<int>(camera.readHeader.humanCount);
    humans.count = count;
    humans.humans.assign(camera.readHumans.begin(), camera.readHumans.begin() + count);
    humans.zMin = camera.readHeader.zMin;
    humans.zMax = camera.readHeader.zMax;
    return true;
}
