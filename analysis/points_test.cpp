// Tests of the point transformation: the one camera call against the three it stands for.
#include "analysis/points.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>

// Equal bit for bit, or both NaN (a pixel without measurement).
static bool SameFloat(float a, float b) {
    // Either value being NaN is settled here, because two NaNs can carry different bits and the
    // byte comparison below would call them unequal.
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b);
    }
    // Comparing bytes is stricter than ==, which would accept -0 for +0.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(TransformPoints, EqualsConvertThenBothRotations) {
    struct Case {
        const char* name;
        int width, height;
        float angleX, angleY, angleZ, angleD;
    };
    const Case cases[] = {
        {"default pose", 320, 240, 90, 0, 0, 0},
        {"looking down", 320, 240, 0, 0, 0, 0},
        {"every angle", 320, 240, 72.5f, -12, 200, 37},
        {"VGA, turned about z", 640, 480, 90, 0, 0, -90},
        {"odd width", 37, 11, 45, 45, 45, 45},
    };
    // The fixed seed gives the same depth values on every run, so a reported point index can be
    // reproduced.
    std::mt19937 random(41);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sensor = std::make_unique<Sensor>();
        sensor->AngleX = c.angleX;
        sensor->AngleY = c.angleY;
        sensor->AngleZ = c.angleZ;
        sensor->AngleD = c.angleD;
        sensor->depthFrame.width = c.width;
        sensor->depthFrame.height = c.height;
        for (int i = 0; i < c.width * c.height; ++i) {
            // About one pixel in ten has no measurement, which exercises the NaN branch of
            // SameFloat; the others draw from 0 to 65534.
            sensor->depthFrame.data[i] =
                random() % 10 == 0 ? NoMeasurement : static_cast<std::uint16_t>(random() % 65535);
        }
        TransformPoints(*sensor);

        Frame3d expected;
        ASSERT_EQ(expected.Convert(sensor->depthFrame), 0);
        ASSERT_EQ(expected.RotateZYX(c.angleX, c.angleY, c.angleZ), 0);
        // This has to be a second call after the first rotation, since rotations about different
        // axes give other points when their order changes.
        ASSERT_EQ(expected.RotateZYX(0, 0, c.angleD), 0);
        EXPECT_EQ(sensor->pointFrame.sampleCount, c.width * c.height);
        int mismatches = 0;
        // Stops after five differing points per case, so a wholly wrong 640 x 480 frame does not
        // report 307200 failures.
        for (int i = 0; i < c.width * c.height && mismatches < 5; ++i) {
            const Point3 a = sensor->pointFrame.points[i];
            const Point3 b = expected.points[i];
            if (!SameFloat(a.x, b.x) || !SameFloat(a.y, b.y) || !SameFloat(a.z, b.z)) {
                ADD_FAILURE() << "point " << i;
                ++mismatches;
            }
        }
    }
}
