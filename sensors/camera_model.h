// The camera's geometry: its own axes, the pinhole intrinsics of a frame size and the ZYX
// rotation that turns camera points into the room's orientation.
#pragma once

#include "camera/tof.h"

// Camera axes: x to the right of the image, y up the image, z out of the lens towards the
// viewer, so the camera looks along -z. A depth sample is the distance along the optical axis
// in millimetres, so the point of a sample has z = -depth. Intrinsics (camera/tof.h) hold the
// focal lengths and principal point in pixels.

// The default optics: the same 90 x 73.7 degree field of view at every frame size:
// fx = fy = width / 2, principal point in the middle of the frame ((width - 1) / 2,
// (height - 1) / 2).
Intrinsics IntrinsicsForSize(int width, int height);
// The optics of a camera that gives only its fields of view (degrees, full angles), with the
// principal point in the middle of the frame. 90 wide and 0 high gives the default optics.
Intrinsics IntrinsicsForFieldOfView(int width, int height, double horizontalDegrees,
                                    double verticalDegrees);
// True when the optics can convert samples: positive, finite focal lengths and a finite centre.
bool IntrinsicsUsable(const Intrinsics& k);
// The optics a frame is converted with: its own when usable, else the default of its size.
Intrinsics ResolveIntrinsics(const Intrinsics& k, int width, int height);
// True when the optics equal the default of the frame size (or are zero, which stands for it).
bool IsDefaultIntrinsics(const Intrinsics& k, int width, int height);

// A 3 x 3 rotation, row-major: out = m * in.
struct Rotation {
    double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};

// Rz(angleZ) * Ry(angleY) * Rx(angleX), angles in degrees, each a right-handed (counter-clockwise
// when the axis points at the viewer) rotation of the points about a fixed room axis: first about
// x, then about y, then about z.
Rotation RotationZYX(double angleX, double angleY, double angleZ);
Rotation MultiplyRotations(const Rotation& a, const Rotation& b);
Rotation TransposeRotation(const Rotation& r);

struct Vector3 {
    double x = 0;
    double y = 0;
    double z = 0;
};
Vector3 RotateVector(const Rotation& r, const Vector3& v);

// The direction, in camera axes, of the ray through the centre of pixel (column, row); its z
// component is -1, so a hit at ray parameter t lies at depth t.
Vector3 PixelRay(const Intrinsics& k, double column, double row);
