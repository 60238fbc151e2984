// Tests of the depth tracker: the assignment solver against trying every pairing, and tracks
// through walks, crossings, gaps, standing still and leaving.
#include "analysis/people_tracker.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <numeric>
#include <random>
#include <set>

namespace {

// The cheapest total over every pairing of rows with distinct columns (or none), counting
// forbidden pairs as not made: the plain reference the solver must equal.
double BestTotal(const std::vector<double>& costs, int rows, int columns, int& pairs) {
    std::vector<int> choice(static_cast<std::size_t>(rows), -1);
    double best = 0;
    int bestPairs = -1;
    std::function<void(int, std::vector<bool>&, double, int)> walk =
        [&](int row, std::vector<bool>& used, double total, int made) {
            if (row == rows) {
                if (made > bestPairs || (made == bestPairs && total < best)) {
                    best = total;
                    bestPairs = made;
                }
                return;
            }
            walk(row + 1, used, total, made);
            for (int c = 0; c < columns; ++c) {
                const double cost = costs[static_cast<std::size_t>(row) * columns + c];
                if (used[static_cast<std::size_t>(c)] || cost >= ForbiddenCost) {
                    continue;
                }
                used[static_cast<std::size_t>(c)] = true;
                walk(row + 1, used, total + cost, made + 1);
                used[static_cast<std::size_t>(c)] = false;
            }
        };
    std::vector<bool> used(static_cast<std::size_t>(columns), false);
    walk(0, used, 0, 0);
    pairs = bestPairs;
    return best;
}

double TotalOf(const std::vector<double>& costs, int columns,
               const std::vector<std::int32_t>& assignment, int& pairs) {
    double total = 0;
    pairs = 0;
    for (std::size_t r = 0; r < assignment.size(); ++r) {
        if (assignment[r] >= 0) {
            total += costs[r * columns + static_cast<std::size_t>(assignment[r])];
            ++pairs;
        }
    }
    return total;
}

} // namespace

TEST(SolveAssignment, HandWorkedCases) {
    constexpr double X = ForbiddenCost;
    struct Case {
        const char* name;
        int rows, columns;
        std::vector<double> costs;
        std::vector<std::int32_t> expected;
    };
    const Case cases[] = {
        {"nothing", 0, 0, {}, {}},
        {"no columns", 2, 0, {}, {-1, -1}},
        {"one pair", 1, 1, {5}, {0}},
        {"greedy is wrong", 2, 2, {1, 2, 2, 100}, {1, 0}},
        {"classic 3 x 3", 3, 3, {4, 1, 3, 2, 0, 5, 3, 2, 2}, {1, 0, 2}},
        {"more columns", 2, 3, {9, 1, 9, 1, 2, 9}, {1, 0}},
        {"more rows", 3, 2, {9, 1, 1, 2, 5, 5}, {1, 0, -1}},
        {"forbidden pair left out", 2, 2, {1, X, X, X}, {0, -1}},
        {"everything forbidden", 2, 2, {X, X, X, X}, {-1, -1}},
        {"forbidden forces the other way", 2, 2, {1, 2, X, 50}, {0, 1}},
    };
    std::vector<std::int32_t> assignment;
    std::vector<double> potentials;
    std::vector<std::int32_t> work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SolveAssignment(c.costs, c.rows, c.columns, assignment, potentials, work);
        EXPECT_EQ(assignment, c.expected);
    }
}

TEST(SolveAssignment, EqualsTryingEveryPairing) {
    std::mt19937 random(7);
    std::vector<std::int32_t> assignment;
    std::vector<double> potentials;
    std::vector<std::int32_t> work;
    for (int trial = 0; trial < 300; ++trial) {
        const int rows = static_cast<int>(random() % 6);
        const int columns = static_cast<int>(random() % 6);
        std::vector<double> costs(static_cast<std::size_t>(rows * columns));
        for (double& cost : costs) {
            cost = random() % 5 == 0 ? ForbiddenCost : static_cast<double>(random() % 1000);
        }
        SolveAssignment(costs, rows, columns, assignment, potentials, work);
        ASSERT_EQ(static_cast<int>(assignment.size()), rows);
        std::vector<std::int32_t> taken;
        for (std::int32_t column : assignment) {
            if (column >= 0) {
                taken.push_back(column);
            }
        }
        std::sort(taken.begin(), taken.end());
        EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end()) << trial;
        int pairs = 0, bestPairs = 0;
        const double total = TotalOf(costs, columns, assignment, pairs);
        const double best = BestTotal(costs, rows, columns, bestPairs);
        EXPECT_EQ(pairs, bestPairs) << "trial " << trial;
        EXPECT_DOUBLE_EQ(total, best) << "trial " << trial;
    }
}

