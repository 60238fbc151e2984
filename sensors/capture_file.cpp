// Capture file writing, indexing and reading.
#include "sensors/capture_file.h"

#include "sensors/camera_model.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

// Samples and people records are written as they lie in memory.
static_assert(std::endian::native == std::endian::little);
// People go to disk as one block of humanCount * HumanRecordSize bytes straight from the array, so
// the type's size is also the stride in the file. A field that made it anything but 28 bytes would
// shift every record after the first.
static_assert(sizeof(HumanRecord) == HumanRecordSize);

// Copying bytes works at any alignment of out + offset. Callers spell out T, so the width in the
// file does not depend on the type of the argument. Nothing checks the offset: it must leave room
// for sizeof(T) bytes.
template <typename T> static void Put(std::uint8_t* out, std::size_t offset, T value) {
    std::memcpy(out + offset, &value, sizeof value);
}

template <typename T> static T Get(const std::uint8_t* in, std::size_t offset) {
    T value;
    std::memcpy(&value, in + offset, sizeof value);
    return value;
}

// Fills all 48 bytes, so no uninitialized memory reaches a file: four 32-bit fields end at 16, the
// time at 24, the stamp at 40 and the two floats at 48.
void EncodeFrameHeader(const FrameHeader& header, std::span<std::uint8_t, FrameHeaderSize> out) {
    std::uint8_t* p = out.data();
    Put<std::uint32_t>(p, 0, header.number);
    Put<std::uint32_t>(p, 4, header.width);
    Put<std::uint32_t>(p, 8, header.height);
    Put<std::uint32_t>(p, 12, header.humanCount);
    Put<std::uint64_t>(p, 16, header.timeMicros);
    const TimeStamp& t = header.timeStamp;
    // The weekday sits between month and day. The eighth word is zero padding that brings the
    // stamp to 16 bytes, so zMin starts at 24 + 16 = 40.
    const std::uint16_t stamp[8] = {t.year, t.month,  t.dayOfWeek, t.day,
                                    t.hour, t.minute, t.second,    0};
    std::memcpy(p + 24, stamp, sizeof stamp);
    Put<float>(p, 40, header.zMin);
    Put<float>(p, 44, header.zMax);
}

FrameHeader DecodeFrameHeader(std::span<const std::uint8_t, FrameHeaderSize> in) {
    const std::uint8_t* p = in.data();
    FrameHeader header;
    header.number = Get<std::uint32_t>(p, 0);
    header.width = Get<std::uint32_t>(p, 4);
    header.height = Get<std::uint32_t>(p, 8);
    header.humanCount = Get<std::uint32_t>(p, 12);
    header.timeMicros = Get<std::uint64_t>(p, 16);
    std::uint16_t stamp[8];
    std::memcpy(stamp, p + 24, sizeof stamp);
    // Filled by position, so this relies on TimeStamp declaring its fields in the order the
    // encoder stores them. The padding word is dropped.
    header.timeStamp = {stamp[0], stamp[1], stamp[2], stamp[3], stamp[4], stamp[5], stamp[6]};
    header.zMin = Get<float>(p, 40);
    header.zMax = Get<float>(p, 44);
    return header;
}

// The one size rule for headers, frames and new files. Comparing unsigned values matters for
// damaged input: 0xFFFFFFFF is too large here, where a signed comparison would see -1 and pass the
// upper limit.
static bool FrameSizeIsValid(std::uint32_t width, std::uint32_t height) {
    return width >= 1 && height >= 1 && width <= static_cast<std::uint32_t>(MaxFrameWidth) &&
           height <= static_cast<std::uint32_t>(MaxFrameHeight);
}

bool FrameHeaderIsValid(const FrameHeader& header) {
    return FrameSizeIsValid(header.width, header.height) &&
           header.humanCount <= static_cast<std::uint32_t>(MaxHumans);
}

