// The scan encoder's body, compiled once per instruction set: the including file defines
// DW_JPEG_LANES (blocks transformed side by side) and DW_JPEG_SCAN_FUNCTION (its name).
// Everything here has internal linkage, so each copy keeps the code of its own target flags.
#pragma once

#include "jpeg/jpeg_kernel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <immintrin.h>

#if !defined(DW_JPEG_LANES) || !defined(DW_JPEG_SCAN_FUNCTION)
#error "define DW_JPEG_LANES and DW_JPEG_SCAN_FUNCTION before including this file"
#endif

// Vector values only pass between functions of this file, so their ABI does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace jpeg {
namespace {

constexpr int kWidestGroup = DW_JPEG_LANES; // blocks side by side at most: 8 or 16
static_assert(kWidestGroup == 8 || kWidestGroup == 16);

// A group's planes hold one float per block side by side, so every step of the transform is
// one vector operation per chunk of blocks.
// The widest float vector the target has: wider generic vectors would be split through memory.
#if defined(__AVX512F__)
constexpr int kNativeFloats = 16;
#elif defined(__AVX2__)
constexpr int kNativeFloats = 8;
#else
constexpr int kNativeFloats = 4;
#endif
// Colour conversion works on 8 blocks at a time, in one vector or two halves.
#ifdef __AVX2__
typedef float ColourVector __attribute__((vector_size(32)));
constexpr int kColourParts = 1;
#else
typedef float ColourVector __attribute__((vector_size(16)));
constexpr int kColourParts = 2;
#endif

// The transform works on chunks of a group's lanes as wide as the target's vectors; they may
// alias the planes' float arrays.
template <int Lanes> struct ChunkVectors {
    static constexpr int kFloats = Lanes < kNativeFloats ? Lanes : kNativeFloats;
    static constexpr int kChunks = Lanes / kFloats;
    typedef float Floats __attribute__((vector_size(kFloats * 4), may_alias));
    typedef std::int32_t Ints __attribute__((vector_size(kFloats * 4), may_alias));
};

// Bit writer with a 64-bit accumulator: bits enter at the bottom, and the full word leaves as
// eight bytes at once unless one of them is 0xFF and needs a stuffed zero after it.
struct BitWriter {
    std::uint64_t accumulator = 0;
    int freeBits = 64; // 1..64; the low 64 - freeBits bits are pending
    std::uint8_t* out = nullptr;
};

inline bool HasByteFF(std::uint64_t word) {
    const std::uint64_t inverted = ~word;
    return ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0;
}

inline void EmitWord(BitWriter& writer, std::uint64_t word) {
    if (!HasByteFF(word)) {
        const std::uint64_t bigEndian = __builtin_bswap64(word);
        std::memcpy(writer.out, &bigEndian, 8);
        writer.out += 8;
        return;
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(word >> shift);
        *writer.out++ = byte;
        if (byte == 0xFF) {
            *writer.out++ = 0x00;
        }
    }
}

// Appends the count low bits of value (count <= 32, no higher bits set).
inline void PutBits(BitWriter& writer, std::uint32_t value, int count) {
    if (count < writer.freeBits) {
        writer.accumulator = (writer.accumulator << count) | value;
        writer.freeBits -= count;
        return;
    }
    const int overflow = count - writer.freeBits;
    EmitWord(writer, (writer.accumulator << writer.freeBits) | (value >> overflow));
    // Bits of value above the overflow are shifted out before the next word leaves.
    writer.accumulator = value;
    writer.freeBits = 64 - overflow;
}

// Emits the pending bits, filling a partial last byte with one-bits.
inline void FinishBits(BitWriter& writer) {
    const int pending = 64 - writer.freeBits;
    const int fill = (8 - pending % 8) % 8;
    const std::uint64_t padded = (writer.accumulator << fill) | ((1u << fill) - 1);
    for (int shift = pending + fill - 8; shift >= 0; shift -= 8) {
        const auto byte = static_cast<std::uint8_t>(padded >> shift);
        *writer.out++ = byte;
        if (byte == 0xFF) {
            *writer.out++ = 0x00;
        }
    }
    writer.freeBits = 64;
}

// Bit length of a magnitude and the bits that code a value of that magnitude (T.81 F.1.2.1).
inline int MagnitudeCategory(std::uint32_t magnitude) {
    return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
}

inline int NonZeroMagnitudeCategory(std::uint32_t magnitude) {
#ifdef __LZCNT__
    return 32 - static_cast<int>(_lzcnt_u32(magnitude));
#else
    return 32 - __builtin_clz(magnitude);
#endif
}

inline std::uint32_t ValueBits(int value, int category) {
    // A negative value is coded as value - 1 in category bits.
    return static_cast<std::uint32_t>(value + (value >> 31)) & ((1u << category) - 1);
}

// Bit k is set when the coefficient at zig-zag index k is not zero.
inline std::uint64_t NonZeroMask(const std::int16_t* coefficients) {
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t zeroMask = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(coefficients + 16 * i));
        const __m128i b =
            _mm_load_si128(reinterpret_cast<const __m128i*>(coefficients + 16 * i + 8));
        // Saturation keeps every non-zero 16-bit value non-zero in 8 bits.
        const __m128i isZero = _mm_cmpeq_epi8(_mm_packs_epi16(a, b), zero);
        zeroMask |=
            static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(isZero)))
            << (16 * i);
    }
    return ~zeroMask;
}

