// Tests of the camera's geometry: intrinsics, the pinhole conversion and the ZYX rotation.
#include "camera/tof.h"
#include "sensors/camera_model.h"

#include <cmath>
#include <gtest/gtest.h>

// Checks the camera geometry against hand-worked numbers, then checks that Frame3d's conversion
// and rotation agree with it. The first tests call the camera model directly; the later ones fill
// a depth frame, convert it and look up points at row * width + column. Convert has to run before
// RotateZYX, which turns the stored points in place. No test sets intrinsics on its frame, so the
// expected points rest on the default optics.
TEST(CameraModel, IntrinsicsPerFrameSize) {
    struct Row {
        const char* name;
        int width, height;
        float fx, fy, cx, cy;
    };
    const Row rows[] = {
        {"320 x 240", 320, 240, 160, 160, 159.5f, 119.5f},
        {"640 x 480", 640, 480, 320, 320, 319.5f, 239.5f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Intrinsics k = IntrinsicsForSize(row.width, row.height);
        EXPECT_EQ(k.fx, row.fx);
        EXPECT_EQ(k.fy, row.fy);
        EXPECT_EQ(k.cx, row.cx);
        EXPECT_EQ(k.cy, row.cy);
    }
}

TEST(CameraModel, RotationZyxConvention) {
    struct Row {
        const char* name;
        double angleX, angleY, angleZ;
        Vector3 in, expected;
    };
    // The rows with two angles pin the order. For 90, 0, 90 the x turn takes (0, 0, -1) to (0, 1,
    // 0) and the z turn takes that to (-1, 0, 0); with z first the result would be (0, 1, 0).
    const Row rows[] = {
        {"identity", 0, 0, 0, {1, 2, 3}, {1, 2, 3}},
        {"AngleX 90 turns the optical axis to +y", 90, 0, 0, {0, 0, -1}, {0, 1, 0}},
        {"AngleX 90 turns image up into room up", 90, 0, 0, {0, 1, 0}, {0, 0, 1}},
        {"AngleX 90 keeps image right as room +x", 90, 0, 0, {1, 0, 0}, {1, 0, 0}},
        {"AngleX 0 looks straight down", 0, 0, 0, {0, 0, -1}, {0, 0, -1}},
        {"AngleX 60 looks 30 degrees below the horizon",
         60,
         0,
         0,
         {0, 0, -1},
         {0, std::sqrt(3.0) / 2, -0.5}},
        {"AngleY 90 turns z into x", 0, 90, 0, {0, 0, 1}, {1, 0, 0}},
        {"AngleZ 90 turns x into y", 0, 0, 90, {1, 0, 0}, {0, 1, 0}},
        {"x first, then z", 90, 0, 90, {0, 0, -1}, {-1, 0, 0}},
        {"x first, then y", 90, 90, 0, {0, 1, 0}, {1, 0, 0}},
        {"negative angles turn back", -90, 0, 0, {0, 0, 1}, {0, 1, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Vector3 out = RotateVector(RotationZYX(row.angleX, row.angleY, row.angleZ), row.in);
        // The sine and cosine of 90 degrees in radians are not exact in double, so results are
        // compared within a small tolerance.
        EXPECT_NEAR(out.x, row.expected.x, 1e-12);
        EXPECT_NEAR(out.y, row.expected.y, 1e-12);
        EXPECT_NEAR(out.z, row.expected.z, 1e-12);
    }
}

TEST(CameraModel, RotationComposesAsZTimesYTimesX) {
    // Three different non-zero angles, one of them negative, so a swapped factor or a lost sign
    // shows up in the matrix.
    const Rotation all = RotationZYX(20, -35, 110);
    const Rotation steps = MultiplyRotations(
        RotationZYX(0, 0, 110), MultiplyRotations(RotationZYX(0, -35, 0), RotationZYX(20, 0, 0)));
    // The transpose of a rotation is its inverse, so this product must be the identity.
    const Rotation back = MultiplyRotations(TransposeRotation(all), all);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(all.m[i][j], steps.m[i][j], 1e-12);
            EXPECT_NEAR(back.m[i][j], i == j ? 1.0 : 0.0, 1e-12);
        }
    }
}

// Fills only the first width * height samples, so the size must be positive and fit the frame's
// buffer. The intrinsics are left as FrameDepth sets them.
static FrameDepth DepthFrame(int width, int height, std::uint16_t fill) {
    FrameDepth depth;
    depth.width = width;
    depth.height = height;
    depth.sampleCount = width * height;
    std::fill(depth.data.begin(), depth.data.begin() + width * height, fill);
    return depth;
}

TEST(Frame3d, ConvertThroughThePinhole) {
    struct Row {
        const char* name;
        int width, height, column, row;
        std::uint16_t depth;
        Point3 expected;
    };
    // Expected points are the pixel's ray times the depth. For the first pixel, x = (0 - 159.5) /
    // 160 * 1000 = -996.875 and y = 119.5 / 160 * 1000 = 746.875.
    const Row rows[] = {
        {"first pixel", 320, 240, 0, 0, 1000, {-996.875f, 746.875f, -1000}},
        {"last pixel", 320, 240, 319, 239, 2000, {1993.75f, -1493.75f, -2000}},
        {"beside the centre", 320, 240, 160, 120, 1600, {5, -5, -1600}},
        {"VGA beside the centre", 640, 480, 320, 240, 1000, {1.5625f, -1.5625f, -1000}},
        {"VGA corner", 640, 480, 639, 0, 3200, {3195, 2395, -3200}},
        {"zero depth is the camera's centre", 320, 240, 10, 10, 0, {0, 0, 0}},
        {"largest depth",
         320,
         240,
         100,
         200,
         65534,
         {-59.5f / 160 * 65534, -80.5f / 160 * 65534, -65534}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fill differs from every depth in the table, so reading the wrong sample gives a
        // wrong z.
        FrameDepth depth = DepthFrame(row.width, row.height, 5000);
        const int index = row.row * row.width + row.column;
        depth.data[static_cast<std::size_t>(index)] = row.depth;
        Frame3d points;
        ASSERT_EQ(points.Convert(depth), 0);
        EXPECT_EQ(points.width, row.width);
        EXPECT_EQ(points.height, row.height);
        EXPECT_EQ(points.sampleCount, row.width * row.height);
        const Point3 p = points.points[static_cast<std::size_t>(index)];
        // Float rounding error grows with the value, so the tolerance scales with depth: about
        // 0.066 at 65534, and 1e-6 at depth zero, where the floor of 1 applies.
        const float tolerance = 1e-6f * std::max(1.0f, std::abs(row.expected.z));
        EXPECT_NEAR(p.x, row.expected.x, 4 * tolerance);
        EXPECT_NEAR(p.y, row.expected.y, 4 * tolerance);
        EXPECT_NEAR(p.z, row.expected.z, tolerance);
    }
}

TEST(Frame3d, NoMeasurementGivesNanEvenAfterRotation) {
    FrameDepth depth = DepthFrame(320, 240, 1500);
    depth.data[4321] = NoMeasurement;
    Frame3d points;
    ASSERT_EQ(points.Convert(depth), 0);
    ASSERT_EQ(points.RotateZYX(90, 10, 30), 0);
    // Turns the already turned points again, so the NaN must survive two passes.
    ASSERT_EQ(points.RotateZYX(0, 0, 45), 0);
    const Point3 p = points.points[4321];
    EXPECT_TRUE(std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z));
    // The neighbouring sample was measured, so it shows that the NaN stays confined to its own
    // point.
    const Point3 q = points.points[4320];
    EXPECT_FALSE(std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z));
}

