// Tests of the simulated camera's pictures: determinism, noise, dropouts, and that a sensor
// configured with the simulator's pose puts the room where it is.
#include "camera/tof.h"
#include "sensors/sim/sim_render.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace {

// Builds a scene from options, precomputes its static view and renders single frames, then checks
// the pixels and people records against the scene they came from. Render runs these stages in that
// order, as each reads the result of the one before, and Rendered keeps all three for the checks.
// Some tests render scenes or settings that differ in one option and compare equal-sized frames
// pixel by pixel. The pose tests work backwards instead: they carry depth or records from the
// sensor's frame into the room and compare them with its surfaces or with PersonStateAt.
struct Rendered {
    Scene scene;
    StaticView view;
    SimFrame frame;
};

// humans only switches the people records; the bodies in the picture come from options. Gain and
// cutoff keep their defaults.
void Render(Rendered& r, const SceneOptions& options, std::int64_t tick, int width = 320,
            int height = 240, bool humans = true) {
    BuildScene(r.scene, options);
    BuildStaticView(r.scene, width, height, r.view);
    SimCameraSettings camera;
    // The settings must name the size the view was built for, since the view holds one ray per
    // pixel.
    camera.width = width;
    camera.height = height;
    camera.humans = humans;
    RenderSimFrame(r.scene, r.view, tick, camera, r.frame);
}

// Distance from a room point to the nearest surface of the room or the furniture.
float SurfaceDistance(const Scene& scene, const Point3& p) {
    const SimBox& room = scene.room;
    // The walls count as endless planes, and the absolute value treats a point just behind one
    // like a point just before it.
    float best =
        std::min({std::abs(p.x - room.x0), std::abs(p.x - room.x1), std::abs(p.y - room.y0),
                  std::abs(p.y - room.y1), std::abs(p.z - room.z0), std::abs(p.z - room.z1)});
    for (const SimBox& box : scene.furniture) {
        // The gap to the box along each axis, 0 within its extent: for the table, x from -2600 to
        // -1400, a point at x -2700 gives 100 and one at -2000 gives 0. A point inside the box
        // gets distance 0.
        const float dx = std::max({box.x0 - p.x, 0.0f, p.x - box.x1});
        const float dy = std::max({box.y0 - p.y, 0.0f, p.y - box.y1});
        const float dz = std::max({box.z0 - p.z, 0.0f, p.z - box.z1});
        best = std::min(best, std::sqrt(dx * dx + dy * dy + dz * dz));
    }
    return best;
}

} // namespace

TEST(SimRender, SameTickGivesTheSameBytes) {
    Rendered a, b, later, reseeded;
    SceneOptions options;
    Render(a, options, 480);
    Render(b, options, 480);
    // Same seed, 8 ticks on, so the depth has to change with time alone.
    Render(later, options, 488);
    options.seed = 2;
    Render(reseeded, options, 480);
    EXPECT_EQ(a.frame.depth, b.frame.depth);
    EXPECT_EQ(a.frame.ir, b.frame.ir);
    EXPECT_NE(a.frame.depth, later.frame.depth);
    EXPECT_NE(a.frame.depth, reseeded.frame.depth);
    // 480 ticks at 240 per second are 2 s.
    EXPECT_EQ(a.frame.header.timeMicros, 2000000u);
}

TEST(SimRender, NoiseAndDropoutsLookLikeATimeOfFlightCamera) {
    SceneOptions options;
    options.people = 0;
    Rendered noisy, exact;
    Render(noisy, options, 0);
    options.noise = 0;
    Render(exact, options, 0);
    double sumError = 0;
    int compared = 0, dropped = 0, exactDropped = 0;
    for (std::size_t i = 0; i < noisy.frame.depth.size(); ++i) {
        // Counted before the dropout check below skips the pixel, so it covers the whole frame
        // even where the noisy pixel is missing.
        exactDropped += exact.frame.depth[i] == NoMeasurement ? 1 : 0;
        if (noisy.frame.depth[i] == NoMeasurement) {
            ++dropped;
            continue;
        }
        if (exact.frame.depth[i] != NoMeasurement) {
            // Both depths widen to int before the subtraction, so a negative difference does not
            // wrap.
            sumError += std::abs(noisy.frame.depth[i] - exact.frame.depth[i]);
            ++compared;
        }
    }
    // If no pixel were measured in both frames this would be NaN, and both bounds below would
    // fail.
    const double meanError = sumError / compared;
    const double dropRate = static_cast<double>(dropped) / noisy.frame.depth.size();
    EXPECT_GT(meanError, 3);
    EXPECT_LT(meanError, 40);
    EXPECT_GT(dropRate, 0.001);
    // Of 76800 pixels, between 77 and 11519 may drop out.
    EXPECT_LT(dropRate, 0.15);
    EXPECT_LT(exactDropped, dropped);
    std::vector<std::uint16_t> ir = noisy.frame.ir;
    // Puts the median in the middle without a full sort; it reorders the values, hence the copy.
    std::nth_element(ir.begin(), ir.begin() + ir.size() / 2, ir.end());
    EXPECT_GT(ir[ir.size() / 2], 40);
    EXPECT_LT(ir[ir.size() / 2], 3000);
}

