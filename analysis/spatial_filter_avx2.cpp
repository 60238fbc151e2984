// The spatial median's row kernels for AVX2: 16 pixels per vector. Built with -mavx2; nothing
// here may be called unless the processor has AVX2.
#include "analysis/spatial_kernel.h"
#include "analysis/spatial_rows.h"

#include <immintrin.h>

namespace {

struct Avx2Ops {
    using V = __m256i;
    static constexpr int Lanes = 16;
    static V Load(const std::uint16_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static void Store(std::uint16_t* p, V v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
    static V Min(V a, V b) { return _mm256_min_epu16(a, b); }
    static V Max(V a, V b) { return _mm256_max_epu16(a, b); }
    static V AddOne(V a) { return _mm256_add_epi16(a, _mm256_set1_epi16(1)); }
    static V SubtractOne(V a) { return _mm256_sub_epi16(a, _mm256_set1_epi16(1)); }
};

} // namespace

MedianRowKernels Avx2MedianRows() {
    return {Avx2Ops::Lanes, MedianRow<Avx2Ops, 1>, MedianRow<Avx2Ops, 2>};
}