namespace {

// A walker's place at time t (seconds): from (x0, y0) at vx, vy millimetres per second.
struct Walker {
    float x0, y0, vx, vy;
    float from = 0, to = 1e9f; // seen in this time only
    float head = 1750;
    float stop = 1e9f; // stands still from this time on
    bool edge = false; // found at the edge of a camera's view
};

float WalkerX(const Walker& w, float t) { return w.x0 + w.vx * std::min(t, w.stop); }
float WalkerY(const Walker& w, float t) { return w.y0 + w.vy * std::min(t, w.stop); }

struct TrackerRun {
    DepthPeople people;
    std::int32_t counter = 0;
    std::vector<Person> list;
};

// One frame at time t: the walkers in view become detections (jittered by the random noise
// given), then the tracker runs and the people list is published.
void Step(TrackerRun& run, const std::vector<Walker>& walkers, float t, double dt,
          std::mt19937* random = nullptr) {
    run.people.detections.clear();
    std::normal_distribution<float> jitter(0, 20);
    for (const Walker& w : walkers) {
        if (t < w.from || t > w.to) {
            continue;
        }
        PersonDetection d;
        d.x = WalkerX(w, t) + (random ? jitter(*random) : 0);
        d.y = WalkerY(w, t) + (random ? jitter(*random) : 0);
        d.headHeight = w.head;
        d.handHeight = w.head - 250;
        d.headCells = 10;
        d.atViewEdge = w.edge;
        run.people.detections.push_back(d);
    }
    UpdateTracks(run.people, run.people.parameters, dt);
    PublishTracks(run.people.tracks, run.list, run.counter);
}

const Person* Nearest(const std::vector<Person>& people, float x, float y, float within) {
    const Person* best = nullptr;
    for (const Person& p : people) {
        if (std::hypot(p.x - x, p.y - y) < within &&
            (!best || std::hypot(p.x - x, p.y - y) < std::hypot(best->x - x, best->y - y))) {
            best = &p;
        }
    }
    return best;
}

} // namespace

TEST(UpdateTracks, ConfirmationAndOneIdPerWalk) {
    struct Case {
        const char* name;
        std::vector<Walker> walkers;
        float seconds;
    };
    const Case cases[] = {
        {"one walker", {{-2000, 3000, 1200, 0}}, 3},
        {"two crossing paths at right angles, 0.6 s apart",
         {{-2000, 3000, 1000, 0}, {0, 400, 0, 1000}},
         4},
        {"one overtaking the other 450 mm beside",
         {{-2500, 3000, 1500, 0}, {-1500, 3450, 900, 0}},
         3},
        {"two crossing head on", {{-2000, 3000, 1000, 0}, {2000, 3300, -1000, 0}}, 4},
        {"side by side", {{-2000, 3000, 1100, 0}, {-2000, 3500, 1100, 0}}, 3},
        {"standing still", {{0, 4000, 0, 0}}, 3},
        {"running", {{-3000, 3000, 3000, 0}}, 2},
    };
    constexpr double Dt = 1.0 / 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerRun run;
        std::mt19937 random(3);
        std::vector<std::vector<std::int32_t>> ids(c.walkers.size());
        const int frames = static_cast<int>(c.seconds * 30);
        for (int k = 0; k < frames; ++k) {
            const float t = static_cast<float>(k * Dt);
            Step(run, c.walkers, t, Dt, &random);
            if (k < 2) {
                EXPECT_TRUE(run.list.empty()) << "frame " << k << ": confirmed too early";
                continue;
            }
            ASSERT_EQ(run.list.size(), c.walkers.size()) << "frame " << k;
            for (std::size_t w = 0; w < c.walkers.size(); ++w) {
                const Walker& walker = c.walkers[w];
                const Person* p =
                    Nearest(run.list, walker.x0 + walker.vx * t, walker.y0 + walker.vy * t, 200);
                ASSERT_NE(p, nullptr) << "walker " << w << " frame " << k;
                ids[w].push_back(p->id);
            }
        }
        std::set<std::int32_t> all;
        for (const auto& walkerIds : ids) {
            ASSERT_FALSE(walkerIds.empty());
            EXPECT_TRUE(std::all_of(walkerIds.begin(), walkerIds.end(), [&](std::int32_t id) {
                return id == walkerIds[0];
            })) << "the id changed";
            all.insert(walkerIds[0]);
        }
        EXPECT_EQ(all.size(), c.walkers.size());
        EXPECT_EQ(run.counter, static_cast<std::int32_t>(c.walkers.size()));
        // Speed and direction of the first walker at the end.
        const Walker& w = c.walkers[0];
        const float t = static_cast<float>((frames - 1) * Dt);
        const Person* p = Nearest(run.list, w.x0 + w.vx * t, w.y0 + w.vy * t, 200);
        ASSERT_NE(p, nullptr);
        EXPECT_NEAR(p->speed, std::hypot(w.vx, w.vy), 150);
        EXPECT_NEAR(p->headHeight, w.head, 1);
        if (std::hypot(w.vx, w.vy) > 500) {
            const double expected = std::atan2(w.vy, w.vx) * 180 / M_PI;
            const double turn = std::remainder(p->direction - expected, 360.0);
            EXPECT_NEAR(turn, 0, 8) << p->direction;
        }
    }
}

