// Tests of people from depth through UpdatePeople: simulated walks seen by one camera or by two
// cameras of the same room, with the zone counts that follow.
#include "analysis/frame_pipeline.h"
#include "analysis/people.h"
#include "analysis/sim_frames.h"
#include "analysis/zone_counts.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <vector>

namespace {

// The camera at the near wall looking into the room, and one at the far wall looking back.
SimPose NearCamera() { return SimPose{}; }

// Turned by 180 degrees, it sees the walkers from the side opposite to the near camera, at 7900 -
// 4000 = 3900 from a walk along y = 4000.
SimPose FarCamera() {
    SimPose pose;
    pose.LocationY = 7900;
    pose.AngleD = 180;
    return pose;
}

// The walks along x at y from 3700 to 4300 stay well inside the y range, so a walker enters and
// leaves only through the x sides at -500 and 500. Heads have to be from 1000 up to below 2300 to
// count.
Zone MiddleZone() {
    Zone zone;
    zone.Zone = "middle";
    zone.Enabled = true;
    zone.X1 = -500;
    zone.X2 = 500;
    zone.Y1 = 2500;
    zone.Y2 = 5500;
    zone.Z1 = 1000;
    zone.Z2 = 2300;
    return zone;
}

} // namespace

TEST(TrackPeopleInDepth, SimulatedWalksWithOneAndTwoCameras) {
    struct Case {
        const char* name;
        std::vector<SimPose> cameras;
        std::vector<SimWalk> walks;
    };
    // The second case fails if the two views of one walker are not joined into one person. The
    // third has walkers 600 apart in y, who must stay two people although both cameras look along
    // the line joining them.
    const Case cases[] = {
        {"one camera, one walker", {NearCamera()}, {{-2000, 4000, 2000, 4000, 1500}}},
        {"two cameras see one walker once",
         {NearCamera(), FarCamera()},
         {{-2000, 4000, 2000, 4000, 1500}}},
        {"two cameras, two walkers abreast",
         {NearCamera(), FarCamera()},
         {{-2000, 3700, 2000, 3700, 1500}, {-2000, 4300, 2000, 4300, 1500}}},
    };
    // The 4000 long walk at 1500 per second takes 2.67 s. The last frame, 79/30 s in, has the
    // walker near x = 1950, well past the zone.
    constexpr int Frames = 80; // 2.7 s at 30 frames per second: one crossing of the zone
    constexpr std::int64_t TicksPerFrame = SimTicksPerSecond / 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each camera gets its own scene with the same walks and only a different pose. The
        // cameras thus show the same people at a given tick, and the true positions can be read
        // from the first scene alone.
        std::vector<Scene> scenes(c.cameras.size());
        std::vector<StaticView> views(c.cameras.size());
        Application app;
        app.settings.PeopleSource = "depth";
        app.model.zones = {MiddleZone()};
        for (std::size_t k = 0; k < c.cameras.size(); ++k) {
            SceneOptions options;
            options.people = 0;
            options.walks = c.walks;
            options.noise = 1;
            options.pose = c.cameras[k];
            BuildScene(scenes[k], options);
            BuildStaticView(scenes[k], 320, 240, views[k]);
            app.model.sensors.push_back(std::make_unique<Sensor>());
        }
        // The same margin goes to the crossing counter and to the checks below, so both agree on
        // how wide the uncertain band at the zone's edge is.
        const float margin = app.model.depthPeople.parameters.zoneEdgeMargin;
        std::map<std::int32_t, int> framesById;
        std::vector<float> errors;
        int entries = 0, exits = 0;
        int wrongCounts = 0;
        for (int frame = 0; frame < Frames; ++frame) {
            const std::int64_t tick = frame * TicksPerFrame;
            for (std::size_t k = 0; k < scenes.size(); ++k) {
                RenderIntoSensor(scenes[k], views[k], tick, *app.model.sensors[k]);
            }
            // UpdatePeople only adds to the count, so without this the frames would pile up.
            app.model.zones[0].humanCount = 0;
            UpdatePeople(app.model, app.settings.PeopleSource == "depth");
            // Runs after UpdatePeople, as it needs this frame's people. It also runs during the
            // first frames skipped below, so no crossing is left out of the totals.
            for (const ZoneCrossing& crossing :
                 CountZoneCrossings(app.model.zones, app.model.people, 0, 0, margin)) {
                (crossing.entry ? entries : exits) += 1;
            }
            if (frame < 5) {
                continue; // confirmation
            }
            EXPECT_EQ(app.model.people.size(), c.walks.size()) << "frame " << frame;
            int inZone = 0;
            for (std::size_t p = 0; p < scenes[0].people.size(); ++p) {
                const SimPersonState truth = PersonStateAt(scenes[0], p, tick);
                // The order of the list says nothing about which walker a person is, so each true
                // position is paired with the closest person found.
                const auto nearest =
                    std::min_element(app.model.people.begin(), app.model.people.end(),
                                     [&](const Person& a, const Person& b) {
                                         return std::hypot(a.x - truth.x, a.y - truth.y) <
                                                std::hypot(b.x - truth.x, b.y - truth.y);
                                     });
                // An empty list has already failed the size check above, which does not stop the
                // test; this keeps the end iterator from being read.
                if (nearest == app.model.people.end()) {
                    continue;
                }
                errors.push_back(std::hypot(nearest->x - truth.x, nearest->y - truth.y));
                // A walker whose track broke and started again would come back under a new id and
                // add a key here.
                framesById[nearest->id] += 1;
                const Zone zone = MiddleZone();
                inZone += truth.x >= zone.X1 + margin && truth.x < zone.X2 - margin ? 1 : 0;
                if (truth.x >= zone.X1 + margin && truth.x < zone.X2 - margin) {
                    EXPECT_EQ(nearest->zone, 0) << "frame " << frame;
                }
            }
            // Well inside or well outside the zone the count is exact.
            const float x = PersonStateAt(scenes[0], 0, tick).x;
            // Covers both edges at once: x = -700 and x = 700 are each 200 from an edge. The
            // walkers share the same x at every tick, so the first one decides for all.
            if (std::abs(std::abs(x) - 500) > 2 * margin) {
                wrongCounts += app.model.zones[0].humanCount != inZone ? 1 : 0;
            }
        }
        // One id per walker for the whole walk.
        EXPECT_EQ(framesById.size(), c.walks.size());
        // Has to stop the test, because the percentiles below index into the list.
        ASSERT_FALSE(errors.empty());
        std::sort(errors.begin(), errors.end());
        // With one walker and frames 5 to 79 there are 75 errors, so the median is at index 37 and
        // the 95th percentile at 75 * 95 / 100 = 71.
        EXPECT_LT(errors[errors.size() / 2], 80) << "median position error";
        EXPECT_LT(errors[errors.size() * 95 / 100], 160) << "95th percentile position error";
        EXPECT_EQ(entries, static_cast<int>(c.walks.size()));
        EXPECT_EQ(exits, static_cast<int>(c.walks.size()));
        EXPECT_EQ(wrongCounts, 0);
    }
}