// Codes one quantised block (zig-zag order) as DC difference, AC runs and end of block.
// The writer is copied into a local: stores through its byte pointer may alias anything in
// memory, and a local whose address is not taken stays in registers across them.
inline void EncodeBlock(BitWriter& sharedWriter, const std::int16_t* coefficients, int& predictor,
                        const HuffmanCode* dc, const HuffmanCode* ac) {
    BitWriter writer = sharedWriter;
    const int diff = coefficients[0] - predictor;
    predictor = coefficients[0];
    const int dcCategory = MagnitudeCategory(static_cast<std::uint32_t>(diff < 0 ? -diff : diff));
    PutBits(writer,
            (std::uint32_t{dc[dcCategory].code} << dcCategory) | ValueBits(diff, dcCategory),
            dc[dcCategory].length + dcCategory);

    std::uint64_t nonZero = NonZeroMask(coefficients) & ~std::uint64_t{1};
    int position = 0;
    while (nonZero != 0) {
        const int index = __builtin_ctzll(nonZero);
        nonZero &= nonZero - 1;
        int run = index - position - 1;
        for (; run >= 16; run -= 16) {
            PutBits(writer, ac[0xF0].code, ac[0xF0].length);
        }
        const int value = coefficients[index];
        const int category =
            NonZeroMagnitudeCategory(static_cast<std::uint32_t>(value < 0 ? -value : value));
        const HuffmanCode code = ac[run * 16 + category];
        PutBits(writer, (std::uint32_t{code.code} << category) | ValueBits(value, category),
                code.length + category);
        position = index;
    }
    if (position != 63) {
        PutBits(writer, ac[0x00].code, ac[0x00].length);
    }
    sharedWriter = writer;
}

// The three colour planes of a group, value (row, column) of block b at [row * 8 + column][b].
template <int Lanes> struct GroupPlanes {
    alignas(64) float luminance[64][Lanes];
    alignas(64) float blueDifference[64][Lanes];
    alignas(64) float redDifference[64][Lanes];
};

// Byte row 0 or 1 of `bytes` (8 bytes, one per block) as floats: all 8, or part 0 or 1 of 4.
inline ColourVector BytesToFloats(__m128i bytes, bool upperHalf, int part) {
#ifdef __AVX2__
    (void)part;
    const __m128i eight = upperHalf ? _mm_unpackhi_epi64(bytes, bytes) : bytes;
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(eight));
#else
    const __m128i zero = _mm_setzero_si128();
    const __m128i words =
        upperHalf ? _mm_unpackhi_epi8(bytes, zero) : _mm_unpacklo_epi8(bytes, zero);
    return _mm_cvtepi32_ps(part == 0 ? _mm_unpacklo_epi16(words, zero)
                                     : _mm_unpackhi_epi16(words, zero));
#endif
}