TEST(UpdateTracks, GapsStillnessAndLeaving) {
    struct Case {
        const char* name;
        Walker walker;
        float end;           // seconds run
        bool presentAtEnd;   // the person is still listed
        bool sameIdAfterGap; // checked when seen again
    };
    const Case cases[] = {
        // Unseen from 1.0 to 1.4 s while walking: the coast bridges it.
        {"short occlusion while walking", {-2000, 3000, 1000, 0, 0, 1e9f}, 3, true, true},
        // Walked in, stands still and is missed for 5 s (a place the camera does not see):
        // kept.
        {"walked in, then still and unseen for 5 s",
         {-1000, 4000, 1000, 0, 0, 1.5f, 1750, 1.0f},
         6.5f,
         true,
         false},
        // Found in one place from the start and never moving (a furniture top, a wall's edge
        // taken for a head), then not found: gone after the short coast.
        {"never moved, then unseen", {0, 4000, 0, 0, 0, 1.0f}, 2.5f, false, false},
        // Walking on and gone (through a door): removed within a second.
        {"walking out of view", {0, 4000, 1000, 0, 0, 1.0f}, 2.5f, false, false},
        // A flicker of two frames never becomes a person.
        {"two-frame flicker", {0, 4000, 0, 0, 0, 0.05f}, 1, false, false},
    };
    constexpr double Dt = 1.0 / 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerRun run;
        std::int32_t firstId = 0;
        bool gapChecked = false;
        const int frames = static_cast<int>(c.end * 30);
        for (int k = 0; k < frames; ++k) {
            const float t = static_cast<float>(k * Dt);
            std::vector<Walker> walkers = {c.walker};
            if (c.sameIdAfterGap && t > 1.0f && t < 1.4f) {
                walkers.clear();
            }
            Step(run, walkers, t, Dt);
            if (firstId == 0 && !run.list.empty()) {
                firstId = run.list[0].id;
            }
            if (c.sameIdAfterGap && t > 1.0f && t < 1.4f) {
                ASSERT_EQ(run.list.size(), 1u) << "lost during the gap at " << t;
            }
            if (c.sameIdAfterGap && t > 1.5f && !run.list.empty()) {
                EXPECT_EQ(run.list[0].id, firstId);
                gapChecked = true;
            }
        }
        EXPECT_EQ(!run.list.empty(), c.presentAtEnd);
        if (c.sameIdAfterGap) {
            EXPECT_TRUE(gapChecked);
            EXPECT_EQ(run.counter, 1);
        }
    }
}

