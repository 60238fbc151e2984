// The zones' history per minute: people inside (mean and peak), entries, exits with the stays of
// those who left, trigger time, the 24-hour window, and zones found again by name.
#include "analysis/zone_history.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t Minute = 60000;
// A minute boundary: 2024-01-01T12:00:00Z.
constexpr std::int64_t Noon = 1704110400000;

Zone MakeZone(const std::string& name, bool enabled = true) {
    Zone zone;
    zone.Zone = name;
    zone.Enabled = enabled;
    return zone;
}

void SetInside(Zone& zone, int people) {
    zone.occupants.assign(static_cast<std::size_t>(people), ZoneOccupant{});
}

const ZoneHistory* Find(const ZoneHistories& history, const std::string& name) {
    for (const ZoneHistory& zone : history.zones) {
        if (zone.zone == name) {
            return &zone;
        }
    }
    return nullptr;
}

} // namespace

// One zone through a scripted stretch of runs: each row is one run.
TEST(ZoneHistory, MinutesOfOneZone) {
    struct Run {
        std::int64_t at; // ms after Noon
        int inside;      // people inside at the run
        bool triggered;  // the trigger state the run leaves
        std::vector<ZoneCrossing> crossings;
    };
    const Run runs[] = {
        {0, 0, false, {}},
        {1000, 1, true, {{0, 1, true, 0}}},
        {2000, 2, true, {{0, 2, true, 0}}},
        {3000, 1, false, {{0, 1, false, 2000}}},
        // The next minute: the trigger was off, so no trigger time.
        {Minute + 500, 0, true, {{0, 2, false, Minute - 1500}}},
        {Minute + 1500, 0, true, {}},
        // A gap of ten seconds while triggered counts as MaxTriggerStepMillis.
        {Minute + 11500, 0, false, {}},
    };
    ZoneHistories history;
    std::vector<Zone> zones = {MakeZone("Desk")};
    for (const Run& run : runs) {
        SetInside(zones[0], run.inside);
        zones[0].triggered = run.triggered ? 1 : 0;
        RecordZoneHistory(history, zones, run.crossings, Noon + run.at, true);
    }
    const ZoneHistory* desk = Find(history, "Desk");
    ASSERT_NE(desk, nullptr);
    const std::vector<ZoneMinute> minutes = RecentMinutes(*desk, Noon + Minute + 20000);
    ASSERT_EQ(minutes.size(), 2u);
    struct Expected {
        std::int64_t minute;
        int runs;
        std::int64_t peopleSum;
        int peak;
        int entries;
        int exits;
        std::int64_t dwell;
        std::int64_t trigger;
    };
    const Expected expected[] = {
        {Noon / Minute, 4, 4, 2, 2, 1, 2000, 2000},
        {Noon / Minute + 1, 3, 0, 0, 0, 1, Minute - 1500, 1000 + MaxTriggerStepMillis},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(minutes[i].minute, expected[i].minute);
        EXPECT_EQ(minutes[i].runs, expected[i].runs);
        EXPECT_EQ(minutes[i].peopleSum, expected[i].peopleSum);
        EXPECT_EQ(minutes[i].peoplePeak, expected[i].peak);
        EXPECT_EQ(minutes[i].entries, expected[i].entries);
        EXPECT_EQ(minutes[i].exits, expected[i].exits);
        EXPECT_EQ(minutes[i].dwellMillisSum, expected[i].dwell);
        EXPECT_EQ(minutes[i].triggerMillis, expected[i].trigger);
    }
}

// Which minutes a query sees: those of the last 24 hours that saw a run, oldest first; a slot
// reused a day later starts empty.
TEST(ZoneHistory, TwentyFourHourWindow) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> runMinutes; // minutes after Noon with a run, in order
        std::int64_t queryMinute;             // minutes after Noon
        std::vector<std::int64_t> listed;     // minutes after Noon, with their run counts below
        std::vector<int> runs;
    };
    const Case cases[] = {
        {"one minute", {0}, 0, {0}, {1}},
        {"gaps are left out", {0, 5, 5, 9}, 10, {0, 5, 9}, {1, 2, 1}},
        {"the oldest minute still in the window", {0}, HistoryMinutes - 1, {0}, {1}},
        {"a day later it is gone", {0}, HistoryMinutes, {}, {}},
        {"the same slot a day later starts again",
         {0, 0, HistoryMinutes},
         HistoryMinutes,
         {HistoryMinutes},
         {1}},
        {"runs after the query time are not listed", {0, 3}, 2, {0}, {1}},
        {"a whole day",
         {0, 700, HistoryMinutes - 1},
         HistoryMinutes - 1,
         {0, 700, HistoryMinutes - 1},
         {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZoneHistories history;
        std::vector<Zone> zones = {MakeZone("Aisle")};
        for (const std::int64_t minute : c.runMinutes) {
            RecordZoneHistory(history, zones, {}, Noon + minute * Minute + 100, false);
        }
        const std::vector<ZoneMinute> minutes =
            RecentMinutes(history.zones.at(0), Noon + c.queryMinute * Minute + 30000);
        std::vector<std::int64_t> listed;
        std::vector<int> runs;
        for (const ZoneMinute& slot : minutes) {
            listed.push_back(slot.minute - Noon / Minute);
            runs.push_back(slot.runs);
        }
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(runs, c.runs);
    }
}

// Zones are kept by name: disabled ones record nothing, a rebuilt table finds its zones again,
// crossings count for the zone they index, and without people detection nobody is inside.
TEST(ZoneHistory, ZonesByName) {
    ZoneHistories history;
    std::vector<Zone> zones = {MakeZone("Door"), MakeZone("Off", false), MakeZone("Desk")};
    SetInside(zones[0], 3);
    SetInside(zones[2], 1);
    RecordZoneHistory(history, zones, {{2, 5, true, 0}, {0, 6, false, 400}}, Noon, true);
    // The table rebuilt in another order, people detection off.
    std::vector<Zone> rebuilt = {MakeZone("Desk"), MakeZone("Door")};
    SetInside(rebuilt[0], 4);
    RecordZoneHistory(history, rebuilt, {{0, 7, true, 0}}, Noon + 1000, false);
    ASSERT_EQ(history.zones.size(), 2u);
    EXPECT_EQ(Find(history, "Off"), nullptr);
    struct Case {
        const char* zone;
        int runs;
        std::int64_t peopleSum;
        int entries;
        int exits;
        std::int64_t dwell;
    };
    const Case cases[] = {
        {"Door", 2, 3, 0, 1, 400},
        {"Desk", 2, 1, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        const ZoneHistory* zone = Find(history, c.zone);
        ASSERT_NE(zone, nullptr);
        const std::vector<ZoneMinute> minutes = RecentMinutes(*zone, Noon + 2000);
        ASSERT_EQ(minutes.size(), 1u);
        EXPECT_EQ(minutes[0].runs, c.runs);
        EXPECT_EQ(minutes[0].peopleSum, c.peopleSum);
        EXPECT_EQ(minutes[0].entries, c.entries);
        EXPECT_EQ(minutes[0].exits, c.exits);
        EXPECT_EQ(minutes[0].dwellMillisSum, c.dwell);
    }
}
