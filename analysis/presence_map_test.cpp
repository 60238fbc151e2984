// Where people stood per minute: the grid over the room map, the time each run adds under each
// person, the hour's window of minutes and the grid rebuilt when the map changes.
#include "analysis/presence_map.h"

#include <gtest/gtest.h>
#include <numeric>
#include <vector>

namespace {

constexpr std::int64_t Minute = 60000;
// A minute boundary: 2024-01-01T12:00:00Z.
constexpr std::int64_t Noon = 1704110400000;

View MapView(float zoom, float shiftX, float shiftY, std::int32_t width, std::int32_t height) {
    View view;
    view.MapZoom = zoom;
    view.MapShiftX = shiftX;
    view.MapShiftY = shiftY;
    view.MapWidth = width;
    view.MapHeight = height;
    return view;
}

Person At(float x, float y) {
    Person person;
    person.x = x;
    person.y = y;
    return person;
}

// The test map: 320 x 240 pixels at 0.02 pixels per unit, room x from -8000 to 8000 and y from
// 0 to 12000; cells of 8 pixels are 400 units square, 40 x 30 of them.
View TestMap() { return MapView(0.02F, 160, 0, 320, 240); }

std::size_t CellIndex(std::size_t column, std::size_t row) { return (row * 40) + column; }

std::vector<std::uint64_t> Sum(const PresenceMap& presence, std::int64_t at, std::int64_t minutes) {
    std::vector<std::uint64_t> totals;
    SumPresence(presence, at, minutes, totals);
    return totals;
}

std::uint64_t Total(const std::vector<std::uint64_t>& totals) {
    return std::accumulate(totals.begin(), totals.end(), std::uint64_t{0});
}

} // namespace

