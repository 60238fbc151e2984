// The entropy-coded scan encoders, one per instruction set, and the output buffer they fill.
#pragma once

#include "jpeg/jpeg_format.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace jpeg {

// A window of writable bytes. When fewer than the bytes an encoder needs remain, it stores its
// position in next and calls makeRoom, which drains or grows the buffer and moves next and end.
struct ByteSink {
    std::uint8_t* next = nullptr;
    std::uint8_t* end = nullptr;
    bool (*makeRoom)(ByteSink& sink, std::size_t bytes) = nullptr; // false: output failed
    void* owner = nullptr;
};

// Makes sure at least `bytes` bytes can be written at sink.next.
inline bool ReserveBytes(ByteSink& sink, std::size_t bytes) {
    return static_cast<std::size_t>(sink.end - sink.next) >= bytes || sink.makeRoom(sink, bytes);
}

struct ScanInput {
    const std::uint8_t* pixels = nullptr; // packed RGB, rows without gaps
    int width = 0;
    int height = 0;
    const EncoderTables* tables = nullptr;
};

// The most bytes one block can produce: a DC code with its bits (at most 11 + 11) and 63 AC
// codes with their bits (at most 16 + 10 each) make at most 1660 bits, or 208 bytes, and
// stuffing can double every byte.
constexpr std::size_t kBlockWorstBytes = 420;

enum class JpegKernel { Sse2, Avx2, Avx512 };

// Writes the whole entropy-coded segment, including the final one-bit fill, but not EOI.
// Returns false when the sink fails.
bool EncodeScanSse2(const ScanInput& input, ByteSink& sink);
bool EncodeScanAvx2(const ScanInput& input, ByteSink& sink);
bool EncodeScanAvx512(const ScanInput& input, ByteSink& sink);

} // namespace jpeg

namespace jpeg {

// Whether this processor can run the kernel.
bool IsJpegKernelSupported(JpegKernel kernel);

// The fastest kernel this processor supports, chosen once.
JpegKernel SelectedJpegKernel();

// EncodeJpeg through a given kernel; false when the kernel is not supported here.
bool EncodeJpegWithKernel(JpegKernel kernel, std::span<const std::uint8_t> pixels, int width,
                          int height, int quality, std::vector<std::uint8_t>& output);

} // namespace jpeg
