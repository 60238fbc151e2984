// Fixed JPEG tables (T.81 Annex K) and the per-call tables and headers derived from the quality.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace jpeg {

constexpr int kBlockSize = 64;
constexpr int kHeaderBytes = 607;
constexpr int kLargestDimension = 65535; // the frame header stores width and height in 16 bits

// Walks the 8x8 block in anti-diagonals, alternating direction (T.81 Figure A.6).
constexpr std::array<std::uint8_t, kBlockSize> BuildZigZag() {
    std::array<std::uint8_t, kBlockSize> zigZag{};
    int index = 0;
    for (int diagonal = 0; diagonal < 15; ++diagonal) {
        for (int step = 0; step <= diagonal; ++step) {
            // Even diagonals run bottom-left to top-right, odd ones top-right to bottom-left.
            const int row = (diagonal % 2 == 0) ? diagonal - step : step;
            const int column = diagonal - row;
            if (row < 8 && column < 8) {
                zigZag[row * 8 + column] = static_cast<std::uint8_t>(index++);
            }
        }
    }
    return zigZag;
}

constexpr std::array<std::uint8_t, kBlockSize>
InvertZigZag(const std::array<std::uint8_t, kBlockSize>& zigZag) {
    std::array<std::uint8_t, kBlockSize> natural{};
    for (int i = 0; i < kBlockSize; ++i) {
        natural[zigZag[i]] = static_cast<std::uint8_t>(i);
    }
    return natural;
}

// For each coefficient in natural (row-major) order, its index in the zig-zag sequence (T.81 A.6).
inline constexpr std::array<std::uint8_t, kBlockSize> kZigZag = BuildZigZag();
// For each zig-zag index, the natural position of that coefficient (the inverse of kZigZag).
inline constexpr std::array<std::uint8_t, kBlockSize> kNaturalOrder = InvertZigZag(kZigZag);
static_assert(kZigZag[8] == 2 && kZigZag[7] == 28 && kZigZag[63] == 63 && kNaturalOrder[2] == 8);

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
