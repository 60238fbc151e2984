/*
 * Checks the sensor pictures, the map, the zone outlines and the zone counts against values worked
 * out by hand, against a slower walk and against each other. A test builds a Scene, changes its
 * view, zones and sensor, places points with Set, then calls Render and reads pixels back.
 * Settings have to be in place before Render, because it sizes the pictures from them, and
 * outlines are drawn after it, onto its pictures. The table tests pin single rules, while the two
 * random tests at the end use fixed seeds, so that a failing scene comes up again.
 */
#include "analysis/steering_view.h"
#include "analysis/test_pictures.h"
#include "analysis/view_rendering.h"
#include "analysis/zones.h"
#include "records/application.h"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

// NaN fails every ordered comparison, so a point with a NaN coordinate lies in no zone and misses
// each picture that uses that coordinate.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// A sensor with a small infrared frame, a view with 8 x 6 projections and a 10 x 8 map, zoom 1
// and no shifts, so that room units are pixels.
struct Scene {
    // Holds the views and zones a render reads and the pipeline memory it stages through, so each
    // scene brings its own.
    Application app;
    std::unique_ptr<Sensor> sensor = std::make_unique<Sensor>();
    SensorPictures pictures;
    RgbImage map;
    // Non-zero: the pictures start as noise from this seed instead of black.
    unsigned noise = 0;

    // Frames are filled row by row: in a frame 3 wide, index 4 is row 1, column 1. The depth frame
    // takes the infrared frame's size, and the one view set here is the one the renders are
    // steered by.
    Scene(int irWidth, int irHeight) {
        View view;
        view.Zoom = 1;
        view.MapZoom = 1;
        view.Width = 8;
        view.Height = 6;
        view.MapWidth = 10;
        view.MapHeight = 8;
        // With sensor colours off, the z picture and the map show the same colour as the x and y
        // pictures; cases about sensor colours turn this on.
        view.ColorizeSensor = false;
        app.model.views = {view};
        sensor->irFrame.width = irWidth;
        sensor->irFrame.height = irHeight;
        sensor->depthFrame.width = irWidth;
        sensor->depthFrame.height = irHeight;
        for (int i = 0; i < irWidth * irHeight; ++i) {
            // Every point far outside the pictures unless a case places it.
            sensor->pointFrame.points[i] = Point3{NaN, NaN, NaN};
        }
    }
    // The reference points into the views vector, so it must not be kept across an assignment to
    // that vector.
    View& FirstView() { return app.model.views[0]; }

    // Fills one sample in all three frames at the same index. The depth only shows when
    // ColorizeDepth is on, where it picks an entry in the sensor's colour tables.
    void Set(int index, Point3 point, std::uint16_t ir, std::uint16_t depth = 1000) {
        sensor->pointFrame.points[index] = point;
        sensor->irFrame.data[index] = ir;
        sensor->depthFrame.data[index] = depth;
    }

    // count false: the pictures alone are drawn, and the zone statistics are left as they are.
    void Render(int sensorIndex = 0, bool plainWalk = false, SimdLevel level = BestSimdLevel(),
                bool count = true) {
        const int w = sensor->irFrame.width;
        const int h = sensor->irFrame.height;
        // Swapped axes need a picture h wide and w high, for example 2 x 3 for a 3 x 2 frame; an
        // infrared picture of any other layout would take no paint.
        pictures.ir = sensor->SwapAxis ? FilledPicture(h, w) : FilledPicture(w, h);
        pictures.x = FilledPicture(FirstView().Width, FirstView().Height);
        pictures.y = FilledPicture(FirstView().Width, FirstView().Height);
        pictures.z = FilledPicture(FirstView().Width, FirstView().Height);
        map = FilledPicture(FirstView().MapWidth, FirstView().MapHeight);
        // One generator fills the pictures in a fixed order, so two scenes with equal seed and
        // sizes start from identical noise. Against noise, a pixel painted black by one walk and
        // skipped by the other differs, which a black start would hide.
        if (noise != 0) {
            std::mt19937 random(noise);
            for (RgbImage* picture : {&pictures.ir, &pictures.x, &pictures.y, &pictures.z, &map}) {
                for (auto& byte : picture->pixels) {
                    byte = static_cast<std::uint8_t>(random());
                }
            }
        }
        // As a pipeline run does: the zones count the points, then the pictures are drawn.
        if (count) {
            // The reset comes first so that the statistics hold this frame's points alone, also
            // when a scene is rendered again.
            ResetZoneStatistics(app.model.zones);
            CountZonePoints(app.model.zones, *sensor, FirstView().ClipHumanView);
        }
        // The plain walk stages nothing and has no vector width, so the level argument has no
        // effect on this branch.
        if (plainWalk) {
            RenderSensorViewsPlain(DrawScene{SteeringView(app.model.views), app.model.zones},
                                   *sensor, sensorIndex, pictures, &map);
        } else {
            RenderSensorViews(DrawScene{SteeringView(app.model.views), app.model.zones},
                              app.runtime.pipelineMemory, *sensor, sensorIndex, pictures, &map,
                              level);
        }
    }
};

// Zone colour settings, which may lie beyond a byte.
struct ZoneColour {
    int r, g, b;
};

// One range serves all three axes; a test that needs unequal bounds overwrites them afterwards.
// The colour goes in unclamped, so that cases can use settings below 0 or above 255.
static Zone ColouredZone(ZoneColour colour, float low = -100, float high = 100) {
    Zone zone;
    zone.Enabled = true;
    zone.X1 = zone.Y1 = zone.Z1 = low;
    zone.X2 = zone.Y2 = zone.Z2 = high;
    zone.ColorR = colour.r;
    zone.ColorG = colour.g;
    zone.ColorB = colour.b;
    return zone;
}

// A zone far away from every point: zone 0 exists, so outside points take default colours.
static Zone FarZone() { return ColouredZone(ZoneColour{1, 2, 3}, 1e6f, 2e6f); }

