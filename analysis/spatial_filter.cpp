// The spatial median filter and its run-time choice of vector width.
#include "analysis/depth_filters.h"
#include "analysis/spatial_kernel.h"
#include "analysis/spatial_rows.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <vector>

namespace {

// Plain per-pixel version of the median network.
struct ScalarOps {
    using V = std::uint16_t;
    static constexpr int Lanes = 1;
    static V Load(const std::uint16_t* p) { return *p; }
    static void Store(std::uint16_t* p, V v) { *p = v; }
    static V Min(V a, V b) { return a < b ? a : b; }
    static V Max(V a, V b) { return a < b ? b : a; }
    // The sum is an int, so the cast is what wraps 65535 to 0, as the 16-bit vector lanes do by
    // themselves.
    static V AddOne(V a) { return static_cast<V>(a + 1); }
    static V SubtractOne(V a) { return static_cast<V>(a - 1); }
};

// SSE2, which every x86-64 processor has: 8 pixels per vector. It has no unsigned 16-bit
// minimum, so a saturating difference stands in: min(a, b) = a - (a -sat b).
struct Sse2Ops {
    using V = __m128i;
    static constexpr int Lanes = 8;
    static V Load(const std::uint16_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static void Store(std::uint16_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static V Min(V a, V b) { return _mm_sub_epi16(a, _mm_subs_epu16(a, b)); }
    // The saturating difference is zero unless a is larger: for a = 7, b = 5 this gives 5 + 2 = 7,
    // for a = 3, b = 5 it gives 5 + 0 = 5.
    static V Max(V a, V b) { return _mm_add_epi16(b, _mm_subs_epu16(a, b)); }
    static V AddOne(V a) { return _mm_add_epi16(a, _mm_set1_epi16(1)); }
    static V SubtractOne(V a) { return _mm_sub_epi16(a, _mm_set1_epi16(1)); }
};

// Does not ask the processor, so the caller must pass a level it can run.
MedianRowKernels KernelsFor(SimdLevel level) {
    switch (level) {
    case SimdLevel::Avx512:
        return Avx512MedianRows();
    case SimdLevel::Avx2:
        return Avx2MedianRows();
    case SimdLevel::Sse2:
        return Sse2MedianRows();
    case SimdLevel::Scalar:
        break;
    }
    return ScalarMedianRows();
}

// One step down; Scalar stays Scalar.
SimdLevel NarrowerLevel(SimdLevel level) {
    switch (level) {
    case SimdLevel::Avx512:
        return SimdLevel::Avx2;
    case SimdLevel::Avx2:
        return SimdLevel::Sse2;
    default:
        return SimdLevel::Scalar;
    }
}

} // namespace

MedianRowKernels ScalarMedianRows() {
    return {ScalarOps::Lanes, MedianRow<ScalarOps, 1>, MedianRow<ScalarOps, 2>};
}

MedianRowKernels Sse2MedianRows() {
    return {Sse2Ops::Lanes, MedianRow<Sse2Ops, 1>, MedianRow<Sse2Ops, 2>};
}

SimdLevel BestSimdLevel() {
    // Worked out on the first call and kept. AVX-512 needs both feature bits, because the 16-bit
    // minimum, maximum and add belong to BW and not to F.
    static const SimdLevel best = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
            return SimdLevel::Avx512;
        }
        if (__builtin_cpu_supports("avx2")) {
            return SimdLevel::Avx2;
        }
        return SimdLevel::Sse2;
    }();
    return best;
}

void FilterDepthSpatial(FrameDepth& depth, int strength) {
    FilterDepthSpatial(depth, strength, BestSimdLevel());
}

// Output rows wait in a ring of radius + 1 rows and go back into the frame once no later
// output needs the original row they replace, so every block is read unfiltered.
void FilterDepthSpatial(FrameDepth& depth, int strength, SimdLevel level) {
    if (strength <= 0) {
        return;
    }
    // Strength 1 takes 3 x 3 blocks, any higher strength 5 x 5.
    const int radius = strength == 1 ? 1 : 2;
    const int width = depth.width;
    const int height = depth.height;
    // A frame smaller than one block, or with a buffer too short for its size, stays as it is.
    // Negative sizes fail the first two tests, before the casts could turn them into huge values.
    if (width < 2 * radius + 1 || height < 2 * radius + 1 ||
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) > depth.data.size()) {
        return;
    }
    MedianRowKernels kernels = KernelsFor(level);
    // A kernel needs at least one full vector of output columns. With width 20 and radius 2 there
    // are 16, so 32 lanes step down to 16. Scalar always fits, which ends the loop.
    while (width - 2 * radius < kernels.lanes) {
        level = NarrowerLevel(level);
        kernels = KernelsFor(level);
    }
    const MedianRowFunction row = radius == 1 ? kernels.row3x3 : kernels.row5x5;
    const int ringRows = radius + 1;
    std::vector<std::uint16_t> pending(static_cast<std::size_t>(ringRows) * width);
    // Room for the 2 * radius + 1 sorted rows of the columns and one more for each column's
    // largest valid sample.
    std::vector<std::uint16_t> scratch(static_cast<std::size_t>(2 * radius + 2) * width);
    std::uint16_t* data = depth.data.data();
    // Only interior columns are copied back; the kernel leaves the ring's outer columns unset, and
    // the frame's border keeps its samples.
    const std::size_t interiorBytes = sizeof(std::uint16_t) * (width - 2 * radius);
    auto writeBack = [&](int outputRow) {
        const std::uint16_t* from =
            pending.data() + static_cast<std::size_t>(outputRow % ringRows) * width + radius;
        std::memcpy(data + static_cast<std::size_t>(outputRow) * width + radius, from,
                    interiorBytes);
    };
    for (int r = radius; r < height - radius; ++r) {
        row(data + static_cast<std::size_t>(r) * width, width,
            pending.data() + static_cast<std::size_t>(r % ringRows) * width, scratch.data());
        // With radius 2, output 4 is the last to read original row 2, so row 2 goes back now. That
        // frees ring slot 2 for output 5. The test skips the top border, which has no output.
        if (r - radius >= radius) {
            writeBack(r - radius);
        }
    }
    // The last outputs are still in the ring. The maximum matters for short frames: height 5 with
    // radius 2 has only output row 2, while height - 2 * radius is 1.
    for (int r = std::max(radius, height - 2 * radius); r < height - radius; ++r) {
        writeBack(r);
    }
}
