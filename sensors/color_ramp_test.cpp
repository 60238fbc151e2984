// Tests of the depth colour table.
#include "camera/tof.h"
#include "sensors/color_ramp.h"

#include <cmath>
#include <gtest/gtest.h>

// Checks the colour conversion against known values, the depth position against the formula, and
// the table that FrameDepth builds with CreateColorTable. The table has to be created before its
// channels are read; its entries are indexed by depth. They are converted back to OKLab here, so
// that the tests can compare lightness and colour distance instead of raw bytes.
static OkLab TableColor(const FrameDepth& depth, int index) {
    const auto i = static_cast<std::size_t>(index);
    return OkLabFromRgb8({depth.colorR[i], depth.colorG[i], depth.colorB[i]});
}

static double Distance(OkLab a, OkLab b) {
    return std::sqrt((a.l - b.l) * (a.l - b.l) + (a.a - b.a) * (a.a - b.a) +
                     (a.b - b.b) * (a.b - b.b));
}

TEST(ColorRamp, OkLabOfKnownColours) {
    struct Row {
        const char* name;
        Rgb8 color;
        OkLab expected;
    };
    const Row rows[] = {
        {"black", {0, 0, 0}, {0, 0, 0}},
        {"white", {255, 255, 255}, {1, 0, 0}},
        {"red", {255, 0, 0}, {0.627955, 0.224863, 0.125846}},
        {"green", {0, 255, 0}, {0.866440, -0.233888, 0.179498}},
        {"blue", {0, 0, 255}, {0.452014, -0.032457, -0.311528}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const OkLab lab = OkLabFromRgb8(row.color);
        EXPECT_NEAR(lab.l, row.expected.l, 1e-4);
        EXPECT_NEAR(lab.a, row.expected.a, 1e-4);
        EXPECT_NEAR(lab.b, row.expected.b, 1e-4);
        // The way back must restore the exact bytes, although the OKLab values are compared only
        // to within 1e-4.
        const Rgb8 back = Rgb8FromOkLab(lab);
        EXPECT_EQ(back.r, row.color.r);
        EXPECT_EQ(back.g, row.color.g);
        EXPECT_EQ(back.b, row.color.b);
    }
}

TEST(ColorRamp, PositionIsLogarithmicAndClamped) {
    struct Row {
        const char* name;
        int depth, minDepth, maxDepth;
        double expected;
    };
    // The knee of 250 is repeated here as a number, so a change to RampKnee also needs new
    // expected values in this test.
    const double span = std::log1p(65530.0 / 250);
    const Row rows[] = {
        {"nearest", 0, 0, 65530, 0},
        {"below the range", -5, 0, 65530, 0},
        {"one metre", 1000, 0, 65530, std::log1p(4.0) / span},
        {"eight metres", 8000, 0, 65530, std::log1p(32.0) / span},
        {"farthest", 65530, 0, 65530, 1},
        {"beyond the range", 65534, 0, 65530, 1},
        {"shifted range", 1250, 1000, 2000, std::log1p(1.0) / std::log1p(4.0)},
        {"empty range", 10, 5, 5, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NEAR(DepthRampPosition(row.depth, row.minDepth, row.maxDepth), row.expected, 1e-12);
    }
}

TEST(ColorRamp, TableIsASmoothRampDarkeningWithDepth) {
    FrameDepth depth;
    ASSERT_EQ(depth.CreateColorTable(0, 65530), 0);
    OkLab previous = TableColor(depth, 0);
    double largestStep = 0;
    for (int d = 1; d <= 65534; ++d) {
        const OkLab color = TableColor(depth, d);
        // Lightness never rises (beyond the rounding of 8-bit channels).
        ASSERT_LE(color.l, previous.l + 0.006) << "depth " << d;
        // Tracks the largest colour change between neighbouring depths, so one abrupt jump
        // anywhere fails the limit below.
        largestStep = std::max(largestStep, Distance(color, previous));
        previous = color;
    }
    EXPECT_LT(largestStep, 0.03);
    const OkLab nearest = TableColor(depth, 0), farthest = TableColor(depth, 65530);
    EXPECT_GT(nearest.l, 0.9);
    EXPECT_LT(farthest.l, 0.4);
    // Room distances cover much of the ramp.
    EXPECT_GT(TableColor(depth, 500).l - TableColor(depth, 8000).l, 0.2);
    // Positions are about 0.29 at one metre and 0.51 at four; the lightness difference alone is
    // then about 0.13, before rounding to bytes.
    EXPECT_GT(Distance(TableColor(depth, 1000), TableColor(depth, 4000)), 0.1);
}

TEST(ColorRamp, NoMeasurementIsBlackAndBadRangesFail) {
    FrameDepth depth;
    ASSERT_EQ(depth.CreateColorTable(0, 65530), 0);
    EXPECT_EQ(depth.colorR[NoMeasurement], 0);
    EXPECT_EQ(depth.colorG[NoMeasurement], 0);
    EXPECT_EQ(depth.colorB[NoMeasurement], 0);
    // Depths past the maximum keep the colour of the maximum.
    EXPECT_EQ(depth.colorR[65531], depth.colorR[65530]);
    FrameDepth other;
    // Equal limits and reversed limits must both give a nonzero result; 0 means success.
    EXPECT_NE(other.CreateColorTable(100, 100), 0);
    EXPECT_NE(other.CreateColorTable(100, 50), 0);
}