// Far or small heads are not found in every frame; people found again away from where their
// track coasted to (turned back out of sight) are the same people.
TEST(UpdateTracks, MissedDetectionsAndFoundAgain) {
    struct Case {
        const char* name;
        std::vector<Walker> walkers;
        int missEvery;       // every this many-th frame has no detection (0: none missed)
        float end;           // seconds run
        std::int32_t people; // numbers handed out over the run
    };
    constexpr double Dt = 1.0 / 10;
    const Case cases[] = {
        {"a far head missed every third frame", {{-2000, 5000, 800, 0}}, 3, 4, 1},
        {"a far head missed every other frame", {{-2000, 5000, 800, 0}}, 2, 4, 1},
        // Walks +x, is hidden from 1.0 to 1.4 s while turning back, found 1 m behind where
        // the track coasted to.
        {"turned back out of sight",
         {{-1000, 4000, 1000, 0, 0, 1.0f}, {1000, 4000, -1000, 0, 1.4f}},
         0,
         3,
         1},
        // Someone else coming into view 2.5 m away while the first is hidden is someone else.
        {"another person far away",
         {{-1000, 4000, 1000, 0, 0, 1.0f}, {2500, 1500, 0, 1000, 1.2f}},
         0,
         3,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerRun run;
        const int frames = static_cast<int>(c.end * 10);
        int listed = 0;
        for (int k = 0; k < frames; ++k) {
            const float t = static_cast<float>(k * Dt);
            std::vector<Walker> walkers = c.walkers;
            if (c.missEvery > 0 && k % c.missEvery == c.missEvery - 1) {
                walkers.clear();
            }
            Step(run, walkers, t, Dt);
            listed += run.list.empty() ? 0 : 1;
        }
        EXPECT_GT(listed, frames / 2);
        EXPECT_EQ(run.counter, c.people);
    }
}

// Two confirmed tracks and two heads: one track seen a moment ago (its prediction narrow),
// one coasting for a while (wide). The seen track takes the head its prediction makes likely,
// even where plain distances would hand that head to the coasting track.
TEST(UpdateTracks, ATrackSeenAMomentAgoKeepsTheHeadItPredicts) {
    struct Case {
        const char* name;
        float seenX, coastingX;  // the tracks' predicted x (y 4000 for all)
        float coastingDeviation; // of the coasting track's position, mm
        float headA, headB;      // the heads' x
        float seenTakes;         // the head the seen track is expected to take
    };
    const Case cases[] = {
        {"coasting track nearer to the seen track's head", 200, 0, 400, 100, 400, 100},
        {"the same mirrored", -200, 0, 400, -100, -400, -100},
        {"coasting track narrow too: the nearer pairs", 200, 0, 60, 100, 400, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepthPeople people;
        const DepthPeopleParameters& parameters = people.parameters;
        const auto track = [](float x, float deviation, std::int32_t key) {
            DepthTrack t;
            t.key = key;
            t.confirmed = true;
            t.hits = 30;
            t.travelled = true;
            t.state[0] = x;
            t.state[1] = 4000;
            t.covariance[0][0] = t.covariance[1][1] = double{deviation} * deviation;
            t.covariance[2][2] = t.covariance[3][3] = 100.0 * 100.0;
            return t;
        };
        people.tracks = {track(c.seenX, 20, 1), track(c.coastingX, c.coastingDeviation, 2)};
        people.tracks[1].misses = 5;
        people.tracks[1].unseenSeconds = 0.5;
        for (const float x : {c.headA, c.headB}) {
            PersonDetection d;
            d.x = x;
            d.y = 4000;
            d.headHeight = 1700;
            d.headCells = 10;
            people.detections.push_back(d);
        }
        UpdateTracks(people, parameters, 0);
        ASSERT_EQ(people.tracks.size(), 2u);
        const DepthTrack& seen = people.tracks[0];
        ASSERT_EQ(seen.key, 1);
        EXPECT_EQ(seen.misses, 0);
        // The correction moves the seen track towards the head it took.
        EXPECT_GT((seen.state[0] - c.seenX) * (c.seenTakes - c.seenX), 0) << seen.state[0];
    }
}

// A walker passing close by a seated person: while their heads are nearer than the detector
// can part, only the walker's head is found. The seated person, seen all along before, keeps
// the id; the walker keeps theirs.
TEST(UpdateTracks, WalkerPassingCloseBySomeoneStill) {
    struct Case {
        const char* name;
        float passAt; // the walker's distance from the seated person's head as they pass
        float speed;  // the walker's, mm/s
    };
    const Case cases[] = {
        {"100 mm beside, walking", 100, 1000},
        {"250 mm beside, walking", 250, 1000},
        {"100 mm beside, strolling", 100, 600},
    };
    constexpr double Dt = 1.0 / 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerRun run;
        // Walked to the chair, seated from 1 s on.
        const Walker seated{-1000, 4000, 1000, 0, 0, 1e9f, 1250, 1.0f};
        const Walker walker{-2500, 4000 + c.passAt, c.speed, 0};
        std::int32_t seatedId = 0, walkerId = 0;
        const int frames = static_cast<int>(5000 / c.speed / Dt);
        for (int k = 0; k < frames; ++k) {
            const auto t = static_cast<float>(k * Dt);
            const float wx = WalkerX(walker, t);
            const float sx = WalkerX(seated, t);
            const bool merged = std::hypot(wx - sx, c.passAt) < 380;
            std::vector<Walker> seen = {walker};
            if (!merged) {
                seen.push_back(seated);
            }
            Step(run, seen, t, Dt);
            const Person* s = Nearest(run.list, sx, seated.y0, 100);
            const Person* w = Nearest(run.list, wx, walker.y0, 100);
            if (k == 5) {
                ASSERT_NE(s, nullptr);
                ASSERT_NE(w, nullptr);
                seatedId = s->id;
                walkerId = w->id;
            }
            if (k > 5 && !merged) {
                ASSERT_NE(s, nullptr) << "frame " << k;
                EXPECT_EQ(s->id, seatedId) << "frame " << k;
                if (wx > -2000 && wx < 2000) {
                    ASSERT_NE(w, nullptr) << "frame " << k;
                    EXPECT_EQ(w->id, walkerId) << "frame " << k;
                }
            }
        }
        EXPECT_EQ(run.counter, 2);
    }
}

// After the list is emptied and the numbering starts again ("[resetHumanCount]"), the people
// come back with new numbers but the same keys, so zones know them still.
TEST(PublishTracks, NumbersStartAgainKeysStay) {
    TrackerRun run;
    constexpr double Dt = 1.0 / 30;
    const std::vector<Walker> walkers = {{0, 3000, 0, 0}, {1000, 3000, 0, 0}};
    for (int k = 0; k < 10; ++k) {
        Step(run, walkers, static_cast<float>(k * Dt), Dt);
    }
    ASSERT_EQ(run.list.size(), 2u);
    std::set<std::int32_t> keys, ids;
    for (const Person& p : run.list) {
        keys.insert(p.sdkId);
        ids.insert(p.id);
    }
    EXPECT_EQ(ids, (std::set<std::int32_t>{1, 2}));
    // The reset.
    run.list.clear();
    run.counter = 0;
    // A third person arrives as the two come back.
    const std::vector<Walker> three = {{0, 3000, 0, 0}, {1000, 3000, 0, 0}, {-1500, 5000, 0, 0}};
    for (int k = 10; k < 20; ++k) {
        Step(run, three, static_cast<float>(k * Dt), Dt);
    }
    ASSERT_EQ(run.list.size(), 3u);
    std::set<std::int32_t> keysAfter, idsAfter;
    for (const Person& p : run.list) {
        keysAfter.insert(p.sdkId);
        idsAfter.insert(p.id);
    }
    EXPECT_EQ(idsAfter, (std::set<std::int32_t>{1, 2, 3}));
    for (std::int32_t key : keys) {
        EXPECT_EQ(keysAfter.count(key), 1u) << "key " << key;
    }
    EXPECT_EQ(keysAfter.size(), 3u);
}

TEST(UpdateTracks, StillPersonWhosePlaceIsSeenEmptyGoesSoon) {
    TrackerRun run;
    constexpr double Dt = 1.0 / 30;
    for (int k = 0; k < 30; ++k) {
        Step(run, {{0, 4000, 0, 0}}, static_cast<float>(k * Dt), Dt);
    }
    ASSERT_EQ(run.list.size(), 1u);
    // The floor around the place is seen bare from now on.
    HeightMap& map = run.people.map;
    map.originX = -1000;
    map.originY = 3000;
    map.cellSize = 50;
    map.columns = 40;
    map.rows = 40;
    map.heights.assign(1600, 5.0f);
    int frames = 0;
    while (!run.list.empty() && frames < 300) {
        Step(run, {}, 1.0f + static_cast<float>(frames * Dt), Dt);
        ++frames;
    }
    EXPECT_TRUE(run.list.empty());
    EXPECT_LE(frames, 30);
}

// A person is coasting in the runs no detection is assigned to their track, and seen again when
// one is.
TEST(PublishTracks, CoastingWhileUnseen) {
    TrackerRun run;
    constexpr double Dt = 1.0 / 30;
    const std::vector<Walker> walker = {{0, 4000, 600, 0}};
    for (int k = 0; k < 10; ++k) {
        Step(run, walker, static_cast<float>(k * Dt), Dt);
        if (!run.list.empty()) {
            EXPECT_FALSE(run.list[0].coasting) << "run " << k;
        }
    }
    ASSERT_EQ(run.list.size(), 1u);
    Step(run, {}, static_cast<float>(10 * Dt), Dt);
    ASSERT_EQ(run.list.size(), 1u);
    EXPECT_TRUE(run.list[0].coasting);
    Step(run, walker, static_cast<float>(11 * Dt), Dt);
    ASSERT_EQ(run.list.size(), 1u);
    EXPECT_FALSE(run.list[0].coasting);
}

// People who turn back or stop dead, seen or missed at the turn: the track is on them again
// from the first detection after the turn and keeps their number, and two people side by side
// keep theirs. At 1.1 m/s a turn back lands far outside the filter's usual accelerations.
TEST(UpdateTracks, SharpTurnsKeepTheirPeople) {
    struct Case {
        const char* name;
        // Each person as legs: a leg's walker is seen from its from to its to.
        std::vector<std::vector<Walker>> people;
        float hiddenFrom = 0, hiddenTo = 0; // the first person unseen in this time
    };
    const Walker out{-1000, 4000, 1100, 0, 0, 2.0f};
    const Case cases[] = {
        {"turns back in view", {{out, {1200 + 2200, 4000, -1100, 0, 2.1f}}}},
        {"turns back missed at the turn",
         {{out, {1200 + 2200, 4000, -1100, 0, 2.1f}}},
         1.85f,
         2.25f},
        {"stops dead", {{{-1000, 4000, 1100, 0, 0, 1e9f, 1750, 2.0f}}}},
        {"side by side, one missed after the turn",
         {{out, {1200 + 2200, 4000, -1100, 0, 2.1f}},
          {{-1000, 4500, 1100, 0, 0, 2.0f}, {1200 + 2200, 4500, -1100, 0, 2.1f}}},
         2.05f,
         2.4f},
    };
    constexpr double Dt = 1.0 / 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerRun run;
        std::vector<std::int32_t> numbers(c.people.size(), 0);
        for (int k = 0; k < 40; ++k) {
            const float t = static_cast<float>(k * Dt);
            std::vector<Walker> seen;
            for (std::size_t p = 0; p < c.people.size(); ++p) {
                if (p == 0 && t >= c.hiddenFrom && t < c.hiddenTo) {
                    continue;
                }
                seen.insert(seen.end(), c.people[p].begin(), c.people[p].end());
            }
            Step(run, seen, t, Dt);
            if (k < 5 || (t >= c.hiddenFrom && t < c.hiddenTo)) {
                continue; // confirming; unseen
            }
            for (std::size_t p = 0; p < c.people.size(); ++p) {
                SCOPED_TRACE(t);
                const Walker* leg = &c.people[p].front();
                for (const Walker& w : c.people[p]) {
                    leg = t >= w.from && t <= w.to ? &w : leg;
                }
                const Person* near = Nearest(run.list, WalkerX(*leg, t), WalkerY(*leg, t), 200);
                ASSERT_NE(near, nullptr);
                if (numbers[p] == 0) {
                    numbers[p] = near->id;
                }
                EXPECT_EQ(near->id, numbers[p]);
            }
        }
        EXPECT_EQ(run.counter, static_cast<std::int32_t>(c.people.size()));
    }
}