TEST(SimRender, ConfiguredPosePutsTheRoomWhereItIs) {
    struct Row {
        const char* name;
        SimPose pose;
        int width, height;
    };
    // A pose lists the location in millimetres, then AngleX, AngleY, AngleZ and AngleD in degrees;
    // empty braces keep the default.
    const Row rows[] = {
        {"default pose", {}, 320, 240},
        {"VGA", {}, 640, 480},
        {"looking straight down", {0, 4000, 2900, 0, 0, 0, 0}, 320, 240},
        {"horizontal, the default AngleX", {-500, 200, 1500, 90, 0, 0, 0}, 320, 240},
        {"turned and rolled", {2500, 500, 2600, 55, 10, 35, 0}, 320, 240},
        {"with AngleD", {-2500, 700, 2400, 60, 0, -20, -25}, 320, 240},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SceneOptions options;
        options.people = 0;
        options.noise = 0;
        options.pose = row.pose;
        Rendered r;
        Render(r, options, 0, row.width, row.height);
        FrameDepth depth;
        depth.width = row.width;
        depth.height = row.height;
        depth.sampleCount = row.width * row.height;
        // Copies into existing storage, which must already hold the largest row's 640 * 480 =
        // 307200 samples.
        std::copy(r.frame.depth.begin(), r.frame.depth.end(), depth.data.begin());
        Frame3d points;
        ASSERT_EQ(points.Convert(depth), 0);
        // Same order as cameraToRoom in BuildScene: the three angles first, then AngleD about the
        // vertical, and the location last. Rotations do not commute, so another order would move
        // the points off the surfaces.
        ASSERT_EQ(points.RotateZYX(row.pose.AngleX, row.pose.AngleY, row.pose.AngleZ), 0);
        ASSERT_EQ(points.RotateZYX(0, 0, row.pose.AngleD), 0);
        int valid = 0, onFloor = 0, far = 0;
        for (int i = 0; i < depth.sampleCount; ++i) {
            Point3 p = points.points[static_cast<std::size_t>(i)];
            if (std::isnan(p.x)) {
                continue;
            }
            ++valid;
            p.x += row.pose.LocationX;
            p.y += row.pose.LocationY;
            p.z += row.pose.LocationZ;
            // Depth is rounded to 1 mm along the optical axis; a ray may be 1.7 times longer.
            ASSERT_LT(SurfaceDistance(r.scene, p), 2.0f)
                << "pixel " << i << " at " << p.x << ", " << p.y << ", " << p.z;
            onFloor += std::abs(p.z) < 2 ? 1 : 0;
            far += p.y > 7998 ? 1 : 0;
        }
        // Keeps the surface check from passing on a nearly empty picture: at 320 x 240 more than
        // 53760 points must be valid and more than 7680 on the floor.
        EXPECT_GT(valid, depth.sampleCount * 7 / 10);
        EXPECT_GT(onFloor, depth.sampleCount / 10);
    }
}

