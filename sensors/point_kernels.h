// The per-point loops of the camera's conversion of depth samples into points and of their
// rotation: a plain version and vector versions that give the same floats, chosen by what the
// processor runs.
#pragma once

#include "camera/tof.h"

#include <cstdint>

struct PointKernels {
    // The points of one row of depth samples: (columnFactor[u] * z, rowFactor * z, -z), where
    // z is the sample, or NaN for NoMeasurement.
    void (*convertRow)(const std::uint16_t* depth, int count, const float* columnFactor,
                       float rowFactor, Point3* out) = nullptr;
    // Each point p becomes m * p, m a row-major 3 x 3 matrix.
    void (*rotate)(Point3* points, int count, const float* m) = nullptr;
    // convertRow, then rotate by first, then by second: the same floats in one pass.
    void (*convertRotateRow)(const std::uint16_t* depth, int count, const float* columnFactor,
                             float rowFactor, const float* first, const float* second,
                             Point3* out) = nullptr;
};

enum class PointKernelLevel { Plain, Sse2, Avx2 };

// The widest level the processor runs (SSE2 at least: every x86-64 processor has it).
PointKernelLevel BestPointKernelLevel();
// The kernels of a level; only ask for one the processor runs.
PointKernels PointKernelsAt(PointKernelLevel level);
PointKernels Avx2PointKernels(); // only call on a processor with AVX2

// Every level computes each coordinate with the same single-precision operations in the same
// order ((m00 * x + m01 * y) + m02 * z, never fused), so the floats are equal bit for bit; only
// the sign of a NaN may differ, which follows the order in which a compiler puts the operands
// of an addition of two NaNs.