// One pixel per case, checked in the infrared picture and in all four places its point is
// projected to.
TEST(RenderSensorViews, Intensity) {
    struct Case {
        const char* name;
        int brightness;
        std::uint16_t ir;
        std::uint8_t grey;  // infrared pixel
        std::uint8_t shade; // grey points in the projections
    };
    // The greys fit intensity times brightness over 256, cut to a whole number and capped at 255:
    // 1305 * 50 / 256 = 254.9 gives 254, and 1306 * 50 / 256 = 255.1 gives 255. Brightness 0 is a
    // case of its own: the infrared pixel takes the top byte of the intensity, 1000 / 256 = 3,
    // while the projected points are drawn at full 255.
    const Case cases[] = {
        {"default 50, 1000", 50, 1000, 195, 195},
        {"default 50, 1305", 50, 1305, 254, 254},
        {"default 50, 1306 saturates", 50, 1306, 255, 255},
        {"default 50, brightest", 50, 65535, 255, 255},
        {"0 takes the raw intensity", 0, 1000, 3, 255},
        {"0, brightest", 0, 65535, 255, 255},
        {"1", 1, 511, 1, 1},
        {"negative acts as black", -5, 1000, 0, 0},
        {"largest gain cannot overflow", INT_MAX, 40000, 255, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(1, 1);
        scene.FirstView().Brightness = c.brightness;
        // A zone has to exist, or the projections would stay empty; lying far off, it leaves the
        // point in plain grey.
        scene.app.model.zones = {FarZone()};
        // At zoom 1 without shifts the point (1, 1, 1) falls on pixel (1, 1) of every projection
        // and of the map.
        scene.Set(0, Point3{1, 1, 1}, c.ir);
        scene.Render();
        EXPECT_TRUE(PixelAt(scene.pictures.ir, 0, 0) == (Rgb{c.grey, c.grey, c.grey}));
        const Rgb shade{c.shade, c.shade, c.shade};
        EXPECT_TRUE(PixelAt(scene.pictures.x, 1, 1) == shade);
        EXPECT_TRUE(PixelAt(scene.pictures.y, 1, 1) == shade);
        EXPECT_TRUE(PixelAt(scene.pictures.z, 1, 1) == shade);
        EXPECT_TRUE(PixelAt(scene.map, 1, 1) == shade);
    }
}

// Pins which colour wins where. The infrared picture, the side pictures and the top pictures
// follow different rules, so each case states all three for a single point.
TEST(RenderSensorViews, ColourRules) {
    struct Case {
        const char* name;
        std::vector<Zone> zones;
        bool colorizeZone, colorizeSensor, colorizeDepth, clipZones;
        int sensorIndex;
        Rgb ir, side, top; // side: x and y pictures; top: z picture and map
        // False when the point must leave no paint in the projections and the map; the infrared
        // pixel is checked either way.
        bool projected;
    };
    // The point: intensity 1000 at brightness 50 (grey 195), depth 700 whose colour is
    // (7, 70, 170) in the sensor's tables.
    const Rgb grey{195, 195, 195};
    const Rgb depth{7, 70, 170};
    // Its bounds hold the point, so only the Enabled flag can keep the point from counting as
    // inside.
    Zone disabled = ColouredZone(ZoneColour{90, 90, 90});
    disabled.Enabled = false;
    // The four flags stand in the order of the fields: zone, sensor and depth colours, then
    // ClipZones. A zone setting s is drawn as (s * 65535) >> 16, so 255 gives 254 and 1 gives 0;
    // 300 gives 299, of which a byte keeps 43. Sensor colours reach only the z picture and the
    // map, and the index wraps after six: sensor 9 uses entry 3. Outside the zones, a depth colour
    // takes precedence over the sensor colour.
    const Case cases[] = {
        {"zone colour one less",
         {ColouredZone({255, 0, 0})},
         false,
         false,
         false,
         false,
         0,
         grey,
         {254, 0, 0},
         {254, 0, 0},
         true},
        {"zone colour 0 and 1 give 0",
         {ColouredZone({0, 1, 128})},
         false,
         false,
         false,
         false,
         0,
         grey,
         {0, 0, 127},
         {0, 0, 127},
         true},
        {"zone colour beyond a byte",
         {ColouredZone({300, 0, 0})},
         false,
         false,
         false,
         false,
         0,
         grey,
         {43, 0, 0},
         {43, 0, 0},
         true},
        {"zone and sensor colour",
         {ColouredZone({255, 0, 0})},
         false,
         true,
         false,
         false,
         0,
         grey,
         {254, 0, 0},
         {0, 195, 0},
         true},
        {"sensor 2 is magenta",
         {ColouredZone({255, 0, 0})},
         false,
         true,
         false,
         false,
         2,
         grey,
         {254, 0, 0},
         {195, 0, 195},
         true},
        {"sensor 9 is blue",
         {ColouredZone({255, 0, 0})},
         false,
         true,
         false,
         false,
         9,
         grey,
         {254, 0, 0},
         {0, 0, 195},
         true},
        {"zone colours the intensity",
         {ColouredZone({255, 255, 255})},
         true,
         false,
         false,
         false,
         0,
         {194, 194, 194},
         {254, 254, 254},
         {254, 254, 254},
         true},
        {"zone colours the intensity per channel",
         {ColouredZone({128, 0, 255})},
         true,
         false,
         false,
         false,
         0,
         {97, 0, 194},
         {127, 0, 254},
         {127, 0, 254},
         true},
        {"last of two zones wins",
         {ColouredZone({255, 0, 0}), ColouredZone({0, 0, 255})},
         false,
         false,
         false,
         false,
         0,
         grey,
         {0, 0, 254},
         {0, 0, 254},
         true},
        {"outside: grey", {FarZone()}, false, false, false, false, 0, grey, grey, grey, true},
        {"outside: sensor colour on top",
         {FarZone()},
         false,
         true,
         false,
         false,
         1,
         grey,
         grey,
         {0, 195, 195},
         true},
        {"outside: depth colour",
         {FarZone()},
         false,
         true,
         true,
         false,
         0,
         depth,
         depth,
         depth,
         true},
        {"inside, depth colour only outside",
         {ColouredZone({255, 0, 0})},
         false,
         false,
         true,
         false,
         0,
         depth,
         {254, 0, 0},
         {254, 0, 0},
         true},
        {"ColorizeZone on a point outside",
         {FarZone()},
         true,
         false,
         false,
         false,
         0,
         grey,
         grey,
         grey,
         true},
        {"disabled zone 0 is not inside",
         {disabled},
         false,
         false,
         false,
         false,
         0,
         grey,
         grey,
         grey,
         true},
        {"outside a second zone only",
         {ColouredZone({255, 0, 0}), FarZone()},
         false,
         false,
         false,
         false,
         0,
         grey,
         {254, 0, 0},
         {254, 0, 0},
         true},
        {"inside only a second zone",
         {FarZone(), ColouredZone({0, 255, 0})},
         false,
         false,
         false,
         false,
         0,
         grey,
         {0, 254, 0},
         {0, 254, 0},
         true},
        {"ClipZones keeps points inside",
         {ColouredZone({255, 0, 0})},
         false,
         false,
         false,
         true,
         0,
         grey,
         {254, 0, 0},
         {254, 0, 0},
         true},
        {"ClipZones drops points outside",
         {FarZone()},
         false,
         false,
         false,
         true,
         0,
         grey,
         {},
         {},
         false},
        {"ClipZones without enabled zones",
         {disabled},
         false,
         false,
         false,
         true,
         0,
         grey,
         {},
         {},
         false},
        {"no zones: only the infrared picture",
         {},
         false,
         true,
         false,
         false,
         0,
         grey,
         {},
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(1, 1);
        scene.app.model.zones = c.zones;
        scene.FirstView().ColorizeZone = c.colorizeZone;
        scene.FirstView().ColorizeSensor = c.colorizeSensor;
        scene.FirstView().ColorizeDepth = c.colorizeDepth;
        scene.FirstView().ClipZones = c.clipZones;
        // The tables are indexed by the raw depth, so filling entry 700 is enough for the one
        // point placed below.
        scene.sensor->depthFrame.colorR[700] = depth.r;
        scene.sensor->depthFrame.colorG[700] = depth.g;
        scene.sensor->depthFrame.colorB[700] = depth.b;
        // Three different coordinates tell the pictures apart: x shows (y, z) = (3, 4), y shows
        // (x, z) = (2, 4), and z and the map show (x, y) = (2, 3).
        scene.Set(0, Point3{2, 3, 4}, 1000, 700);
        scene.Render(c.sensorIndex);
        EXPECT_TRUE(PixelAt(scene.pictures.ir, 0, 0) == c.ir);
        if (c.projected) {
            EXPECT_TRUE(PixelAt(scene.pictures.x, 3, 4) == c.side);
            EXPECT_TRUE(PixelAt(scene.pictures.y, 2, 4) == c.side);
            EXPECT_TRUE(PixelAt(scene.pictures.z, 2, 3) == c.top);
            EXPECT_TRUE(PixelAt(scene.map, 2, 3) == c.top);
        }
        // One point may paint one pixel and no more. This also covers the cases that are not
        // projected, where the pictures must still be entirely black.
        EXPECT_EQ(PixelsNot(scene.pictures.x, Rgb{}).size(), c.projected ? 1u : 0u);
        EXPECT_EQ(PixelsNot(scene.pictures.y, Rgb{}).size(), c.projected ? 1u : 0u);
        EXPECT_EQ(PixelsNot(scene.pictures.z, Rgb{}).size(), c.projected ? 1u : 0u);
        EXPECT_EQ(PixelsNot(scene.map, Rgb{}).size(), c.projected ? 1u : 0u);
    }
}

// Checks where a point lands, as the full set of painted pixels per picture, so that a stray pixel
// fails as well as a missing one.
TEST(RenderSensorViews, Positions) {
    struct Case {
        const char* name;
        Point3 point;
        float zoom, shiftX, shiftY, shiftZ, mapZoom, mapShiftX, mapShiftY;
        Point3 location;
        Pixels x, y, z, map;
    };
    // Far beyond the range of int, where converting a float to int is undefined in C++; such
    // values have to be ruled out while they are still floats.
    const float far = 1e30f;
    // In the first case the x, y and z pictures ignore the sensor's location: y 4 + 0 and z 2 + 1
    // give (4, 3) in the x picture. The map adds the location, then zooms, then shifts: x is (1 +
    // 10) * 0.5 - 3 = 2.5, cut to 2, and y is (4 + 20) * 0.5 - 8 = 4. A value of -0.25 would
    // truncate to column 0, so the lower bound is tested before the cut. In the edge case the
    // location moves x from 8 to 10, just past the map's last column.
    const Case cases[] = {
        {"shifted and zoomed",
         {1, 4, 2},
         1,
         1,
         0,
         1,
         0.5f,
         -3,
         -8,
         {10, 20, 0},
         {{4, 3}},
         {{2, 3}},
         {{2, 4}},
         {{2, 4}}},
        {"zoom 0 puts everything at the origin",
         {123, -45, 67},
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         {5, 5, 5},
         {{0, 0}},
         {{0, 0}},
         {{0, 0}},
         {{0, 0}}},
        {"zoom 2 truncates",
         {1.7f, 2.2f, 0.9f},
         2,
         0,
         0,
         0,
         2,
         0,
         0,
         {0, 0, 0},
         {{4, 1}},
         {{3, 1}},
         {{3, 4}},
         {{3, 4}}},
        {"just below zero is outside",
         {-0.25f, 1, 1},
         1,
         0,
         0,
         0,
         1,
         0,
         0,
         {0, 0, 0},
         {{1, 1}},
         {},
         {},
         {}},
        {"right and bottom edges are outside",
         {8, 8, 6},
         1,
         0,
         0,
         0,
         1,
         0,
         0,
         {2, 0, 0},
         {},
         {},
         {},
         {}},
        {"far away", {far, far, far}, 1, 0, 0, 0, 1, 0, 0, {0, 0, 0}, {}, {}, {}, {}},
        {"huge zoom", {1, 1, 1}, far, 0, 0, 0, far, 0, 0, {0, 0, 0}, {}, {}, {}, {}},
        {"not a number", {NaN, 1, 1}, 1, 0, 0, 0, 1, 0, 0, {0, 0, 0}, {{1, 1}}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(1, 1);
        // Outside every zone the point is drawn in grey 195, which cannot be mistaken for the
        // black background.
        scene.app.model.zones = {FarZone()};
        View& view = scene.FirstView();
        view.Zoom = c.zoom;
        view.ShiftX = c.shiftX;
        view.ShiftY = c.shiftY;
        view.ShiftZ = c.shiftZ;
        view.MapZoom = c.mapZoom;
        view.MapShiftX = c.mapShiftX;
        view.MapShiftY = c.mapShiftY;
        scene.sensor->LocationX = c.location.x;
        scene.sensor->LocationY = c.location.y;
        scene.sensor->LocationZ = c.location.z;
        scene.Set(0, c.point, 1000);
        scene.Render();
        // Each picture depends on two coordinates only, which is why a NaN in x still leaves a
        // pixel in the x picture.
        EXPECT_EQ(PixelsNot(scene.pictures.x, Rgb{}), c.x);
        EXPECT_EQ(PixelsNot(scene.pictures.y, Rgb{}), c.y);
        EXPECT_EQ(PixelsNot(scene.pictures.z, Rgb{}), c.z);
        EXPECT_EQ(PixelsNot(scene.map, Rgb{}), c.map);
    }
}

// Infrared layout of a 3 x 2 frame whose intensities are 1..6 (times 256, so that at
// brightness 0 the grey is the number): each case lists the greys row by row as laid out.
TEST(RenderSensorViews, MirrorAndSwap) {
    struct Case {
        const char* name;
        bool mirrorH, mirrorV, swap;
        int width, height;
        std::vector<int> greys;
    };
    // Mirroring comes before the swap. In the last case the rows 1 2 3 and 4 5 6 first become 3 2
    // 1 and 6 5 4; reading those column by column gives 3 6, 2 5, 1 4.
    const Case cases[] = {
        {"as delivered", false, false, false, 3, 2, {1, 2, 3, 4, 5, 6}},
        {"mirrored left to right", true, false, false, 3, 2, {3, 2, 1, 6, 5, 4}},
        {"mirrored top to bottom", false, true, false, 3, 2, {4, 5, 6, 1, 2, 3}},
        {"both mirrors", true, true, false, 3, 2, {6, 5, 4, 3, 2, 1}},
        {"axes swapped", false, false, true, 2, 3, {1, 4, 2, 5, 3, 6}},
        {"swapped and mirrored", true, false, true, 2, 3, {3, 6, 2, 5, 1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(3, 2);
        scene.FirstView().Brightness = 0;
        scene.app.model.zones = {FarZone()};
        scene.sensor->MirrorH = c.mirrorH;
        scene.sensor->MirrorV = c.mirrorV;
        scene.sensor->SwapAxis = c.swap;
        for (int i = 0; i < 6; ++i) {
            // Point i lands on its own column of the z picture and the map.
            scene.Set(i, Point3{float(i), 0, 0}, static_cast<std::uint16_t>((i + 1) * 256));
        }
        scene.Render();
        // A wrong layout has to stop the case here, before the loops read pixels by the expected
        // width and height.
        ASSERT_EQ(scene.pictures.ir.width, c.width);
        std::vector<int> greys;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                greys.push_back(PixelAt(scene.pictures.ir, x, y).r);
            }
        }
        EXPECT_EQ(greys, c.greys);
        // The projections do not move.
        Pixels row0;
        // Six points in columns 0 to 5 of row 0 fit both the 8 wide z picture and the 10 wide map.
        for (int i = 0; i < 6; ++i) {
            row0.insert({i, 0});
        }
        EXPECT_EQ(PixelsNot(scene.pictures.z, Rgb{}), row0);
        EXPECT_EQ(PixelsNot(scene.map, Rgb{}), row0);
    }
}

// The point heights 0 and 10 lie exactly on the limits and are drawn, so the people range includes
// both ends. A point outside it is missing from the zone count, the infrared picture and the z
// picture alike.
TEST(RenderSensorViews, ClipHumanViewSkipsPointsOutsideThePeopleHeights) {
    struct Case {
        const char* name;
        bool clip;
        int drawn; // of the five points with z -1, 0, 5, 10, 11 in a people range of 0..10
    };
    const Case cases[] = {{"clipped", true, 3}, {"not clipped", false, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(5, 1);
        scene.FirstView().ClipHumanView = c.clip;
        scene.sensor->humansFrame.zMin = 0;
        scene.sensor->humansFrame.zMax = 10;
        // The zone spans -100 to 100 and holds all five points, so only the people heights can
        // remove any.
        scene.app.model.zones = {ColouredZone(ZoneColour{255, 0, 0})};
        const float heights[] = {-1, 0, 5, 10, 11};
        for (int i = 0; i < 5; ++i) {
            // Every point gets its own column, so that none hides another in the z picture and
            // painted pixels equal drawn points.
            scene.Set(i, Point3{float(i), 1, heights[i]}, 1000);
        }
        scene.Render();
        EXPECT_EQ(scene.app.model.zones[0].count, c.drawn);
        EXPECT_EQ(int(PixelsNot(scene.pictures.ir, Rgb{}).size()), c.drawn);
        EXPECT_EQ(int(PixelsNot(scene.pictures.z, Rgb{}).size()), c.drawn);
    }
}

// Every drawn point enters the statistics of every enabled zone it lies in.
TEST(RenderSensorViews, ZoneStatistics) {
    Scene scene(4, 1);
    // The two enabled zones overlap, and a point inside both enters the statistics of both, unlike
    // its colour, which comes from one zone only.
    Zone low = ColouredZone(ZoneColour{9, 9, 9}, 0, 2);
    Zone all = ColouredZone(ZoneColour{9, 9, 9}, -10, 10);
    Zone off = ColouredZone(ZoneColour{9, 9, 9}, -10, 10);
    off.Enabled = false;
    scene.app.model.zones = {low, all, off};
    // Zones are in room units, the point plus the sensor's location: the x values 0, 0.5 and 4
    // become 1, 1.5 and 5. The last is beyond the first zone's bound of 2 but within the second's
    // 10, and the NaN point enters neither.
    scene.sensor->LocationX = 1;
    const Point3 points[] = {{0, 1, 1}, {0.5f, 1, 1}, {4, 1, 1}, {NaN, 1, 1}};
    for (int i = 0; i < 4; ++i) {
        scene.Set(i, points[i], 1000);
    }
    scene.Render();
    EXPECT_EQ(scene.app.model.zones[0].count, 2); // room x 1 and 1.5
    EXPECT_FLOAT_EQ(scene.app.model.zones[0].sumX, 2.5f);
    EXPECT_EQ(scene.app.model.zones[1].count, 3);
    EXPECT_FLOAT_EQ(scene.app.model.zones[1].maxX, 5);
    // It has the same bounds as the zone before it, so the zero comes from Enabled alone.
    EXPECT_EQ(scene.app.model.zones[2].count, 0);
}

// The frame's stated size is raised after a normal render. The first count of 1 shows that the
// point does lie in the zone, so the later 0 can only come from the size.
TEST(RenderSensorViews, FramesLargerThanTheirBuffersAreNotDrawn) {
    Scene scene(1, 1);
    scene.app.model.zones = {ColouredZone(ZoneColour{9, 9, 9})};
    scene.Set(0, Point3{1, 1, 1}, 1000);
    scene.Render();
    ASSERT_EQ(scene.app.model.zones[0].count, 1);
    scene.sensor->irFrame.width = MaxFrameWidth * 2;
    scene.sensor->irFrame.height = MaxFrameHeight;
    // Called one by one instead of through Render, which would build new pictures from the
    // oversized frame; here they keep their size of 1 x 1 for the infrared picture.
    ResetZoneStatistics(scene.app.model.zones);
    CountZonePoints(scene.app.model.zones, *scene.sensor, false);
    RenderSensorViews(DrawScene{SteeringView(scene.app.model.views), scene.app.model.zones},
                      scene.app.runtime.pipelineMemory, *scene.sensor, 0, scene.pictures,
                      &scene.map);
    EXPECT_EQ(scene.app.model.zones[0].count, 0);
}

// Compares whole pictures with rectangles drawn by hand, so that stray paint is caught too.
TEST(DrawZoneBoxes, RectanglesInTheSensorsFrame) {
    struct Case {
        const char* name;
        bool enabled, border;
        float x1, x2, y1, y2, z1, z2;
        // Expected rectangles (left, top, right, bottom) in the x, y and z pictures, or none.
        std::vector<int> xRect, yRect, zRect;
    };
    // The sensor stands at x = 1, so x bounds move one pixel left.
    const Case cases[] = {
        {"inside", true, true, 3, 6, 1, 6, 0, 3, {1, 0, 6, 3}, {2, 0, 5, 3}, {2, 1, 5, 6}},
        {"partly outside",
         true,
         true,
         3,
         30,
         -4,
         6,
         0,
         3,
         {-4, 0, 6, 3},
         {2, 0, 29, 3},
         {2, -4, 29, 6}},
        {"far bounds",
         true,
         true,
         -1e9f,
         1e9f,
         1,
         6,
         0,
         3,
         {1, 0, 6, 3},
         {-1000000000, 0, 1000000000, 3},
         {-1000000000, 1, 1000000000, 6}},
        {"disabled", false, true, 3, 6, 1, 6, 0, 3, {}, {}, {}},
        {"without border", true, false, 3, 6, 1, 6, 0, 3, {}, {}, {}},
        {"bound not a number", true, true, NaN, 6, 1, 6, 0, 3, {}, {}, {}},
    };
    // Outlines take the zone's setting as it stands, 255, and not the 254 that its points are
    // drawn in.
    const Rgb colour{255, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(1, 1);
        scene.sensor->LocationX = 1;
        Zone zone = ColouredZone(ZoneColour{255, 0, 0});
        zone.Enabled = c.enabled;
        zone.Border = c.border;
        zone.X1 = c.x1;
        zone.X2 = c.x2;
        zone.Y1 = c.y1;
        zone.Y2 = c.y2;
        zone.Z1 = c.z1;
        zone.Z2 = c.z2;
        scene.app.model.zones = {zone};
        // Sizes the pictures and leaves them black, because the scene's only point is still NaN;
        // what they hold afterwards is the outlines alone.
        scene.Render();
        DrawZoneBoxes(DrawScene{SteeringView(scene.app.model.views), scene.app.model.zones},
                      *scene.sensor, scene.pictures);
        // Uses the same DrawLine as a reference, so the test is about which rectangle is drawn and
        // not how a line is stepped or cut at the picture's edge. An empty list gives the
        // untouched black picture.
        auto expected = [&](const std::vector<int>& rect) {
            RgbImage image = FilledPicture(8, 6);
            if (!rect.empty()) {
                DrawLine(image, rect[0], rect[1], rect[0], rect[3], colour);
                DrawLine(image, rect[2], rect[1], rect[2], rect[3], colour);
                DrawLine(image, rect[0], rect[1], rect[2], rect[1], colour);
                DrawLine(image, rect[0], rect[3], rect[2], rect[3], colour);
            }
            return image.pixels;
        };
        EXPECT_EQ(scene.pictures.x.pixels, expected(c.xRect));
        EXPECT_EQ(scene.pictures.y.pixels, expected(c.yRect));
        EXPECT_EQ(scene.pictures.z.pixels, expected(c.zRect));
    }
}

// Every vector width against the plain walk on random scenes: every setting that changes the
// result, points on picture edges, far away and undefined, many points on one pixel, zones
// that overlap, and rows of every length around the widths. Pictures, zone statistics and
// their bit patterns must be identical.
TEST(RenderSensorViews, EveryWidthEqualsThePlainWalk) {
    // SSE2 is part of every x86-64 processor and needs no check. AVX2 joins only where the
    // processor has it, because its instructions would fault elsewhere.
    std::vector<std::pair<const char*, SimdLevel>> levels = {{"SSE2", SimdLevel::Sse2}};
    if (BestSimdLevel() >= SimdLevel::Avx2) {
        levels.push_back({"AVX2", SimdLevel::Avx2});
    }
    // All random choices come from this one generator in sequence, so adding or removing a draw
    // changes every scene after it.
    std::mt19937 random(2024);
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    // Both ends are included, so pick(0, 9) reaches all ten special coordinates below and pick(0,
    // 6) all seven brightness values. The lists and these ranges must be changed together.
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    auto real = [&](float low, float high) {
        return std::uniform_real_distribution<float>(low, high)(random);
    };
    // Values on and just below the edges of pictures 8 wide and 6 high, a negative zero, and
    // values that no int can hold.
    const float specials[] = {
        0.0f,     -0.0f, 7.999999f, 8.0f, -0.5f,
        5.99999f, 1e30f, -1e30f,    NaN,  std::numeric_limits<float>::infinity()};
    // (1 << 24) + 1 is the first whole number a float cannot represent, so arithmetic that passed
    // through floats would round it; INT_MAX tests the gain against overflow.
    const int brightness[] = {0, 1, 50, -3, INT_MAX, (1 << 24) + 1, 300};
    for (int scene = 0; scene < 300; ++scene) {
        SCOPED_TRACE("scene " + std::to_string(scene));
        // Short rows of 1 to 9 pixels surround the eight lanes of AVX2, so that rows shorter than
        // a vector, exactly one long and one pixel over all occur. Longer rows mix full vectors
        // with remainders.
        const int width = chance(0.3) ? pick(1, 9) : pick(10, 41);
        const int height = pick(1, 7);
        Scene plain(width, height);
        View& view = plain.FirstView();
        // Zoom 1 and whole shifts keep whole coordinates whole, on picture edges too.
        view.Zoom = chance(0.2) ? 0 : chance(0.5) ? 1 : real(0.1f, 2);
        view.ShiftX = chance(0.5) ? static_cast<float>(pick(-2, 4)) : real(-2, 4);
        view.ShiftY = chance(0.5) ? static_cast<float>(pick(-2, 4)) : real(-2, 4);
        view.ShiftZ = chance(0.5) ? static_cast<float>(pick(-2, 4)) : real(-2, 4);
        view.MapZoom = chance(0.2) ? 0 : chance(0.5) ? 1 : real(0.1f, 2);
        view.MapShiftX = chance(0.5) ? static_cast<float>(pick(-2, 4)) : real(-2, 4);
        view.MapShiftY = chance(0.5) ? static_cast<float>(pick(-2, 4)) : real(-2, 4);
        // One scene in ten has empty projections, and likewise an empty map. Otherwise the
        // pictures are so small that many points share a pixel, which makes the order of painting
        // visible.
        view.Width = chance(0.1) ? 0 : pick(1, 9);
        view.Height = pick(1, 7);
        view.MapWidth = chance(0.1) ? 0 : pick(1, 11);
        view.MapHeight = pick(1, 9);
        view.Brightness = brightness[pick(0, 6)];
        view.ColorizeDepth = chance(0.3);
        view.ColorizeZone = chance(0.3);
        view.ColorizeSensor = chance(0.5);
        view.ClipZones = chance(0.3);
        view.ClipHumanView = chance(0.3);
        Sensor& sensor = *plain.sensor;
        sensor.MirrorH = chance(0.5);
        sensor.MirrorV = chance(0.5);
        sensor.SwapAxis = chance(0.5);
        if (scene % 3 == 0) {
            // Every third scene with the common settings, which have a kernel of their own.
            view.ColorizeDepth = view.ColorizeZone = view.ClipHumanView = false;
            // MirrorV, ColorizeSensor and ClipZones keep their random values in these scenes.
            sensor.MirrorH = sensor.SwapAxis = false;
        }
        // Whole locations keep whole coordinates whole in room units, so that points still fall
        // exactly on zone bounds.
        sensor.LocationX = static_cast<float>(pick(-1, 1));
        sensor.LocationY = static_cast<float>(pick(-1, 1));
        sensor.LocationZ = static_cast<float>(pick(-1, 1));
        // The two ranges meet at 2, so zMin never exceeds zMax.
        sensor.humansFrame.zMin = static_cast<float>(pick(-1, 2));
        sensor.humansFrame.zMax = static_cast<float>(pick(2, 6));
        // Fills every 97th entry of the depth colours. The depths given to points are multiples of
        // 97 up to 38800, so each one meets a filled entry.
        for (int d = 0; d < 65536; d += 97) {
            sensor.depthFrame.colorR[d] = static_cast<std::uint8_t>(pick(0, 255));
            sensor.depthFrame.colorG[d] = static_cast<std::uint8_t>(pick(0, 255));
            sensor.depthFrame.colorB[d] = static_cast<std::uint8_t>(pick(0, 255));
        }
        for (int i = 0; i < width * height; ++i) {
            // Whole numbers often, so that points lie on zone bounds and picture edges.
            auto coordinate = [&] {
                return chance(0.1)   ? specials[pick(0, 9)]
                       : chance(0.5) ? static_cast<float>(pick(-1, 9))
                                     : real(-1, 9);
            };
            // One sample in ten has the highest intensity, the rest stay at 5000 or below, so both
            // saturated and graded greys appear.
            plain.Set(i, Point3{coordinate(), coordinate(), coordinate()},
                      static_cast<std::uint16_t>(chance(0.1) ? 65535 : pick(0, 5000)),
                      static_cast<std::uint16_t>(pick(0, 400) * 97));
        }
        // Without zones only the infrared picture is painted, and that path has to match as well.
        const int zoneCount = pick(0, 4);
        for (int n = 0; n < zoneCount; ++n) {
            auto bound = [&] {
                return chance(0.5) ? static_cast<float>(pick(-1, 6)) : real(-1, 6);
            };
            // Red runs below 0 and above 255, so the widths must also agree on how such a setting
            // is cut to a byte.
            Zone zone = ColouredZone(ZoneColour{pick(-300, 300), pick(0, 255), pick(0, 255)});
            zone.X1 = bound();
            // The upper bound is never below the lower one, but the two may be equal; such a zone
            // holds only points lying exactly on that plane.
            zone.X2 = zone.X1 + static_cast<float>(pick(0, 6));
            zone.Y1 = bound();
            zone.Y2 = zone.Y1 + static_cast<float>(pick(0, 6));
            zone.Z1 = bound();
            zone.Z2 = zone.Z1 + static_cast<float>(pick(0, 6));
            zone.Enabled = chance(0.8);
            plain.app.model.zones.push_back(zone);
        }
        // Indices 6 and 7 lie beyond the six sensor colours and must wrap to the first two.
        const int sensorIndex = pick(0, 7);
        // Zero would mean no noise, so scene 0 takes seed 1.
        plain.noise = chance(0.5) ? static_cast<unsigned>(scene + 1) : 0;

        // The reference is drawn once, and every vector width is then compared with this same
        // result.
        plain.Render(sensorIndex, true);
        for (const auto& [levelName, level] : levels) {
            SCOPED_TRACE(levelName);
            // A new scene for each level brings its own pictures and pipeline memory, so nothing
            // painted or staged at one width can help the next.
            Scene lanes(width, height);
            lanes.noise = plain.noise;
            lanes.app.model.views = plain.app.model.views;
            // The copied zones carry the plain run's statistics, but Render resets them before
            // counting, so equal results are not merely copied ones.
            lanes.app.model.zones = plain.app.model.zones;
            // Sensor fields are copied one by one, while the frame sizes come from the
            // constructor. A setting that the test starts to vary has to be copied here too, or
            // the two scenes are no longer the same.
            Sensor& copy = *lanes.sensor;
            copy.MirrorH = sensor.MirrorH;
            copy.MirrorV = sensor.MirrorV;
            copy.SwapAxis = sensor.SwapAxis;
            copy.LocationX = sensor.LocationX;
            copy.LocationY = sensor.LocationY;
            copy.LocationZ = sensor.LocationZ;
            copy.humansFrame = sensor.humansFrame;
            copy.depthFrame.colorR = sensor.depthFrame.colorR;
            copy.depthFrame.colorG = sensor.depthFrame.colorG;
            copy.depthFrame.colorB = sensor.depthFrame.colorB;
            copy.depthFrame.data = sensor.depthFrame.data;
            copy.irFrame.data = sensor.irFrame.data;
            copy.pointFrame.points = sensor.pointFrame.points;
            lanes.Render(sensorIndex, false, level);
            // The pixel arrays are compared whole, so areas that neither walk should touch count
            // as well.
            EXPECT_EQ(lanes.pictures.ir.pixels, plain.pictures.ir.pixels);
            EXPECT_EQ(lanes.pictures.x.pixels, plain.pictures.x.pixels);
            EXPECT_EQ(lanes.pictures.y.pixels, plain.pictures.y.pixels);
            EXPECT_EQ(lanes.pictures.z.pixels, plain.pictures.z.pixels);
            EXPECT_EQ(lanes.map.pixels, plain.map.pixels);
            // Stops before the loop below would index a shorter vector.
            ASSERT_EQ(lanes.app.model.zones.size(), plain.app.model.zones.size());
            for (size_t n = 0; n < plain.app.model.zones.size(); ++n) {
                const Zone& a = lanes.app.model.zones[n];
                const Zone& b = plain.app.model.zones[n];
                EXPECT_EQ(a.count, b.count) << "zone " << n;
                const float fa[] = {a.sumX, a.sumY, a.sumZ, a.minX, a.maxX,
                                    a.minY, a.maxY, a.minZ, a.maxZ};
                const float fb[] = {b.sumX, b.sumY, b.sumZ, b.minX, b.maxX,
                                    b.minY, b.maxY, b.minZ, b.maxZ};
                // Bit for bit, so that the signs of zeros count too.
                EXPECT_EQ(std::memcmp(fa, fb, sizeof fa),
                          0) // NOLINT(bugprone-suspicious-memory-comparison)
                    << "zone " << n;
            }
        }
    }
}

// The zones are counted without any picture; the drawing, done afterwards, colours exactly the
// counted points. Zones here never overlap and each has its own colour, so every infrared pixel
// in a zone's colour is one of its points: taken in picture order (which is the drawing order),
// they must give the same count, sums and extremes, bit for bit.
TEST(CountZonePoints, EqualsTheZonesTheDrawingColours) {
    std::mt19937 random(77);
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    auto real = [&](float low, float high) {
        return std::uniform_real_distribution<float>(low, high)(random);
    };
    // What a point outside every zone looks like at brightness 0 and intensity 65535. The zones'
    // colours, with green 49 and blue 89, cannot be confused with it.
    const Rgb white{255, 255, 255};
    for (int sceneNumber = 0; sceneNumber < 200; ++sceneNumber) {
        SCOPED_TRACE("scene " + std::to_string(sceneNumber));
        const int width = pick(1, 40);
        const int height = pick(1, 12);
        Scene scene(width, height);
        View& view = scene.FirstView();
        // Puts the zone's colour into the infrared picture. There every point has a pixel of its
        // own, whereas in the projections one point may cover another.
        view.ColorizeZone = true;
        view.ColorizeDepth = false;
        view.Brightness = 0; // with full intensity, outside every zone is white
        view.ClipHumanView = chance(0.4);
        Sensor& sensor = *scene.sensor;
        sensor.MirrorH = chance(0.5);
        sensor.MirrorV = chance(0.5);
        sensor.SwapAxis = chance(0.5);
        sensor.LocationX = real(-1, 1);
        sensor.LocationY = real(-1, 1);
        sensor.LocationZ = real(-1, 1);
        sensor.humansFrame.zMin = real(-2, 2);
        sensor.humansFrame.zMax = real(2, 6);
        // Slabs along x, three units apart and at most three wide: no two overlap. More than
        // eight zones take more than one walk over the frame.
        const int zoneCount = chance(0.2) ? pick(9, 11) : pick(1, 4);
        for (int n = 0; n < zoneCount; ++n) {
            // Red identifies the zone: 10, 30, 50 and so on, up to 210 for the eleventh, which
            // still fits a byte.
            Zone zone = ColouredZone(ZoneColour{10 + 20 * n, 50, 90});
            // Zone 0 stays between -2 and 1, zone 1 between 1 and 4, and so on: the start varies
            // by up to 1 and the width by up to 2 within a pitch of 3.
            zone.X1 = static_cast<float>(3 * n) - 2 + real(0, 1);
            zone.X2 = zone.X1 + real(0.5f, 2);
            zone.Y1 = real(-4, 0);
            zone.Y2 = zone.Y1 + real(2, 9);
            zone.Z1 = real(-4, 0);
            zone.Z2 = zone.Z1 + real(2, 9);
            zone.Enabled = chance(0.85);
            scene.app.model.zones.push_back(zone);
        }
        for (int i = 0; i < width * height; ++i) {
            // Across every slab in x, and mostly within the zones in y and z.
            auto coordinate = [&](float low, float high) {
                return chance(0.05) ? NaN : real(low, high);
            };
            // Every point has full intensity, so the infrared pixel shows the zone's colour
            // without further dimming and can be traced back to its zone.
            scene.Set(
                i, Point3{coordinate(-3, 3.0f * zoneCount), coordinate(-3, 5), coordinate(-3, 5)},
                65535);
        }

        // Counted with no picture at all, then drawn.
        ResetZoneStatistics(scene.app.model.zones);
        // Takes the same people height setting as the drawing, otherwise the two would leave out
        // different points.
        CountZonePoints(scene.app.model.zones, sensor, view.ClipHumanView);
        // Copied before the drawing, so that the comparison at the end can show whether drawing
        // changed the counts.
        const std::vector<Zone> counted = scene.app.model.zones;
        // The false keeps Render from resetting and counting again; either walk may do the
        // drawing, chosen at random.
        scene.Render(0, chance(0.5), BestSimdLevel(), false);

        // Statistics are rebuilt from nothing, keeping only the bounds and settings of the zones.
        // Zones without points are compared too, so these start values have to equal those
        // ResetZoneStatistics leaves: each minimum at the upper bound, each maximum one below the
        // lower bound.
        std::vector<Zone> reference = counted;
        for (Zone& zone : reference) {
            zone.sumX = zone.sumY = zone.sumZ = 0;
            zone.count = 0;
            zone.minX = zone.X2;
            zone.maxX = zone.X1 - 1;
            zone.minY = zone.Y2;
            zone.maxY = zone.Y1 - 1;
            zone.minZ = zone.Z2;
            zone.maxZ = zone.Z1 - 1;
        }
        // Here k counts rows and u columns as drawn, before any swap of axes. The order matters
        // because float sums depend on the order of their terms, and the comparison is bit for
        // bit.
        for (int k = 0; k < height; ++k) {
            for (int u = 0; u < width; ++u) {
                const Rgb drawn = sensor.SwapAxis ? PixelAt(scene.pictures.ir, k, u)
                                                  : PixelAt(scene.pictures.ir, u, k);
                if (drawn == white || drawn == Rgb{}) {
                    continue; // outside every zone, or left out by the people heights
                }
                // Undoes the zone colour: zone 3 has the setting 70, drawn as 69, and (69 + 1 -
                // 10) / 20 = 3.
                const int zone = (drawn.r + 1 - 10) / 20; // (setting * 65535) >> 16
                // Guards the index into the reference zones used below.
                ASSERT_TRUE(zone >= 0 && zone < zoneCount) << int(drawn.r);
                // The division above would also accept nearby reds, 70 to 88 for zone 3, so the
                // complete colour is compared.
                ASSERT_TRUE(drawn == (Rgb{static_cast<std::uint8_t>(9 + 20 * zone), 49, 89}));
                // Turns the drawn position back into the frame's: with MirrorV and 5 rows, drawn
                // row 0 comes from frame row 4.
                const int row = sensor.MirrorV ? height - 1 - k : k;
                const int column = sensor.MirrorH ? width - 1 - u : u;
                const Point3 point = sensor.pointFrame.points[row * width + column];
                // The point is moved into room units first, as zones are. The result is asserted,
                // so a pixel in a zone's colour whose point that zone does not take fails at once.
                ASSERT_TRUE(AccumulateZonePoint(reference[zone], point.x + sensor.LocationX,
                                                point.y + sensor.LocationY,
                                                point.z + sensor.LocationZ));
            }
        }
        // Disabled zones are included; no pixel has their colour, so their count must have stayed
        // 0.
        for (int n = 0; n < zoneCount; ++n) {
            SCOPED_TRACE("zone " + std::to_string(n));
            const Zone& a = counted[n];
            const Zone& b = reference[n];
            EXPECT_EQ(a.count, b.count);
            const float fa[] = {a.sumX, a.sumY, a.sumZ, a.minX, a.maxX,
                                a.minY, a.maxY, a.minZ, a.maxZ};
            const float fb[] = {b.sumX, b.sumY, b.sumZ, b.minX, b.maxX,
                                b.minY, b.maxY, b.minZ, b.maxZ};
            EXPECT_EQ(std::memcmp(fa, fb, sizeof fa),
                      0); // NOLINT(bugprone-suspicious-memory-comparison)
            // Drawing after counting leaves the statistics alone.
            EXPECT_EQ(scene.app.model.zones[n].count, a.count);
        }
    }
}
