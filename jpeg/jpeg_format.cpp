// Fixed JPEG tables (T.81 Annex K) and the per-call tables and headers derived from the quality.
#include "jpeg/jpeg_format.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace jpeg {

namespace {

// T.81 Table K.1 (luminance) and K.2 (chrominance), natural order.
constexpr std::array<std::uint8_t, kBlockSize> kBaseLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<std::uint8_t, kBlockSize> kBaseChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The AAN transform leaves coefficient (r, c) scaled by kAanScale[r] * kAanScale[c].
constexpr std::array<float, 8> kAanScale = {2.828427f, 3.923141f, 3.695518f, 3.325878f,
                                            2.828427f, 2.222281f, 1.530734f, 0.780361f};

// T.81 Annex K.3 (Tables K.3 to K.6): BITS (codes per length 1..16) and HUFFVAL.
constexpr std::uint8_t kLuminanceDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
// Each of the two DC count rows adds up to 12, the number of entries in kDcValues.
constexpr std::uint8_t kChrominanceDcBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
// A DC symbol is the bit length of the difference from the previous block's DC value, 0 to 11.
// Both DC tables list the symbols in the same order, so they share this array and differ only in
// their counts.
constexpr std::uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The counts add up to 162, the size of the value array below. BuildHuffmanTable takes its values
// by these counts, so the two have to change together.
constexpr std::uint8_t kLuminanceAcBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
// An AC symbol holds the number of zeros before a coefficient in its high four bits and the
// coefficient's bit length in its low four. 0x00 ends the block and 0xf0 stands for sixteen zeros.
constexpr std::uint8_t kLuminanceAcValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::uint8_t kChrominanceAcBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::uint8_t kChrominanceAcValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Canonical codes by the procedure of T.81 Annex C (Figures C.1 to C.3).
template <std::size_t N>
constexpr HuffmanTable BuildHuffmanTable(const std::uint8_t (&bits)[16],
                                         const std::uint8_t (&values)[N]) {
    // Symbols that do not occur in values keep length 0 from this initialisation.
    HuffmanTable table{};
    unsigned code = 0;
    std::size_t k = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < bits[length - 1]; ++i) {
            // Codes of one length are consecutive numbers. For the luminance DC counts, symbol 0
            // gets 00, symbols 1 to 5 get 010 to 110, and symbol 6 gets 1110.
            table[values[k]] = {static_cast<std::uint16_t>(code),
                                static_cast<std::uint16_t>(length)};
            ++code;
            ++k;
        }
        // The shift also happens after a length without codes, because each extra bit doubles the
        // code space. After 00 the next code is 1, which becomes 010 at length 3.
        code <<= 1;
    }
    return table;
}

} // namespace

// The extern declarations in the header give these const objects external linkage; without them
// each would be private to this translation unit. They are constant-initialised, so other static
// initialisers may read them.
const HuffmanTable kLuminanceDc = BuildHuffmanTable(kLuminanceDcBits, kDcValues);
const HuffmanTable kLuminanceAc = BuildHuffmanTable(kLuminanceAcBits, kLuminanceAcValues);
const HuffmanTable kChrominanceDc = BuildHuffmanTable(kChrominanceDcBits, kDcValues);
const HuffmanTable kChrominanceAc = BuildHuffmanTable(kChrominanceAcBits, kChrominanceAcValues);

int QualityScaleFactor(int quality) {
    // Zero has to be replaced before the clamp, which would otherwise turn it into 1, the lowest
    // quality.
    if (quality == 0) {
        quality = 90;
    }
    quality = std::clamp(quality, 1, 100);
    // Integer division: quality 1 gives 5000, 49 gives 102, 75 gives 50 and the default 90 gives
    // 20.
    return quality < 50 ? 5000 / quality : 200 - 2 * quality;
}

