// Tests of the simulated room's people: paths, views and ids.
#include "sensors/sim/sim_scene.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <set>
#include <string>

// Two scenes built separately from equal options must match bit for bit, so the floats are
// compared exactly, with no tolerance. A third scene with another seed must move its people
// differently; otherwise a generator that ignored the seed would pass.
TEST(SimScene, SameOptionsGiveTheSameWorld) {
    SceneOptions options;
    options.seed = 42;
    Scene a, b, other;
    BuildScene(a, options);
    BuildScene(b, options);
    options.seed = 43;
    BuildScene(other, options);
    // The count comes from the default of people, which the options leave alone. The check stops
    // the test here if it is wrong, since the loops index all three scenes by this one's people.
    ASSERT_EQ(a.people.size(), 3u);
    bool differs = false;
    // The step of 37 shares no factor with the 240 ticks of a second, so the samples fall at
    // changing fractions of a second over about 83 seconds.
    for (std::int64_t tick = 0; tick < 20000; tick += 37) {
        for (std::size_t p = 0; p < a.people.size(); ++p) {
            const SimPersonState sa = PersonStateAt(a, p, tick), sb = PersonStateAt(b, p, tick);
            ASSERT_EQ(sa.x, sb.x);
            ASSERT_EQ(sa.y, sb.y);
            ASSERT_EQ(sa.id, sb.id);
            ASSERT_EQ(sa.headHeight, sb.headHeight);
            // One differing x for one person at one tick is enough; the seeds may well agree
            // elsewhere, so this is gathered over the loops and not asserted per sample.
            differs = differs || PersonStateAt(other, p, tick).x != sa.x;
        }
    }
    EXPECT_TRUE(differs);
}

// Follows one scripted walker through a whole loop on a 45 degree line, where x and y change
// equally: after one second each has moved 1000 / sqrt(2), about 707 mm, which puts the person
// near (-293, 3707).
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
        // The times seldom fall on a tick: 2.828 s is 678.8 ticks and becomes 679. Rounding is off
        // by at most half a tick, about 2.1 mm at 1000 mm/s, which the 3 mm tolerance below
        // covers.
        const auto tick = static_cast<std::int64_t>(std::lround(row.seconds * SimTicksPerSecond));
        const SimPersonState s = PersonStateAt(scene, 0, tick);
        EXPECT_NEAR(s.x, row.x, 3);
        EXPECT_NEAR(s.y, row.y, 3);
        // The direction is left out at both ends of the loop, where one leg gives way to the next.
        // The turn at the far end is checked: there the person must already face back, at 225
        // degrees.
        if (row.seconds > 0 && row.seconds < 2 * length / 1000 - 0.01) {
            EXPECT_NEAR(s.direction, row.direction, 0.01);
        }
        EXPECT_EQ(s.headHeight, 1750);
        EXPECT_FALSE(s.handRaised);
        EXPECT_TRUE(s.inView);
        // The id stays the default firstId, as the walker is in view at every row and so has no
        // second entry.
        EXPECT_EQ(s.id, 1);
    }
}

// Walks the scene's people over three minutes: each keeps the id while in view and through a gap
// out of view of at most half a second, and a longer gap brings an id never given before. Adds
// the returns after short and after longer gaps.
static void CheckIds(const Scene& scene, int& shortReturns, int& longReturns) {
    // One set serves all people of the scene, so an id given to one person may not turn up later
    // for another either.
    std::set<std::int32_t> allIds;
    for (std::size_t p = 0; p < scene.people.size(); ++p) {
        SCOPED_TRACE("person " + std::to_string(p));
        std::int32_t previous = 0;
        // -1 means not seen yet. The tests for lastSeen >= 0 below need it: at tick 0 the value
        // equals tick - 1 and would otherwise pass for an unbroken stay.
        std::int64_t lastSeen = -1;
        for (std::int64_t tick = 0; tick < 240 * 180; ++tick) {
            const SimPersonState s = PersonStateAt(scene, p, tick);
            // Id 0 is reserved for being out of view, so the flag and the id must agree at every
            // tick.
            ASSERT_EQ(s.inView, s.id != 0);
            if (!s.inView) {
                continue;
            }
            const bool stayed = lastSeen >= 0 && lastSeen == tick - 1;
            const bool returned = lastSeen >= 0 && lastSeen < tick - 1;
            // tick - lastSeen - 1 counts the ticks spent out of view. Last seen at tick 100 and
            // back at 221 makes 120, just within SimIdKeptTicks, so the id stays; back at 222
            // makes 121 and needs a new one.
            if (stayed || (returned && tick - lastSeen - 1 <= SimIdKeptTicks)) {
                ASSERT_EQ(s.id, previous) << "tick " << tick;
                shortReturns += returned ? 1 : 0;
            } else {
                ASSERT_EQ(allIds.count(s.id), 0u) << "id " << s.id << " given twice";
                allIds.insert(s.id);
                // A first sighting also lands in this branch and needs an unused id, but it is not
                // a return and adds nothing.
                longReturns += returned ? 1 : 0;
            }
            previous = s.id;
            lastSeen = tick;
        }
    }
}

