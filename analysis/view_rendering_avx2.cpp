// The view rendering kernel for AVX2: eight pixels per vector. Built with -mavx2; nothing here
// may be called unless the processor has AVX2.
#include "analysis/view_kernel.h"

#include <immintrin.h>

namespace {

// Stateless static operations that the kernel templates take as their vector type. Comparisons
// yield masks, all ones or all zeros per lane, which the And, Or, Select and MaskBits operations
// consume. The struct sits in an unnamed namespace, so templates instantiated with it stay local
// to this translation unit, the one built with -mavx2.
struct Avx2Ops {
    using F = __m256;
    using I = __m256i;
    static constexpr int Lanes = 8;
    static F Set1F(float value) { return _mm256_set1_ps(value); }
    static I Set1I(std::int32_t value) { return _mm256_set1_epi32(value); }
    static F ZeroF() { return _mm256_setzero_ps(); }
    static I ZeroI() { return _mm256_setzero_si256(); }
    static F Add(F a, F b) { return _mm256_add_ps(a, b); }
    static I Add(I a, I b) { return _mm256_add_epi32(a, b); }
    static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
    // With a NaN in either operand the instruction returns the second one, so operand order
    // matters: Min(NaN, 5) is 5 but Min(5, NaN) is NaN. Max behaves the same way.
    static F Min(F a, F b) { return _mm256_min_ps(a, b); }
    static F Max(F a, F b) { return _mm256_max_ps(a, b); }
    // The ordered, quiet comparisons give a zero mask for a NaN operand, so a NaN lane fails all
    // four of these tests.
    static F CmpLt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static F CmpLe(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static F CmpGt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static F CmpGe(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static F AndF(F a, F b) { return _mm256_and_ps(a, b); }
    static F OrF(F a, F b) { return _mm256_or_ps(a, b); }
    static I AndI(I a, I b) { return _mm256_and_si256(a, b); }
    static I OrI(I a, I b) { return _mm256_or_si256(a, b); }
    // The first operand is the one inverted: the result is ~a & b.
    static I AndNotI(I a, I b) { return _mm256_andnot_si256(a, b); }
    template <int Bits> static I ShiftLeft(I a) { return _mm256_slli_epi32(a, Bits); }
    template <int Bits> static I ShiftRight(I a) { return _mm256_srli_epi32(a, Bits); }
    // The intrinsic takes its last-but-one operand where the mask is set, hence b before a. It
    // decides byte by byte on the top bit, so a mask must fill whole lanes.
    static I Select(I mask, I a, I b) { return _mm256_blendv_epi8(b, a, mask); }
    static int MaskBits(F mask) { return _mm256_movemask_ps(mask); }
    // Truncates towards zero; NaN and values beyond the int range become INT_MIN.
    static I ToInts(F a) { return _mm256_cvttps_epi32(a); }
    static F ToFloats(I a) { return _mm256_cvtepi32_ps(a); }
    static I AsInts(F a) { return _mm256_castps_si256(a); }
    static F AsFloats(I a) { return _mm256_castsi256_ps(a); }
    static I MulIndex(I a, I b) { return _mm256_mullo_epi32(a, b); }
    // Points 0..3 in the low half of each vector and 4..7 in the high half, each half laid out
    // as for four points (x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3), then shuffled per half.
    static void LoadPoints(const Point3* p, F& x, F& y, F& z) {
        // Eight points are read as 24 consecutive floats, which needs Point3 to be x, y, z without
        // padding.
        const float* f = &p->x;
        const F a =
            _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(f)), _mm_loadu_ps(f + 12), 1);
        const F b = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(f + 4)),
                                         _mm_loadu_ps(f + 16), 1);
        const F c = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(f + 8)),
                                         _mm_loadu_ps(f + 20), 1);
        // Lower half: x2 x2 x3 x3, from which the next line joins x0 x1 with x2 x3.
        const F xs = _mm256_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2));
        x = _mm256_shuffle_ps(a, xs, _MM_SHUFFLE(2, 0, 3, 0));
        // Lower half: y0 y0 y1 y1 here and y2 y2 y3 y3 below; taking every other lane leaves y0 y1
        // y2 y3.
        const F ys0 = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));
        const F ys1 = _mm256_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));
        y = _mm256_shuffle_ps(ys0, ys1, _MM_SHUFFLE(2, 0, 2, 0));
        const F zs = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));
        z = _mm256_shuffle_ps(zs, c, _MM_SHUFFLE(3, 0, 2, 0));
    }
    static I LoadSamples(const std::uint16_t* p) {
        // Zero extension keeps a sample of 65535 positive.
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static F ReverseF(F a) {
        return _mm256_permutevar8x32_ps(a, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    }
    static I ReverseI(I a) {
        return _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    }
    static void StoreF(float* p, F a) { _mm256_storeu_ps(p, a); }
    static void StoreI(std::uint32_t* p, I a) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a);
    }
    static I LoadI(const std::uint32_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    // Red, green and blue of each word to the front of its half, the two halves' 12 bytes
    // together, then 16 + 8 bytes stored.
    static void StoreRgb(std::uint8_t* p, I colours) {
        // An index of -1 writes zero, so each half ends in an empty word.
        const I packed = _mm256_shuffle_epi8(
            colours, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1,
                                      2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
        // Moves those empty words, 3 and 7, to the end; a byte shuffle alone cannot cross the
        // halves.
        const I together =
            _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(together));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(together, 1));
    }
    // Bytes 0..15 and 12..27 as the two halves, then each half's first 12 bytes spread into
    // four words.
    static I LoadRgb(const std::uint8_t* p) {
        // Reads 28 bytes, four beyond the eight pixels, so those must be readable too.
        const I bytes = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
        return _mm256_shuffle_epi8(bytes, _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9,
                                                           10, 11, -1, 0, 1, 2, -1, 3, 4, 5, -1, 6,
                                                           7, 8, -1, 9, 10, 11, -1));
    }
};

} // namespace

RenderKernels Avx2RenderKernels() {
    return {RenderKernel<Avx2Ops>, StagePicture<Avx2Ops>, UnstagePicture<Avx2Ops>};
}
