// The point loops as templates over a set of vector operations (Ops), shared by the
// translation units built for each instruction set, so each gets its own copies.
#pragma once

#include "camera/tof.h"

#include <cstdint>
#include <limits>

// Ops provides: F (a vector of Ops::Lanes floats), I (as many 32-bit integers), Set1, Add, Mul,
// Negate, LoadSamples (16-bit samples widened), SamplesToFloats (NoMeasurement becoming the
// NaN given), LoadFloats, LoadPoints and StorePoints (x, y and z vectors from and to
// consecutive Point3 records).

// The plain form of one point of a row, which the vector loops use for what is left over.
inline Point3 ConvertedPoint(std::uint16_t sample, float columnFactor, float rowFactor) {
    const float z = sample == NoMeasurement ? std::numeric_limits<float>::quiet_NaN()
                                            : static_cast<float>(sample);
    return {columnFactor * z, rowFactor * z, -z};
}

inline Point3 RotatedPoint(const Point3& p, const float* m) {
    const float x = p.x, y = p.y, z = p.z;
    return {m[0] * x + m[1] * y + m[2] * z, m[3] * x + m[4] * y + m[5] * z,
            m[6] * x + m[7] * y + m[8] * z};
}

template <class Ops>
void ConvertRowKernel(const std::uint16_t* depth, int count, const float* columnFactor,
                      float rowFactor, Point3* out) {
    using F = typename Ops::F;
    const F rowFactorV = Ops::Set1(rowFactor);
    const F nan = Ops::Set1(std::numeric_limits<float>::quiet_NaN());
    int u = 0;
    for (; u + Ops::Lanes <= count; u += Ops::Lanes) {
        const F z = Ops::SamplesToFloats(Ops::LoadSamples(depth + u), nan);
        Ops::StorePoints(out + u, Ops::Mul(Ops::LoadFloats(columnFactor + u), z),
                         Ops::Mul(rowFactorV, z), Ops::Negate(z));
    }
    for (; u < count; ++u) {
        out[u] = ConvertedPoint(depth[u], columnFactor[u], rowFactor);
    }
}

template <class Ops> void RotateKernel(Point3* points, int count, const float* m) {
    using F = typename Ops::F;
    F r[9];
    for (int i = 0; i < 9; ++i) {
        r[i] = Ops::Set1(m[i]);
    }
    int i = 0;
    for (; i + Ops::Lanes <= count; i += Ops::Lanes) {
        F x, y, z;
        Ops::LoadPoints(points + i, x, y, z);
        const F nx = Ops::Add(Ops::Add(Ops::Mul(r[0], x), Ops::Mul(r[1], y)), Ops::Mul(r[2], z));
        const F ny = Ops::Add(Ops::Add(Ops::Mul(r[3], x), Ops::Mul(r[4], y)), Ops::Mul(r[5], z));
        const F nz = Ops::Add(Ops::Add(Ops::Mul(r[6], x), Ops::Mul(r[7], y)), Ops::Mul(r[8], z));
        Ops::StorePoints(points + i, nx, ny, nz);
    }
    for (; i < count; ++i) {
        points[i] = RotatedPoint(points[i], m);
    }
}

template <class Ops>
void ConvertRotateRowKernel(const std::uint16_t* depth, int count, const float* columnFactor,
                            float rowFactor, const float* first, const float* second, Point3* out) {
    using F = typename Ops::F;
    const F rowFactorV = Ops::Set1(rowFactor);
    const F nan = Ops::Set1(std::numeric_limits<float>::quiet_NaN());
    F m[9], n[9];
    for (int i = 0; i < 9; ++i) {
        m[i] = Ops::Set1(first[i]);
        n[i] = Ops::Set1(second[i]);
    }
    int u = 0;
    for (; u + Ops::Lanes <= count; u += Ops::Lanes) {
        const F z = Ops::SamplesToFloats(Ops::LoadSamples(depth + u), nan);
        const F x0 = Ops::Mul(Ops::LoadFloats(columnFactor + u), z);
        const F y0 = Ops::Mul(rowFactorV, z);
        const F z0 = Ops::Negate(z);
        const F x1 = Ops::Add(Ops::Add(Ops::Mul(m[0], x0), Ops::Mul(m[1], y0)), Ops::Mul(m[2], z0));
        const F y1 = Ops::Add(Ops::Add(Ops::Mul(m[3], x0), Ops::Mul(m[4], y0)), Ops::Mul(m[5], z0));
        const F z1 = Ops::Add(Ops::Add(Ops::Mul(m[6], x0), Ops::Mul(m[7], y0)), Ops::Mul(m[8], z0));
        Ops::StorePoints(
            out + u, Ops::Add(Ops::Add(Ops::Mul(n[0], x1), Ops::Mul(n[1], y1)), Ops::Mul(n[2], z1)),
            Ops::Add(Ops::Add(Ops::Mul(n[3], x1), Ops::Mul(n[4], y1)), Ops::Mul(n[5], z1)),
            Ops::Add(Ops::Add(Ops::Mul(n[6], x1), Ops::Mul(n[7], y1)), Ops::Mul(n[8], z1)));
    }
    for (; u < count; ++u) {
        out[u] = RotatedPoint(
            RotatedPoint(ConvertedPoint(depth[u], columnFactor[u], rowFactor), first), second);
    }
}
