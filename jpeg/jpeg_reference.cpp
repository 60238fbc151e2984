// The plain scalar JPEG encoder the tests hold every faster version to, byte for byte.
#include "jpeg/jpeg_reference.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace jpeg_reference {

namespace {

// clang-format off
const std::uint8_t kGoldenStart[] = {
    0xFF, 0xD8,
    0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
    0x00, 0x00,
    // DQT with T.81 K.1 and K.2 in zig-zag order.
    0xFF, 0xDB, 0x00, 0x84,
    0x00,
    16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,
    26, 24, 22, 22, 24, 49, 35, 37, 29, 40, 58, 51, 61, 60, 57, 51,
    56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56, 80, 109, 81, 87,
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99,
    0x01,
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};
// SOF0 follows here; its size bytes depend on the picture.
const std::uint8_t kGoldenEnd[] = {
    0xFF, 0xC4, 0x01, 0xA2,
    0x00,
    0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
    0x10,
    0x00, 0x02, 0x01, 0x03, 0x03, 0x02, 0x04, 0x03, 0x05, 0x05, 0x04, 0x04, 0x00, 0x00, 0x01, 0x7D,
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5,
    0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA,
    0x01,
    0x00, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
    0x11,
    0x00, 0x02, 0x01, 0x02, 0x04, 0x04, 0x03, 0x04, 0x07, 0x05, 0x04, 0x04, 0x00, 0x01, 0x02, 0x77,
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0,
    0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26,
    0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5,
    0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA,
    0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00,
};
// clang-format on

constexpr std::size_t kDqtLuminance = 25;   // offset of the 64 luminance bytes
// The luminance table starts at 25 and is 64 bytes long, and one id byte follows it: 25 + 64 + 1 =
// 90.
constexpr std::size_t kDqtChrominance = 90; // offset of the 64 chrominance bytes
// Skips the marker and the segment length. The byte at this offset is the first table's class and
// id, not yet its counts.
constexpr std::size_t kDhtBody = 4;         // offset of the first table in kGoldenEnd

// The same values as kAanScale in jpeg_format.cpp. They have to stay equal, or the divisors and
// then the output bytes differ.
const float kScale[8] = {2.828427f, 3.923141f, 3.695518f, 3.325878f,
                         2.828427f, 2.222281f, 1.530734f, 0.780361f};

// zigZag[natural] by walking the anti-diagonals; up-right on even ones, down-left on odd ones.
void BuildZigZag(int zigZag[64]) {
    // The first steps are (0,0), (0,1), (1,0), (2,0), (1,1), so natural position 8, which is row 1
    // and column 0, gets index 2.
    int row = 0;
    int column = 0;
    for (int index = 0; index < 64; ++index) {
        zigZag[row * 8 + column] = index;
        if ((row + column) % 2 == 0) {
            if (column == 7) {
                ++row;
            } else if (row == 0) {
                ++column;
            } else {
                --row;
                ++column;
            }
        } else {
            // The bottom row has to be tested before the left column: at (7,0) both hold, and the
            // walk must go right to (7,1), not down out of the block.
            if (row == 7) {
                ++column;
            } else if (column == 0) {
                ++row;
            } else {
                ++row;
                --column;
            }
        }
    }
}

// A symbol that BuildCodes does not set keeps length 0.
struct Code {
    unsigned code = 0;
    int length = 0;
};

// T.81 Annex C: HUFFSIZE (Figure C.1), HUFFCODE (Figure C.2), ordered by symbol (Figure C.3).
const std::uint8_t* BuildCodes(const std::uint8_t* table, Code codes[256]) {
    // The argument points at the 16 counts, after the class and id byte. The return value points
    // just past the symbols, which is the next table's class and id byte.
    const std::uint8_t* bits = table;
    const std::uint8_t* values = table + 16;
    std::vector<int> sizes;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < bits[length - 1]; ++i) {
            sizes.push_back(length);
        }
    }
    std::vector<unsigned> huffCode(sizes.size());
    unsigned code = 0;
    std::size_t k = 0;
    // Starting at the first length in use is enough, since the code is still 0 and shifting it
    // through shorter lengths would change nothing.
    int size = sizes.empty() ? 0 : sizes[0];
    while (k < sizes.size()) {
        while (k < sizes.size() && sizes[k] == size) {
            huffCode[k++] = code++;
        }
        // Runs once per length, even when the inner loop took no code. With the chrominance DC
        // counts, three codes of length 2 are 00, 01 and 10; then 3 is doubled to 110 for length
        // 3, and 7 to 1110 for length 4.
        code <<= 1;
        ++size;
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        codes[values[i]] = {huffCode[i], sizes[i]};
    }
    return values + sizes.size();
}

