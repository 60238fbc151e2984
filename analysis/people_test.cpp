/*
 * Runs tables of cases through UpdatePeople, FrameRateFactor and DrawPeopleOnMap to pin down how
 * sensor records become a lasting list of people and how those people are painted on the map. Ids,
 * previous positions, tracks and speeds build up in the model from one UpdatePeople call to the
 * next, so a table case starts with a new Application, while tests of history call UpdatePeople
 * repeatedly on the same one. The drawing test bypasses UpdatePeople: it fills a Person by hand
 * and compares the map with a picture built here.
 */
#include "analysis/drawing.h"
#include "analysis/people.h"
#include "analysis/steering_view.h"
#include "analysis/test_pictures.h"
#include "analysis/zones.h"
#include "records/application.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// Ordered comparisons with this value are false, so a position holding it fails range checks
// without a special case.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Builds a sensor whose frame count agrees with its records; tests that need a mismatch change the
// count afterwards. The caller moves the result into the model, which then owns it.
static std::unique_ptr<Sensor> PeopleSensor(std::vector<HumanRecord> records, bool enabled = true) {
    auto sensor = std::make_unique<Sensor>();
    sensor->IsEnabled = enabled;
    // Must come before the move below, which takes the records' contents away and would leave
    // nothing to count.
    sensor->humansFrame.count = static_cast<int>(records.size());
    sensor->humansFrame.humans = std::move(records);
    return sensor;
}

static HumanRecord Record(std::int32_t id, float x, float y, float direction = 0, float head = 0,
                          float hand = 0) {
    // Filled by position, so the arguments have to follow the order of the fields in HumanRecord.
    return HumanRecord{id, x, y, direction, head, hand, 0};
}

