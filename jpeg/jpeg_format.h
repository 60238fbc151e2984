// Fixed JPEG tables (T.81 Annex K) and the per-call tables and headers derived from the quality.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace jpeg {

constexpr int kBlockSize = 64;
constexpr int kHeaderBytes = 607;
constexpr int kLargestDimension = 65535; // the frame header stores width and height in 16 bits

// For each coefficient in natural (row-major) order, its index in the zig-zag sequence (T.81 A.6).
extern const std::array<std::uint8_t, kBlockSize> kZigZag;
// For each zig-zag index, the natural position of that coefficient (the inverse of kZigZag).
extern const std::array<std::uint8_t, kBlockSize> kNaturalOrder;

// One canonical Huffman code (T.81 Annex C); length 0 marks a symbol without a code.
struct HuffmanCode {
    std::uint16_t code = 0;
    std::uint16_t length = 0;
};
using HuffmanTable = std::array<HuffmanCode, 256>;

extern const HuffmanTable kLuminanceDc;
extern const HuffmanTable kLuminanceAc;
extern const HuffmanTable kChrominanceDc;
extern const HuffmanTable kChrominanceAc;

// Everything that one call derives from the quality. Built once per call, then only read.
struct EncoderTables {
    std::array<std::uint8_t, kBlockSize> luminanceQuantiser{};       // zig-zag order, as written
    std::array<std::uint8_t, kBlockSize> chrominanceQuantiser{};     // zig-zag order, as written
    alignas(64) std::array<float, kBlockSize> luminanceDivisors{};   // natural order
    alignas(64) std::array<float, kBlockSize> chrominanceDivisors{}; // natural order
};

// The quality scale factor S: 0 means 90, then clamped to 1..100; 50 gives 100, 100 gives 0.
int QualityScaleFactor(int quality);

// Scaled quantisers and the float divisors that undo the transform's scale and quantise.
EncoderTables BuildEncoderTables(int quality);

// Writes SOI, APP0, DQT, SOF0, DHT and SOS (kHeaderBytes bytes) to out.
void WriteJpegHeader(const EncoderTables& tables, int width, int height, std::uint8_t* out);

} // namespace jpeg