// Collects bits in a 24-bit window whose first pending bit is bit 23, and appends whole bytes to a
// vector it does not own. Between calls fewer than 8 bits are pending.
struct BitWriter {
    std::vector<std::uint8_t>& out;
    std::uint32_t accumulator = 0;
    int count = 0;

    // The value must have no bits set above length, or they would be mixed into earlier ones. With
    // at most 7 bits pending and a length of at most 16, count reaches 23 and the shift stays
    // positive. Writing 110 and then seven ones gives the byte 0xDF and leaves two ones pending.
    void Write(std::uint32_t value, int length) {
        count += length;
        accumulator |= value << (24 - count);
        while (count >= 8) {
            // The mask removes bits already sent, which the shift below moves above bit 23.
            const std::uint8_t byte = (accumulator >> 16) & 0xFF;
            out.push_back(byte);
            // In scan data a 0xFF byte is followed by 0x00, so that a decoder does not take it for
            // a marker.
            if (byte == 0xFF) {
                out.push_back(0x00);
            }
            accumulator <<= 8;
            count -= 8;
        }
    }
};

// The number of bits needed for a magnitude: 0 gives 0, 1 gives 1, 5 gives 3 and 255 gives 8. The
// argument must not be negative, since shifting right would then stop at -1 and the loop would not
// end.
int BitLength(int magnitude) {
    int n = 0;
    while (magnitude != 0) {
        ++n;
        magnitude >>= 1;
    }
    return n;
}

// One 8-point AAN forward DCT in place, over neighbouring values (stride 1) or a column (stride
// 8). The outputs are left scaled, and the divisors take that out later. Eight inputs of 1 give 8
// in d[0] and 0 elsewhere. Regrouping the float operations can change the rounding, and with it
// the bytes that the faster versions are compared to.
void Transform1D(float* d, int stride) {
    const float d0 = d[0], d1 = d[stride], d2 = d[2 * stride], d3 = d[3 * stride];
    const float d4 = d[4 * stride], d5 = d[5 * stride], d6 = d[6 * stride], d7 = d[7 * stride];
    // All inputs have been read by now, so the outputs may overwrite them. Sums of mirrored inputs
    // lead to the even outputs, differences to the odd ones.
    const float t0 = d0 + d7, t7 = d0 - d7, t1 = d1 + d6, t6 = d1 - d6;
    const float t2 = d2 + d5, t5 = d2 - d5, t3 = d3 + d4, t4 = d3 - d4;
    const float e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    d[0] = e10 + e11;
    d[4 * stride] = e10 - e11;
    const float z1 = (e12 + e13) * 0.70710677f;
    d[2 * stride] = e13 + z1;
    d[6 * stride] = e13 - z1;
    const float o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
    // This product is shared by z2 and z4, which brings the whole transform to five
    // multiplications.
    const float z5 = (o10 - o12) * 0.38268343f;
    const float z2 = 0.5411961f * o10 + z5;
    const float z4 = 1.306563f * o12 + z5;
    const float z3 = o11 * 0.70710677f;
    const float z11 = t7 + z3, z13 = t7 - z3;
    d[5 * stride] = z13 + z2;
    d[3 * stride] = z13 - z2;
    d[stride] = z11 + z4;
    d[7 * stride] = z11 - z4;
}

