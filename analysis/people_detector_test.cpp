// Tests of the depth detector: scenes drawn as surfaces seen from above, and frames of the
// camera simulator through the real point transformation.
#include "analysis/people_detector.h"
#include "analysis/sim_frames.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

// A surface over the floor: the height of the highest thing at (x, y), or below the floor for
// nothing there.
using Surface = std::function<float(float x, float y)>;

float Disc(float x, float y, float cx, float cy, float radius, float height) {
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius ? height : 0;
}

// A person as the simulator draws one: a body cylinder up to the shoulders and a head ball.
float PersonAt(float x, float y, float cx, float cy, float height) {
    constexpr float HeadRadius = 110;
    const float shoulder = height - 2 * HeadRadius - 40;
    float top = Disc(x, y, cx, cy, 200, shoulder);
    const float d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
    if (d2 <= HeadRadius * HeadRadius) {
        top = std::max(top, height - HeadRadius + std::sqrt(HeadRadius * HeadRadius - d2));
    }
    return top;
}

float Box(float x, float y, float x0, float y0, float x1, float y1, float height) {
    return x >= x0 && x <= x1 && y >= y0 && y <= y1 ? height : 0;
}

// The surface sampled every 15 mm over a 6 x 6 m floor: points as a camera right above
// every spot would see them.
std::vector<Point3> SampleSurface(const Surface& surface) {
    std::vector<Point3> points;
    for (int row = 0; row < 400; ++row) {
        for (int column = 0; column < 400; ++column) {
            const float x = -2992.5f + 15.0f * static_cast<float>(column);
            const float y = 7.5f + 15.0f * static_cast<float>(row);
            points.push_back({x, y, surface(x, y)});
        }
    }
    return points;
}

std::vector<PersonDetection> Detect(const std::vector<Point3>& points,
                                    const DepthPeopleParameters& parameters, HeightMap& map) {
    const RoomPoints room{points.data(), points.size(), 0, 0, 0};
    BuildHeightMap(std::span<const RoomPoints>(&room, 1), parameters, map);
    std::vector<PersonDetection> detections;
    FindHeads(map, parameters, detections);
    return detections;
}

struct Expected {
    float x, y, head, hand;
};

// A thin slab 2.1 m high, 100 to 140 mm beside x = 0, over a height of elsewhere.
float DoorLeaf(float x, float elsewhere) { return x >= 100 && x < 140 ? 2100.0f : elsewhere; }

// The heads in the frame a simulated camera just rendered into sensor, a width x height image.
void DetectInImage(const Sensor& sensor, int width, int height,
                   const DepthPeopleParameters& parameters, HeightMap& map,
                   std::vector<PersonDetection>& detections) {
    const RoomPoints room{sensor.pointFrame.points.data(),
                          static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                          sensor.LocationX,
                          sensor.LocationY,
                          sensor.LocationZ,
                          width,
                          height};
    BuildHeightMap(std::span<const RoomPoints>(&room, 1), parameters, map);
    FindHeads(map, parameters, detections);
}

} // namespace