TEST(Frame3d, ConvertRefusesUnusableSizes) {
    struct Row {
        const char* name;
        int width, height;
    };
    const Row rows[] = {
        {"empty", 0, 0}, {"too wide", 641, 480}, {"too high", 640, 481}, {"negative", -320, 240}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The sizes are set by hand because DepthFrame would compute a range ending before the
        // buffer for the negative width.
        FrameDepth depth;
        depth.width = row.width;
        depth.height = row.height;
        Frame3d points;
        EXPECT_NE(points.Convert(depth), 0);
        EXPECT_NE(points.ConvertRotated(depth, 90, 0, 0, 0), 0);
        // Both refused calls must leave the point count at zero.
        EXPECT_EQ(points.sampleCount, 0);
    }
}

TEST(Frame3d, RotateMatchesTheRotationMatrix) {
    FrameDepth depth = DepthFrame(320, 240, 2500);
    for (int i = 0; i < 320 * 240; ++i) {
        // Depths run from 500 to 4499 and repeat, so neighbouring points differ and a mixed-up
        // index is noticed.
        depth.data[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(500 + i % 4000);
    }
    Frame3d points;
    ASSERT_EQ(points.Convert(depth), 0);
    // A copy, because RotateZYX overwrites the points it turns.
    const std::vector<Point3> before = points.points;
    ASSERT_EQ(points.RotateZYX(72.5f, -12, 200), 0);
    const Rotation r = RotationZYX(72.5f, -12, 200);
    // 97 shares no factor with the width 320, so the samples wander over all columns instead of
    // staying in a few.
    for (int i = 0; i < 320 * 240; i += 97) {
        const Point3& b = before[static_cast<std::size_t>(i)];
        const Vector3 expected = RotateVector(r, {b.x, b.y, b.z});
        const Point3& a = points.points[static_cast<std::size_t>(i)];
        // The points are floats of up to a few thousand millimetres, where neighbouring values are
        // up to about 0.0005 apart, so the double result can't be matched more closely than that.
        EXPECT_NEAR(a.x, expected.x, 2e-3);
        EXPECT_NEAR(a.y, expected.y, 2e-3);
        EXPECT_NEAR(a.z, expected.z, 2e-3);
    }
}

TEST(Frame3d, DefaultPoseIsAHorizontalCameraWithZUp) {
    // A camera 1 m in front of a wall, mounted with the default AngleX 90: the wall lies at
    // y = 1000, the top of the picture is up, its left side at negative x.
    FrameDepth depth = DepthFrame(320, 240, 1000);
    Frame3d points;
    ASSERT_EQ(points.Convert(depth), 0);
    ASSERT_EQ(points.RotateZYX(90, 0, 0), 0);
    // Column 160 of the first row, then of the last row, then column 0 of row 120. The quarter
    // turn about x takes (x, y, -1000) to (x, 1000, y), so the height in the picture becomes z.
    const Point3 top = points.points[160];
    const Point3 bottom = points.points[239 * 320 + 160];
    const Point3 left = points.points[120 * 320];
    EXPECT_NEAR(top.y, 1000, 1e-3);
    EXPECT_GT(top.z, 700);
    EXPECT_LT(bottom.z, -700);
    EXPECT_LT(left.x, -900);
    // Row 120 lies half a pixel below the centre at 119.5, so z = -0.5 / 160 * 1000 = -3.125.
    EXPECT_NEAR(left.z, -3.125f, 1e-3);
}