// Four bytes per pixel cover one 16-bit sample in each of the two planes. A 3 x 2 frame with one
// person gives 24 + 28 = 52. Width is widened before multiplying, and the header should have
// passed FrameHeaderIsValid first.
std::size_t FrameBodySize(const FrameHeader& header) {
    return std::size_t{header.width} * header.height * 4 + header.humanCount * HumanRecordSize;
}

void EncodeCaptureHeader(std::uint32_t width, std::uint32_t height,
                         std::span<std::uint8_t, CaptureHeaderSize> out) {
    std::uint8_t* p = out.data();
    // Bytes 28 to 31 belong to no field, so clearing the block first gives them a fixed value.
    std::memset(p, 0, CaptureHeaderSize);
    std::memcpy(p, CaptureMagic, sizeof CaptureMagic);
    Put<std::uint32_t>(p, 8, CaptureVersion);
    Put<std::uint32_t>(p, 12, static_cast<std::uint32_t>(CaptureHeaderSize));
    Put<std::uint32_t>(p, 16, width);
    Put<std::uint32_t>(p, 20, height);
    Put<std::uint32_t>(p, 24, static_cast<std::uint32_t>(FrameHeaderSize));
}

void EncodeCaptureOpticsHeader(std::uint32_t width, std::uint32_t height, const Intrinsics& optics,
                               std::span<std::uint8_t, CaptureOpticsHeaderSize> out) {
    std::uint8_t* p = out.data();
    // This call clears the first 32 bytes and writes version 1 with size 32, so the two
    // corrections below have to come after it.
    EncodeCaptureHeader(width, height, out.first<CaptureHeaderSize>());
    Put<std::uint32_t>(p, 8, CaptureOpticsVersion);
    Put<std::uint32_t>(p, 12, static_cast<std::uint32_t>(CaptureOpticsHeaderSize));
    Put<float>(p, 32, optics.fx);
    Put<float>(p, 36, optics.fy);
    Put<float>(p, 40, optics.cx);
    Put<float>(p, 44, optics.cy);
}

bool DecodeCaptureHeader(std::span<const std::uint8_t, CaptureHeaderSize> in,
                         CaptureHeader& header) {
    const std::uint8_t* p = in.data();
    // A foreign magic leaves header untouched, but a later check can fail after its fields were
    // filled in. The values count only when the result is true.
    if (std::memcmp(p, CaptureMagic, sizeof CaptureMagic) != 0) {
        return false;
    }
    header.version = Get<std::uint32_t>(p, 8);
    header.headerSize = Get<std::uint32_t>(p, 12);
    header.width = Get<std::uint32_t>(p, 16);
    header.height = Get<std::uint32_t>(p, 20);
    // Version and size are accepted only as a pair: version 2 with size 32 fails. The reader
    // starts looking for frames at headerSize, so that position can only be 32 or 48.
    const bool knownVersion =
        (header.version == CaptureVersion && header.headerSize == CaptureHeaderSize) ||
        (header.version == CaptureOpticsVersion && header.headerSize == CaptureOpticsHeaderSize);
    return knownVersion && Get<std::uint32_t>(p, 24) == FrameHeaderSize &&
           FrameSizeIsValid(header.width, header.height);
}

Intrinsics
DecodeCaptureOptics(std::span<const std::uint8_t, CaptureOpticsHeaderSize - CaptureHeaderSize> in) {
    const std::uint8_t* p = in.data();
    // Offsets count from the start of the span, which is byte 32 of the file: fx at 0 here is what
    // the encoder put at 32.
    return {Get<float>(p, 0), Get<float>(p, 4), Get<float>(p, 8), Get<float>(p, 12)};
}

// A destructor cannot report a failed flush, so a caller that needs the outcome has to close the
// writer itself and look at the result.
CaptureWriter::~CaptureWriter() { CloseCaptureWriter(*this); }