TEST(FindHeads, SurfacesSeenFromAbove) {
    struct Case {
        const char* name;
        Surface surface;
        std::vector<Expected> people; // hand 0: not checked
    };
    const Case cases[] = {
        {"empty floor", [](float, float) { return 0.0f; }, {}},
        {"one adult",
         [](float x, float y) { return PersonAt(x, y, 500, 2000, 1750); },
         {{500, 2000, 1750, 1490}}},
        {"a child",
         [](float x, float y) { return PersonAt(x, y, -800, 3000, 1050); },
         {{-800, 3000, 1050, 0}}},
        {"a tall adult",
         [](float x, float y) { return PersonAt(x, y, 0, 1000, 2050); },
         {{0, 1000, 2050, 0}}},
        {"two side by side",
         [](float x, float y) {
             return std::max(PersonAt(x, y, 0, 3000, 1750), PersonAt(x, y, 550, 3000, 1650));
         },
         {{0, 3000, 1750, 0}, {550, 3000, 1650, 0}}},
        {"table, cabinet, pillar and wall",
         [](float x, float y) {
             return std::max({Box(x, y, -2600, 1000, -1400, 2200, 750),
                              Box(x, y, -2999, 3000, -2550, 4800, 1900),
                              Box(x, y, 1500, 3000, 1800, 3300, 2600),
                              Box(x, y, 2950, 0, 3000, 6000, 2600)});
         },
         {}},
        {"a ball on a thin pole has no shoulders",
         [](float x, float y) {
             return std::max(Disc(x, y, 0, 2000, 100, 1700), Disc(x, y, 0, 2000, 10, 1500));
         },
         {}},
        {"raised hand: one person, hand above the head",
         [](float x, float y) {
             // The arm hangs under the hand, hidden from above.
             return std::max(PersonAt(x, y, 1000, 4000, 1700),
                             Disc(x, y, 1000, 4000 - 260, 55, 1950));
         },
         {{1000, 4000, 1700, 1950}}},
        {"a child's raised arm beside the head, its outline mixed with the floor behind",
         [](float x, float y) {
             // Points at the arm's outline fall anywhere between the hand and the floor, many
             // of them at the head's height.
             const float arm = std::hypot(x - 240, y - 3000);
             const float fringe = arm > 40 && arm <= 90 ? 1380.0f : 0.0f;
             return std::max(
                 {PersonAt(x, y, 0, 3000, 1400), Disc(x, y, 240, 3000, 40, 1650), fringe});
         },
         {{0, 3000, 1400, 0}}},
        {"noise thrown off a wall: a head-sized bump against it",
         [](float x, float y) {
             return std::max(Box(x, y, 2950, 0, 3000, 6000, 2600),
                             PersonAt(x, y, 2860, 3000, 1100));
         },
         {}},
        {"a wall's top seen up to the edge of a shadow, falling away on one side",
         [](float x, float y) {
             if (x > 2600 && y < 3000) {
                 return -1000.0f; // the shadow: nothing seen
             }
             return x >= 2950 ? 1000 - 0.8f * (y - 3000) : 0.0f;
         },
         {}},
        {"a child beside the wall, a body's width from it",
         [](float x, float y) {
             return std::max(Box(x, y, 2950, 0, 3000, 6000, 2600),
                             PersonAt(x, y, 2700, 3000, 1100));
         },
         {{2700, 3000, 1100, 0}}},
        {"person beside the cabinet",
         [](float x, float y) {
             return std::max(PersonAt(x, y, -2100, 4000, 1800),
                             Box(x, y, -2999, 3000, -2550, 4800, 1900));
         },
         {{-2100, 4000, 1800, 0}}},
    };
    DepthPeopleParameters parameters;
    HeightMap map;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<PersonDetection> found =
            Detect(SampleSurface(c.surface), parameters, map);
        ASSERT_EQ(found.size(), c.people.size());
        for (const Expected& e : c.people) {
            const auto match =
                std::find_if(found.begin(), found.end(), [&](const PersonDetection& d) {
                    return std::hypot(d.x - e.x, d.y - e.y) < 40;
                });
            ASSERT_NE(match, found.end()) << e.x << ", " << e.y;
            EXPECT_NEAR(match->headHeight, e.head, 20);
            if (e.hand != 0) {
                EXPECT_NEAR(match->handHeight, e.hand, 30);
            }
        }
    }
}

TEST(BuildHeightMap, HighestPointPerCellFromEverySensor) {
    // Two sensors at different places; their points meet in the same cells of the room.
    const std::vector<Point3> first = {{10, 10, 100}, {20, 20, 500}, {60, 10, 900}};
    const std::vector<Point3> second = {{-990, 10, 700}, {NAN, NAN, NAN}, {-990, 10, 5000}};
    const RoomPoints sensors[] = {{first.data(), first.size(), 0, 0, 0},
                                  {second.data(), second.size(), 1000, 0, -100}};
    DepthPeopleParameters parameters;
    HeightMap map;
    BuildHeightMap(sensors, parameters, map);
    ASSERT_EQ(map.columns, 2);
    ASSERT_EQ(map.rows, 1);
    EXPECT_EQ(map.originX, 0);
    EXPECT_EQ(map.originY, 0);
    // Cell 0 holds 500 (first) and 600 (second, lowered by its location); the point at 4900 is
    // above the highest kept.
    EXPECT_EQ(map.heights[0], 600);
    EXPECT_EQ(map.heights[1], 900);
    // Which sensor gave each cell's top, and where the sensors are.
    EXPECT_EQ(map.owners, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(map.cameras, (std::vector<float>{0, 0, 0, 1000, 0, -100}));

    // Nothing kept: an empty map.
    const std::vector<Point3> none = {{NAN, NAN, NAN}, {0, 0, -1000}};
    const RoomPoints empty{none.data(), none.size(), 0, 0, 0};
    BuildHeightMap(std::span<const RoomPoints>(&empty, 1), parameters, map);
    EXPECT_EQ(map.columns, 0);
    std::vector<PersonDetection> detections(3);
    FindHeads(map, parameters, detections);
    EXPECT_TRUE(detections.empty());
}

TEST(BuildHeightMap, CutToTheCellLimit) {
    const std::vector<Point3> points = {{0, 0, 100}, {100000, 100000, 200}, {40, 40, 300}};
    DepthPeopleParameters parameters;
    parameters.gridCellsMost = 400;
    HeightMap map;
    const RoomPoints room{points.data(), points.size(), 0, 0, 0};
    BuildHeightMap(std::span<const RoomPoints>(&room, 1), parameters, map);
    EXPECT_LE(static_cast<std::int64_t>(map.columns) * map.rows, 400);
    EXPECT_EQ(map.heights[0], 300);
}

TEST(PlaceSeenEmpty, FloorPersonAndUnseen) {
    struct Case {
        const char* name;
        Surface surface;
        bool empty;
    };
    const Case cases[] = {
        {"bare floor", [](float, float) { return 0.0f; }, true},
        {"someone there", [](float x, float y) { return PersonAt(x, y, 0, 3000, 1750); }, false},
        {"someone seated", [](float x, float y) { return Disc(x, y, 0, 3000, 250, 550); }, false},
        {"not seen", [](float x, float y) { return std::hypot(x, y - 3000) < 400 ? -1000.0f : 0; },
         false},
        // A door leaf standing open right beside the place, far above the head: the floor
        // around it is still seen bare.
        {"bare floor beside a door leaf", [](float x, float) { return DoorLeaf(x, 0); }, true},
        {"someone beside a door leaf",
         [](float x, float y) { return DoorLeaf(x, PersonAt(x, y, 0, 3000, 1750)); }, false},
    };
    DepthPeopleParameters parameters;
    HeightMap map;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Detect(SampleSurface(c.surface), parameters, map);
        EXPECT_EQ(PlaceSeenEmpty(map, parameters, 0, 3000, 1750), c.empty);
    }
}

