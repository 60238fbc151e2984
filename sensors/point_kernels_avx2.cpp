// The point loops for AVX2: eight points per vector. Built with -mavx2; nothing here may be
// called unless the processor has AVX2.
#include "sensors/point_kernel_body.h"
#include "sensors/point_kernels.h"

#include <immintrin.h>

namespace {

// Gives the shared point loops eight-lane operations and hands out the loops built on them.
// Conversion widens a row's samples, puts NaN where nothing was measured, scales and stores
// interleaved points; rotation splits such points into x, y and z vectors, combines them and
// stores them back. No state is kept, and loads and stores need no vector alignment.
struct Avx2Ops {
    using F = __m256;
    using I = __m256i;
    static constexpr int Lanes = 8;
    static F Set1(float value) { return _mm256_set1_ps(value); }
    static F Add(F a, F b) { return _mm256_add_ps(a, b); }
    static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
    // Flipping the sign bit turns 0 into -0 as the plain -z does; subtracting from zero would give
    // +0 and break bit equality.
    static F Negate(F a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
    static F LoadFloats(const float* p) { return _mm256_loadu_ps(p); }
    static I LoadSamples(const std::uint16_t* p) {
        // Reads exactly eight samples (16 bytes). Zero extension keeps large ones positive: 40000
        // stays 40000 and does not become -25536.
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static F SamplesToFloats(I samples, F nan) {
        const F none =
            _mm256_castsi256_ps(_mm256_cmpeq_epi32(samples, _mm256_set1_epi32(NoMeasurement)));
        return _mm256_blendv_ps(_mm256_cvtepi32_ps(samples), nan, none);
    }
    // Points 0..3 in the low half of each vector and 4..7 in the high half, each half laid out
    // as for four points (x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3), then shuffled per half.
    static void LoadPoints(const Point3* p, F& x, F& y, F& z) {
        const float* f = &p->x;
        // At three floats per point, point 4 starts at float 12, so a holds x0 y0 z0 x1 low and x4
        // y4 z4 x5 high.
        const F a =
            _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(f)), _mm_loadu_ps(f + 12), 1);
        const F b = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(f + 4)),
                                         _mm_loadu_ps(f + 16), 1);
        const F c = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(f + 8)),
                                         _mm_loadu_ps(f + 20), 1);
        const F xs = _mm256_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2));
        // Elements 0 and 3 of a, then 0 and 2 of xs (x2 x2 x3 x3), give x0 x1 x2 x3; the high half
        // gets x4 to x7 alike.
        x = _mm256_shuffle_ps(a, xs, _MM_SHUFFLE(2, 0, 3, 0));
        const F ys0 = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));
        const F ys1 = _mm256_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));
        y = _mm256_shuffle_ps(ys0, ys1, _MM_SHUFFLE(2, 0, 2, 0));
        const F zs = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));
        z = _mm256_shuffle_ps(zs, c, _MM_SHUFFLE(3, 0, 2, 0));
    }
    static void StorePoints(Point3* p, F x, F y, F z) {
        float* f = &p->x;
        const F x0y0 = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(0, 0, 0, 0));
        const F z0x1 = _mm256_shuffle_ps(z, x, _MM_SHUFFLE(1, 1, 0, 0));
        const F y1z1 = _mm256_shuffle_ps(y, z, _MM_SHUFFLE(1, 1, 1, 1));
        const F x2y2 = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(2, 2, 2, 2));
        const F z2x3 = _mm256_shuffle_ps(z, x, _MM_SHUFFLE(3, 3, 2, 2));
        const F y3z3 = _mm256_shuffle_ps(y, z, _MM_SHUFFLE(3, 3, 3, 3));
        const F a = _mm256_shuffle_ps(x0y0, z0x1, _MM_SHUFFLE(2, 0, 2, 0));
        const F b = _mm256_shuffle_ps(y1z1, x2y2, _MM_SHUFFLE(2, 0, 2, 0));
        const F c = _mm256_shuffle_ps(z2x3, y3z3, _MM_SHUFFLE(2, 0, 2, 0));
        // The low halves of a, b and c are floats 0 to 11 and the high halves 12 to 23; storing
        // whole vectors would interleave points 0 to 3 with 4 to 7.
        _mm_storeu_ps(f, _mm256_castps256_ps128(a));
        _mm_storeu_ps(f + 4, _mm256_castps256_ps128(b));
        _mm_storeu_ps(f + 8, _mm256_castps256_ps128(c));
        _mm_storeu_ps(f + 12, _mm256_extractf128_ps(a, 1));
        _mm_storeu_ps(f + 16, _mm256_extractf128_ps(b, 1));
        _mm_storeu_ps(f + 20, _mm256_extractf128_ps(c, 1));
    }
};

} // namespace

PointKernels Avx2PointKernels() {
    return {ConvertRowKernel<Avx2Ops>, RotateKernel<Avx2Ops>, ConvertRotateRowKernel<Avx2Ops>};
}