// Converts one pixel row of 8 blocks (64 RGB pixels at src) into the planes' row `row`, lanes
// 8 * octet onwards. The bytes are first transposed so that byte j of every block's 24 bytes
// (column j / 3, channel j % 3) lies in one 8-byte row, one byte per block.
template <int Lanes>
inline void ConvertOctetRow(const std::uint8_t* src, int row, int octet,
                            GroupPlanes<Lanes>& planes) {
    __m128i a[8];
    __m128i e[8];
#pragma GCC unroll 8
    for (int b = 0; b < 8; ++b) {
        a[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 24 * b));
        e[b] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 24 * b + 16));
    }
    // Bytes 0..15: three interleaving steps turn 8 rows of 16 into 16 rows of 8.
    const __m128i p0 = _mm_unpacklo_epi8(a[0], a[1]), p1 = _mm_unpackhi_epi8(a[0], a[1]);
    const __m128i p2 = _mm_unpacklo_epi8(a[2], a[3]), p3 = _mm_unpackhi_epi8(a[2], a[3]);
    const __m128i p4 = _mm_unpacklo_epi8(a[4], a[5]), p5 = _mm_unpackhi_epi8(a[4], a[5]);
    const __m128i p6 = _mm_unpacklo_epi8(a[6], a[7]), p7 = _mm_unpackhi_epi8(a[6], a[7]);
    const __m128i q0 = _mm_unpacklo_epi16(p0, p2), q1 = _mm_unpackhi_epi16(p0, p2);
    const __m128i q2 = _mm_unpacklo_epi16(p1, p3), q3 = _mm_unpackhi_epi16(p1, p3);
    const __m128i q4 = _mm_unpacklo_epi16(p4, p6), q5 = _mm_unpackhi_epi16(p4, p6);
    const __m128i q6 = _mm_unpacklo_epi16(p5, p7), q7 = _mm_unpackhi_epi16(p5, p7);
    // Bytes 16..23 likewise, from 8-byte rows.
    const __m128i f0 = _mm_unpacklo_epi8(e[0], e[1]), f1 = _mm_unpacklo_epi8(e[2], e[3]);
    const __m128i f2 = _mm_unpacklo_epi8(e[4], e[5]), f3 = _mm_unpacklo_epi8(e[6], e[7]);
    const __m128i g0 = _mm_unpacklo_epi16(f0, f1), g1 = _mm_unpackhi_epi16(f0, f1);
    const __m128i g2 = _mm_unpacklo_epi16(f2, f3), g3 = _mm_unpackhi_epi16(f2, f3);
    // pairs[i] holds byte rows 2i (low half) and 2i + 1 (high half).
    const __m128i pairs[12] = {
        _mm_unpacklo_epi32(q0, q4), _mm_unpackhi_epi32(q0, q4), _mm_unpacklo_epi32(q1, q5),
        _mm_unpackhi_epi32(q1, q5), _mm_unpacklo_epi32(q2, q6), _mm_unpackhi_epi32(q2, q6),
        _mm_unpacklo_epi32(q3, q7), _mm_unpackhi_epi32(q3, q7), _mm_unpacklo_epi32(g0, g2),
        _mm_unpackhi_epi32(g0, g2), _mm_unpacklo_epi32(g1, g3), _mm_unpackhi_epi32(g1, g3)};

#pragma GCC unroll 8
    for (int column = 0; column < 8; ++column) {
        const int j = 3 * column;
        const int k = row * 8 + column;
        for (int part = 0; part < kColourParts; ++part) {
            const ColourVector r = BytesToFloats(pairs[j / 2], j % 2 != 0, part);
            const ColourVector g = BytesToFloats(pairs[(j + 1) / 2], (j + 1) % 2 != 0, part);
            const ColourVector b = BytesToFloats(pairs[(j + 2) / 2], (j + 2) % 2 != 0, part);
            const ColourVector y = 0.299f * r + 0.587f * g + 0.114f * b - 128.0f;
            const ColourVector cb = -0.16874f * r - 0.33126f * g + 0.5f * b;
            const ColourVector cr = 0.5f * r - 0.41869f * g - 0.08131f * b;
            const int lane = 8 * octet + part * (8 / kColourParts);
            std::memcpy(&planes.luminance[k][lane], &y, sizeof y);
            std::memcpy(&planes.blueDifference[k][lane], &cb, sizeof cb);
            std::memcpy(&planes.redDifference[k][lane], &cr, sizeof cr);
        }
    }
}

// The scaled float forward DCT of Arai, Agui and Nakajima on d[0], d[stride], ... d[7 * stride],
// into out[0], out[outStride], ... (out may be d: every input is read before the first output).
template <typename V> inline void ForwardTransform(const V* d, int stride, V* out, int outStride) {
    const V t0 = d[0] + d[7 * stride], t7 = d[0] - d[7 * stride];
    const V t1 = d[stride] + d[6 * stride], t6 = d[stride] - d[6 * stride];
    const V t2 = d[2 * stride] + d[5 * stride], t5 = d[2 * stride] - d[5 * stride];
    const V t3 = d[3 * stride] + d[4 * stride], t4 = d[3 * stride] - d[4 * stride];

    const V e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    out[0] = e10 + e11;
    out[4 * outStride] = e10 - e11;
    const V z1 = (e12 + e13) * 0.70710677f;
    out[2 * outStride] = e13 + z1;
    out[6 * outStride] = e13 - z1;

    const V o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
    const V z5 = (o10 - o12) * 0.38268343f;
    const V z2 = 0.5411961f * o10 + z5;
    const V z4 = 1.306563f * o12 + z5;
    const V z3 = o11 * 0.70710677f;
    const V z11 = t7 + z3, z13 = t7 - z3;
    out[5 * outStride] = z13 + z2;
    out[3 * outStride] = z13 - z2;
    out[1 * outStride] = z11 + z4;
    out[7 * outStride] = z11 - z4;
}