// Transforms, quantises and entropy-codes one block. The block is overwritten, and predictor is
// replaced by this block's DC value for the next block of the same component.
void EncodeBlock(BitWriter& writer, float block[64], const float divisors[64], const int zigZag[64],
                 int& predictor, const Code dc[256], const Code ac[256]) {
    for (int row = 0; row < 8; ++row) {
        Transform1D(block + row * 8, 1);
    }
    for (int column = 0; column < 8; ++column) {
        Transform1D(block + column, 8);
    }
    int quantised[64];
    for (int k = 0; k < 64; ++k) {
        const float v = block[k] * divisors[k];
        // Rounds halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
        const float rounded = v < 0 ? std::ceil(v - 0.5f) : std::floor(v + 0.5f);
        // Block and divisors are in natural order; from here on the coefficients are in zig-zag
        // order, which puts the DC value at index 0.
        quantised[zigZag[k]] = static_cast<int>(rounded);
    }
    const int diff = quantised[0] - predictor;
    predictor = quantised[0];
    if (diff == 0) {
        // A difference of zero is the code for length 0 alone, with no bits after it.
        writer.Write(dc[0].code, dc[0].length);
    } else {
        const int n = BitLength(diff < 0 ? -diff : diff);
        writer.Write(dc[n].code, dc[n].length);
        // Positive values are written as they are and negative ones as the low n bits of the value
        // minus one, so the first bit tells the sign. For n = 3, 5 gives 101, and -5 gives -6 & 7
        // = 2, or 010.
        writer.Write(static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << n) - 1), n);
    }
    // Zeros after the last nonzero coefficient are not coded one by one. If there is no nonzero AC
    // value, last stays 0 and the end-of-block code is all that follows the DC value.
    int last = 0;
    for (int i = 63; i >= 1; --i) {
        if (quantised[i] != 0) {
            last = i;
            break;
        }
    }
    if (last == 0) {
        writer.Write(ac[0x00].code, ac[0x00].length);
        return;
    }
    int run = 0;
    for (int i = 1; i <= last; ++i) {
        const int value = quantised[i];
        if (value == 0) {
            ++run;
            continue;
        }
        // The symbol has room for a run of at most 15, so each full sixteen zeros get a code of
        // their own. For 35 zeros before the value 5, 0xF0 is written twice, then the symbol 3 *
        // 16 + 3 = 0x33. Since the loop stops at last, such codes always precede a nonzero value.
        for (int k = 0; k < run / 16; ++k) {
            writer.Write(ac[0xF0].code, ac[0xF0].length);
        }
        run %= 16;
        const int n = BitLength(value < 0 ? -value : value);
        writer.Write(ac[run * 16 + n].code, ac[run * 16 + n].length);
        writer.Write(static_cast<std::uint32_t>(value < 0 ? value - 1 : value) & ((1u << n) - 1),
                     n);
        run = 0;
    }
    // A block whose coefficient 63 is nonzero is complete without an end-of-block code; the
    // decoder has counted 64 coefficients and would read an extra code as the start of the next
    // block.
    if (last != 63) {
        writer.Write(ac[0x00].code, ac[0x00].length);
    }
}

} // namespace

// The full header with the unscaled quantisers, which are those of quality 50. SOF0 goes between
// the two constant parts and stores the height before the width.
std::vector<std::uint8_t> GoldenHeader(int width, int height) {
    std::vector<std::uint8_t> header(std::begin(kGoldenStart), std::end(kGoldenStart));
    const std::uint8_t frame[] = {0xFF,
                                  0xC0,
                                  0x00,
                                  0x11,
                                  0x08,
                                  static_cast<std::uint8_t>(height >> 8),
                                  static_cast<std::uint8_t>(height & 0xFF),
                                  static_cast<std::uint8_t>(width >> 8),
                                  static_cast<std::uint8_t>(width & 0xFF),
                                  0x03,
                                  0x01,
                                  0x11,
                                  0x00,
                                  0x02,
                                  0x11,
                                  0x01,
                                  0x03,
                                  0x11,
                                  0x01};
    header.insert(header.end(), std::begin(frame), std::end(frame));
    header.insert(header.end(), std::begin(kGoldenEnd), std::end(kGoldenEnd));
    return header;
}