bool OpenCaptureWriter(CaptureWriter& writer, const std::string& path, std::uint32_t width,
                       std::uint32_t height, bool replaceExisting, const Intrinsics& optics) {
    // Runs before any check, so even a refused open ends the recording this writer held, and the
    // outcome of that close is dropped.
    CloseCaptureWriter(writer);
    if (!FrameSizeIsValid(width, height)) {
        return false;
    }
    const bool ownOptics =
        !IsDefaultIntrinsics(optics, static_cast<int>(width), static_cast<int>(height));
    if (ownOptics && !IntrinsicsUsable(optics)) {
        return false;
    }
    // The x flag makes fopen fail when the path exists. Size and optics were checked before this
    // point, so a refused request neither creates a file nor empties an old one.
    std::FILE* file = std::fopen(path.c_str(), replaceExisting ? "wb" : "wbx");
    if (file == nullptr) {
        return false;
    }
    std::uint8_t header[CaptureOpticsHeaderSize];
    std::size_t headerSize = CaptureHeaderSize;
    if (ownOptics) {
        EncodeCaptureOpticsHeader(width, height, optics, header);
        headerSize = CaptureOpticsHeaderSize;
    } else {
        EncodeCaptureHeader(width, height, std::span(header).first<CaptureHeaderSize>());
    }
    if (std::fwrite(header, 1, headerSize, file) != headerSize) {
        std::fclose(file);
        std::remove(path.c_str());
        return false;
    }
    writer.file = file;
    writer.path = path;
    writer.width = width;
    writer.height = height;
    writer.framesWritten = 0;
    // Default optics are stored as zeros because CloseCaptureWriter infers the header length from
    // whether these values are usable.
    writer.optics = ownOptics ? optics : Intrinsics{};
    writer.writeError = 0;
    return true;
}

bool SetCaptureWriterOptics(CaptureWriter& writer, const Intrinsics& optics) {
    // The two header versions differ by 16 bytes. Once a frame follows, growing from 32 to 48
    // would overwrite its start, and shrinking would leave it at the wrong offset.
    if (writer.file == nullptr || writer.framesWritten != 0 || writer.writeError != 0) {
        return false;
    }
    const int width = static_cast<int>(writer.width), height = static_cast<int>(writer.height);
    const bool ownOptics = !IsDefaultIntrinsics(optics, width, height);
    if (ownOptics && !IntrinsicsUsable(optics)) {
        return false;
    }
    const Intrinsics next = ownOptics ? optics : Intrinsics{};
    if (std::memcmp(&next, &writer.optics, sizeof next) == 0) {
        return true;
    }
    std::uint8_t header[CaptureOpticsHeaderSize];
    std::size_t headerSize = CaptureHeaderSize;
    if (ownOptics) {
        EncodeCaptureOpticsHeader(writer.width, writer.height, next, header);
        headerSize = CaptureOpticsHeaderSize;
    } else {
        EncodeCaptureHeader(writer.width, writer.height,
                            std::span(header).first<CaptureHeaderSize>());
    }
    // The order matters. Pending bytes go out before the seek, and the new header is flushed
    // before ftruncate, which acts on the descriptor and knows nothing of the stream's buffer.
    // Truncation cuts the last 16 bytes when 48 become 32. The stream is then positioned right
    // after the header, where the first frame belongs.
    const bool ok = std::fflush(writer.file) == 0 && std::fseek(writer.file, 0, SEEK_SET) == 0 &&
                    std::fwrite(header, 1, headerSize, writer.file) == headerSize &&
                    std::fflush(writer.file) == 0 &&
                    ::ftruncate(::fileno(writer.file), static_cast<off_t>(headerSize)) == 0;
    if (!ok) {
        // EIO stands in when errno is zero, since a zero writeError would mean that the file is
        // still good for frames.
        writer.writeError = errno != 0 ? errno : EIO;
        return false;
    }
    writer.optics = next;
    return true;
}