// A walker last found at the edge of a camera's view walked out of it and goes at once; one
// last found inside the view is hidden or missed there and coasts.
TEST(UpdateTracks, WalkingOutAtTheEdgeOfTheViewGoesAtOnce) {
    struct Case {
        const char* name;
        bool edge;
        bool listedAfterMissing04s;
    };
    const Case cases[] = {{"at the edge of the view", true, false},
                          {"inside the view", false, true}};
    constexpr double Dt = 1.0 / 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerRun run;
        Walker walker{0, 4000, 1000, 0, 0, 1.0f};
        walker.edge = c.edge;
        for (int k = 0; k <= 14; ++k) {
            Step(run, {walker}, static_cast<float>(k * Dt), Dt);
            if (k == 10) {
                ASSERT_EQ(run.list.size(), 1u);
            }
        }
        EXPECT_EQ(!run.list.empty(), c.listedAfterMissing04s);
    }
}

// A walker hidden inside the view for longer than the coast (behind a pillar) and found again
// where walking straight on leads is the same person, with the same number; someone found far
// from there is someone else; one who left at the edge of the view is not waited for.
TEST(UpdateTracks, LostWalkersFoundAgainKeepTheirNumber) {
    struct Case {
        const char* name;
        Walker again; // from 2.5 s on
        bool edge;    // the walker was last found at the edge of a view
        std::int32_t numbers;
    };
    const Case cases[] = {
        {"walked on behind a pillar", {-1000, 4000, 1000, 0, 2.5f}, false, 1},
        {"someone else far away", {-2500, 6500, 0, 0, 2.5f}, false, 2},
        {"left at the edge of the view", {-1000, 4000, 1000, 0, 2.5f}, true, 2},
    };
    constexpr double Dt = 1.0 / 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerRun run;
        Walker first{-1000, 4000, 1000, 0, 0, 1.0f};
        first.edge = c.edge;
        std::int32_t firstNumber = 0;
        for (int k = 0; k <= 40; ++k) {
            const float t = static_cast<float>(k * Dt);
            Step(run, {first, c.again}, t, Dt);
            if (k == 10) {
                ASSERT_EQ(run.list.size(), 1u);
                firstNumber = run.list[0].id;
            }
            if (k == 20) {
                EXPECT_TRUE(run.list.empty()) << "still listed while hidden";
            }
        }
        ASSERT_EQ(run.list.size(), 1u);
        EXPECT_EQ(run.counter, c.numbers);
        EXPECT_EQ(run.list[0].id == firstNumber, c.numbers == 1);
    }
}
// Two people of different heights walk side by side and cross over while no camera sees them
// (behind a pillar, say). Found again, each stands where the other was predicted: by place
// alone the tracks would trade people. Heads keep their heights, so each track takes the head
// of its own person's height.
TEST(UpdateTracks, HeightsTellPeopleApartAfterCrossingUnseen) {
    for (const float gap : {400.0f, 500.0f}) {
        SCOPED_TRACE(gap);
        TrackerRun run;
        constexpr double Dt = 0.1;
        std::int32_t tallId = 0, smallId = 0;
        for (int k = 0; k < 40; ++k) {
            const auto t = static_cast<float>(k * Dt);
            const bool crossed = t > 2.55f;
            Walker tall{-2000, crossed ? 4000 + gap : 4000, 1000, 0};
            tall.head = 1850;
            Walker small{-2000, crossed ? 4000 : 4000 + gap, 1000, 0};
            small.head = 1600;
            const bool unseen = t > 1.95f && t < 2.55f;
            Step(run, unseen ? std::vector<Walker>{} : std::vector<Walker>{tall, small}, t, Dt);
            if (unseen) {
                continue;
            }
            const Person* p = Nearest(run.list, WalkerX(tall, t), tall.y0, 100);
            const Person* q = Nearest(run.list, WalkerX(small, t), small.y0, 100);
            if (k == 5) {
                ASSERT_NE(p, nullptr);
                ASSERT_NE(q, nullptr);
                tallId = p->id;
                smallId = q->id;
            } else if (k > 5) {
                ASSERT_NE(p, nullptr) << "frame " << k;
                ASSERT_NE(q, nullptr) << "frame " << k;
                EXPECT_EQ(p->id, tallId) << "frame " << k;
                EXPECT_EQ(q->id, smallId) << "frame " << k;
            }
        }
    }
}

