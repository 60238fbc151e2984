// Tests of the simulated room's people: paths, views and ids.
#include "sensors/sim/sim_scene.h"

#include <cmath>
#include <gtest/gtest.h>
#include <set>

TEST(SimScene, SameOptionsGiveTheSameWorld) {
    SceneOptions options;
    options.seed = 42;
    Scene a, b, other;
    BuildScene(a, options);
    BuildScene(b, options);
    options.seed = 43;
    BuildScene(other, options);
    ASSERT_EQ(a.people.size(), 3u);
    bool differs = false;
    for (std::int64_t tick = 0; tick < 20000; tick += 37) {
        for (std::size_t p = 0; p < a.people.size(); ++p) {
            const SimPersonState sa = PersonStateAt(a, p, tick), sb = PersonStateAt(b, p, tick);
            ASSERT_EQ(sa.x, sb.x);
            ASSERT_EQ(sa.y, sb.y);
            ASSERT_EQ(sa.id, sb.id);
            ASSERT_EQ(sa.headHeight, sb.headHeight);
            differs = differs || PersonStateAt(other, p, tick).x != sa.x;
        }
    }
    EXPECT_TRUE(differs);
}

TEST(SimScene, WalkLineFollowsItsPointsAndSpeed) {
    SceneOptions options;
    options.people = 0;
    options.walks.push_back({-1000, 3000, 1000, 5000, 1000});
    Scene scene;
    BuildScene(scene, options);
    ASSERT_EQ(scene.people.size(), 1u);
    const double length = std::hypot(2000.0, 2000.0); // 2828 mm, 2.83 s each way
    struct Row {
        const char* name;
        double seconds;
        float x, y, direction;
    };
    const Row rows[] = {
        {"start", 0, -1000, 3000, 45},
        {"one second", 1, -1000 + 1000 / std::sqrt(2.0f), 3000 + 1000 / std::sqrt(2.0f), 45},
        {"far end", length / 1000, 1000, 5000, 225},
        {"coming back", length / 1000 + 1, 1000 - 1000 / std::sqrt(2.0f),
         5000 - 1000 / std::sqrt(2.0f), 225},
        {"back at the start", 2 * length / 1000, -1000, 3000, 45},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto tick = static_cast<std::int64_t>(std::lround(row.seconds * SimTicksPerSecond));
        const SimPersonState s = PersonStateAt(scene, 0, tick);
        EXPECT_NEAR(s.x, row.x, 3);
        EXPECT_NEAR(s.y, row.y, 3);
        if (row.seconds > 0 && row.seconds < 2 * length / 1000 - 0.01) {
            EXPECT_NEAR(s.direction, row.direction, 0.01);
        }
        EXPECT_EQ(s.headHeight, 1750);
        EXPECT_FALSE(s.handRaised);
        EXPECT_TRUE(s.inView);
        EXPECT_EQ(s.id, 1);
    }
}

TEST(SimScene, IdsAreStableInViewAndNewAfterEachReturn) {
    SceneOptions options;
    options.people = 6;
    options.seed = 3;
    Scene scene;
    BuildScene(scene, options);
    std::set<std::int32_t> allIds;
    int returns = 0;
    for (std::size_t p = 0; p < scene.people.size(); ++p) {
        SCOPED_TRACE(p);
        std::int32_t previous = 0;
        bool wasInView = false;
        for (std::int64_t tick = 0; tick < 240 * 180; ++tick) {
            const SimPersonState s = PersonStateAt(scene, p, tick);
            ASSERT_EQ(s.inView, s.id != 0);
            if (s.inView && wasInView) {
                ASSERT_EQ(s.id, previous) << "tick " << tick;
            }
            if (s.inView && !wasInView) {
                ASSERT_EQ(allIds.count(s.id), 0u) << "id " << s.id << " given twice";
                allIds.insert(s.id);
                returns += previous != 0 ? 1 : 0;
                previous = s.id;
            }
            wasInView = s.inView;
        }
    }
    // Some walkers leave through the door or under the camera and come back within 3 minutes.
    EXPECT_GE(returns, 2);
}

TEST(SimScene, FirstIdShiftsEveryId) {
    SceneOptions options;
    options.people = 4;
    Scene plain, shifted;
    BuildScene(plain, options);
    options.firstId = 1001;
    BuildScene(shifted, options);
    int seen = 0;
    for (std::int64_t tick = 0; tick < 240 * 120; tick += 24) {
        for (std::size_t p = 0; p < plain.people.size(); ++p) {
            const SimPersonState a = PersonStateAt(plain, p, tick);
            const SimPersonState b = PersonStateAt(shifted, p, tick);
            ASSERT_EQ(a.inView, b.inView);
            if (a.inView) {
                ASSERT_EQ(b.id, a.id + 1000);
                ++seen;
            }
        }
    }
    EXPECT_GT(seen, 100);
}

TEST(SimScene, RandomWalkersStayOutOfTheFurnitureAndRaiseHands) {
    SceneOptions options;
    options.people = 9;
    Scene scene;
    BuildScene(scene, options);
    bool raised = false;
    bool outside = false;
    for (std::size_t p = 0; p < scene.people.size(); ++p) {
        for (std::int64_t tick = 0; tick < scene.people[p].periodTicks; tick += 12) {
            const SimPersonState s = PersonStateAt(scene, p, tick);
            for (const SimBox& box : scene.furniture) {
                if (box.x0 > 2900) {
                    continue; // the door
                }
                const bool inside = s.x > box.x0 - 200 && s.x < box.x1 + 200 &&
                                    s.y > box.y0 - 200 && s.y < box.y1 + 200;
                ASSERT_FALSE(inside) << "person " << p << " at " << s.x << ", " << s.y;
            }
            raised = raised || (s.handRaised && s.handHeight > s.headHeight);
            outside = outside || s.x > 3000;
            EXPECT_GE(s.direction, 0);
            EXPECT_LT(s.direction, 360);
        }
    }
    EXPECT_TRUE(raised);
    EXPECT_TRUE(outside);
}