TEST(TrackPeopleInDepth, CameraSourceIgnoresDepth) {
    // With PeopleSource "camera" a depth frame full of people gives no one without records.
    SceneOptions options;
    options.people = 0;
    options.walks = {{-2000, 4000, 2000, 4000, 1500}};
    Scene scene;
    BuildScene(scene, options);
    StaticView view;
    BuildStaticView(scene, 320, 240, view);
    // PeopleSource keeps its default here, so the test also relies on that default not being
    // "depth".
    Application app;
    app.model.sensors.push_back(std::make_unique<Sensor>());
    for (int frame = 0; frame < 5; ++frame) {
        RenderIntoSensor(scene, view, std::int64_t{frame} * 8, *app.model.sensors[0]);
        UpdatePeople(app.model, app.settings.PeopleSource == "depth");
    }
    EXPECT_TRUE(app.model.people.empty());
    // An empty list of people alone could also mean tracks not yet confirmed; having no tracks
    // shows that the depth tracker did not run.
    EXPECT_TRUE(app.model.depthPeople.tracks.empty());
}

// The pipeline finds people from depth in the points of the run's own frame: a person standing
// in view is confirmed at the third run, and the zone counts the entry in that run.
TEST(TrackPeopleInDepth, PipelineUsesTheRunsOwnFrame) {
    struct Case {
        const char* name;
        bool visible;
        int expectedAtThirdRun;
    };
    const Case cases[] = {{"visible sensor", true, 1}, {"hidden sensor adds no points", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneOptions options;
        options.people = 0;
        // A walk of one unit at speed 1 is as good as standing still, at x = 0 and y = 4000 inside
        // the middle zone.
        options.walks = {{0, 4000, 0, 4001, 1}};
        Scene scene;
        BuildScene(scene, options);
        StaticView view;
        BuildStaticView(scene, 320, 240, view);
        Application app;
        app.settings.PeopleSource = "depth";
        app.model.views = {View{}};
        app.model.zones = {MiddleZone()};
        app.model.sensors.push_back(std::make_unique<Sensor>());
        std::vector<std::size_t> counts;
        // The crossings handed out for the events, summed over the runs.
        static std::size_t handedOut;
        handedOut = 0;
        for (int run = 1; run <= 3; ++run) {
            // Each run renders the same tick, so the person has not moved and only the number of
            // runs can bring the confirmation.
            RenderIntoSensor(scene, view, 0, *app.model.sensors[0]);
            // Set before the pipeline runs, since CollectRoomPoints passes over a sensor that is
            // not visible even though its frame has been rendered.
            app.model.sensors[0]->IsVisible = c.visible;
            PipelineOutput output;
            output.handOutEvents = [](Application&, const std::vector<ZoneCrossing>& crossings,
                                      std::int64_t) { handedOut += crossings.size(); };
            RunFramePipeline(app, output);
            counts.push_back(app.model.people.size());
        }
        // Two runs without anyone come first, and the person appears in the third. The hidden
        // sensor must give 0 in all three.
        EXPECT_EQ(counts,
                  (std::vector<std::size_t>{0, 0, static_cast<std::size_t>(c.expectedAtThirdRun)}));
        // The person is inside the zone when first published, so the occupancy, the entry total
        // and the crossing handed out must all show up in that same run.
        EXPECT_EQ(app.model.zones[0].humanCount, c.expectedAtThirdRun);
        EXPECT_EQ(app.model.zones[0].enter[SinceStart], c.expectedAtThirdRun);
        EXPECT_EQ(handedOut, static_cast<std::size_t>(c.expectedAtThirdRun));
    }
}