// Builds the file in one vector: the golden header, its quantisers overwritten for the quality,
// then the scan and EOI. The pixels are packed RGB rows without gaps.
std::vector<std::uint8_t> Encode(const std::uint8_t* pixels, int width, int height, int quality) {
    std::vector<std::uint8_t> out = GoldenHeader(width, height);

    int zigZag[64];
    BuildZigZag(zigZag);
    // As in QualityScaleFactor, 0 means 90 and has to be handled before the clamp.
    int q = quality == 0 ? 90 : quality;
    q = q < 1 ? 1 : (q > 100 ? 100 : q);
    const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    float lumDivisors[64];
    float chromDivisors[64];
    for (int i = 0; i < 64; ++i) {
        // The golden DQT holds the base tables in zig-zag order.
        int lum = (kGoldenStart[kDqtLuminance + zigZag[i]] * scale + 50) / 100;
        int chrom = (kGoldenStart[kDqtChrominance + zigZag[i]] * scale + 50) / 100;
        // A quantiser of 0 would divide by zero below, and one above 255 would not fit its byte in
        // DQT.
        lum = lum < 1 ? 1 : (lum > 255 ? 255 : lum);
        chrom = chrom < 1 ? 1 : (chrom > 255 ? 255 : chrom);
        // kGoldenStart is the beginning of out, so the same offsets work in both. The base values
        // are read from the constant and only the copy is changed.
        out[kDqtLuminance + zigZag[i]] = static_cast<std::uint8_t>(lum);
        out[kDqtChrominance + zigZag[i]] = static_cast<std::uint8_t>(chrom);
    }
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            const int k = r * 8 + c;
            // Uses the stored bytes, so encoder and decoder work with the same rounded quantisers.
            lumDivisors[k] =
                1.0f / (static_cast<float>(out[kDqtLuminance + zigZag[k]]) * kScale[r] * kScale[c]);
            chromDivisors[k] = 1.0f / (static_cast<float>(out[kDqtChrominance + zigZag[k]]) *
                                       kScale[r] * kScale[c]);
        }
    }

    Code lumDc[256], lumAc[256], chromDc[256], chromAc[256];
    // The added 1 here and after each call skips a class and id byte. The calls have to follow the
    // order of the tables in kGoldenEnd, because each one finds its table where the last one
    // ended.
    const std::uint8_t* table = kGoldenEnd + kDhtBody + 1;
    table = BuildCodes(table, lumDc) + 1;
    table = BuildCodes(table, lumAc) + 1;
    table = BuildCodes(table, chromDc) + 1;
    BuildCodes(table, chromAc);

    // The writer appends to out, so the header has to be in place before the first block.
    BitWriter writer{out};
    // One DC predictor per component, starting at 0 and carried through the whole picture, since
    // there are no restart intervals.
    int predictors[3] = {0, 0, 0};
    for (int y = 0; y < height; y += 8) {
        for (int x = 0; x < width; x += 8) {
            float yBlock[64], cbBlock[64], crBlock[64];
            for (int i = 0; i < 64; ++i) {
                // Blocks that reach past the picture repeat its last row and column. With a width
                // of 10, the second block reads columns 8 and 9 and then column 9 six more times.
                const int row = std::min(y + i / 8, height - 1);
                const int column = std::min(x + i % 8, width - 1);
                // The cast makes the offset a size_t calculation, so a large picture does not
                // overflow int.
                const std::uint8_t* p =
                    pixels + (static_cast<std::size_t>(row) * width + column) * 3;
                const float r = p[0], g = p[1], b = p[2];
                // Only Y is shifted by 128 to centre it on zero. The weights of Cb and Cr each add
                // up to 0, so they are centred already: a grey of 200 gives about 72, 0 and 0.
                yBlock[i] = 0.299f * r + 0.587f * g + 0.114f * b - 128.0f;
                cbBlock[i] = -0.16874f * r - 0.33126f * g + 0.5f * b;
                crBlock[i] = 0.5f * r - 0.41869f * g - 0.08131f * b;
            }
            // The order Y, Cb, Cr is the component order of SOS. Cb and Cr share divisors and
            // codes but not predictors.
            EncodeBlock(writer, yBlock, lumDivisors, zigZag, predictors[0], lumDc, lumAc);
            EncodeBlock(writer, cbBlock, chromDivisors, zigZag, predictors[1], chromDc, chromAc);
            EncodeBlock(writer, crBlock, chromDivisors, zigZag, predictors[2], chromDc, chromAc);
        }
    }
    // Seven ones complete a partly filled byte, and what is left over is never written. With 3
    // bits pending, one byte goes out and two ones stay behind; with none pending, no byte is
    // added.
    writer.Write(0x7F, 7);
    // EOI is pushed directly, because the writer would put a 0x00 after its 0xFF.
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

} // namespace jpeg_reference