TEST(SimScene, IdsAreStableInViewAndThroughShortGapsAndNewAfterLongerOnes) {
    // The counters run on over all four seeds, so the minimum of two long returns below holds for
    // the seeds together and not for each one.
    int shortReturns = 0, longReturns = 0;
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SceneOptions options;
        options.people = 6;
        options.seed = seed;
        Scene scene;
        BuildScene(scene, options);
        CheckIds(scene, shortReturns, longReturns);
    }
    // Walkers leave through the door or under the camera and come back within 3 minutes.
    EXPECT_GE(longReturns, 2);
    // A walk towards the camera that turns back just past the edge of its view, further and
    // further: first within half a second out of view, then longer.
    int shortWalks = 0, longWalks = 0;
    // Each step moves the turning point 25 mm, which lengthens the time out of view by 50 mm of
    // walking, or 12 ticks. Half a second lasts until the turn is 250 mm past the edge, so about
    // ten steps fall in the short range and the search cannot jump over it. It ends once both
    // kinds are found.
    for (float endY = 3000; endY > 0 && (shortWalks == 0 || longWalks == 0); endY -= 25) {
        SCOPED_TRACE("turning at " + std::to_string(endY));
        SceneOptions options;
        options.people = 0;
        options.walks.push_back({0, 4500, 0, endY, 1000});
        Scene scene;
        BuildScene(scene, options);
        // Fresh counters for each turning point, so that a walk can be classed by its own gaps.
        int shortGaps = 0, longGaps = 0;
        CheckIds(scene, shortGaps, longGaps);
        // A walk counts as short only if none of its gaps was long; one long gap puts it in the
        // other class.
        shortWalks += shortGaps > 0 && longGaps == 0 ? 1 : 0;
        longWalks += longGaps > 0 ? 1 : 0;
    }
    EXPECT_GT(shortWalks, 0);
    EXPECT_GT(longWalks, 0);
}

// Moving firstId from 1 to 1001 must add exactly 1000 to every id given and change nothing about
// who is in view. Id 0 stays 0 for people out of view, so ids are compared only for those in view.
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
    // Guards against an empty pass: with nobody in view the id comparison would not run at all.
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
        // A person's path repeats after periodTicks, so one period covers all of it, sampled every
        // 50 ms.
        for (std::int64_t tick = 0; tick < scene.people[p].periodTicks; tick += 12) {
            const SimPersonState s = PersonStateAt(scene, p, tick);
            for (const SimBox& box : scene.furniture) {
                if (box.x0 > 2900) {
                    continue; // the door
                }
                // The box is widened by 200 mm, the default body radius, so the body and not just
                // its centre must stay clear. Only the floor plan counts; the height of the
                // furniture plays no part.
                const bool inside = s.x > box.x0 - 200 && s.x < box.x1 + 200 &&
                                    s.y > box.y0 - 200 && s.y < box.y1 + 200;
                ASSERT_FALSE(inside) << "person " << p << " at " << s.x << ", " << s.y;
            }
            raised = raised || (s.handRaised && s.handHeight > s.headHeight);
            outside = outside || s.x > 3000;
            EXPECT_GE(s.direction, 0);
            // The range is half open: a full turn has to be reported as 0, not 360.
            EXPECT_LT(s.direction, 360);
        }
    }
    EXPECT_TRUE(raised);
    EXPECT_TRUE(outside);
}

