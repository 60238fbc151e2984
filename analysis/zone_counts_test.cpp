/*
 * Feeds scripted positions to the zone counters and compares crossings, counter slots and stays
 * after each run. The walking, disabled-zone and dwell tests put records into a sensor, call
 * UpdatePeople to turn them into people and then CountZoneCrossings, in that order, since the
 * count reads the people list. Zones remember who was inside from one call to the next, so what a
 * run expects depends on the runs before it. The edge margin test writes the people list itself,
 * the roll test needs no people, and one test goes through RunFramePipeline for the HumanDetect
 * switch.
 */
#include "analysis/frame_pipeline.h"
#include "analysis/people.h"
#include "analysis/zone_counts.h"
#include "records/application.h"

#include <array>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using Counters = std::array<std::int32_t, 4>;

// Two overlapping zones on the floor: A covers x 0..100, B x 50..150; both y 0..100 and heads
// between 1000 and 2000.
std::vector<Zone> TwoZones() {
    // Only x differs between the zones, so the x of a person alone picks A, B or both: 20 is in A,
    // 75 in both, 120 in B, 200 in neither.
    std::vector<Zone> zones(2);
    for (Zone& zone : zones) {
        zone.Enabled = true;
        zone.Y1 = 0;
        zone.Y2 = 100;
        zone.Z1 = 1000;
        zone.Z2 = 2000;
    }
    zones[0].Zone = "A";
    zones[0].X1 = 0;
    zones[0].X2 = 100;
    zones[1].Zone = "B";
    zones[1].X1 = 50;
    zones[1].X2 = 150;
    return zones;
}

// y is fixed at 50, inside both zones, and the default head height lies in their z range, so a
// case varies only what it tests. The values are positional: reordering the fields of HumanRecord
// changes what they mean.
HumanRecord At(std::int32_t id, float x, float head = 1500) {
    return HumanRecord{id, x, 50, 0, head, 900, 0};
}

std::unique_ptr<Sensor> PeopleSensor() {
    auto sensor = std::make_unique<Sensor>();
    sensor->IsEnabled = true;
    sensor->IsVisible = false; // counted, never drawn
    return sensor;
}

// Replaces the sensor's previous report, so an empty list means this camera sees nobody. The count
// is taken before the move, while records still holds its elements.
void Report(Sensor& sensor, std::vector<HumanRecord> records) {
    sensor.humansFrame.count = static_cast<int>(records.size());
    sensor.humansFrame.humans = std::move(records);
}

// Order of the slots: since start, since reset, this minute, previous minute. The parameter is a
// reference to an array of exactly four, so a counter array of another length does not compile.
Counters Slots(const std::int32_t (&values)[4]) {
    return {values[0], values[1], values[2], values[3]};
}

// "+A3" for person 3 entering zone A, "-B1" for person 1 leaving zone B, space separated.
std::string Describe(const Application& app, const std::vector<ZoneCrossing>& crossings) {
    std::string text;
    for (const ZoneCrossing& crossing : crossings) {
        text += text.empty() ? "" : " ";
        text += crossing.entry ? "+" : "-";
        // The crossing holds only an index, so the text is right only with the table that was
        // counted.
        text += app.model.zones[static_cast<std::size_t>(crossing.zone)].Zone;
        text += std::to_string(crossing.personId);
    }
    return text;
}

// One run: what each camera reports, the wall-clock second, whether "[resetHumanCount]" ran
// just before, and what is expected afterwards.
struct CountRun {
    // The reports of sensor 0 and sensor 1. In the tables below, {} as a report is a camera seeing
    // nobody and {} as Counters is four zeros.
    std::vector<HumanRecord> first, second;
    std::int64_t utcSecond = 0;
    const char* crossings;
    Counters enterA, exitA, enterB, exitB;
    bool resetBefore = false;
};

// The runs share one Application and build on each other; their order matters.
struct Case {
    const char* name;
    std::vector<CountRun> runs;
};

} // namespace

