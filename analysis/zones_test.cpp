/*
 * Checks zone statistics, the two-level trigger and the drawing on the map against values worked
 * out by hand or by a plainer route. Accumulation tests build a box, clear its statistics and feed
 * points one at a time. Trigger tests go through UpdateZoneTriggers, either with a count planted
 * before each run and no map, or with a 40 x 30 picture on which the count stays 0 and the level
 * decides whether the zone switches on. Because a zone counts its density before it draws itself,
 * pixels have to be lit before the call. The last test compares CountNonBlack with a
 * pixel-by-pixel count on pseudo-random pictures.
 */
#include "analysis/drawing.h"
#include "analysis/steering_view.h"
#include "analysis/test_pictures.h"
#include "analysis/zones.h"
#include "records/application.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Sets the box and Enabled but not the statistics, so a test that adds points has to call
// ResetZoneStatistics first to put the extremes at their starting values.
static Zone BoxZone(float x1, float x2, float y1, float y2, float z1, float z2) {
    Zone zone;
    zone.Enabled = true;
    zone.X1 = x1;
    zone.X2 = x2;
    zone.Y1 = y1;
    zone.Y2 = y2;
    zone.Z1 = z1;
    zone.Z2 = z2;
    return zone;
}

TEST(AccumulateZonePoint, HalfOpenBounds) {
    struct Case {
        const char* name;
        float x, y, z;
        bool inside;
    };
    // Most rows move one coordinate and leave the other two at 5, so a failure points to a single
    // comparison. A NaN makes both comparisons of its axis false, which puts the point outside,
    // and -0.0f compares equal to the lower bound 0 and is therefore inside.
    const Case cases[] = {
        {"inside", 5, 5, 5, true},
        {"on the lower bounds", 0, 0, 0, true},
        {"x on the upper bound", 10, 5, 5, false},
        {"y on the upper bound", 5, 10, 5, false},
        {"z on the upper bound", 5, 5, 10, false},
        {"just below the upper bounds", 9.999f, 9.999f, 9.999f, true},
        {"just below the lower bound", -0.001f, 5, 5, false},
        {"x not a number", NaN, 5, 5, false},
        {"y not a number", 5, NaN, 5, false},
        {"z not a number", 5, 5, NaN, false},
        {"infinite", Inf, 5, 5, false},
        {"minus zero", -0.0f, 5, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Zone zone = BoxZone(0, 10, 0, 10, 0, 10);
        Application app;
        app.model.zones = {zone};
        ResetZoneStatistics(app.model.zones);
        // The return value and the count must agree: a rejected point may not touch the
        // statistics.
        EXPECT_EQ(AccumulateZonePoint(app.model.zones[0], c.x, c.y, c.z), c.inside);
        EXPECT_EQ(app.model.zones[0].count, c.inside ? 1 : 0);
    }
}

TEST(AccumulateZonePoint, SumsAndExtremes) {
    Application app;
    app.model.zones = {BoxZone(-100, 100, -100, 100, 0, 50)};
    ResetZoneStatistics(app.model.zones);
    // The reference points into the vector, so it holds only while no zone is added or removed.
    Zone& zone = app.model.zones[0];
    // The fourth point has x = 500, beyond the upper bound 100, and must leave no trace. The first
    // three give sumX = 1 - 7 + 20 = 14, sumY = 2 + 40 - 3 = 39 and sumZ = 3 + 10 + 0 = 13. The
    // third also lies exactly on the lower z bound, which counts as inside.
    const float points[][3] = {{1, 2, 3}, {-7, 40, 10}, {20, -3, 0}, {500, 0, 0}};
    for (const auto& p : points) {
        AccumulateZonePoint(zone, p[0], p[1], p[2]);
    }
    EXPECT_EQ(zone.count, 3);
    EXPECT_FLOAT_EQ(zone.sumX, 14);
    EXPECT_FLOAT_EQ(zone.sumY, 39);
    EXPECT_FLOAT_EQ(zone.sumZ, 13);
    EXPECT_FLOAT_EQ(zone.minX, -7);
    EXPECT_FLOAT_EQ(zone.maxX, 20);
    EXPECT_FLOAT_EQ(zone.minY, -3);
    EXPECT_FLOAT_EQ(zone.maxY, 40);
    EXPECT_FLOAT_EQ(zone.minZ, 0);
    EXPECT_FLOAT_EQ(zone.maxZ, 10);
}

TEST(ResetZoneStatistics, EveryZoneEnabledOrNot) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        Application app;
        Zone zone = BoxZone(1, 2, 3, 4, 5, 6);
        zone.Enabled = enabled;
        // These leftovers of an earlier run differ from the values expected after the reset, so a
        // field that is skipped shows up.
        zone.count = 9;
        zone.sumX = zone.sumY = zone.sumZ = 7;
        zone.density = 3;
        zone.humanCount = 2;
        zone.triggered = 1;
        zone.triggerCycle = 44;
        app.model.zones = {zone};
        ResetZoneStatistics(app.model.zones);
        const Zone& reset = app.model.zones[0];
        EXPECT_EQ(reset.count, 0);
        EXPECT_EQ(reset.sumX + reset.sumY + reset.sumZ, 0);
        EXPECT_EQ(reset.density, 0);
        EXPECT_EQ(reset.humanCount, 0);
        // Each minimum starts at the upper bound and each maximum one below the lower bound, here
        // 2 and 1 - 1 = 0, so the first point inside the box replaces both.
        EXPECT_EQ(reset.minX, 2);
        EXPECT_EQ(reset.maxX, 0);
        EXPECT_EQ(reset.minY, 4);
        EXPECT_EQ(reset.maxY, 2);
        EXPECT_EQ(reset.minZ, 6);
        EXPECT_EQ(reset.maxZ, 4);
        // The trigger state has to survive the reset: the next run needs it to choose between
        // LevelHigh and LevelLow.
        EXPECT_EQ(reset.triggered, 1);
        EXPECT_EQ(reset.triggerCycle, 44);
    }
}

