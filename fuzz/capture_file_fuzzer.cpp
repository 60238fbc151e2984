// Fuzz target: capture files as the replay camera reads them: indexing (OpenCaptureReader),
// frame reading, and playing them on a clock.
//
// Properties checked besides the sanitizers:
// - the index lists complete frames only, one after the other from the end of the file header;
// - a file cut inside frame k keeps exactly the k frames before it (a recording that ended
//   with a crash still replays what it holds);
// - every indexed frame reads; the replay's frame numbers never go backwards and name an
//   indexed frame, and people records never exceed their limit.
#include "fuzz/fuzz_support.h"
#include "sensors/capture_file.h"
#include "sensors/tof_replay.h"

#include <sys/mman.h>
#include <unistd.h>

// Frames beyond these are indexed but not all read or played: it would add time, not paths.
static constexpr std::size_t MaxFramesRead = 8;
static constexpr int ClockSteps = 12;

static std::int64_t fakeNow = 0;
static std::int64_t FakeClock() { return fakeNow; }

// An in-memory file with the bytes; its path goes through /proc so the reader opens it by name.
struct MemoryFile {
    int fd = -1;
    std::string path;
    MemoryFile(const std::uint8_t* data, std::size_t size) {
        fd = memfd_create("capture", MFD_CLOEXEC);
        FuzzCheck(fd >= 0, "memfd_create works");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = write(fd, data + done, size - done);
            FuzzCheck(n > 0, "the memory file takes the bytes");
            done += static_cast<std::size_t>(n);
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemoryFile() { close(fd); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
};

static std::uint64_t FrameEnd(const CaptureReader& reader, std::size_t index) {
    FrameHeader header;
    FuzzCheck(ReadCaptureFrameHeader(reader, index, header), "an indexed frame's header reads");
    return reader.frames[index].offset + FrameHeaderSize + FrameBodySize(header);
}

static void CheckIndex(const CaptureReader& reader, std::size_t fileSize) {
    std::uint64_t expected =
        reader.version == CaptureOpticsVersion ? CaptureOpticsHeaderSize : CaptureHeaderSize;
    for (std::size_t i = 0; i < reader.frames.size(); ++i) {
        FuzzCheck(reader.frames[i].offset == expected, "frames follow each other");
        expected = FrameEnd(reader, i);
        FuzzCheck(expected <= fileSize, "an indexed frame lies inside the file");
    }
}

static void CheckFramesRead(const CaptureReader& reader) {
    // Made once: frame buffers are large, and their contents do not matter between inputs.
    static std::vector<std::uint16_t> depth(MaxFrameSamples);
    static std::vector<std::uint16_t> ir(MaxFrameSamples);
    static std::vector<HumanRecord> humans(MaxHumans);
    for (std::size_t i = 0; i < reader.frames.size() && i < MaxFramesRead; ++i) {
        FrameHeader header;
        FuzzCheck(ReadCaptureFrame(reader, i, header, depth.data(), ir.data(), humans.data()),
                  "an indexed frame reads");
        FuzzCheck(header.humanCount <= static_cast<std::uint32_t>(MaxHumans),
                  "a frame holds at most the people limit");
    }
}

// Cuts the file one byte before the end of frame k and reopens it: frames 0 to k - 1 remain.
static void CheckCut(MemoryFile& file, const CaptureReader& reader, std::size_t k) {
    const std::uint64_t cut = FrameEnd(reader, k) - 1;
    FuzzCheck(ftruncate(file.fd, static_cast<off_t>(cut)) == 0, "the memory file can be cut");
    CaptureReader shorter;
    std::string error;
    const bool opened = OpenCaptureReader(shorter, file.path, &error);
    FuzzCheck(opened == (k > 0), "a cut file opens when a frame before the cut is complete");
    FuzzCheck(shorter.frames.size() == k, "a cut file keeps the frames before the cut");
    for (std::size_t i = 0; i < k; ++i) {
        FuzzCheck(shorter.frames[i].offset == reader.frames[i].offset,
                  "a cut file keeps its frames where they were");
    }
}

static void CheckReplay(const std::string& path, std::size_t frameCount, std::uint64_t steps) {
    ReplayCamera camera;
    camera.clock = FakeClock;
    fakeNow = 1000;
    std::string error;
    FuzzCheck(OpenReplay(camera, path, &error), "a file that indexes also replays");
    RunReplay(camera);
    static FrameDepth depth;
    static FrameIr ir;
    static FrameHumans humans;
    long lastNumber = 0;
    for (int step = 0; step < ClockSteps; ++step) {
        // Steps of up to about an hour, chosen by the file's own bytes.
        fakeNow += static_cast<std::int64_t>((steps >> (step * 5 % 60)) % 3600000001);
        if (step == ClockSteps / 2) {
            PauseReplay(camera, true);
        }
        if (step == ClockSteps / 2 + 2) {
            PauseReplay(camera, false);
        }
        TimeStamp stamp;
        const long number = ReplayFrameStatus(camera, stamp);
        FuzzCheck(number >= lastNumber && number > 0, "replay frame numbers never go backwards");
        FuzzCheck(camera.currentIndex < frameCount, "the replay plays an indexed frame");
        lastNumber = number;
        FuzzCheck(ReadReplayFrame(camera, depth, ir), "the frame due is read");
        FuzzCheck(ReadReplayHumans(camera, humans), "its people are read");
        FuzzCheck(humans.count >= 0 && humans.count <= MaxHumans &&
                      humans.humans.size() == static_cast<std::size_t>(humans.count),
                  "a frame's people fit the limit");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFile file(data, size);
    CaptureReader reader;
    std::string error;
    if (!OpenCaptureReader(reader, file.path, &error)) {
        return 0;
    }
    FuzzCheck(!reader.frames.empty(), "an opened file has a frame");
    CheckIndex(reader, size);
    CheckFramesRead(reader);
    std::uint64_t steps = 0;
    for (std::size_t i = 0; i < size && i < 64; ++i) {
        steps = steps * 131 + data[size - 1 - i];
    }
    CheckReplay(file.path, reader.frames.size(), steps);
    CheckCut(file, reader, steps % reader.frames.size());
    return 0;
}