// The digits in the crossings are ids given by UpdatePeople, not the camera identifiers 7 and 8.
// When 7 vanishes and comes back it is a new person, hence "+A3" after ids 1 and 2.
TEST(ZoneCounts, PeopleWalkingThroughZones) {
    // The roll comes before the run's crossings are counted. In the roll-over case the entry at
    // second 59 belongs to minute 0; at second 60 it moves to the previous minute, {1, 1, 0, 1},
    // while the exit seen in that run already belongs to minute 1, {1, 1, 1, 0}.
    const Case cases[] = {
        {"walk in, walk out",
         {{{At(7, -50)}, {}, 0, "", {0, 0, 0, 0}, {0, 0, 0, 0}, {}, {}},
          {{At(7, 20)}, {}, 1, "+A1", {1, 1, 1, 0}, {0, 0, 0, 0}, {}, {}},
          {{At(7, 30)}, {}, 2, "", {1, 1, 1, 0}, {0, 0, 0, 0}, {}, {}},
          {{At(7, 200)}, {}, 3, "-A1", {1, 1, 1, 0}, {1, 1, 1, 0}, {}, {}}}},
        {"overlapping zones count in each",
         {{{At(7, -50)}, {}, 0, "", {}, {}, {}, {}},
          {{At(7, 75)}, {}, 1, "+A1 +B1", {1, 1, 1, 0}, {}, {1, 1, 1, 0}, {}},
          {{At(7, 120)}, {}, 2, "-A1", {1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}, {}},
          {{At(7, 20)}, {}, 3, "+A1 -B1", {2, 2, 2, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}}}},
        {"two cameras, one person",
         {{{At(7, -50)}, {At(7, -50)}, 0, "", {}, {}, {}, {}},
          {{At(7, 20)}, {At(7, 21)}, 1, "+A1", {1, 1, 1, 0}, {}, {}, {}},
          {{}, {At(7, 22)}, 2, "", {1, 1, 1, 0}, {}, {}, {}},
          {{}, {}, 3, "-A1", {1, 1, 1, 0}, {1, 1, 1, 0}, {}, {}}}},
        {"the later camera's position decides",
         {{{At(7, 20)}, {At(7, 120)}, 0, "+B1", {}, {}, {1, 1, 1, 0}, {}}}},
        {"vanishing inside counts an exit, appearing inside an entry",
         {{{At(7, 20), At(8, 120)}, {}, 0, "+A1 +B2", {1, 1, 1, 0}, {}, {1, 1, 1, 0}, {}},
          {{At(8, 120)}, {}, 1, "-A1", {1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}, {}},
          {{At(7, 20), At(8, 120)}, {}, 2, "+A3", {2, 2, 2, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}, {}}}},
        {"head height outside the zone's z range",
         {{{At(7, 20, 900)}, {}, 0, "", {}, {}, {}, {}},
          {{At(7, 20, 2000)}, {}, 1, "", {}, {}, {}, {}},
          {{At(7, 20, 1000)}, {}, 2, "+A1", {1, 1, 1, 0}, {}, {}, {}}}},
        {"x at the upper bound is outside",
         {{{At(7, 100)}, {}, 0, "+B1", {}, {}, {1, 1, 1, 0}, {}},
          {{At(7, 99.9f)}, {}, 0, "+A1", {1, 1, 1, 0}, {}, {1, 1, 1, 0}, {}}}},
        {"minute roll-over",
         {{{At(7, 20)}, {}, 59, "+A1", {1, 1, 1, 0}, {}, {}, {}},
          {{At(7, 200)}, {}, 60, "-A1", {1, 1, 0, 1}, {1, 1, 1, 0}, {}, {}},
          {{At(7, 20)}, {}, 119, "+A1", {2, 2, 1, 1}, {1, 1, 1, 0}, {}, {}},
          {{At(7, 20)}, {}, 120, "", {2, 2, 0, 1}, {1, 1, 0, 1}, {}, {}},
          // Minute 3 passes without a run: nothing was counted in the minute before minute 4.
          {{At(7, 200)}, {}, 245, "-A1", {2, 2, 0, 0}, {2, 2, 1, 0}, {}, {}},
          // The clock set back: a new minute with nothing before it.
          {{At(7, 200)}, {}, 130, "", {2, 2, 0, 0}, {2, 2, 0, 0}, {}, {}}}},
        {"reset: since-reset counters start again, people inside count no new entry",
         {{{At(7, 20), At(8, 120)}, {}, 0, "+A1 +B2", {1, 1, 1, 0}, {}, {1, 1, 1, 0}, {}},
          {{At(7, 20), At(8, 200)}, {}, 1, "-B2", {1, 1, 1, 0}, {}, {1, 1, 1, 0}, {1, 1, 1, 0}},
          {{At(7, 20), At(8, 120)},
           {},
           2,
           "+B2",
           {1, 0, 1, 0},
           {},
           {2, 1, 2, 0},
           {1, 0, 1, 0},
           true},
          {{At(8, 120)}, {}, 3, "-A1", {1, 0, 1, 0}, {1, 1, 1, 0}, {2, 1, 2, 0}, {1, 0, 1, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        app.model.zones = TwoZones();
        app.settings.ZoneCount = 2;
        app.model.sensors.push_back(PeopleSensor());
        app.model.sensors.push_back(PeopleSensor());
        int runNumber = 0;
        for (const CountRun& run : c.runs) {
            SCOPED_TRACE("run " + std::to_string(++runNumber));
            if (run.resetBefore) {
                // What the status query's "[resetHumanCount]" does.
                app.model.people.clear();
                // Ids start from 1 again, but the zones still remember who is inside by camera
                // identifier. So person 7, standing in A across the reset, causes no second entry.
                app.model.personCounter = 0;
                for (Zone& zone : app.model.zones) {
                    // Only this slot is cleared. Zone B then shows {2, 1, 2, 0} after its next
                    // entry: two since start and in this minute, one since the reset.
                    zone.enter[SinceReset] = 0;
                    zone.exit[SinceReset] = 0;
                }
            }
            Report(*app.model.sensors[0], run.first);
            Report(*app.model.sensors[1], run.second);
            for (Zone& zone : app.model.zones) {
                // Starts from 0 so that the comparison at the end of the run sees this run's
                // people only.
                zone.humanCount = 0;
            }
            UpdatePeople(app.model, false);
            const std::vector<ZoneCrossing> crossings = CountZoneCrossings(
                app.model.zones, app.model.people, run.utcSecond, run.utcSecond * 1000);
            EXPECT_EQ(Describe(app, crossings), run.crossings);
            EXPECT_EQ(Slots(app.model.zones[0].enter), run.enterA);
            EXPECT_EQ(Slots(app.model.zones[0].exit), run.exitA);
            EXPECT_EQ(Slots(app.model.zones[1].enter), run.enterB);
            EXPECT_EQ(Slots(app.model.zones[1].exit), run.exitB);
            // Since the table was made, entries minus exits are the people inside.
            for (const Zone& zone : app.model.zones) {
                // SinceReset would not balance: someone inside at the reset leaves later without
                // an entry after it, as in zone A of the last case, with 0 entries and 1 exit
                // since the reset.
                EXPECT_EQ(zone.enter[SinceStart] - zone.exit[SinceStart], zone.humanCount);
            }
        }
    }
}

// x 75 lies in both boxes, so only the Enabled flag keeps B from counting.
TEST(ZoneCounts, DisabledZoneAndNewTable) {
    Application app;
    app.model.zones = TwoZones();
    app.model.zones[1].Enabled = false;
    app.model.sensors.push_back(PeopleSensor());
    Report(*app.model.sensors[0], {At(7, 75)});
    UpdatePeople(app.model, false);
    EXPECT_EQ(Describe(app, CountZoneCrossings(app.model.zones, app.model.people, 0, 0)), "+A1");
    EXPECT_EQ(Slots(app.model.zones[1].enter), (Counters{0, 0, 0, 0}));

    // A new zone table (a change of ZoneCount) starts from zero: who stands inside enters it.
    app.model.zones = TwoZones();
    UpdatePeople(app.model, false);
    // The people list was kept, so the person is still 1; the new zones have no occupants to
    // compare with.
    EXPECT_EQ(Describe(app, CountZoneCrossings(app.model.zones, app.model.people, 1, 1000)),
              "+A1 +B1");
    EXPECT_EQ(Slots(app.model.zones[0].enter), (Counters{1, 1, 1, 0}));
}

TEST(ZoneCounts, RollWithoutRuns) {
    struct Case {
        const char* name;
        // UTC seconds; only the minutes they fall in matter. 30 and 90 are minutes 0 and 1, so the
        // 3 becomes the previous minute; 0 and 120 skip minute 1, so it is lost from both minute
        // slots. -61 and -1 are minutes -2 and -1, neighbours again.
        std::int64_t first, second;
        Counters expected;
    };
    const Case cases[] = {
        {"same minute", 0, 59, {3, 3, 3, 0}},           {"next minute", 59, 60, {3, 3, 0, 3}},
        {"a minute later still", 30, 90, {3, 3, 0, 3}}, {"two minutes later", 0, 120, {3, 3, 0, 0}},
        {"before 1970", -61, -1, {3, 3, 0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        app.model.zones = TwoZones();
        // Places the zones in the first minute. The counts are written after it so that they
        // belong to that minute, and the second roll is the one under test.
        RollCountMinutes(app.model.zones, c.first);
        app.model.zones[0].enter[SinceStart] = app.model.zones[0].enter[SinceReset] =
            app.model.zones[0].enter[ThisMinute] = 3;
        RollCountMinutes(app.model.zones, c.second);
        EXPECT_EQ(Slots(app.model.zones[0].enter), c.expected);
    }
}

// Through the pipeline: nothing counts while HumanDetect is off.
TEST(ZoneCounts, PipelineCountsOnlyWithHumanDetect) {
    Application app;
    app.model.zones = TwoZones();
    app.settings.ZoneCount = 2;
    app.model.sensors.push_back(PeopleSensor());
    app.settings.HumanDetect = false;
    Report(*app.model.sensors[0], {At(7, 20)});
    RunFramePipeline(app, PipelineOutput{});
    EXPECT_TRUE(app.model.people.empty());
    EXPECT_EQ(Slots(app.model.zones[0].enter), (Counters{0, 0, 0, 0}));

    // The sensor still holds the report from before, so the same record now counts as an entry.
    app.settings.HumanDetect = true;
    RunFramePipeline(app, PipelineOutput{});
    EXPECT_EQ(app.model.zones[0].enter[SinceStart], 1);
    EXPECT_EQ(app.model.zones[0].enter[ThisMinute], 1);
    Report(*app.model.sensors[0], {At(7, 200)});
    // The person has left, but the zone keeps its occupant while detection is off. The exit is
    // counted in the first run after it is on again.
    app.settings.HumanDetect = false;
    RunFramePipeline(app, PipelineOutput{});
    EXPECT_EQ(app.model.zones[0].exit[SinceStart], 0);
    app.settings.HumanDetect = true;
    RunFramePipeline(app, PipelineOutput{});
    EXPECT_EQ(app.model.zones[0].exit[SinceStart], 1);
}

// An exit carries how long the person stood in the zone, counted from the run that saw it enter:
// person 7 walks from A (x 25) through the overlap of A and B (x 75) into B alone (x 125).
TEST(ZoneCounts, DwellTimeOnExit) {
    struct Run {
        float x;
        std::int64_t millis;
        const char* crossings;
        std::vector<std::int64_t> dwell; // of the run's exits, in order
    };
    // A is entered at 1000 and left at 6250, a stay of 5250; the runs between do not restart it. B
    // is entered at 2500 and left at 9000, so 6500. Entering and leaving at the same time gives 0.
    const Run runs[] = {
        {25, 1000, "+A1", {}},      {25, 2000, "", {}},         {75, 2500, "+B1", {}},
        {125, 6250, "-A1", {5250}}, {400, 9000, "-B1", {6500}}, {25, 10000, "+A1", {}},
        {400, 10000, "-A1", {0}},
    };
    Application app;
    app.model.zones = TwoZones();
    app.model.sensors.push_back(PeopleSensor());
    for (const Run& run : runs) {
        SCOPED_TRACE(run.millis);
        Report(*app.model.sensors[0], {At(7, run.x)});
        UpdatePeople(app.model, false);
        const std::vector<ZoneCrossing> crossings =
            CountZoneCrossings(app.model.zones, app.model.people, run.millis / 1000, run.millis);
        EXPECT_EQ(Describe(app, crossings), run.crossings);
        std::vector<std::int64_t> dwell;
        for (const ZoneCrossing& crossing : crossings) {
            if (!crossing.entry) {
                dwell.push_back(crossing.dwellMillis);
            }
        }
        EXPECT_EQ(dwell, run.dwell);
    }
}

// People from depth: a person standing on a zone's edge, swaying across it, counts one entry;
// the exit comes once beyond the margin; humanCount follows who is counted inside. A person no
// camera found in a run (coasting) keeps what the zone made of them until seen again.
TEST(ZoneCounts, EdgeMarginCountsOncePerTrack) {
    struct Case {
        const char* name;
        // Grows the box for leaving only. Zone A spans x 0..100, so with 150 a person inside stays
        // until beyond -150..250: 240 keeps them in, 260 is the exit, and going back to 240 is no
        // entry, since that needs the box itself.
        float margin;
        std::vector<float> path; // x of person 7, one run each; y 50, head 1500
        int entries, exits;
        // Left empty for margin 0, where humanCount is not checked.
        std::vector<std::int32_t> insideCounts; // zone A's humanCount after each run
        std::vector<bool> coasting = {};        // per run; empty: seen in every run
    };
    const Case cases[] = {
        {"no margin counts every sway", 0, {90, 110, 95, 105, 98}, 3, 2, {}},
        {"margin: swaying on the edge is one entry",
         150,
         {90, 110, 95, 105, 98, 240},
         1,
         0,
         {1, 1, 1, 1, 1, 1}},
        {"margin: beyond it is the exit", 150, {90, 110, 260, 240}, 1, 1, {1, 1, 0, 0}},
        {"margin: outside near the edge never entered", 150, {120, 200, 101}, 0, 0, {0, 0, 0}},
        {"margin: leaving by the near side", 150, {10, -100, -160, -140}, 1, 1, {1, 1, 0, 0}},
        {"a prediction drifting out is no exit",
         150,
         {50, 300, 400, 60},
         1,
         0,
         {1, 1, 1, 1},
         {false, true, true, false}},
        {"a prediction drifting in is no entry",
         150,
         {300, 50, 40, 300},
         0,
         0,
         {0, 0, 0, 0},
         {false, true, true, false}},
        {"seen again outside: the exit then",
         150,
         {50, 300, 300},
         1,
         1,
         {1, 1, 0},
         {false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        app.model.zones = TwoZones();
        // Zone B would also count x 90 and mix its crossings into the totals.
        app.model.zones.resize(1);
        int entries = 0, exits = 0;
        for (std::size_t k = 0; k < c.path.size(); ++k) {
            Person person;
            // The same identifiers in every run make this one person moving, not a new one each
            // time.
            person.sdkId = person.id = 7;
            person.x = c.path[k];
            person.y = 50;
            person.headHeight = 1500;
            // The length test comes first, so a short or empty list is never read past its end.
            person.coasting = k < c.coasting.size() && c.coasting[k];
            app.model.people = {person};
            for (const ZoneCrossing& crossing :
                 CountZoneCrossings(app.model.zones, app.model.people, 0, 0, c.margin)) {
                (crossing.entry ? entries : exits) += 1;
            }
            if (!c.insideCounts.empty()) {
                EXPECT_EQ(app.model.zones[0].humanCount, c.insideCounts[k]) << "run " << k;
            }
        }
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(exits, c.exits);
        // The zone's own counters must agree with the crossings that were returned.
        EXPECT_EQ(app.model.zones[0].enter[SinceStart], c.entries);
        EXPECT_EQ(app.model.zones[0].exit[SinceStart], c.exits);
    }
}