// A record is turned by AngleD about the sensor, then shifted by its location; LocationZ is added
// to both heights and AngleD to the direction.
TEST(UpdatePeople, RoomFrame) {
    struct Case {
        const char* name;
        float angleD, locationX, locationY, locationZ;
        HumanRecord record;
        float x, y, direction, head, hand;
    };
    // With AngleD 90 the point (100, 0) turns to (0, 100), and the location (1000, 2000) makes it
    // (1000, 2100). Directions are reduced only when strictly above 360: 350 + 20 = 370 becomes
    // 10, but 340 + 20 = 360 stays. Below zero nothing is added: 10 - 30 stays -20.
    const Case cases[] = {
        {"no rotation", 0, 10, 20, 30, Record(1, 100, 5, 45, 1700, 900), 110, 25, 45, 1730, 930},
        {"AngleD 90", 90, 1000, 2000, 0, Record(1, 100, 0, 10), 1000, 2100, 100, 0, 0},
        {"AngleD 180", 180, 0, 0, 0, Record(1, 30, 40), -30, -40, 180, 0, 0},
        {"direction wraps once above 360", 20, 0, 0, 0, Record(1, 0, 0, 350), 0, 0, 10, 0, 0},
        {"direction 100 + 300", 300, 0, 0, 0, Record(1, 0, 0, 100), 0, 0, 40, 0, 0},
        {"exactly 360 stays", 20, 0, 0, 0, Record(1, 0, 0, 340), 0, 0, 360, 0, 0},
        {"negative sums stay negative", -30, 0, 0, 0, Record(1, 0, 0, 10), 0, 0, -20, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        auto sensor = PeopleSensor({c.record});
        sensor->AngleD = c.angleD;
        sensor->LocationX = c.locationX;
        sensor->LocationY = c.locationY;
        sensor->LocationZ = c.locationZ;
        app.model.sensors.push_back(std::move(sensor));
        UpdatePeople(app.model, false);
        // Stops the test here when the list has another size, since reading people[0] from an
        // empty list would be undefined.
        ASSERT_EQ(app.model.people.size(), 1u);
        const Person& person = app.model.people[0];
        // The position goes through a rotation, so rounding needs a tolerance; direction and
        // heights are sums, for which the float comparison is close enough.
        EXPECT_NEAR(person.x, c.x, 0.01);
        EXPECT_NEAR(person.y, c.y, 0.01);
        EXPECT_FLOAT_EQ(person.direction, c.direction);
        EXPECT_FLOAT_EQ(person.headHeight, c.head);
        EXPECT_FLOAT_EQ(person.handHeight, c.hand);
    }
}

// A list of runs; in each run every sensor reports the listed records.
TEST(UpdatePeople, MatchingAddingAndRemoving) {
    struct Run {
        std::vector<HumanRecord> first, second; // the two sensors' frames
        std::vector<int> ids;                   // people afterwards, in list order
        std::vector<int> trackCounts;
    };
    struct Case {
        const char* name;
        bool secondEnabled;
        std::vector<Run> runs;
    };
    // Person ids are handed out as 1, 2, 3 in order of appearance and are not the record's
    // identifier: record 7 becomes person 1, and after an empty run comes back as person 2. A new
    // person has an empty track, and each further match adds one point. Two sensors reporting
    // identifier 3 therefore give one point in the first run (add, then update) and three after
    // the second (two more updates).
    const Case cases[] = {
        {"new, seen again, gone, back with a new id",
         true,
         {{{Record(7, 1, 1)}, {}, {1}, {0}},
          {{Record(7, 2, 1)}, {}, {1}, {1}},
          {{}, {}, {}, {}},
          {{Record(7, 2, 1)}, {}, {2}, {0}}}},
        {"two sensors, one identifier: one person updated twice",
         true,
         {{{Record(3, 1, 1)}, {Record(3, 5, 5)}, {1}, {1}},
          {{Record(3, 1, 1)}, {Record(3, 5, 5)}, {1}, {3}}}},
        {"order of appearance, removal keeps order",
         true,
         {{{Record(1, 0, 0), Record(2, 0, 0)}, {Record(9, 0, 0)}, {1, 2, 3}, {0, 0, 0}},
          {{Record(1, 0, 0)}, {Record(9, 0, 0)}, {1, 3}, {1, 1}}}},
        {"a disabled sensor reports nobody",
         false,
         {{{Record(1, 0, 0)}, {Record(2, 0, 0)}, {1}, {0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        // Both sensors start empty; the runs below replace their frames while the model, and with
        // it the people and the id numbering, lasts for the whole case.
        app.model.sensors.push_back(PeopleSensor({}));
        app.model.sensors.push_back(PeopleSensor({}, c.secondEnabled));
        app.model.sensors[1]->IsVisible = false; // visibility does not matter for people
        int n = 0;
        for (const Run& run : c.runs) {
            SCOPED_TRACE("run " + std::to_string(++n));
            app.model.sensors[0]->humansFrame.humans = run.first;
            app.model.sensors[0]->humansFrame.count = static_cast<int>(run.first.size());
            app.model.sensors[1]->humansFrame.humans = run.second;
            app.model.sensors[1]->humansFrame.count = static_cast<int>(run.second.size());
            UpdatePeople(app.model, false);
            std::vector<int> ids, trackCounts;
            for (const Person& person : app.model.people) {
                ids.push_back(person.id);
                trackCounts.push_back(person.trackCount);
                // Anyone not reported in this run should have left the list, so whoever remains
                // must be marked seen.
                EXPECT_TRUE(person.seen);
            }
            EXPECT_EQ(ids, run.ids);
            EXPECT_EQ(trackCounts, run.trackCounts);
        }
    }
}

// Sensors are applied in list order, each moving the shared person again. The position goes (1,
// 1), (5, 6), (1, 1), (5, 6) over the two runs, so the previous position is the first sensor's
// from the same run, not the end of the run before.
TEST(UpdatePeople, LaterSensorWins) {
    Application app;
    app.model.sensors.push_back(PeopleSensor({Record(3, 1, 1)}));
    app.model.sensors.push_back(PeopleSensor({Record(3, 5, 6)}));
    UpdatePeople(app.model, false);
    UpdatePeople(app.model, false);
    ASSERT_EQ(app.model.people.size(), 1u);
    const Person& person = app.model.people[0];
    EXPECT_EQ(person.x, 5);
    EXPECT_EQ(person.y, 6);
    EXPECT_EQ(person.prevX, 1);
    EXPECT_EQ(person.prevY, 1);
    // Track: (1, 1) then (5, 6) from the first run's second update, then (1, 1) again.
    EXPECT_EQ(person.trackCount, 3);
    EXPECT_EQ(person.track[0].x, 1);
    EXPECT_EQ(person.track[1].x, 5);
    EXPECT_EQ(person.track[2].x, 1);
}

// The count comes separately from the records and may disagree with them. A count of 1000 with one
// record yields one person; a negative count means an empty frame, so the person of the first run
// is removed.
TEST(UpdatePeople, FrameCountBeyondTheRecordsIsBounded) {
    Application app;
    app.model.sensors.push_back(PeopleSensor({Record(1, 0, 0)}));
    app.model.sensors[0]->humansFrame.count = 1000;
    UpdatePeople(app.model, false);
    EXPECT_EQ(app.model.people.size(), 1u);
    app.model.sensors[0]->humansFrame.count = -3;
    UpdatePeople(app.model, false);
    EXPECT_TRUE(app.model.people.empty());
}

// Speed is the distance from the oldest kept track position to the current one, divided by the
// number of track points and multiplied by FrameRateFactor. Five positions from 0 to 40 leave four
// track points: 40 / 4 * 30 = 300 at rate 0, and 40 / 4 * 10 = 100 at rate 2. The positions 0, 1,
// 3 at factor 1 give 3 / 2 = 1.5, stored as 1.
TEST(UpdatePeople, Speed) {
    struct Case {
        const char* name;
        int frameRate;
        std::vector<float> xs; // positions along x, one per run
        int speed;             // after the last run
    };
    // Steps of 3 units per run, long enough to fill the track; at factor 1 the speed stays 3 only
    // if distance and sample count both refer to the positions still kept.
    std::vector<float> walk(120);
    for (int i = 0; i < 120; ++i) {
        walk[i] = static_cast<float>(i * 3);
    }
    const Case cases[] = {
        {"new person has speed 0", 0, {5}, 0},
        {"40 units over 4 samples at frame rate 0", 0, {0, 10, 20, 30, 40}, 300},
        {"frame rate 2 gives factor 10", 2, {0, 10, 20, 30, 40}, 100},
        {"standing still", 0, {7, 7, 7}, 0},
        {"full track measures from the oldest kept position", 6, walk, 3},
        {"truncated toward zero", 6, {0, 1, 3}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        app.model.sensors.push_back(PeopleSensor({Record(1, 0, 0)}));
        app.model.sensors[0]->FrameRate = c.frameRate;
        for (float x : c.xs) {
            // Only x changes; the identifier stays 1, so the runs extend one person's track
            // instead of adding people.
            app.model.sensors[0]->humansFrame.humans[0].x = x;
            UpdatePeople(app.model, false);
        }
        ASSERT_EQ(app.model.people.size(), 1u);
        EXPECT_EQ(app.model.people[0].speed, c.speed);
    }
}

// Rates 0 to 8 index the table; a rate on either side of that range falls back to 30, the same
// factor as rate 0. The Speed test relies on the entries for 0, 2 and 6.
TEST(FrameRateFactor, Table) {
    const int expected[] = {30, 16, 10, 8, 4, 2, 1, 16, 10};
    for (int rate = 0; rate < 9; ++rate) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(FrameRateFactor(rate), expected[rate]);
    }
    for (int rate : {-1, 9, 100}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(FrameRateFactor(rate), 30);
    }
}

static Zone FloorZone(float x1, float x2, float y1, float y2, float z1, float z2,
                      bool enabled = true) {
    Zone zone;
    zone.Enabled = enabled;
    zone.X1 = x1;
    zone.X2 = x2;
    zone.Y1 = y1;
    zone.Y2 = y2;
    zone.Z1 = z1;
    zone.Z2 = z2;
    return zone;
}

// Lower bounds belong to a zone and upper bounds do not: x = 50 is inside zone 1, x = 150 is
// outside. Where zones overlap, as at x = 60, both count the person, but the person's own zone is
// the one with the higher index. -1 stands for no zone.
TEST(UpdatePeople, Zones) {
    struct Case {
        const char* name;
        HumanRecord record;
        int zone;
        std::vector<int> humanCounts;
    };
    // Zone 0: x 0..100, zone 1: x 50..150, zone 2 (disabled) everywhere; heads 1000..2000.
    const Case cases[] = {
        {"in zone 0", Record(1, 10, 10, 0, 1500), 0, {1, 0, 0}},
        {"in both: the higher one", Record(1, 60, 10, 0, 1500), 1, {1, 1, 0}},
        {"on the upper x bound", Record(1, 150, 10, 0, 1500), -1, {0, 0, 0}},
        {"on the lower x bound", Record(1, 50, 10, 0, 1500), 1, {1, 1, 0}},
        {"head below the zone", Record(1, 10, 10, 0, 999), -1, {0, 0, 0}},
        {"head at its top", Record(1, 10, 10, 0, 2000), -1, {0, 0, 0}},
        {"position not a number", Record(1, NaN, 10, 0, 1500), -1, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        // The disabled third zone spans nearly everything and has the highest index, so ignoring
        // its flag would change the result of the cases with a numeric position.
        app.model.zones = {FloorZone(0, 100, 0, 100, 1000, 2000),
                           FloorZone(50, 150, 0, 100, 1000, 2000),
                           FloorZone(-1e9f, 1e9f, -1e9f, 1e9f, -1e9f, 1e9f, false)};
        app.model.sensors.push_back(PeopleSensor({c.record}));
        ResetZoneStatistics(app.model.zones);
        UpdatePeople(app.model, false);
        ASSERT_EQ(app.model.people.size(), 1u);
        EXPECT_EQ(app.model.people[0].zone, c.zone);
        // Collected before the second UpdatePeople call, so the counts describe exactly one run.
        std::vector<int> counts;
        for (const Zone& zone : app.model.zones) {
            counts.push_back(zone.humanCount);
        }
        EXPECT_EQ(counts, c.humanCounts);
        // The next run keeps the zone as the previous one.
        UpdatePeople(app.model, false);
        // Holds for -1 too: having been outside the zones is remembered like having been in one.
        EXPECT_EQ(app.model.people[0].prevZone, c.zone);
    }
}

// The marker as the 16 lines of two-pixel-thick corner brackets around (gx, gy)..(gx+30, gy+30).
static RgbImage ExpectedMarker(int width, int height, int gx, int gy) {
    RgbImage image = FilledPicture(width, height);
    const Rgb blue{0, 0, 255};
    // The first eight lines are the outer brackets, two arms of length 10 at each corner; the last
    // eight repeat them one pixel further in, which makes the arms two pixels thick.
    const int lines[16][4] = {
        {0, 0, 0, 10},   {0, 20, 0, 30},   {0, 0, 10, 0},   {20, 0, 30, 0},
        {0, 30, 10, 30}, {20, 30, 30, 30}, {30, 0, 30, 10}, {30, 20, 30, 30},
        {1, 1, 1, 11},   {1, 19, 1, 29},   {1, 1, 11, 1},   {19, 1, 29, 1},
        {1, 29, 11, 29}, {19, 29, 29, 29}, {29, 1, 29, 11}, {29, 19, 29, 29},
    };
    for (const auto& l : lines) {
        DrawLine(image, gx + l[0], gy + l[1], gx + l[2], gy + l[3], blue);
    }
    return image;
}

TEST(DrawPeopleOnMap, MarkersAndTracks) {
    struct Case {
        const char* name;
        float x, y; // the person
        std::vector<TrackPoint> track;
        float mapZoom, shiftX, shiftY;
        bool clipZones;
        int zone;
        bool drawn;
        int gx, gy; // marker corner when drawn
    };
    // The marker's corner is MapZoom times the position plus the shift, less 15, half the marker's
    // size: 2 * 20 + 5 - 15 = 30 and 2 * 10 + 3 - 15 = 8. For the far-away person 1 << 30 is
    // merely a corner well off the map that still leaves room to add 30 without overflowing an
    // int.
    const Case cases[] = {
        {"centred at (40, 30)", 40, 30, {}, 1, 0, 0, false, -1, true, 25, 15},
        {"zoom and shift", 20, 10, {}, 2, 5, 3, false, -1, true, 30, 8},
        {"with a track", 40, 30, {{2, 3}, {59, 49}}, 1, 0, 0, false, -1, true, 25, 15},
        {"ClipZones hides people outside zones", 40, 30, {{2, 3}}, 1, 0, 0, true, -1, false, 0, 0},
        {"ClipZones shows people in a zone", 40, 30, {}, 1, 0, 0, true, 0, true, 25, 15},
        {"partly outside the map", 2, 58, {}, 1, 0, 0, false, -1, true, -13, 43},
        {"far away", 1e9f, -1e9f, {{1e9f, 1e9f}}, 1e6f, 0, 0, false, -1, true, 1 << 30, -(1 << 30)},
        {"not a number", NaN, 30, {{NaN, 3}}, 1, 0, 0, false, -1, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Application app;
        View view;
        view.MapZoom = c.mapZoom;
        view.MapShiftX = c.shiftX;
        view.MapShiftY = c.shiftY;
        view.ClipZones = c.clipZones;
        app.model.views = {view};
        Person person;
        person.x = c.x;
        person.y = c.y;
        person.zone = c.zone;
        // Points are stored from the start of the track in list order, with trackCount telling how
        // many are valid.
        for (const TrackPoint& point : c.track) {
            person.track[person.trackCount++] = point;
        }
        app.model.people = {person};
        RgbImage map = FilledPicture(60, 60);
        DrawPeopleOnMap(app.model.people, SteeringView(app.model.views), map);

        // A hidden person leaves the picture untouched, track included, which is why the dots
        // below are added only for drawn cases.
        RgbImage expected = c.drawn ? ExpectedMarker(60, 60, c.gx, c.gy) : FilledPicture(60, 60);
        if (c.drawn) {
            for (const TrackPoint& point : c.track) {
                const float mx = c.mapZoom * point.x + c.shiftX;
                const float my = c.mapZoom * point.y + c.shiftY;
                // Converting NaN or a value outside int's range to int is undefined, so such
                // points are skipped first; the far-away track point maps to 1e15.
                if (std::isnan(mx) || std::fabs(mx) > 1e6f) {
                    continue;
                }
                // A track point is a square of two by two pixels, its upper left pixel at the
                // truncated map position.
                for (int dy = 0; dy < 2; ++dy) {
                    for (int dx = 0; dx < 2; ++dx) {
                        const int px = int(mx) + dx;
                        const int py = int(my) + dy;
                        // Clips dot by dot: the point (59, 49) keeps its pixels in column 59 and
                        // loses those in column 60.
                        if (px >= 0 && px < 60 && py >= 0 && py < 60) {
                            // Rows are stored one after another with three bytes per pixel, so
                            // pixel (59, 49) starts at (49 * 60 + 59) * 3 = 8997.
                            std::uint8_t* p = expected.pixels.data() + (py * 60 + px) * 3;
                            p[0] = 0;
                            p[1] = 191;
                            p[2] = 255;
                        }
                    }
                }
            }
        }
        // Compares the whole buffer, so a stray pixel anywhere fails the case as surely as a
        // missing one.
        EXPECT_EQ(map.pixels, expected.pixels);
    }
}