TEST(FindHeads, SimulatedCameraFindsThePeopleInView) {
    struct Case {
        const char* name;
        std::vector<SimWalk> walks;
        float noise;
        int width, height;
    };
    // The walks keep clear of the pillar's shadow: a head the camera cannot see is not found.
    const Case cases[] = {
        {"one near", {{0, 2500, 0, 7000, 1000}}, 0, 320, 240},
        {"one far, with noise", {{-1000, 6500, 1000, 6500, 1000}}, 1, 320, 240},
        {"two side by side",
         {{-300, 3000, -300, 7000, 1000}, {300, 3000, 300, 7000, 1000}},
         1,
         320,
         240},
        // Near the camera, at the side: the head's centre just out of view, a part of the head
        // and the shoulders in the image's edge.
        {"at the edge of the view, out", {{1870, 1650, 1870, 1750, 10}}, 1, 320, 240},
        {"near the edge of the view, in", {{1600, 1650, 1600, 1750, 10}}, 1, 320, 240},
        // Right in front of the camera at the side: the top of the head lies at the image's
        // edge, but the head is whole.
        {"below the camera at the side", {{-653, 550, -653, 650, 10}}, 1, 320, 240},
        {"three apart, VGA",
         {{-2000, 4000, -2000, 7000, 900}, {0, 3000, 0, 7000, 900}, {1000, 5000, 2500, 6000, 900}},
         1,
         640,
         480},
    };
    DepthPeopleParameters parameters;
    HeightMap map;
    std::vector<PersonDetection> detections;
    double along = 0; // error away from the camera, summed over the heads found
    int found = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneOptions options;
        options.people = 0;
        options.walks = c.walks;
        options.noise = c.noise;
        Scene scene;
        BuildScene(scene, options);
        StaticView view;
        BuildStaticView(scene, c.width, c.height, view);
        auto sensor = std::make_unique<Sensor>();
        for (std::int64_t tick : {0, 240, 480}) {
            SCOPED_TRACE(tick);
            RenderIntoSensor(scene, view, tick, *sensor);
            DetectInImage(*sensor, c.width, c.height, parameters, map, detections);
            int inView = 0;
            for (std::size_t p = 0; p < scene.people.size(); ++p) {
                const SimPersonState truth = PersonStateAt(scene, p, tick);
                if (!truth.inView) {
                    continue;
                }
                ++inView;
                const auto match = std::find_if(
                    detections.begin(), detections.end(), [&](const PersonDetection& d) {
                        return std::hypot(d.x - truth.x, d.y - truth.y) < 150;
                    });
                ASSERT_NE(match, detections.end()) << "person " << p << " at " << truth.x << ", "
                                                   << truth.y << " top " << truth.headHeight;
                EXPECT_NEAR(match->headHeight, truth.headHeight, 60);
                const double level =
                    std::hypot(truth.x - sensor->LocationX, truth.y - sensor->LocationY);
                along += ((match->x - truth.x) * (truth.x - sensor->LocationX) +
                          (match->y - truth.y) * (truth.y - sensor->LocationY)) /
                         level;
                found += 1;
            }
            EXPECT_EQ(static_cast<int>(detections.size()), inView);
        }
    }
    // Seen from the side, a head shows its near half, but its place is not pulled toward the
    // camera (by about 60 mm on average here, were it not corrected).
    ASSERT_GT(found, 10);
    EXPECT_LT(std::abs(along / found), 12) << along / found;
}