TEST(SimRender, PeopleRecordsMatchTheRoomThroughTheSensorsPose) {
    struct Row {
        const char* name;
        SimPose pose;
    };
    const Row rows[] = {{"default pose", {}},
                        {"with AngleD", {300, -200, 2700, 60, 0, 15, 30}},
                        {"AngleD beyond a turn", {0, 0, 2500, 60, 0, 60, 300}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SceneOptions options;
        // With no random walkers, the two scripted ones have indices 0 and 1.
        options.people = 0;
        options.pose = row.pose;
        options.walks.push_back({-1500, 3000, 1500, 6000, 1200});
        options.walks.push_back({1000, 2500, -2000, 5500, 800});
        Rendered r;
        Render(r, options, 0);
        std::vector<HumanRecord> records;
        float zMin = 0, zMax = 0;
        int matched = 0;
        // 60 moments over 10 s; the first walker needs 849 ticks each way, so its whole loop of
        // 1698 is covered.
        for (std::int64_t tick = 0; tick < 2400; tick += 40) {
            MakeHumanRecords(r.scene, tick, records, zMin, zMax);
            // What the frame pipeline does with a record of a sensor at this pose.
            const float theta = static_cast<float>(row.pose.AngleD / 180 * 3.14159265358979);
            const float s = std::sin(theta), c = std::cos(theta);
            std::size_t inView = 0;
            for (std::size_t p = 0; p < 2; ++p) {
                const SimPersonState truth = PersonStateAt(r.scene, p, tick);
                if (!truth.inView) {
                    continue;
                }
                ++inView;
                // Looked up by id, so the order of the records does not matter.
                const auto h = std::find_if(records.begin(), records.end(),
                                            [&](const HumanRecord& x) { return x.id == truth.id; });
                ASSERT_NE(h, records.end());
                ++matched;
                // Records are already level and lack only the turn by AngleD and the shift by the
                // location.
                EXPECT_NEAR(h->x * c - h->y * s + row.pose.LocationX, truth.x, 0.5);
                EXPECT_NEAR(h->y * c + h->x * s + row.pose.LocationY, truth.y, 0.5);
                EXPECT_NEAR(h->headHeight + row.pose.LocationZ, truth.headHeight, 0.01);
                EXPECT_NEAR(h->handHeight + row.pose.LocationZ, truth.handHeight, 0.01);
                // With AngleD 300, a heading of 45 in the room is recorded as 105; 105 + 300 = 405
                // wraps back to 45.
                float direction = h->direction + row.pose.AngleD;
                if (direction > 360) {
                    direction -= 360;
                }
                // Compares around the circle: 359.995 and 0.001 are 0.006 apart, not 359.994.
                const float turn = std::fmod(std::abs(direction - truth.direction), 360.0f);
                EXPECT_LT(std::min(turn, 360 - turn), 0.01);
            }
            // Together with the lookups, this rules out records for people out of view.
            ASSERT_EQ(records.size(), inView);
            if (inView > 0) {
                // Heights are relative to the sensor: mounted at 2700, it sees the floor at -2700
                // and a height of 1750 at -950.
                EXPECT_EQ(zMin, -row.pose.LocationZ);
                EXPECT_EQ(zMax, 1750 - row.pose.LocationZ);
            } else {
                EXPECT_EQ(zMin, 0);
                EXPECT_EQ(zMax, 0);
            }
        }
        EXPECT_GT(matched, 30);
    }
}

TEST(SimRender, PeopleShowInTheDepthAndTheRecords) {
    SceneOptions options;
    options.people = 0;
    options.noise = 0;
    Rendered empty, walked;
    Render(empty, options, 0);
    options.walks.push_back({0, 4000, 0, 5000, 1000});
    Render(walked, options, 0);
    int nearer = 0;
    for (std::size_t i = 0; i < empty.frame.depth.size(); ++i) {
        // The sum is an int, so it cannot wrap near the top of the 16-bit range.
        nearer += walked.frame.depth[i] + 100 < empty.frame.depth[i] ? 1 : 0;
    }
    // A person 4 m away covers a few hundred pixels.
    EXPECT_GT(nearer, 300);
    EXPECT_LT(nearer, 5000);
    EXPECT_EQ(walked.frame.header.humanCount, 1u);
    EXPECT_EQ(empty.frame.header.humanCount, 0u);
    EXPECT_EQ(empty.frame.header.zMin, 0);
    EXPECT_EQ(empty.frame.header.zMax, 0);
    Rendered quiet;
    // The walk is still in options: turning the records off must leave the body in the depth.
    Render(quiet, options, 0, 320, 240, false);
    EXPECT_EQ(quiet.frame.header.humanCount, 0u);
    EXPECT_EQ(quiet.frame.depth, walked.frame.depth);
}

TEST(SimRender, GainAndCutoffShapeTheInfrared) {
    SceneOptions options;
    options.people = 0;
    options.noise = 0;
    Scene scene;
    BuildScene(scene, options);
    // One view serves all three renders, as it does not depend on gain or cutoff.
    StaticView view;
    BuildStaticView(scene, 320, 240, view);
    SimCameraSettings normal, bright, strict;
    bright.irGain = 16;
    strict.lowSignalCutoff = 400;
    SimFrame a, b, c;
    RenderSimFrame(scene, view, 0, normal, a);
    RenderSimFrame(scene, view, 0, bright, b);
    RenderSimFrame(scene, view, 0, strict, c);
    int brighter = 0, droppedA = 0, droppedC = 0;
    for (std::size_t i = 0; i < a.ir.size(); ++i) {
        // Gain 16 doubles the intensity, so 100 becomes about 200 and clears the bar of 150; the
        // bar at 1.5 times leaves room for rounding.
        brighter += b.ir[i] > a.ir[i] + a.ir[i] / 2 ? 1 : 0;
        droppedA += a.depth[i] == NoMeasurement ? 1 : 0;
        droppedC += c.depth[i] == NoMeasurement ? 1 : 0;
        if (c.depth[i] != NoMeasurement) {
            // This render keeps gain 8, a factor of 1, so its intensities compare directly with
            // the cutoff.
            EXPECT_GE(c.ir[i], 400);
        }
    }
    EXPECT_GT(brighter, static_cast<int>(a.ir.size()) * 9 / 10);
    // Shows that the higher cutoff really removes pixels, which the check in the loop alone would
    // not.
    EXPECT_GT(droppedC, droppedA + 1000);
}