// One run: counts set, then the triggers updated, as the pipeline does.
static void RunWithCount(Application& app, int count) {
    // Raised before the update, so the first run is number 1 and triggerCycle can be compared with
    // the position of a step in its list.
    app.runtime.cycleCount += 1;
    ResetZoneStatistics(app.model.zones);
    // The count is planted after the reset, which would otherwise set it back to 0.
    for (Zone& zone : app.model.zones) {
        zone.count = count;
    }
    UpdateZoneTriggers(app.model.zones, SteeringView(app.model.views), app.runtime.cycleCount,
                       nullptr);
}

TEST(UpdateZoneTriggers, Hysteresis) {
    struct Step {
        int count;
        int triggered;
        // The run of the latest switch, or 0 while there has been none.
        int triggerCycle;
    };
    struct Case {
        const char* name;
        int levelHigh, levelLow;
        bool enabled;
        std::vector<Step> steps; // runs 1, 2, ...
    };
    // With levels 100 and 50, a count of 100 is not above 100, 101 switches on in run 2, 51 keeps
    // it on and 50 switches off in run 5. A low level of -1 can't be reached by a count, so that
    // zone stays on. With high 5 and low 10, a count of 6 meets both conditions; since one run
    // takes only one branch, the state flips once per run instead of falling back at once.
    const Case cases[] = {
        {"levels 100 and 50",
         100,
         50,
         true,
         {{100, 0, 0}, {101, 1, 2}, {51, 1, 2}, {100, 1, 2}, {50, 0, 5}, {0, 0, 5}, {101, 1, 7}}},
        {"defaults switch on once and stay on",
         0,
         -1,
         true,
         {{0, 0, 0}, {1, 1, 2}, {0, 1, 2}, {0, 1, 2}}},
        {"switches at most once per run", 5, 10, true, {{6, 1, 1}, {6, 0, 2}, {6, 1, 3}}},
        {"a disabled zone keeps its state", 0, -1, false, {{5, 0, 0}, {5, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        Zone zone = BoxZone(0, 1, 0, 1, 0, 1);
        zone.Enabled = c.enabled;
        zone.LevelHigh = c.levelHigh;
        zone.LevelLow = c.levelLow;
        app.model.zones = {zone};
        int run = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("run " + std::to_string(++run));
            RunWithCount(app, step.count);
            EXPECT_EQ(app.model.zones[0].triggered, step.triggered);
            EXPECT_EQ(app.model.zones[0].triggerCycle, step.triggerCycle);
        }
    }
}

// A map picture with a view of MapZoom 1 and no shift: room coordinates are pixels.
static Application MapApp(std::vector<Zone> zones) {
    Application app;
    View view;
    // Zoom 1 maps a zone bound such as 12 to pixel 12. The width and height match the 40 x 30
    // pictures that the tests pass in themselves.
    view.MapZoom = 1;
    view.MapWidth = 40;
    view.MapHeight = 30;
    app.model.views = {view};
    app.model.zones = std::move(zones);
    return app;
}

static Zone MapZone(float x1, float x2, float y1, float y2, Rgb colour) {
    Zone zone = BoxZone(x1, x2, y1, y2, -1e9f, 1e9f);
    // UpdateZoneTriggers draws a zone and counts its density only when it has a border.
    zone.Border = true;
    zone.ColorR = colour.r;
    zone.ColorG = colour.g;
    zone.ColorB = colour.b;
    // Without a label, the pixels on the map come from the outline and hatching alone.
    zone.ShowDensity = false;
    zone.LevelHigh = 1000; // not triggered unless a case says so
    return zone;
}

TEST(UpdateZoneTriggers, DensityCountsEveryNonBlackPixel) {
    struct Case {
        const char* name;
        Zone zone;
        std::vector<std::pair<int, int>> lit; // pixels lit before the zones are drawn
        int density;
    };
    // Without a border the density is not counted at all, so it stays 0 although a pixel inside is
    // lit.
    Zone noBorder = MapZone(2, 12, 3, 9, Rgb{9, 9, 9});
    noBorder.Border = false;
    // In the second row (2, 3), (11, 8) and (5, 5) count, while (12, 8) and (11, 9) lie on the
    // excluded right and bottom bounds and (1, 3) is left of the box. The box from -5 to 3 and -5
    // to 2 is clipped to columns 0 to 2 and rows 0 to 1, so (3, 1) is out. A bound that is NaN
    // gives no rectangle, and the zone is neither counted nor drawn.
    const Case cases[] = {
        {"empty rectangle", MapZone(2, 12, 3, 9, Rgb{9, 9, 9}), {}, 0},
        {"points inside and outside",
         MapZone(2, 12, 3, 9, Rgb{9, 9, 9}),
         {{2, 3}, {11, 8}, {12, 8}, {11, 9}, {1, 3}, {5, 5}},
         3},
        {"without border", noBorder, {{5, 5}}, 0},
        {"partly outside the map",
         MapZone(-5, 3, -5, 2, Rgb{9, 9, 9}),
         {{0, 0}, {2, 1}, {3, 1}},
         2},
        {"whole map and beyond",
         MapZone(-1e9f, 1e9f, -1e9f, 1e9f, Rgb{9, 9, 9}),
         {{0, 0}, {39, 29}, {20, 20}},
         3},
        {"bounds not a number", MapZone(NaN, 12, 3, 9, Rgb{9, 9, 9}), {{5, 5}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app = MapApp({c.zone});
        RgbImage map = FilledPicture(40, 30);
        for (const auto& [x, y] : c.lit) {
            // Rows hold 40 pixels of three bytes: the green byte of (5, 5) is at (5 * 40 + 5) * 3
            // + 1 = 616.
            map.pixels[(y * 40 + x) * 3 + 1] = 1; // only green: still not black
        }
        app.runtime.cycleCount = 1;
        UpdateZoneTriggers(app.model.zones, SteeringView(app.model.views), app.runtime.cycleCount,
                           &map);
        EXPECT_EQ(app.model.zones[0].density, c.density);
    }
}

// Gives the outline as pixel positions by drawing it on a scratch picture and collecting what is
// no longer black. The colour there is only a marker; the caller paints the zone's own. The right
// and bottom lines lie on the bounds themselves, which the density count leaves out.
static Pixels Rectangle(int left, int top, int right, int bottom) {
    RgbImage image = FilledPicture(40, 30);
    DrawLine(image, left, top, left, bottom, Rgb{1, 1, 1});
    DrawLine(image, right, top, right, bottom, Rgb{1, 1, 1});
    DrawLine(image, left, top, right, top, Rgb{1, 1, 1});
    DrawLine(image, left, bottom, right, bottom, Rgb{1, 1, 1});
    return PixelsNot(image, Rgb{});
}

TEST(UpdateZoneTriggers, OutlineHatchingAndLabel) {
    const Rgb colour{200, 100, 50};
    struct Case {
        const char* name;
        bool triggered, showTrigger, showDensity;
    };
    const Case cases[] = {
        {"outline only", false, true, false},
        {"triggered and hatched", true, true, false},
        {"triggered without ShowTrigger", true, false, false},
        {"with label", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Zone zone = MapZone(2, 30, 3, 25, colour);
        // No points are counted, so a level of -1 switches the zone on in the first run (0 > -1)
        // and 1000 keeps it off.
        zone.LevelHigh = c.triggered ? -1 : 1000;
        zone.ShowTrigger = c.showTrigger;
        zone.ShowDensity = c.showDensity;
        zone.Zone = "Door";
        Application app = MapApp({zone});
        RgbImage map = FilledPicture(40, 30);
        app.runtime.cycleCount = 1;
        UpdateZoneTriggers(app.model.zones, SteeringView(app.model.views), app.runtime.cycleCount,
                           &map);

        RgbImage expected = FilledPicture(40, 30);
        for (const auto& [x, y] : Rectangle(2, 3, 30, 25)) {
            expected.pixels[(y * 40 + x) * 3] = colour.r;
            expected.pixels[(y * 40 + x) * 3 + 1] = colour.g;
            expected.pixels[(y * 40 + x) * 3 + 2] = colour.b;
        }
        // Diagonals and hatching need both the trigger and ShowTrigger; either one alone leaves
        // the plain outline.
        if (c.triggered && c.showTrigger) {
            DrawLine(expected, 2, 3, 30, 25, colour);
            DrawLine(expected, 30, 3, 2, 25, colour);
            // Starting at the top row 3 in steps of 6, the rows below 25 are 3, 9, 15 and 21; the
            // next, 27, is past the bottom.
            for (int y : {3, 9, 15, 21}) {
                DrawLine(expected, 2, y, 30, y, colour);
            }
        }
        if (c.showDensity) {
            // The label starts at left + 2 = 4 and bottom - 9 = 16. It shows the count and, in
            // brackets, the density, which is 0 because the map was still black when it was
            // counted.
            DrawText(expected, " Door 0 (0)", 4, 16);
        }
        // Comparing whole pictures also catches a stray pixel outside the zone.
        EXPECT_EQ(map.pixels, expected.pixels);
    }
}

// Zones are drawn from the last to the first, so a lower-numbered zone counts what the
// higher-numbered ones drew into its rectangle.
TEST(UpdateZoneTriggers, LowerZonesCountTheDrawingOfHigherOnes) {
    Zone first = MapZone(0, 10, 0, 10, Rgb{10, 0, 0});
    Zone second = MapZone(5, 15, 5, 15, Rgb{0, 10, 0});
    Application app = MapApp({first, second});
    RgbImage map = FilledPicture(40, 30);
    app.runtime.cycleCount = 1;
    UpdateZoneTriggers(app.model.zones, SteeringView(app.model.views), app.runtime.cycleCount,
                       &map);
    // This zone is handled first, on a black map, and counts before drawing its own outline.
    EXPECT_EQ(app.model.zones[1].density, 0);
    // The second zone's outline inside [0, 10) x [0, 10): 5 pixels of its top side and 5 of its
    // left side, sharing the corner (5, 5).
    EXPECT_EQ(app.model.zones[0].density, 9);
}

// Bounds far outside the map, or a large zoom, cost no more than a rectangle on the map and
// give the same pixels inside it as the plain walk of their lines would.
TEST(UpdateZoneTriggers, FarBoundsAreClippedNotWalked) {
    struct Case {
        const char* name;
        float zoom;
    };
    // At zoom 1 the bounds still fit a 32-bit pixel number. At 1000 they reach 1e12 and at 1e30
    // about 1e39, far beyond it, and the zone must still be drawn rather than dropped.
    const Case cases[] = {{"zoom 1", 1}, {"zoom 1000", 1000}, {"zoom 1e30", 1e30f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Zone zone = MapZone(-1e9f, 1e9f, -1e9f, 1e9f, Rgb{7, 7, 7});
        zone.LevelHigh = -1; // triggered: hatched with both diagonals
        Application app = MapApp({zone});
        app.model.views[0].MapZoom = c.zoom;
        RgbImage map = FilledPicture(40, 30);
        app.runtime.cycleCount = 1;
        UpdateZoneTriggers(app.model.zones, SteeringView(app.model.views), app.runtime.cycleCount,
                           &map);
        EXPECT_EQ(app.model.zones[0].triggered, 1);
        // The main diagonal crosses the map at (k, k).
        for (int k = 0; k < 30; ++k) {
            EXPECT_TRUE(PixelAt(map, k, k) == (Rgb{7, 7, 7})) << k;
        }
    }
}

// Sixteen pixels at a time against one at a time: pictures where a pixel is black or has one
// byte set (red, green or blue; 1, 128 or 255), rectangles inside, across and beyond the edges.
TEST(CountNonBlack, EqualsThePlainCount) {
    struct Case {
        const char* name;
        int width, height;
        PixelRect rect;
    };
    // The widths exercise both loops of CountNonBlack: 97 columns are six blocks of sixteen and
    // one single pixel, 87 are five blocks and seven, 14 use single pixels alone and 16 one block
    // alone. In the last two rows a start is not below its end, so nothing is counted.
    const Case cases[] = {
        {"whole picture", 97, 13, {0, 0, 97, 13}},
        {"inside, odd edges", 97, 13, {3, 2, 90, 11}},
        {"beyond every edge", 50, 7, {-20, -3, 80, 12}},
        {"narrower than sixteen", 50, 7, {5, 0, 19, 7}},
        {"exactly sixteen", 16, 4, {0, 0, 16, 4}},
        {"one column", 33, 9, {32, 0, 33, 9}},
        {"empty", 33, 9, {10, 4, 10, 9}},
        {"upside down", 33, 9, {20, 4, 10, 2}},
    };
    // A fixed seed gives the same pictures in each run, so a failure can be repeated.
    std::uint32_t seed = 99;
    auto next = [&seed] {
        // The unsigned product wraps modulo 2^32. The low bits of such a generator repeat after
        // short periods, so the lowest eight are dropped.
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    // Lowest bit only, highest bit only and all bits: each must count as not zero in the byte
    // comparison.
    const std::uint8_t values[] = {1, 128, 255};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RgbImage image = FilledPicture(c.width, c.height);
        for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
            if (next() % 3 != 0) {
                // The right side is evaluated first, so the value is drawn before the byte's
                // position. One set byte per pixel also makes runs of three zero bytes across two
                // pixels, as when only red is set in one and only blue in the next; such a run
                // must not pass for a black pixel.
                image.pixels[i + next() % 3] = values[next() % 3];
            }
        }
        std::int32_t expected = 0;
        // Clips to the picture the same way CountNonBlack does, then asks for one pixel at a time.
        for (int y = std::max(c.rect.top, 0); y < std::min(c.rect.bottom, c.height); ++y) {
            for (int x = std::max(c.rect.left, 0); x < std::min(c.rect.right, c.width); ++x) {
                expected += !(PixelAt(image, x, y) == Rgb{});
            }
        }
        EXPECT_EQ(CountNonBlack(image, c.rect), expected);
    }
}