TEST(SimScene, StayersStandOrSitForTheirTime) {
    // From (0, 2000) to (0, 4000) at 1000 mm/s: there at 2 s, stays 3 s, back at the start at 7 s.
    struct Row {
        const char* name;
        double seconds;
        float y, headHeight;
        // seated is what the options ask for; stayed tells whether the row's time falls within the
        // stay. The person must be seated only when both hold.
        bool seated, stayed;
    };
    // The loop lasts 2 + 3 + 2 = 7 s, so 9.5 s is 2.5 s into the second loop, again within the
    // stay. The seated height of 1260 is 0.72 of the standing 1750.
    const Row rows[] = {
        {"standing: walking in", 1, 3000, 1750, false, false},
        {"standing: just arrived", 2.1, 4000, 1750, false, true},
        {"standing: about to leave", 4.9, 4000, 1750, false, true},
        {"standing: walking back", 6, 3000, 1750, false, false},
        {"seated: walking in", 1, 3000, 1750, true, false},
        {"seated: just sat down", 2.1, 4000, 1260, true, true},
        {"seated: about to stand up", 4.9, 4000, 1260, true, true},
        {"seated: walking back", 6, 3000, 1750, true, false},
        {"seated: the next visit", 9.5, 4000, 1260, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SceneOptions options;
        options.people = 0;
        options.stays.push_back({0, 2000, 0, 4000, 1000, 3, row.seated});
        Scene scene;
        BuildScene(scene, options);
        ASSERT_EQ(scene.people.size(), 1u);
        const auto tick = static_cast<std::int64_t>(std::lround(row.seconds * SimTicksPerSecond));
        const SimPersonState s = PersonStateAt(scene, 0, tick);
        EXPECT_NEAR(s.x, 0, 1);
        EXPECT_NEAR(s.y, row.y, 1);
        EXPECT_NEAR(s.headHeight, row.headHeight, 0.5);
        EXPECT_EQ(s.seated, row.seated && row.stayed);
    }
}

TEST(SimScene, PairsKeepTheirGapOrPassAtIt) {
    // The line from (-2000, 4000) to (2000, 4000) at 1000 mm/s, 4 s each way.
    struct Row {
        const char* name;
        double seconds;
        float distance;
        bool passing;
    };
    // Passing, the two close in at 2000 mm/s along the line while staying 500 mm apart across it.
    // After one second they are at x = -1000 and 1000, so the distance is the hypotenuse of 2000
    // and 500; at 2 s and again at 6 s, halfway back, only the 500 is left.
    const Row rows[] = {
        {"side by side at the start", 0, 500, false},
        {"side by side on the way", 1.3, 500, false},
        {"side by side coming back", 5.5, 500, false},
        {"passing: at opposite ends", 0, std::hypot(4000.0f, 500.0f), true},
        {"passing: one second before", 1, std::hypot(2000.0f, 500.0f), true},
        {"passing: halfway", 2, 500, true},
        {"passing: halfway back", 6, 500, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SceneOptions options;
        options.people = 0;
        options.pairs.push_back({-2000, 4000, 2000, 4000, 1000, 500, row.passing});
        Scene scene;
        BuildScene(scene, options);
        ASSERT_EQ(scene.people.size(), 2u);
        const auto tick = static_cast<std::int64_t>(std::lround(row.seconds * SimTicksPerSecond));
        const SimPersonState a = PersonStateAt(scene, 0, tick), b = PersonStateAt(scene, 1, tick);
        EXPECT_NEAR(std::hypot(a.x - b.x, a.y - b.y), row.distance, 2);
        // This also needs at least one of the two in view, since two people out of view would
        // share id 0.
        EXPECT_NE(a.id, b.id);
    }
}

TEST(SimScene, HeightsGoToThePeopleInOrder) {
    SceneOptions options;
    options.seed = 9;
    options.people = 2;
    options.walks.push_back({0, 2000, 0, 6000, 1000});
    Scene plain, sized;
    BuildScene(plain, options);
    // The entries follow the order of the people: two random walkers, then the scripted walk. The
    // 0 in the middle keeps that person's own height, which the table takes from the plain scene.
    options.heights = {1100, 0, 1250};
    BuildScene(sized, options);
    ASSERT_EQ(sized.people.size(), 3u);
    struct Row {
        const char* name;
        std::size_t person;
        float height;
    };
    const Row rows[] = {
        {"a child", 0, 1100},
        {"kept", 1, plain.people[1].height},
        {"a tall child on the walk", 2, 1250},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sized.people[row.person].height, row.height);
        // A person made shorter may become slimmer but not wider, so a given height cannot make a
        // body need more room on its path.
        EXPECT_LE(sized.people[row.person].radius, plain.people[row.person].radius);
        // The paths do not change with the heights.
        for (std::int64_t tick = 0; tick < 5000; tick += 97) {
            ASSERT_EQ(PersonStateAt(sized, row.person, tick).x,
                      PersonStateAt(plain, row.person, tick).x);
        }
    }
    EXPECT_EQ(PersonStateAt(sized, 0, 0).headHeight, 1100);
}

TEST(SimScene, CamerasOfOneRoomShareThePeopleAndTheirIds) {
    // Two cameras looking straight down, 1 m apart, their views overlapping by about 300 mm;
    // one person walks past both and out of their views at either end.
    SceneOptions options;
    options.people = 0;
    // At 1000 mm/s the loop takes 9 s. Views of about 1300 mm each, centred at y = 2500 and 3500,
    // reach together from about 1850 to 4150. The person is thus out of view for about 2.7 s at
    // the far end and 1.7 s at the near end, both well over the half second that keeps an id.
    options.walks.push_back({0, 1000, 0, 5500, 1000});
    options.pose.LocationY = 2500;
    options.pose.AngleX = 0;
    SimPose far;
    far.LocationY = 3500;
    far.AngleX = 0;
    far.AngleD = 180;
    options.cameras.push_back(far);
    Scene first, second, alone;
    BuildScene(first, CameraSceneOptions(options, 0));
    // Seen from the second camera the order is swapped: its own pose comes first and the original
    // pose becomes the further camera. So place 0 of one scene is place 1 of the other, which the
    // crossed indices in the loop rely on.
    BuildScene(second, CameraSceneOptions(options, 1));
    EXPECT_EQ(second.options.pose.LocationY, 3500);
    ASSERT_EQ(second.options.cameras.size(), 1u);
    EXPECT_EQ(second.options.cameras[0].LocationY, options.pose.LocationY);
    SceneOptions one = options;
    one.cameras.clear();
    BuildScene(alone, one);
    int onlyFirst = 0, onlySecond = 0, both = 0, neither = 0;
    std::set<std::int32_t> ids;
    for (std::int64_t tick = 0; tick < 14 * SimTicksPerSecond; tick += 4) {
        const SimPersonState a = PersonStateAt(first, 0, tick), b = PersonStateAt(second, 0, tick);
        ASSERT_EQ(a.id, b.id);
        ASSERT_EQ(a.inView, b.inView);
        const bool seenA = PersonInCameraView(first, 0, a), seenB = PersonInCameraView(first, 1, a);
        ASSERT_EQ(seenA, PersonInCameraView(second, 1, b));
        ASSERT_EQ(seenB, PersonInCameraView(second, 0, b));
        // Ties the shared flag to the cameras' own answers: in view means seen by at least one of
        // them.
        ASSERT_EQ(a.inView, seenA || seenB);
        // One camera alone sees no more than the room's first camera.
        ASSERT_EQ(PersonStateAt(alone, 0, tick).inView, seenA);
        onlyFirst += seenA && !seenB;
        onlySecond += seenB && !seenA;
        both += seenA && seenB;
        neither += !a.inView;
        if (a.inView) {
            ids.insert(a.id);
        }
    }
    EXPECT_GT(onlyFirst, 0);
    EXPECT_GT(onlySecond, 0);
    EXPECT_GT(both, 0);
    // Out of view at both ends of the walk: a new id after each return.
    EXPECT_GT(neither, 0);
    EXPECT_GE(ids.size(), 2u);
}

// Random walkers keep room between their bodies and everybody else's (each other, a seated
// person, a scripted walk), as people do, stepping aside and waiting; only one who waited long
// squeezes past. Over the first two minutes, in a room of 8 people and in a crowd of 12, two
// bodies come within 50 mm of each other in at most 1 of 500 moments of a pair (without giving
// way, 1 in 70).
TEST(SimScene, RandomWalkersKeepTheirDistance) {
    for (const int people : {6, 10}) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::to_string(people) + " walkers, seed " + std::to_string(seed));
            SceneOptions options;
            options.people = people;
            options.seed = seed;
            // The seated person and the walk bring the room to 8 and 12 people. The random walkers
            // have to give way to these two as well, so their pairs are counted too.
            options.stays.push_back({-2000, 2500, -500, 4500, 900, 20, true});
            options.walks.push_back({-2500, 5500, 2500, 5500, 1100});
            Scene scene;
            BuildScene(scene, options);
            long close = 0, moments = 0;
            for (std::int64_t tick = 0; tick < std::int64_t{240} * 120; tick += 6) {
                for (std::size_t a = 0; a < scene.people.size(); ++a) {
                    const SimPersonState sa = PersonStateAt(scene, a, tick);
                    // Starting at a + 1 takes each pair once: 28 pairs for 8 people and 66 for 12,
                    // at 4800 ticks each.
                    for (std::size_t b = a + 1; b < scene.people.size(); ++b) {
                        const SimPersonState sb = PersonStateAt(scene, b, tick);
                        // The free space between the two bodies, centre distance less both radii;
                        // it is negative when they overlap, which counts as close.
                        const float gap = std::hypot(sa.x - sb.x, sa.y - sb.y) -
                                          scene.people[a].radius - scene.people[b].radius;
                        close += gap < 50 ? 1 : 0;
                        ++moments;
                    }
                }
            }
            // Multiplying instead of dividing keeps the ratio exact in whole numbers. For 8 people
            // there are 134400 moments, so at most 268 may be close.
            EXPECT_LE(close * 500, moments) << close << " of " << moments;
        }
    }
}
