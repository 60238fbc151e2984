// Tests of the accuracy figures on small cases worked out by hand.
#include "tools/people_metrics.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// Checks the assignment, the two kinds of people matching, the zone events and the final ratios
// against small scenes with known answers. Most tests run a table of named rows through one
// function, with SCOPED_TRACE naming the row that fails. The last two build whole frame sequences
// and follow the counters through to ComputeFigures. Positions are in millimetres and mostly lie
// on the x axis, so distances can be read off as differences.
constexpr double Forbidden = 1e9;

// Leaves still at false and cameras at 0, so such a person stays out of the still and shared
// totals until a test sets those fields.
EvalObject At(std::int32_t id, float x, float y = 0) { return {id, x, y}; }

// The zone lists stay empty; tests that need them fill in trueMembers and foundCounts afterwards.
EvalFrame Frame(std::int64_t timeMs, std::vector<EvalObject> truth, std::vector<EvalObject> found) {
    EvalFrame frame;
    frame.timeMs = timeMs;
    frame.truth = std::move(truth);
    frame.found = std::move(found);
    return frame;
}

} // namespace

TEST(PeopleMetrics, OptimalAssignment) {
    struct Row {
        const char* name;
        std::vector<double> cost;
        int rows, cols;
        double forbidden;
        std::vector<int> expected;
    };
    const double F = Forbidden;
    // In "more columns" the sums are 1 + 7 = 8 for the expected pairs, against 8 + 2 = 10 and 9 +
    // 2 = 11 for the next ones. In "more rows" the single column goes to the cheapest row, cost 3.
    // "most pairs first" weighs 2 + 1 = 3 against 1 + F. In "largest total gain" row 1 ends on a
    // cell of cost 0, which is not below forbidden 0, so it reports -1.
    const Row rows[] = {
        {"diagonal", {1, 10, 10, 1}, 2, 2, F, {0, 1}},
        {"crossed", {5, 1, 1, 5}, 2, 2, F, {1, 0}},
        // 1 + 2 + 2 = 5 is the least; the greedy first pick (row 1, column 1, cost 0) is not.
        {"three by three", {4, 1, 3, 2, 0, 5, 3, 2, 2}, 3, 3, F, {1, 0, 2}},
        {"more columns", {9, 1, 8, 7, 2, 9}, 2, 3, F, {1, 0}},
        {"more rows", {5, 3, 4}, 3, 1, F, {-1, 0, -1}},
        {"forbidden cells stay unassigned", {1, F, F, F}, 2, 2, F, {0, -1}},
        // Two pairs within reach beat one cheaper pair.
        {"most pairs first", {1, 2, 1, F}, 2, 2, F, {1, 0}},
        // Negated gains with forbidden 0: the heaviest single pair beats two light ones.
        {"largest total gain", {-100, -1, -1, 0}, 2, 2, 0, {0, -1}},
        {"no rows", {}, 0, 3, F, {}},
        {"no columns", {}, 2, 0, F, {-1, -1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AssignMinimumCost(row.cost, row.rows, row.cols, row.forbidden), row.expected);
    }
}

TEST(PeopleMetrics, ClearMot) {
    struct Row {
        const char* name;
        std::vector<EvalFrame> frames;
        std::int64_t matches, misses, falsePositives, switches;
        double distanceSum;
    };
    // In the gap row the miss at 100 ms leaves id 7 remembered, so its return is no switch. In the
    // kept row, id 7 at 400 mm is still within the gate and stays matched, which leaves id 8 at 10
    // mm as the false positive. In the least total row the pairs cost 160 + 400 = 560.
    const Row rows[] = {
        {"followed 30 mm off",
         {Frame(0, {At(1, 0)}, {At(7, 0, 30)}), Frame(100, {At(1, 100)}, {At(7, 100, 30)}),
          Frame(200, {At(1, 200)}, {At(7, 200, 30)})},
         3,
         0,
         0,
         0,
         90},
        {"beyond the gate: a miss and a false positive",
         {Frame(0, {At(1, 0)}, {At(7, 0)}), Frame(100, {At(1, 0)}, {At(7, 800)})},
         1,
         1,
         1,
         0,
         0},
        {"at the gate still matches", {Frame(0, {At(1, 0)}, {At(7, 500)})}, 1, 0, 0, 0, 500},
        {"another id: one switch",
         {Frame(0, {At(1, 0)}, {At(7, 0)}), Frame(100, {At(1, 0)}, {At(8, 10)})},
         2,
         0,
         0,
         1,
         10},
        {"a gap does not forget the last id",
         {Frame(0, {At(1, 0)}, {At(7, 0)}), Frame(100, {At(1, 0)}, {}),
          Frame(200, {At(1, 0)}, {At(7, 0)})},
         2,
         1,
         0,
         0,
         0},
        {"the kept correspondence wins over a nearer one",
         {Frame(0, {At(1, 0)}, {At(7, 0)}), Frame(100, {At(1, 0)}, {At(7, 400), At(8, 10)})},
         2,
         0,
         1,
         0,
         400},
        // Greedy nearest first would take B-X (140) and leave A and Y apart (700).
        {"least total distance, most matches",
         {Frame(0, {At(1, 0), At(2, 300)}, {At(7, 160), At(8, 700)})},
         2,
         0,
         0,
         0,
         560},
        {"nobody there", {Frame(0, {}, {}), Frame(100, {}, {At(7, 0)})}, 0, 0, 1, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh for each row, because CountClearMot adds to what is already there.
        EvalCounts counts;
        CountClearMot(row.frames, EvalGateMm, counts);
        EXPECT_EQ(counts.matches, row.matches);
        EXPECT_EQ(counts.misses, row.misses);
        EXPECT_EQ(counts.falsePositives, row.falsePositives);
        EXPECT_EQ(counts.idSwitches, row.switches);
        EXPECT_NEAR(counts.distanceSum, row.distanceSum, 0.01);
        EXPECT_EQ(static_cast<std::int64_t>(counts.errors.size()), row.matches);
        EXPECT_EQ(counts.frames, static_cast<std::int64_t>(row.frames.size()));
    }
}

TEST(PeopleMetrics, IdentityMatches) {
    // The two people stand 2000 mm apart, far beyond the gate, so a report can overlap just one of
    // them. The time is 0 throughout, as CountIdMatches does not read it.
    const EvalFrame a1 = Frame(0, {At(1, 0), At(2, 2000)}, {At(7, 0), At(8, 2000)});
    const EvalFrame swapped = Frame(0, {At(1, 0), At(2, 2000)}, {At(8, 0), At(7, 2000)});
    const EvalFrame onlyX = Frame(0, {At(1, 0)}, {At(7, 0)});
    const EvalFrame onlyY = Frame(0, {At(1, 0)}, {At(9, 0)});
    struct Row {
        const char* name;
        std::vector<EvalFrame> frames;
        std::int64_t expected;
    };
    // In the swap row each of the four id pairs shares two frames, so either one-to-one map gives
    // 2 + 2 = 4, although every person is matched in every frame. In the split row the ids 7 and 9
    // compete for person 1 with 3 frames against 1.
    const Row rows[] = {
        {"one id each, all along", {a1, a1, a1, a1}, 8},
        {"a track split in two halves: the longer half counts", {onlyX, onlyX, onlyX, onlyY}, 3},
        {"two people whose ids swap halfway", {a1, a1, swapped, swapped}, 4},
        {"beyond the gate", {Frame(0, {At(1, 0)}, {At(7, 600)})}, 0},
        {"nobody", {Frame(0, {}, {})}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CountIdMatches(row.frames, EvalGateMm), row.expected);
    }
}

TEST(PeopleMetrics, TrueZoneEvents) {
    // Zone 0: person 1 enters at 100, person 2 at 200, person 1 leaves at 300; zone 1 (from
    // the second frame on): person 3 is inside at 100 and gone at 400.
    std::vector<EvalFrame> frames(5);
    // The ids {2, 1} are out of order on purpose of the sort: the searches in TrueZoneEvents need
    // ascending lists.
    const std::vector<std::vector<std::vector<std::int32_t>>> members = {
        {{}}, {{1}, {3}}, {{2, 1}, {3}}, {{2}, {3}}, {{2}, {}}};
    for (std::size_t k = 0; k < frames.size(); ++k) {
        frames[k].timeMs = static_cast<std::int64_t>(k) * 100;
        frames[k].trueMembers = members[k];
    }
    const std::vector<ZoneEvent> events = TrueZoneEvents(frames);
    struct Row {
        std::int32_t zone;
        bool entry;
        std::int64_t timeMs;
    };
    // The order is part of the check: by frame, then by zone. Person 2 is still in zone 0 at the
    // end and so has no exit here.
    const Row expected[] = {
        {0, true, 100}, {1, true, 100}, {0, true, 200}, {0, false, 300}, {1, false, 400}};
    // Stops the test on a wrong size, since the loop below indexes expected by the position in
    // events.
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].zone, expected[i].zone);
        EXPECT_EQ(events[i].entry, expected[i].entry);
        EXPECT_EQ(events[i].timeMs, expected[i].timeMs);
    }
}

