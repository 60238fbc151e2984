// Row kernels of the spatial median filter, one set per instruction set; chosen at run time.
#pragma once

#include <cstdint>

// Computes output columns radius..width - 1 - radius of one row from the unfiltered frame
// (source points at the row's first sample); width - 2 * radius must be at least the kernel's
// lane count, and scratch must hold (2 * radius + 2) * width samples.
using MedianRowFunction = void (*)(const std::uint16_t* source, int width, std::uint16_t* out,
                                   std::uint16_t* scratch);

struct MedianRowKernels {
    int lanes = 1;
    MedianRowFunction row3x3 = nullptr;
    MedianRowFunction row5x5 = nullptr;
};

MedianRowKernels ScalarMedianRows();
MedianRowKernels Sse2MedianRows();
MedianRowKernels Avx2MedianRows();   // only call on a processor with AVX2
MedianRowKernels Avx512MedianRows(); // only call on a processor with AVX-512 BW