// Transforms and quantises one plane of the group, then writes each block's coefficients in
// zig-zag order as 16-bit values to blocks[b].
template <int Lanes>
inline void TransformPlane(float (*plane)[Lanes], const float* divisors,
                           std::int16_t (*blocks)[kBlockSize]) {
    using Floats = typename ChunkVectors<Lanes>::Floats;
    using Ints = typename ChunkVectors<Lanes>::Ints;
    constexpr int kChunks = ChunkVectors<Lanes>::kChunks;
    // Value (row, column) of chunk h is chunks[(row * 8 + column) * kChunks + h].
    Floats* chunks = reinterpret_cast<Floats*>(&plane[0][0]);
    for (int h = 0; h < kChunks; ++h) {
        for (int row = 0; row < 8; ++row) {
            Floats* rowStart = chunks + row * 8 * kChunks + h;
            ForwardTransform(rowStart, kChunks, rowStart, kChunks);
        }
    }
    alignas(64) std::int32_t quantised[kBlockSize][Lanes];
    for (int h = 0; h < kChunks; ++h) {
        for (int column = 0; column < 8; ++column) {
            Floats out[8];
            ForwardTransform(chunks + column * kChunks + h, 8 * kChunks, out, 1);
#pragma GCC unroll 8
            for (int row = 0; row < 8; ++row) {
                const int k = row * 8 + column;
                const Floats v = out[row] * divisors[k];
                // Round half away from zero: v + 0.5 truncated for v >= 0, v - 0.5 below.
                const Floats half = v < 0.0f ? Floats{} - 0.5f : Floats{} + 0.5f;
                const Ints rounded = __builtin_convertvector(v + half, Ints);
                std::memcpy(&quantised[k][h * ChunkVectors<Lanes>::kFloats], &rounded,
                            sizeof rounded);
            }
        }
    }
    // Per octet of blocks and per 8 zig-zag indices: an 8x8 transpose of 16-bit values.
    for (int octet = 0; octet < Lanes / 8; ++octet) {
#pragma GCC unroll 8
        for (int tile = 0; tile < 8; ++tile) {
            __m128i x[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                const std::int32_t* source = &quantised[kNaturalOrder[tile * 8 + i]][octet * 8];
                x[i] =
                    _mm_packs_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(source)),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(source + 4)));
            }
            const __m128i a0 = _mm_unpacklo_epi16(x[0], x[1]), a1 = _mm_unpackhi_epi16(x[0], x[1]);
            const __m128i a2 = _mm_unpacklo_epi16(x[2], x[3]), a3 = _mm_unpackhi_epi16(x[2], x[3]);
            const __m128i a4 = _mm_unpacklo_epi16(x[4], x[5]), a5 = _mm_unpackhi_epi16(x[4], x[5]);
            const __m128i a6 = _mm_unpacklo_epi16(x[6], x[7]), a7 = _mm_unpackhi_epi16(x[6], x[7]);
            const __m128i c0 = _mm_unpacklo_epi32(a0, a2), c1 = _mm_unpackhi_epi32(a0, a2);
            const __m128i c2 = _mm_unpacklo_epi32(a1, a3), c3 = _mm_unpackhi_epi32(a1, a3);
            const __m128i c4 = _mm_unpacklo_epi32(a4, a6), c5 = _mm_unpackhi_epi32(a4, a6);
            const __m128i c6 = _mm_unpacklo_epi32(a5, a7), c7 = _mm_unpackhi_epi32(a5, a7);
            const __m128i columns[8] = {_mm_unpacklo_epi64(c0, c4), _mm_unpackhi_epi64(c0, c4),
                                        _mm_unpacklo_epi64(c1, c5), _mm_unpackhi_epi64(c1, c5),
                                        _mm_unpacklo_epi64(c2, c6), _mm_unpackhi_epi64(c2, c6),
                                        _mm_unpacklo_epi64(c3, c7), _mm_unpackhi_epi64(c3, c7)};
#pragma GCC unroll 8
            for (int b = 0; b < 8; ++b) {
                _mm_store_si128(reinterpret_cast<__m128i*>(&blocks[octet * 8 + b][tile * 8]),
                                columns[b]);
            }
        }
    }
}