bool WriteCaptureFrame(CaptureWriter& writer, const FrameHeader& header, const std::uint16_t* depth,
                       const std::uint16_t* ir, const HumanRecord* humans) {
    // A frame refused here does not set writeError, so the recording goes on with the next one
    // that fits.
    if (writer.file == nullptr || writer.writeError != 0 || header.width != writer.width ||
        header.height != writer.height || !FrameHeaderIsValid(header)) {
        return false;
    }
    std::uint8_t fixed[FrameHeaderSize];
    EncodeFrameHeader(header, fixed);
    const std::size_t samples = std::size_t{header.width} * header.height;
    // Each step runs only if the one before it succeeded, which keeps the errno of the first
    // failure. The order of header, depth, infrared and people is the one ReadCaptureFrame
    // expects.
    bool ok = std::fwrite(fixed, 1, sizeof fixed, writer.file) == sizeof fixed;
    ok = ok && std::fwrite(depth, sizeof(std::uint16_t), samples, writer.file) == samples;
    ok = ok && std::fwrite(ir, sizeof(std::uint16_t), samples, writer.file) == samples;
    if (ok && header.humanCount > 0) {
        ok = std::fwrite(humans, HumanRecordSize, header.humanCount, writer.file) ==
             header.humanCount;
    }
    if (ok) {
        // Counts frames handed to the stream. They may still be in its buffer, so closing can fail
        // after this has gone up.
        ++writer.framesWritten;
    } else {
        writer.writeError = errno != 0 ? errno : EIO;
    }
    return ok;
}

bool CloseCaptureWriter(CaptureWriter& writer) {
    if (writer.file == nullptr) {
        return true;
    }
    // The earliest error wins: flush and close report theirs only if no frame or header write
    // failed before.
    int error = writer.writeError;
    if (std::fflush(writer.file) != 0 && error == 0) {
        error = errno;
    }
    if (std::fclose(writer.file) != 0 && error == 0) {
        error = errno;
    }
    // The stream is gone after fclose even when that failed, so the pointer is cleared in both
    // cases and a second close does nothing.
    writer.file = nullptr;
    // Frames may wait in the stream's buffer until the flush: after a failure the file is
    // measured to see whether its first frame is complete.
    const std::uint64_t headerSize =
        IntrinsicsUsable(writer.optics) ? CaptureOpticsHeaderSize : CaptureHeaderSize;
    // For 64 x 48 samples in a version 1 file this is 32 + 48 + 12288 = 12368.
    const std::uint64_t firstFrameEnd =
        headerSize + FrameHeaderSize + std::uint64_t{writer.width} * writer.height * 4;
    struct stat info {};
    const bool noFrame =
        writer.framesWritten == 0 || (error != 0 && (stat(writer.path.c_str(), &info) != 0 ||
                                                     std::uint64_t(info.st_size) < firstFrameEnd));
    if (noFrame) {
        std::remove(writer.path.c_str());
    }
    // Set last, because stat and remove may change errno. It is 0 after a successful close.
    errno = error;
    return error == 0;
}

// Reads exactly size bytes at offset; false on a short read or an error.
static bool ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        // pread takes its own offset and leaves the descriptor's position alone, so reads can come
        // in any order through a const reader. It may return fewer bytes than asked, hence the
        // loop.
        const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before size bytes were read.
        if (got <= 0) {
            return false;
        }
        out += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