// Two walkers go out of sight behind a pillar, one after the other. The first comes out again
// first, nearer to where they went on unseen than to the second, who is still hidden: the
// detection goes to the first walker's number, not to the second's track turning towards it.
TEST(UpdateTracks, AWalkerComingBackIsNotTakenByAnotherHiddenOne) {
    TrackerRun run;
    constexpr double Dt = 0.1;
    // The first walks in until 1 s, then out again from 1.8 s, slower, in another direction.
    const Walker firstIn{1500, 4560, 500, -560, 0, 1.0f};
    const Walker firstOut{3340, 2720, -800, 600, 1.75f, 4.0f};
    // The second walks straight on, unseen from 1.3 to 2.6 s.
    const Walker secondIn{2900, 5500, 0, -1000, 0, 1.3f};
    const Walker secondOut{2900, 5500, 0, -1000, 2.55f, 4.0f};
    std::int32_t first = 0, second = 0;
    for (int k = 0; k <= 40; ++k) {
        const auto t = static_cast<float>(k * Dt);
        Step(run, {firstIn, firstOut, secondIn, secondOut}, t, Dt);
        if (k == 8) {
            const Person* p = Nearest(run.list, WalkerX(firstIn, t), WalkerY(firstIn, t), 150);
            const Person* q = Nearest(run.list, WalkerX(secondIn, t), WalkerY(secondIn, t), 150);
            ASSERT_NE(p, nullptr);
            ASSERT_NE(q, nullptr);
            first = p->id;
            second = q->id;
        }
    }
    const auto end = static_cast<float>(40 * Dt);
    const Person* p = Nearest(run.list, WalkerX(firstOut, end), WalkerY(firstOut, end), 150);
    const Person* q = Nearest(run.list, WalkerX(secondOut, end), WalkerY(secondOut, end), 150);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(p->id, first);
    EXPECT_EQ(q->id, second);
    EXPECT_EQ(run.counter, 2);
}

