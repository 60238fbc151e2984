// The point loops: the plain version, SSE2, and the choice of the widest level the processor
// runs.
#include "sensors/point_kernels.h"

#include "sensors/point_kernel_body.h"

#include <emmintrin.h>

namespace {

void ConvertRowPlain(const std::uint16_t* depth, int count, const float* columnFactor,
                     float rowFactor, Point3* out) {
    for (int u = 0; u < count; ++u) {
        out[u] = ConvertedPoint(depth[u], columnFactor[u], rowFactor);
    }
}

void RotatePlain(Point3* points, int count, const float* m) {
    for (int i = 0; i < count; ++i) {
        points[i] = RotatedPoint(points[i], m);
    }
}

void ConvertRotateRowPlain(const std::uint16_t* depth, int count, const float* columnFactor,
                           float rowFactor, const float* first, const float* second, Point3* out) {
    ConvertRowPlain(depth, count, columnFactor, rowFactor, out);
    RotatePlain(out, count, first);
    RotatePlain(out, count, second);
}

// Four points per vector.
struct Sse2Ops {
    using F = __m128;
    using I = __m128i;
    static constexpr int Lanes = 4;
    static F Set1(float value) { return _mm_set1_ps(value); }
    static F Add(F a, F b) { return _mm_add_ps(a, b); }
    static F Mul(F a, F b) { return _mm_mul_ps(a, b); }
    static F Negate(F a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
    static F LoadFloats(const float* p) { return _mm_loadu_ps(p); }
    static I LoadSamples(const std::uint16_t* p) {
        return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                  _mm_setzero_si128());
    }
    static F SamplesToFloats(I samples, F nan) {
        const F none = _mm_castsi128_ps(_mm_cmpeq_epi32(samples, _mm_set1_epi32(NoMeasurement)));
        return _mm_or_ps(_mm_and_ps(none, nan), _mm_andnot_ps(none, _mm_cvtepi32_ps(samples)));
    }
    // Points p[0..3], 12 floats x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3, as x, y and z vectors.
    static void LoadPoints(const Point3* p, F& x, F& y, F& z) {
        const float* f = &p->x;
        const F a = _mm_loadu_ps(f);
        const F b = _mm_loadu_ps(f + 4);
        const F c = _mm_loadu_ps(f + 8);
        const F xs = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2)); // x2 x2 x3 x3
        x = _mm_shuffle_ps(a, xs, _MM_SHUFFLE(2, 0, 3, 0));
        const F ys0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1)); // y0 y0 y1 y1
        const F ys1 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3)); // y2 y2 y3 y3
        y = _mm_shuffle_ps(ys0, ys1, _MM_SHUFFLE(2, 0, 2, 0));
        const F zs = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2)); // z0 z0 z1 z1
        z = _mm_shuffle_ps(zs, c, _MM_SHUFFLE(3, 0, 2, 0));
    }
    static void StorePoints(Point3* p, F x, F y, F z) {
        float* f = &p->x;
        const F x0y0 = _mm_shuffle_ps(x, y, _MM_SHUFFLE(0, 0, 0, 0)); // x0 x0 y0 y0
        const F z0x1 = _mm_shuffle_ps(z, x, _MM_SHUFFLE(1, 1, 0, 0)); // z0 z0 x1 x1
        const F y1z1 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(1, 1, 1, 1)); // y1 y1 z1 z1
        const F x2y2 = _mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 2, 2, 2)); // x2 x2 y2 y2
        const F z2x3 = _mm_shuffle_ps(z, x, _MM_SHUFFLE(3, 3, 2, 2)); // z2 z2 x3 x3
        const F y3z3 = _mm_shuffle_ps(y, z, _MM_SHUFFLE(3, 3, 3, 3)); // y3 y3 z3 z3
        _mm_storeu_ps(f, _mm_shuffle_ps(x0y0, z0x1, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(f + 4, _mm_shuffle_ps(y1z1, x2y2, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(f + 8, _mm_shuffle_ps(z2x3, y3z3, _MM_SHUFFLE(2, 0, 2, 0)));
    }
};

} // namespace

PointKernelLevel BestPointKernelLevel() {
    static const PointKernelLevel best = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? PointKernelLevel::Avx2 : PointKernelLevel::Sse2;
    }();
    return best;
}

PointKernels PointKernelsAt(PointKernelLevel level) {
    switch (level) {
    case PointKernelLevel::Avx2:
        return Avx2PointKernels();
    case PointKernelLevel::Sse2:
        return {ConvertRowKernel<Sse2Ops>, RotateKernel<Sse2Ops>, ConvertRotateRowKernel<Sse2Ops>};
    case PointKernelLevel::Plain:
        break;
    }
    return {ConvertRowPlain, RotatePlain, ConvertRotateRowPlain};
}
