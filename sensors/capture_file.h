// Capture files: a little-endian header, then one record per frame (number, times, people,
// depth and infrared samples). The frame record is also what a live camera sends per frame.
#pragma once

#include "camera/tof.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

constexpr char CaptureMagic[8] = {'D', 'W', 'T', 'O', 'F', 'C', 'A', 'P'};
// Version 1: a 32-byte header, frames taken with the default optics. Version 2: the same 32 bytes
// followed by the camera's optics (fx, fy, cx, cy as f32), 48 bytes. Writers write version 1
// for a camera with the default optics, so those files stay readable by every reader.
constexpr std::uint32_t CaptureVersion = 1;
constexpr std::uint32_t CaptureOpticsVersion = 2;
constexpr std::size_t CaptureHeaderSize = 32;
constexpr std::size_t CaptureOpticsHeaderSize = 48;
constexpr std::size_t FrameHeaderSize = 48;
constexpr std::size_t HumanRecordSize = 28;

// The fixed part of a frame record.
struct FrameHeader {
    std::uint32_t number = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t humanCount = 0;
    std::uint64_t timeMicros = 0; // microseconds on the camera's clock, for pacing a replay
    TimeStamp timeStamp;
    float zMin = 0;
    float zMax = 0;
};

struct CaptureHeader {
    std::uint32_t version = 0;
    std::uint32_t headerSize = 0; // where the first frame record starts
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

void EncodeFrameHeader(const FrameHeader& header, std::span<std::uint8_t, FrameHeaderSize> out);
FrameHeader DecodeFrameHeader(std::span<const std::uint8_t, FrameHeaderSize> in);
// True when the sizes fit a frame object and the people fit MaxHumans.
bool FrameHeaderIsValid(const FrameHeader& header);
// Bytes after the fixed part: depth and infrared samples, then the people records.
std::size_t FrameBodySize(const FrameHeader& header);

// The version 1 header.
void EncodeCaptureHeader(std::uint32_t width, std::uint32_t height,
                         std::span<std::uint8_t, CaptureHeaderSize> out);
// The version 2 header: the first 32 bytes as version 1 (with version 2 and header size 48),
// then the optics.
void EncodeCaptureOpticsHeader(std::uint32_t width, std::uint32_t height, const Intrinsics& optics,
                               std::span<std::uint8_t, CaptureOpticsHeaderSize> out);
// Decodes the first 32 bytes of either version. Fails on a foreign magic, an unknown version,
// a header size other than that version's or an unusable frame size.
bool DecodeCaptureHeader(std::span<const std::uint8_t, CaptureHeaderSize> in,
                         CaptureHeader& header);
// The optics of a version 2 header (its bytes 32 to 47).
Intrinsics
DecodeCaptureOptics(std::span<const std::uint8_t, CaptureOpticsHeaderSize - CaptureHeaderSize> in);

// An open capture file being written; frames of another size than the header's are refused.
struct CaptureWriter {
    CaptureWriter() = default;
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    std::FILE* file = nullptr;
    std::string path;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t framesWritten = 0;
    Intrinsics optics; // zero: the default optics (a version 1 file)
    // The errno of the first write that failed (a full disk); 0 while every write succeeded.
    // After a failure no more frames are written, so the file ends with complete frames only.
    int writeError = 0;
};

// Creates the file and writes its header. An existing file is replaced only when asked:
// recordings started within one second get the same name, and the earlier one must survive.
// Optics other than the default of the frame size make a version 2 file that carries them;
// unusable optics fail.
bool OpenCaptureWriter(CaptureWriter& writer, const std::string& path, std::uint32_t width,
                       std::uint32_t height, bool replaceExisting = false,
                       const Intrinsics& optics = {});
// Changes the optics of a file no frame was written to yet (rewriting its header, version 1 or
// 2 as for OpenCaptureWriter): a recording started before a camera's first frame learns the
// optics with it. False once a frame was written, or for unusable optics.
bool SetCaptureWriterOptics(CaptureWriter& writer, const Intrinsics& optics);
bool WriteCaptureFrame(CaptureWriter& writer, const FrameHeader& header, const std::uint16_t* depth,
                       const std::uint16_t* ir, const HumanRecord* humans);
// Flushes and closes; false when the data could not all be written, with errno saying why.
// A file left without one complete frame (nothing recorded, or a full disk) is removed: no
// empty capture files stay behind.
bool CloseCaptureWriter(CaptureWriter& writer);

struct CaptureIndexEntry {
    std::uint64_t offset = 0; // of the frame record in the file
    std::uint64_t timeMicros = 0;
    std::uint32_t humanCount = 0;
};

// An open capture file being read, with the position of every complete frame.
struct CaptureReader {
    CaptureReader() = default;
    ~CaptureReader();
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    int fd = -1;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t version = 0;
    Intrinsics optics; // the file's optics; zero in a version 1 file (the default optics)
    std::vector<CaptureIndexEntry> frames;
};

// Opens and indexes the file. A missing or foreign file, or one without a single complete
// frame, fails (error says why). Reading stops at the first incomplete or damaged frame record,
// so a truncated last frame is dropped.
bool OpenCaptureReader(CaptureReader& reader, const std::string& path, std::string* error);
void CloseCaptureReader(CaptureReader& reader);
bool ReadCaptureFrameHeader(const CaptureReader& reader, std::size_t index, FrameHeader& header);
// Reads frame index into the buffers, which hold width * height samples and MaxHumans people.
bool ReadCaptureFrame(const CaptureReader& reader, std::size_t index, FrameHeader& header,
                      std::uint16_t* depth, std::uint16_t* ir, HumanRecord* humans);