// Far from the camera, the pixels at a head's outline mix its depth with the wall's behind it,
// and their points lie behind the head at about its height. They are not a second head beside
// it: a child standing still in front of the far wall is found.
TEST(FindHeads, AChildStandingAtTheFarWallIsFound) {
    DepthPeopleParameters parameters;
    HeightMap map;
    std::vector<PersonDetection> detections;
    SceneOptions options;
    options.people = 0;
    options.noise = 1;
    options.heights = {1250};
    SimStay stay;
    stay.x1 = 2772;
    stay.y1 = 6500;
    stay.x2 = 2772;
    stay.y2 = 7700;
    stay.speed = 900;
    stay.seconds = 20;
    options.stays = {stay};
    Scene scene;
    BuildScene(scene, options);
    StaticView view;
    BuildStaticView(scene, 320, 240, view);
    auto sensor = std::make_unique<Sensor>();
    int standing = 0, found = 0;
    for (std::int64_t tick = 0; tick < scene.people[0].periodTicks && standing < 40; tick += 7) {
        const SimPersonState truth = PersonStateAt(scene, 0, tick);
        if (!truth.inView || std::hypot(truth.x - stay.x2, truth.y - stay.y2) > 1) {
            continue;
        }
        ++standing;
        RenderIntoSensor(scene, view, tick, *sensor);
        DetectInImage(*sensor, 320, 240, parameters, map, detections);
        found += std::any_of(detections.begin(), detections.end(), [&](const PersonDetection& d) {
            return std::hypot(d.x - truth.x, d.y - truth.y) < 150;
        });
    }
    ASSERT_EQ(standing, 40);
    // Counting those points as a rival found the child in 23 of the 40 frames; now 32 (the
    // rest: too few of the head's cells seen from that far).
    EXPECT_GE(found, 30);
}

// Someone standing beside the view near the camera, head out of the image: the image's side
// edge cuts their body, and the top of what is in view, a shoulder, stands above the cut as a
// head stands above its shoulders. It is not a person in view.
TEST(FindHeads, ABodyCutByTheSideOfTheViewIsNoHead) {
    DepthPeopleParameters parameters;
    HeightMap map;
    std::vector<PersonDetection> detections;
    int frames = 0;
    int found = 0;
    for (const float height : {1600.0f, 1750.0f, 1850.0f}) {
        for (const float y : {1300.0f, 1400.0f, 1500.0f}) {
            for (const float x : {-1750.0f, -1800.0f, -1850.0f, -1900.0f}) {
                SCOPED_TRACE(testing::Message() << x << ", " << y << " top " << height);
                SceneOptions options;
                options.people = 0;
                options.walks = {{x, y, x, y + 100, 10}};
                options.heights = {height};
                Scene scene;
                BuildScene(scene, options);
                StaticView view;
                BuildStaticView(scene, 320, 240, view);
                auto sensor = std::make_unique<Sensor>();
                for (const std::int64_t tick : {0, 120, 240, 360, 480}) {
                    ASSERT_FALSE(PersonStateAt(scene, 0, tick).inView);
                    RenderIntoSensor(scene, view, tick, *sensor);
                    DetectInImage(*sensor, 320, 240, parameters, map, detections);
                    frames += 1;
                    found += static_cast<int>(detections.size());
                }
            }
        }
    }
    // Counting the cut as shoulders, such a shoulder was a head in 52 of these 180 frames.
    EXPECT_LE(found * 18, frames) << found << " heads in " << frames << " frames";
}

// A head near any edge of the camera's image is at the edge of the view: a walker there is
// about to leave it, under the camera too (the bottom edge), not only at its sides.
TEST(FindHeads, HeadsNearAnyEdgeOfTheImageAreAtTheEdgeOfTheView) {
    struct Case {
        const char* name;
        float x, y;
        bool edge;
    };
    const Case cases[] = {
        {"under the camera, by the bottom edge", 0, 540, true},
        {"well in view", 0, 3000, false},
    };
    DepthPeopleParameters parameters;
    HeightMap map;
    std::vector<PersonDetection> detections;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneOptions options;
        options.people = 0;
        options.noise = 0;
        options.walks = {{c.x, c.y, c.x, c.y + 100, 10}};
        Scene scene;
        BuildScene(scene, options);
        StaticView view;
        BuildStaticView(scene, 320, 240, view);
        auto sensor = std::make_unique<Sensor>();
        RenderIntoSensor(scene, view, 0, *sensor);
        ASSERT_TRUE(PersonStateAt(scene, 0, 0).inView);
        DetectInImage(*sensor, 320, 240, parameters, map, detections);
        ASSERT_EQ(detections.size(), 1u);
        EXPECT_EQ(detections[0].atViewEdge, c.edge);
    }
}