TEST(PeopleMetrics, EventMatching) {
    struct Row {
        const char* name;
        std::vector<std::int64_t> truth, counted;
        std::int64_t matched;
    };
    // The tolerance is 1000 ms, with both ends included. In "double count" the event at 1200 is
    // left over, as the true event is already used up. In the row with 1900 and 2000, the true
    // event at 1000 reaches both and takes 1900; had it taken 2000, the one at 2500 would be left
    // with nothing.
    const Row rows[] = {
        {"one within, one far", {1000, 5000}, {1500, 9000}, 1},
        {"one count for two people", {1000, 1100}, {1050}, 1},
        {"double count", {1000}, {1000, 1200}, 1},
        {"exactly at the tolerance", {0}, {1000}, 1},
        {"just beyond it", {0}, {1001}, 0},
        {"early counts match too", {2000}, {1000}, 1},
        {"each count once, the earliest first", {1000, 2500}, {1900, 2000}, 2},
        {"nothing counted", {1000}, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const EventCounts counts = MatchEvents(row.truth, row.counted, EvalEventToleranceMs);
        EXPECT_EQ(counts.matched, row.matched);
        EXPECT_EQ(counts.truth, static_cast<std::int64_t>(row.truth.size()));
        EXPECT_EQ(counts.counted, static_cast<std::int64_t>(row.counted.size()));
    }
}

TEST(PeopleMetrics, Quantiles) {
    // Unsorted, so the result also depends on the sort inside Quantile. The values are 1 to 10,
    // which makes each expected value equal to its rank.
    const std::vector<float> values = {10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
    struct Row {
        const char* name;
        double q, expected;
    };
    // For q 0.5 the rank is ceil(5) = 5, so the lower of the two middle values is returned and not
    // their mean. For q 0 the rank of 0 is lifted to the first value.
    const Row rows[] = {
        {"least", 0, 1}, {"median", 0.5, 5}, {"95th", 0.95, 10}, {"90th", 0.9, 9}, {"most", 1, 10}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Quantile(values, row.q), row.expected);
    }
    EXPECT_TRUE(std::isnan(Quantile({}, 0.5)));
}

TEST(PeopleMetrics, ScenarioFigures) {
    // One zone, four frames 0.5 s apart. Person 1 is in view throughout, followed as 7, 40 mm
    // off; it enters the zone at 500 ms and leaves at 1500 ms. The pipeline counts the entry
    // at 1000 ms, the exit twice (1500 and 2900 ms, the second beyond the tolerance) and is
    // one person off in the last frame. A false person (8) shows in the second frame.
    std::vector<EvalFrame> frames = {
        Frame(0, {At(1, 0)}, {At(7, 0, 40)}),
        Frame(500, {At(1, 100)}, {At(7, 100, 40), At(8, 3000)}),
        Frame(1000, {At(1, 200)}, {At(7, 200, 40)}),
        Frame(1500, {At(1, 300)}, {At(7, 300, 40)}),
    };
    // The true counts are 0, 1, 1, 0 and the reported ones 0, 0, 1, 1, so they agree in the first
    // and third frames.
    const std::vector<std::vector<std::vector<std::int32_t>>> members = {{{}}, {{1}}, {{1}}, {{}}};
    const std::vector<std::vector<std::int32_t>> foundCounts = {{0}, {0}, {1}, {1}};
    for (std::size_t k = 0; k < frames.size(); ++k) {
        frames[k].trueMembers = members[k];
        frames[k].foundCounts = foundCounts[k];
    }
    frames[2].truth[0].still = true;
    // The true entry at 500 ms accepts counts up to 1500 ms, so 1000 matches. The true exit at
    // 1500 ms takes the count at the same time; 2900 lies past its limit of 2500 and halves the
    // exit precision.
    const std::vector<ZoneEvent> counted = {{0, true, 1000}, {0, false, 1500}, {0, false, 2900}};
    EvalCounts counts;
    AddScenario(frames, counted, counts);
    // AddScenario does not fill these two. 0.002 s over 4 camera frames is 0.5 ms each.
    counts.pipelineSeconds = 0.002;
    counts.cameraFrames = 4;
    const EvalFigures f = ComputeFigures(counts);
    struct Row {
        const char* name;
        double value, expected;
    };
    const Row rows[] = {
        {"MOTA: one false positive in four", f.mota, 0.75},
        {"MOTP", f.motp, 40},
        {"IDF1: 2 x 4 / (4 + 5)", f.idf1, 8.0 / 9},
        {"precision", f.precision, 0.8},
        {"recall", f.recall, 1},
        {"median error", f.medianError, 40},
        {"95th percentile error", f.p95Error, 40},
        {"entry precision", f.entryPrecision, 1},
        {"entry recall", f.entryRecall, 1},
        {"exit precision", f.exitPrecision, 0.5},
        {"exit recall", f.exitRecall, 1},
        {"count exact: frames 1 and 3 of 4", f.countExact, 0.5},
        {"counting accuracy: the worst of the four", f.countingAccuracy, 0.5},
        {"switches per 100 crossings", f.switchesPer100Crossings, 0},
        {"still recall", f.stillRecall, 1},
        {"ms per camera frame", f.msPerCameraFrame, 0.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NEAR(row.value, row.expected, 1e-9);
    }
    EXPECT_TRUE(std::isnan(f.sharedOneTrack)); // nobody seen by two cameras

    // The same scenario twice adds up to the same ratios.
    EvalCounts both;
    // The first call adds into empty counters and so also checks that the zone list grows. After
    // the second, the one true entry has become 2 and the four errors 8.
    AddCounts(counts, both);
    AddCounts(counts, both);
    const EvalFigures twice = ComputeFigures(both);
    EXPECT_NEAR(twice.mota, f.mota, 1e-9);
    EXPECT_NEAR(twice.exitPrecision, f.exitPrecision, 1e-9);
    EXPECT_EQ(both.zones[0].entries.truth, 2);
    EXPECT_EQ(both.errors.size(), 8u);
}

TEST(PeopleMetrics, StillAndSharedPeople) {
    // Frame 1: a still person followed, seen by two cameras, one report near. Frame 2: still,
    // missed. Frame 3: seen by two cameras and reported twice (two tracks for one person).
    // Frame 4: two people 300 mm apart, both seen by two cameras, each with its own track.
    // Frame 5: seen by two cameras and missed.
    std::vector<EvalFrame> frames = {
        Frame(0, {At(1, 0)}, {At(7, 0)}),
        Frame(100, {At(1, 0)}, {}),
        Frame(200, {At(1, 0)}, {At(7, 0), At(9, 200)}),
        Frame(300, {At(1, 0), At(2, 300)}, {At(7, 0), At(8, 300)}),
        Frame(400, {At(1, 0)}, {}),
    };
    // The second frame keeps cameras at 0, so its miss counts against the still people but not the
    // shared ones.
    frames[0].truth[0].still = true;
    frames[0].truth[0].cameras = 2;
    frames[1].truth[0].still = true;
    frames[2].truth[0].cameras = 2;
    frames[3].truth[0].cameras = 2;
    frames[3].truth[1].cameras = 2;
    frames[4].truth[0].cameras = 2;
    EvalCounts counts;
    CountClearMot(frames, EvalGateMm, counts);
    EXPECT_EQ(counts.stillTruth, 2);
    EXPECT_EQ(counts.stillMatched, 1);
    // Shared people per frame are 1, 0, 1, 2 and 1. Three pass: the one in frame 1 and both in
    // frame 4, where the neighbour's report is within the gate but already matched. Frame 3 fails
    // because id 9, 200 mm away, is unmatched, and frame 5 because nobody is reported.
    EXPECT_EQ(counts.sharedTruth, 5);
    EXPECT_EQ(counts.sharedOneTrack, 3);
    const EvalFigures f = ComputeFigures(counts);
    EXPECT_NEAR(f.stillRecall, 0.5, 1e-9);
    EXPECT_NEAR(f.sharedOneTrack, 0.6, 1e-9);
}
