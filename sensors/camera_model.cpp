// The camera's geometry: intrinsics per frame size and the ZYX rotation.
#include "sensors/camera_model.h"

#include <cmath>
#include <numbers>

// Turns a frame size or fields of view into pinhole intrinsics, and angles in degrees into a
// rotation matrix. The size default is the base of the rest: the field-of-view version overwrites
// only its focal lengths, and resolving falls back to it. Matrices and rays are plain values
// returned fresh, with no state shared between calls.
Intrinsics IntrinsicsForSize(int width, int height) {
    Intrinsics k;
    k.fx = static_cast<float>(width) / 2.0f;
    k.fy = k.fx;
    k.cx = static_cast<float>(width - 1) / 2.0f;
    k.cy = static_cast<float>(height - 1) / 2.0f;
    return k;
}

Intrinsics IntrinsicsForFieldOfView(int width, int height, double horizontalDegrees,
                                    double verticalDegrees) {
    const double toRadians = std::numbers::pi / 180.0;
    Intrinsics k = IntrinsicsForSize(width, height);
    // Angles outside the open range 0 to 180, and NaN, fail the test and keep the default focal
    // length. For 70 degrees at width 320, fx = 160 / tan(35) = about 228.5.
    if (horizontalDegrees > 0 && horizontalDegrees < 180) {
        k.fx = static_cast<float>(width / 2.0 / std::tan(horizontalDegrees * toRadians / 2));
    }
    // Copied after fx is final, so pixels stay square unless a vertical angle is given.
    k.fy = k.fx;
    if (verticalDegrees > 0 && verticalDegrees < 180) {
        k.fy = static_cast<float>(height / 2.0 / std::tan(verticalDegrees * toRadians / 2));
    }
    return k;
}

bool IntrinsicsUsable(const Intrinsics& k) {
    return std::isfinite(k.fx) && std::isfinite(k.fy) && std::isfinite(k.cx) &&
           std::isfinite(k.cy) && k.fx > 0 && k.fy > 0;
}

Intrinsics ResolveIntrinsics(const Intrinsics& k, int width, int height) {
    // All-zero optics fail the focal length test, so they resolve to the default too.
    return IntrinsicsUsable(k) ? k : IntrinsicsForSize(width, height);
}

bool IsDefaultIntrinsics(const Intrinsics& k, int width, int height) {
    if (k.fx == 0 && k.fy == 0 && k.cx == 0 && k.cy == 0) {
        return true;
    }
    const Intrinsics d = IntrinsicsForSize(width, height);
    // Exact comparison works because the defaults are whole or half pixels, which float holds
    // exactly at ordinary frame sizes.
    return k.fx == d.fx && k.fy == d.fy && k.cx == d.cx && k.cy == d.cy;
}

Rotation MultiplyRotations(const Rotation& a, const Rotation& b) {
    Rotation out;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
        }
    }
    return out;
}

Rotation TransposeRotation(const Rotation& r) {
    Rotation out;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out.m[i][j] = r.m[j][i];
        }
    }
    return out;
}

Rotation RotationZYX(double angleX, double angleY, double angleZ) {
    const double radians = std::numbers::pi / 180.0;
    const double sx = std::sin(angleX * radians), cx = std::cos(angleX * radians);
    const double sy = std::sin(angleY * radians), cy = std::cos(angleY * radians);
    const double sz = std::sin(angleZ * radians), cz = std::cos(angleZ * radians);
    // A Rotation starts as the identity, so only the four entries that differ are set.
    Rotation rx;
    rx.m[1][1] = cx;
    rx.m[1][2] = -sx;
    rx.m[2][1] = sx;
    rx.m[2][2] = cx;
    Rotation ry;
    ry.m[0][0] = cy;
    ry.m[0][2] = sy;
    ry.m[2][0] = -sy;
    ry.m[2][2] = cy;
    Rotation rz;
    rz.m[0][0] = cz;
    rz.m[0][1] = -sz;
    rz.m[1][0] = sz;
    rz.m[1][1] = cz;
    // The rightmost factor acts on the point first, so swapping factors changes the result.
    return MultiplyRotations(rz, MultiplyRotations(ry, rx));
}

Vector3 RotateVector(const Rotation& r, const Vector3& v) {
    return {r.m[0][0] * v.x + r.m[0][1] * v.y + r.m[0][2] * v.z,
            r.m[1][0] * v.x + r.m[1][1] * v.y + r.m[1][2] * v.z,
            r.m[2][0] * v.x + r.m[2][1] * v.y + r.m[2][2] * v.z};
}

Vector3 PixelRay(const Intrinsics& k, double column, double row) {
    // Rows count downwards while y points up, hence the minus. Needs non-zero focal lengths.
    return {(column - k.cx) / k.fx, -(row - k.cy) / k.fy, -1.0};
}