static bool Fail(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

bool OpenCaptureReader(CaptureReader& reader, const std::string& path, std::string* error) {
    CloseCaptureReader(reader);
    // Non-blocking, so that a FIFO without a writer (or a device) named as a capture file fails
    // below instead of holding the caller in open(); reads of a regular file never block anyway.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return Fail(error, "open: " + std::error_code(errno, std::generic_category()).message());
    }
    struct stat status {};
    // Asks the open descriptor, not the path, so the answer is about the very file that is read
    // below. A folder can be opened for reading and is turned away here.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return Fail(error, "not a regular file");
    }
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    std::uint8_t headerBytes[CaptureHeaderSize];
    CaptureHeader header;
    if (!ReadAt(fd, headerBytes, sizeof headerBytes, 0) ||
        !DecodeCaptureHeader(headerBytes, header)) {
        ::close(fd);
        return Fail(error, "not a capture file of this version");
    }
    Intrinsics optics;
    if (header.version == CaptureOpticsVersion) {
        std::uint8_t opticsBytes[CaptureOpticsHeaderSize - CaptureHeaderSize];
        if (!ReadAt(fd, opticsBytes, sizeof opticsBytes, CaptureHeaderSize)) {
            ::close(fd);
            return Fail(error, "no complete frame");
        }
        optics = DecodeCaptureOptics(opticsBytes);
        if (!IntrinsicsUsable(optics)) {
            ::close(fd);
            return Fail(error, "unusable optics");
        }
    }
    // From here the reader owns the descriptor and CloseCaptureReader releases it. The failures
    // above had to close fd themselves.
    reader.fd = fd;
    reader.width = header.width;
    reader.height = header.height;
    reader.version = header.version;
    reader.optics = optics;
    std::uint64_t offset = header.headerSize;
    while (offset + FrameHeaderSize <= fileSize) {
        std::uint8_t fixed[FrameHeaderSize];
        if (!ReadAt(fd, fixed, sizeof fixed, offset)) {
            break;
        }
        const FrameHeader frame = DecodeFrameHeader(fixed);
        // Checked before FrameBodySize, so the end of the record is computed from bounded values
        // only.
        if (frame.width != header.width || frame.height != header.height ||
            !FrameHeaderIsValid(frame)) {
            break;
        }
        // In a version 1 file of 3 x 2 frames, a first record with one person ends at 32 + 48 + 52
        // = 132, where the next one starts.
        const std::uint64_t end = offset + FrameHeaderSize + FrameBodySize(frame);
        if (end > fileSize) {
            break;
        }
        reader.frames.push_back({offset, frame.timeMicros, frame.humanCount});
        offset = end;
    }
    if (reader.frames.empty()) {
        CloseCaptureReader(reader);
        return Fail(error, "no complete frame");
    }
    return true;
}

void CloseCaptureReader(CaptureReader& reader) {
    if (reader.fd >= 0) {
        ::close(reader.fd);
    }
    reader.fd = -1;
    reader.frames.clear();
    reader.width = 0;
    reader.height = 0;
    reader.version = 0;
    reader.optics = {};
}

CaptureReader::~CaptureReader() { CloseCaptureReader(*this); }

bool ReadCaptureFrameHeader(const CaptureReader& reader, std::size_t index, FrameHeader& header) {
    if (reader.fd < 0 || index >= reader.frames.size()) {
        return false;
    }
    std::uint8_t fixed[FrameHeaderSize];
    if (!ReadAt(reader.fd, fixed, sizeof fixed, reader.frames[index].offset)) {
        return false;
    }
    // Checked again although indexing did so, because the file can change while it is open. header
    // is overwritten even when the result is false.
    header = DecodeFrameHeader(fixed);
    return header.width == reader.width && header.height == reader.height &&
           FrameHeaderIsValid(header);
}

bool ReadCaptureFrame(const CaptureReader& reader, std::size_t index, FrameHeader& header,
                      std::uint16_t* depth, std::uint16_t* ir, HumanRecord* humans) {
    if (!ReadCaptureFrameHeader(reader, index, header)) {
        return false;
    }
    const CaptureIndexEntry& entry = reader.frames[index];
    const std::size_t planeBytes = std::size_t{header.width} * header.height * 2;
    std::uint64_t at = entry.offset + FrameHeaderSize;
    if (!ReadAt(reader.fd, depth, planeBytes, at) ||
        !ReadAt(reader.fd, ir, planeBytes, at + planeBytes)) {
        return false;
    }
    // The count comes from the header just checked, so it is at most MaxHumans and fits the
    // caller's buffer. On failure the buffers may be partly filled.
    return header.humanCount == 0 ||
           ReadAt(reader.fd, humans, header.humanCount * HumanRecordSize, at + 2 * planeBytes);
}