TEST(PresenceMap, GridFitsTheMap) {
    struct Case {
        const char* name;
        View view;
        float originX, originY, cellSize;
        std::int32_t columns, rows;
    };
    const Case cases[] = {
        {"cells of 8 pixels", TestMap(), -8000, 0, 400, 40, 30},
        {"a part cell at the edge", MapView(0.02F, 0, 0, 330, 241), 0, 0, 400, 42, 31},
        {"a large map gets larger cells", MapView(0.1F, 0, 0, 1024, 512), 0, 0, 160, 64, 32},
        {"a mirrored map starts at its smallest coordinates", MapView(-0.02F, 160, 240, 320, 240),
         -8000, 0, 400, 40, 30},
        {"no scale, no grid", MapView(0, 0, 0, 320, 240), 0, 0, 0, 0, 0},
        {"no map, no grid", MapView(0.02F, 0, 0, 0, 240), 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PresenceMap presence;
        FitPresenceGrid(presence, c.view);
        EXPECT_FLOAT_EQ(presence.cellSize, c.cellSize);
        EXPECT_EQ(presence.columns, c.columns);
        EXPECT_EQ(presence.rows, c.rows);
        if (c.cellSize > 0) {
            EXPECT_NEAR(presence.originX, c.originX, 0.01);
            EXPECT_NEAR(presence.originY, c.originY, 0.01);
        }
        ASSERT_EQ(presence.minutes.size(), static_cast<std::size_t>(PresenceMinutes));
        for (const PresenceMinute& slot : presence.minutes) {
            EXPECT_EQ(slot.millis.size(), static_cast<std::size_t>(c.columns * c.rows));
        }
    }
}

// Each run adds the time since the previous run under every person on the grid.
TEST(PresenceMap, RunsAddTheirTimeUnderEachPerson) {
    PresenceMap presence;
    FitPresenceGrid(presence, TestMap());
    const std::vector<Person> nobody;
    // The first run only starts the clock.
    RecordPresence(presence, {At(0, 100)}, Noon);
    EXPECT_EQ(Total(Sum(presence, Noon, 1)), 0U);
    // Cell (20, 0) holds x 0 to 400, y 0 to 400; (19, 0) holds x -400 to 0.
    RecordPresence(presence, {At(0, 100)}, Noon + 200);
    RecordPresence(presence, {At(399, 399), At(-1, 0)}, Noon + 300);
    // Two people in one cell count twice; people off the map count nothing.
    RecordPresence(presence, {At(50, 50), At(60, 60), At(-9000, 50), At(0, 12001)}, Noon + 700);
    // A run long after the previous one counts at most MaxPresenceStepMillis.
    RecordPresence(presence, {At(-7999, 11999)}, Noon + 20700);
    // Nobody in view: time passes, nothing is added.
    RecordPresence(presence, nobody, Noon + 21000);
    RecordPresence(presence, {At(0, 100)}, Noon + 21100);

    const std::vector<std::uint64_t> totals = Sum(presence, Noon + 30000, 1);
    EXPECT_EQ(totals[CellIndex(20, 0)], 200U + 100U + 2 * 400U + 100U);
    EXPECT_EQ(totals[CellIndex(19, 0)], 100U);
    EXPECT_EQ(totals[CellIndex(0, 29)], static_cast<std::uint64_t>(MaxPresenceStepMillis));
    EXPECT_EQ(Total(totals), 200U + 100U + 100U + 800U + 5000U + 100U);
}

// The window: the minutes asked for up to now, each slot of the hour reused a hour later.
TEST(PresenceMap, MinutesOfTheWindow) {
    PresenceMap presence;
    FitPresenceGrid(presence, TestMap());
    const Person person = At(0, 100);
    // One second in each of the minutes 0, 10, 59 and 70 after noon (each minute's first run
    // sees nobody, so the time between the minutes adds nothing).
    for (const std::int64_t minute : {0, 10, 59, 70}) {
        RecordPresence(presence, {}, Noon + minute * Minute);
        RecordPresence(presence, {person}, Noon + minute * Minute + 1000);
    }
    const std::size_t cell = CellIndex(20, 0);
    struct Case {
        std::int64_t at;      // minutes after noon
        std::int64_t minutes; // minutes asked for
        std::uint64_t millis; // expected in the cell
    };
    const Case cases[] = {
        // The current minute alone: minute 10's second, in the same slot, was emptied.
        {70, 1, 1000},   {70, 11, 1000}, // minutes 60 to 70: 59 is outside
        {70, 12, 2000},                  // minutes 59 to 70
        {70, 60, 2000},                  // the whole hour: minutes 11 to 70
        {70, 600, 2000},                 // held to the hour
        {70, 0, 1000},                   // held to one minute
        {71, 1, 0},                      // nothing yet in minute 71
        {59, 60, 2000}, // back then: minutes 0 and 59 (minute 10's slot holds 70 now)
        {130, 60, 0},   // an hour after the last run everything is gone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.at << " after noon, " << c.minutes << " minutes");
        EXPECT_EQ(Sum(presence, Noon + c.at * Minute + 30000, c.minutes)[cell], c.millis);
    }
}

// The grid is emptied when the map's geometry changes, and kept when it does not.
TEST(PresenceMap, RebuiltWhenTheMapChanges) {
    PresenceMap presence;
    FitPresenceGrid(presence, TestMap());
    RecordPresence(presence, {At(0, 100)}, Noon);
    RecordPresence(presence, {At(0, 100)}, Noon + 1000);
    FitPresenceGrid(presence, TestMap());
    EXPECT_EQ(Total(Sum(presence, Noon + 1000, 1)), 1000U);

    View moved = TestMap();
    moved.MapShiftX = 100;
    FitPresenceGrid(presence, moved);
    EXPECT_EQ(Total(Sum(presence, Noon + 1000, 1)), 0U);
    // The clock starts again too: the next run adds nothing.
    RecordPresence(presence, {At(0, 100)}, Noon + 2000);
    EXPECT_EQ(Total(Sum(presence, Noon + 2000, 1)), 0U);
}
