// The vector widths the hot loops come in, chosen at run time by what the processor runs.
#pragma once

// Every level gives the same results; Scalar is the plain walk.
enum class SimdLevel { Scalar, Sse2, Avx2, Avx512 };
SimdLevel BestSimdLevel(); // the widest the processor runs