EncoderTables BuildEncoderTables(int quality) {
    const int scale = QualityScaleFactor(quality);
    EncoderTables tables;
    for (int i = 0; i < kBlockSize; ++i) {
        // The base tables are in natural order and the result in zig-zag order, so the index is
        // mapped on the left side only. At quality 90 the first luminance entry is (16 * 20 + 50)
        // / 100 = 3. The lower clamp matters at quality 100, where the scale 0 would give a
        // quantiser of 0 and a division by zero below; the upper one keeps the value in a byte.
        tables.luminanceQuantiser[kZigZag[i]] =
            static_cast<std::uint8_t>(std::clamp((kBaseLuminance[i] * scale + 50) / 100, 1, 255));
        tables.chrominanceQuantiser[kZigZag[i]] =
            static_cast<std::uint8_t>(std::clamp((kBaseChrominance[i] * scale + 50) / 100, 1, 255));
    }
    for (int row = 0; row < 8; ++row) {
        for (int column = 0; column < 8; ++column) {
            const int k = row * 8 + column;
            // The divisors come from the rounded and clamped bytes, not from the exact scaled
            // values, so they match what a decoder reads from DQT.
            const float luminance = static_cast<float>(tables.luminanceQuantiser[kZigZag[k]]);
            const float chrominance = static_cast<float>(tables.chrominanceQuantiser[kZigZag[k]]);
            // A reciprocal lets the encoder multiply instead of divide. The reference encoder
            // multiplies these floats in the same order; another order could round differently and
            // change a quantised coefficient.
            tables.luminanceDivisors[k] = 1.0f / (luminance * kAanScale[row] * kAanScale[column]);
            tables.chrominanceDivisors[k] =
                1.0f / (chrominance * kAanScale[row] * kAanScale[column]);
        }
    }
    return tables;
}

namespace {

// Returns the position after the last byte written, so that calls can be chained. The caller
// provides the room.
std::uint8_t* PutBytes(std::uint8_t* out, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        *out++ = b;
    }
    return out;
}

// Writes 17 + N bytes: the class (0 DC, 1 AC) and id in one byte, 16 counts, then the symbols.
// That is 29 bytes for a DC table and 179 for an AC table, and two of each plus the length field
// make the 418 of the DHT segment.
template <std::size_t N>
std::uint8_t* PutHuffmanTable(std::uint8_t* out, std::uint8_t classAndId,
                              const std::uint8_t (&bits)[16], const std::uint8_t (&values)[N]) {
    *out++ = classAndId;
    std::memcpy(out, bits, 16);
    std::memcpy(out + 16, values, N);
    return out + 16 + N;
}

} // namespace

// The segments take 20, 134, 19, 420 and 14 bytes, which add up to kHeaderBytes. Changing a
// segment means changing its length field and that constant too.
void WriteJpegHeader(const EncoderTables& tables, int width, int height, std::uint8_t* out) {
    // Sizes are stored big-endian: 1000 becomes 0x03, 0xE8. Bits above the sixteenth are dropped,
    // so neither dimension may exceed kLargestDimension.
    const auto high = [](int v) { return static_cast<std::uint8_t>(v >> 8); };
    const auto low = [](int v) { return static_cast<std::uint8_t>(v & 0xFF); };
    // SOI, then APP0: JFIF 1.01, no density units, aspect 1:1, no thumbnail.
    out = PutBytes(out, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                         0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00});
    // DQT: both 8-bit tables in one segment, ids 0 and 1.
    out = PutBytes(out, {0xFF, 0xDB, 0x00, 0x84, 0x00});
    // Already in zig-zag order, as DQT wants it, so a plain copy is enough.
    std::memcpy(out, tables.luminanceQuantiser.data(), kBlockSize);
    out += kBlockSize;
    *out++ = 0x01;
    std::memcpy(out, tables.chrominanceQuantiser.data(), kBlockSize);
    out += kBlockSize;
    // SOF0: 8-bit samples, three components without subsampling.
    out = PutBytes(out, {0xFF, 0xC0, 0x00, 0x11, 0x08, high(height), low(height), high(width),
                         low(width), 0x03, 0x01, 0x11, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});
    // DHT: all four tables in one segment of length 418.
    out = PutBytes(out, {0xFF, 0xC4, 0x01, 0xA2});
    // The ids here have to agree with the selectors in SOS, and the table order with the golden
    // header of the reference encoder.
    out = PutHuffmanTable(out, 0x00, kLuminanceDcBits, kDcValues);
    out = PutHuffmanTable(out, 0x10, kLuminanceAcBits, kLuminanceAcValues);
    out = PutHuffmanTable(out, 0x01, kChrominanceDcBits, kDcValues);
    out = PutHuffmanTable(out, 0x11, kChrominanceAcBits, kChrominanceAcValues);
    // SOS: Y with tables 0/0, Cb and Cr with 1/1, spectral selection 0..63.
    PutBytes(out,
             {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
}

} // namespace jpeg
