// The spatial median's row kernels for AVX-512 BW: 32 pixels per vector. Built with
// -mavx512bw; nothing here may be called unless the processor has AVX-512 BW.
#include "analysis/spatial_kernel.h"
#include "analysis/spatial_rows.h"

#include <immintrin.h>

namespace {

struct Avx512Ops {
    using V = __m512i;
    static constexpr int Lanes = 32;
    static V Load(const std::uint16_t* p) { return _mm512_loadu_si512(p); }
    static void Store(std::uint16_t* p, V v) { _mm512_storeu_si512(p, v); }
    static V Min(V a, V b) { return _mm512_min_epu16(a, b); }
    static V Max(V a, V b) { return _mm512_max_epu16(a, b); }
    static V AddOne(V a) { return _mm512_add_epi16(a, _mm512_set1_epi16(1)); }
    static V SubtractOne(V a) { return _mm512_sub_epi16(a, _mm512_set1_epi16(1)); }
};

} // namespace

MedianRowKernels Avx512MedianRows() {
    return {Avx512Ops::Lanes, MedianRow<Avx512Ops, 1>, MedianRow<Avx512Ops, 2>};
}