// Copies 64 pixels from column x0 of a row, repeating the last pixel past the right edge.
inline void CopyPaddedRow(const std::uint8_t* row, int x0, int width, std::uint8_t* out) {
    for (int i = 0; i < 64; ++i) {
        const int x = std::min(x0 + i, width - 1);
        out[3 * i] = row[3 * x];
        out[3 * i + 1] = row[3 * x + 1];
        out[3 * i + 2] = row[3 * x + 2];
    }
}

struct ScanState {
    BitWriter writer;
    int predictors[3] = {0, 0, 0};
};

// Encodes `blocks` MCUs (at most Lanes) from block column firstBlock of the 8 pixel rows.
template <int Lanes>
inline bool EncodeGroup(const ScanInput& input, const std::uint8_t* const rows[8], int firstBlock,
                        int blocks, ScanState& state, ByteSink& sink) {
    alignas(64) GroupPlanes<Lanes> planes;
    alignas(64) std::int16_t coefficients[3][Lanes][kBlockSize];
    alignas(16) std::uint8_t padded[64 * 3];
    for (int r = 0; r < 8; ++r) {
        for (int octet = 0; octet < Lanes / 8; ++octet) {
            const int x0 = (firstBlock + octet * 8) * 8;
            const std::uint8_t* source = rows[r] + static_cast<std::size_t>(x0) * 3;
            if (x0 + 64 > input.width) {
                CopyPaddedRow(rows[r], x0, input.width, padded);
                source = padded;
            }
            ConvertOctetRow(source, r, octet, planes);
        }
    }
    TransformPlane<Lanes>(planes.luminance, input.tables->luminanceDivisors.data(),
                          coefficients[0]);
    TransformPlane<Lanes>(planes.blueDifference, input.tables->chrominanceDivisors.data(),
                          coefficients[1]);
    TransformPlane<Lanes>(planes.redDifference, input.tables->chrominanceDivisors.data(),
                          coefficients[2]);

    const std::size_t worst = static_cast<std::size_t>(blocks) * 3 * kBlockWorstBytes + 16;
    if (static_cast<std::size_t>(sink.end - state.writer.out) < worst) {
        sink.next = state.writer.out;
        if (!sink.makeRoom(sink, worst)) {
            return false;
        }
        state.writer.out = sink.next;
    }
    for (int b = 0; b < blocks; ++b) {
        EncodeBlock(state.writer, coefficients[0][b], state.predictors[0], kLuminanceDc.data(),
                    kLuminanceAc.data());
        EncodeBlock(state.writer, coefficients[1][b], state.predictors[1], kChrominanceDc.data(),
                    kChrominanceAc.data());
        EncodeBlock(state.writer, coefficients[2][b], state.predictors[2], kChrominanceDc.data(),
                    kChrominanceAc.data());
    }
    return true;
}

// Encodes the MCUs of block row y: in groups of the widest width while more than 8 blocks
// remain, the rest in groups of 8.
inline bool EncodeBlockRow(const ScanInput& input, int y, ScanState& state, ByteSink& sink) {
    const std::size_t stride = static_cast<std::size_t>(input.width) * 3;
    const std::uint8_t* rows[8];
    for (int r = 0; r < 8; ++r) {
        rows[r] =
            input.pixels + static_cast<std::size_t>(std::min(y + r, input.height - 1)) * stride;
    }
    const int blocksAcross = (input.width + 7) / 8;
    int firstBlock = 0;
    if constexpr (kWidestGroup > 8) {
        for (; blocksAcross - firstBlock > 8; firstBlock += kWidestGroup) {
            const int blocks = std::min(kWidestGroup, blocksAcross - firstBlock);
            if (!EncodeGroup<kWidestGroup>(input, rows, firstBlock, blocks, state, sink)) {
                return false;
            }
        }
    }
    for (; firstBlock < blocksAcross; firstBlock += 8) {
        const int blocks = std::min(8, blocksAcross - firstBlock);
        if (!EncodeGroup<8>(input, rows, firstBlock, blocks, state, sink)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool DW_JPEG_SCAN_FUNCTION(const ScanInput& input, ByteSink& sink) {
    ScanState state;
    state.writer.out = sink.next;
    for (int y = 0; y < input.height; y += 8) {
        if (!EncodeBlockRow(input, y, state, sink)) {
            return false;
        }
    }
    // The final fill: at most 7 pending bits plus one, stuffed.
    sink.next = state.writer.out;
    if (!ReserveBytes(sink, 16)) {
        return false;
    }
    state.writer.out = sink.next;
    FinishBits(state.writer);
    sink.next = state.writer.out;
    return true;
}

} // namespace jpeg
