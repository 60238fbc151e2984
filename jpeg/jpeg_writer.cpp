// The baseline JPEG writer: validates the call, writes the headers and runs the scan encoder
// chosen for this processor into memory or, through a fixed buffer, into the file.
#include "jpeg/jpeg_writer.h"

#include "jpeg/jpeg_format.h"
#include "jpeg/jpeg_kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jpeg {

namespace {

constexpr std::uint8_t kEndOfImage[2] = {0xFF, 0xD9};
// The file is written in pieces of this size; it must hold one group of the widest kernel.
constexpr std::size_t kFileBufferBytes = 64 * 1024;
static_assert(kFileBufferBytes >= 16 * 3 * kBlockWorstBytes + 64);

bool IsValidSize(int width, int height) {
    return width >= 1 && width <= kLargestDimension && height >= 1 && height <= kLargestDimension;
}

using ScanFunction = bool (*)(const ScanInput&, ByteSink&);

ScanFunction ScanFunctionFor(JpegKernel kernel) {
    switch (kernel) {
    case JpegKernel::Avx2:
        return EncodeScanAvx2;
    case JpegKernel::Avx512:
        return EncodeScanAvx512;
    case JpegKernel::Sse2:
        break;
    }
    return EncodeScanSse2;
}

// Headers, scan and EOI into the sink.
bool EncodeInto(JpegKernel kernel, const std::uint8_t* pixels, int width, int height, int quality,
                ByteSink& sink) {
    const EncoderTables tables = BuildEncoderTables(quality);
    if (!ReserveBytes(sink, kHeaderBytes)) {
        return false;
    }
    WriteJpegHeader(tables, width, height, sink.next);
    sink.next += kHeaderBytes;
    const ScanInput input{.pixels = pixels, .width = width, .height = height, .tables = &tables};
    if (!ScanFunctionFor(kernel)(input, sink) || !ReserveBytes(sink, sizeof kEndOfImage)) {
        return false;
    }
    std::memcpy(sink.next, kEndOfImage, sizeof kEndOfImage);
    sink.next += sizeof kEndOfImage;
    return true;
}

// Memory output: a fixed buffer whose bytes are appended to the vector when it fills, so
// that the vector is never zero-filled ahead of the encoder.
struct VectorBuffer {
    std::vector<std::uint8_t>* output = nullptr;
    std::uint8_t bytes[kFileBufferBytes];
};

bool DrainToVector(ByteSink& sink, std::size_t bytes) {
    auto& buffer = *static_cast<VectorBuffer*>(sink.owner);
    buffer.output->insert(buffer.output->end(), buffer.bytes, sink.next);
    sink.next = buffer.bytes;
    return bytes <= kFileBufferBytes;
}

bool EncodeToVector(JpegKernel kernel, std::span<const std::uint8_t> pixels, int width, int height,
                    int quality, std::vector<std::uint8_t>& output) {
    output.clear();
    if (!IsValidSize(width, height) ||
        pixels.size() / 3 / static_cast<std::size_t>(width) < static_cast<std::size_t>(height)) {
        return false;
    }
    VectorBuffer buffer; // bytes stay uninitialised: only the written prefix is ever read
    buffer.output = &output;
    ByteSink sink{.next = buffer.bytes,
                  .end = buffer.bytes + sizeof buffer.bytes,
                  .makeRoom = DrainToVector,
                  .owner = &buffer};
    if (!EncodeInto(kernel, pixels.data(), width, height, quality, sink)) {
        output.clear();
        return false;
    }
    DrainToVector(sink, 0);
    return true;
}

// File output: a fixed buffer drained with write(2), so a short write is seen at once.
struct FileBuffer {
    int descriptor = -1;
    const char* name = nullptr;
    std::size_t written = 0; // bytes that reached the file
    std::uint8_t bytes[kFileBufferBytes];
};

bool WriteAll(FileBuffer& file, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = write(file.descriptor, data, size);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            std::printf("ERROR: write %s: %s\n", file.name, std::strerror(errno));
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
        file.written += static_cast<std::size_t>(count);
    }
    return true;
}

bool DrainFileBuffer(ByteSink& sink, std::size_t bytes) {
    auto& file = *static_cast<FileBuffer*>(sink.owner);
    if (!WriteAll(file, file.bytes, static_cast<std::size_t>(sink.next - file.bytes))) {
        return false;
    }
    sink.next = file.bytes;
    return bytes <= kFileBufferBytes;
}

} // namespace

bool IsJpegKernelSupported(JpegKernel kernel) {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("lzcnt");
    switch (kernel) {
    case JpegKernel::Sse2:
        return true;
    case JpegKernel::Avx2:
        return avx2;
    case JpegKernel::Avx512:
        return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512cd");
    }
    return false;
}

JpegKernel SelectedJpegKernel() {
    static const JpegKernel selected = [] {
        for (JpegKernel kernel : {JpegKernel::Avx512, JpegKernel::Avx2}) {
            if (IsJpegKernelSupported(kernel)) {
                return kernel;
            }
        }
        return JpegKernel::Sse2;
    }();
    return selected;
}

bool EncodeJpegWithKernel(JpegKernel kernel, std::span<const std::uint8_t> pixels, int width,
                          int height, int quality, std::vector<std::uint8_t>& output) {
    if (!IsJpegKernelSupported(kernel)) {
        output.clear();
        return false;
    }
    return EncodeToVector(kernel, pixels, width, height, quality, output);
}

} // namespace jpeg

bool EncodeJpeg(std::span<const std::uint8_t> pixels, int width, int height, int quality,
                std::vector<std::uint8_t>& output) {
    return jpeg::EncodeToVector(jpeg::SelectedJpegKernel(), pixels, width, height, quality, output);
}

bool WriteJpegFile(const std::string& fileName, const std::uint8_t* pixels, int width, int height,
                   int quality) {
    if (pixels == nullptr || fileName.empty() || !jpeg::IsValidSize(width, height)) {
        return false;
    }
    // The old content is overwritten in place and cut to the new length afterwards: on ext4,
    // truncating at open makes close() start writing the file back, which costs more than
    // encoding a small picture.
    const int descriptor = open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        std::printf("ERROR: open %s: %s\n", fileName.c_str(), std::strerror(errno));
        return false;
    }
    jpeg::FileBuffer file; // bytes stay uninitialised: only the written prefix is ever read
    file.descriptor = descriptor;
    file.name = fileName.c_str();
    jpeg::ByteSink sink{.next = file.bytes,
                        .end = file.bytes + sizeof file.bytes,
                        .makeRoom = jpeg::DrainFileBuffer,
                        .owner = &file};
    bool written =
        jpeg::EncodeInto(jpeg::SelectedJpegKernel(), pixels, width, height, quality, sink) &&
        jpeg::WriteAll(file, file.bytes, static_cast<std::size_t>(sink.next - file.bytes));
    // After a failure too, so that no older bytes remain behind what was written. Devices and
    // pipes have no length to cut.
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
        ftruncate(descriptor, static_cast<off_t>(file.written)) != 0) {
        std::printf("ERROR: ftruncate %s: %s\n", fileName.c_str(), std::strerror(errno));
        written = false;
    }
    if (close(descriptor) != 0) {
        std::printf("ERROR: close %s: %s\n", fileName.c_str(), std::strerror(errno));
        written = false;
    }
    return written;
}