// Two people walk side by side, 500 mm apart, and turn back together. One of them is hidden
// while turning; the other is missed in the frame the first is found again, right beside
// them. The head belongs to the one who turned back on their own line, not to the one it
// would take a step aside as long as a stride to reach.
TEST(UpdateTracks, APairTurningBackKeepsItsNumbers) {
    TrackerRun run;
    constexpr double Dt = 0.1;
    const Walker aOut{-2000, 4150, 1100, 0, 0, 1.95f};
    const Walker aBack{2400, 4150, -1100, 0, 2.55f, 4.0f};
    const Walker bOut{-2000, 3650, 1100, 0, 0, 2.0f};
    const Walker bBack{2400, 3650, -1100, 0, 2.05f, 2.55f};
    const Walker bBackAgain{2400, 3650, -1100, 0, 2.65f, 4.0f};
    std::int32_t a = 0, b = 0;
    for (int k = 0; k <= 40; ++k) {
        const auto t = static_cast<float>(k * Dt);
        Step(run, {aOut, aBack, bOut, bBack, bBackAgain}, t, Dt);
        const bool aSeen = t < 1.95f || t > 2.55f;
        const Walker& bNow = t <= 2.0f ? bOut : bBackAgain;
        const Person* p =
            aSeen ? Nearest(run.list, WalkerX(t <= 2.0f ? aOut : aBack, t), 4150, 150) : nullptr;
        const Person* q = Nearest(run.list, WalkerX(bNow, t), 3650, 150);
        if (k == 5) {
            ASSERT_NE(p, nullptr);
            ASSERT_NE(q, nullptr);
            a = p->id;
            b = q->id;
        } else if (k > 5 && p != nullptr && q != nullptr) {
            EXPECT_EQ(p->id, a) << "frame " << k;
            EXPECT_EQ(q->id, b) << "frame " << k;
        }
    }
    EXPECT_EQ(run.counter, 2);
}
