// People tracking and the people on the map.
#include "analysis/people.h"

#include "analysis/drawing.h"
#include "analysis/people_detector.h"
#include "analysis/people_tracker.h"
#include "analysis/pixel_position.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

// Builds the list of people in the room for each run and paints it onto the map. UpdatePeople
// starts by clearing the marks of the previous run, then fills the list either from the camera's
// own records through MergeRecord or from depth through TrackPeopleInDepth, and last assigns
// zones. The list in the model is the shared state: a person carries the id, the ring of earlier
// positions and the zone from run to run. DrawPeopleOnMap only reads that list, so it shows the
// zones and tracks of the latest update.
constexpr Rgb TrackColour{0, 191, 255};
constexpr Rgb MarkerColour{0, 0, 255};
// The marker's corner brackets around a 31 x 31 pixel square centred on the person.
constexpr int MarkerHalf = 15;

// Settings outside 0 to 8 give 30, which the callers use by passing -1 when there is no first
// sensor. The result is never 0, so it can be divided by.
int FrameRateFactor(std::int32_t frameRate) {
    static constexpr int Factors[] = {30, 16, 10, 8, 4, 2, 1, 16, 10};
    return frameRate >= 0 && frameRate < 9 ? Factors[frameRate] : 30;
}

static Person* FindPerson(Model& model, std::int32_t sdkId) {
    for (Person& person : model.people) {
        if (person.sdkId == sdkId) {
            return &person;
        }
    }
    return nullptr;
}

static void MergeRecord(Model& model, const Sensor& sensor, const HumanRecord& record, float sine,
                        float cosine) {
    // Turns the record by the sensor's angle, then shifts it by the sensor's place. At 90 degrees
    // (sine 1, cosine 0) a record at (0, 1000) lands 1000 below LocationX in x and at LocationY in
    // y.
    const float x = record.x * cosine - record.y * sine + sensor.LocationX;
    const float y = record.y * cosine + record.x * sine + sensor.LocationY;
    float direction = record.direction + sensor.AngleD;
    // One turn is taken off: 350 + 30 = 380 becomes 20, while exactly 360 stays.
    if (direction > 360) {
        direction -= 360;
    }
    const float head = record.headHeight + sensor.LocationZ;
    const float hand = record.handHeight + sensor.LocationZ;

    Person* person = FindPerson(model, record.id);
    if (person == nullptr) {
        Person added;
        added.sdkId = record.id;
        // Counting up before taking the number keeps ids distinct from those given out earlier.
        model.personCounter += 1;
        added.id = model.personCounter;
        // Without this mark the newcomer would be erased at the end of the same update.
        added.seen = true;
        added.x = x;
        added.y = y;
        added.direction = direction;
        added.headHeight = head;
        added.handHeight = hand;
        model.people.push_back(added);
        return;
    }
    person->seen = true;
    // The old position has to be saved before x and y are overwritten, because the track below
    // records it. The ring therefore holds earlier positions only, never the current one.
    person->prevX = person->x;
    person->prevY = person->y;
    person->x = x;
    person->y = y;
    person->direction = direction;
    person->headHeight = head;
    person->handHeight = hand;
    person->track[person->trackIndex] = TrackPoint{person->prevX, person->prevY};
    // The index names the slot to write next, which is also the oldest position once the ring is
    // full; PersonSpeed relies on this.
    person->trackIndex = (person->trackIndex + 1) % PersonTrackLength;
    person->trackCount = std::min(person->trackCount + 1, PersonTrackLength);
}

// Distance from the oldest kept position (the first recorded one until the ring is full)
// scaled to units per second; a person seen for the first time has no track and speed 0.
static std::int32_t PersonSpeed(const Person& person, int factor) {
    const int n = person.trackCount;
    if (n <= 0) {
        return 0;
    }
    // The base lies n updates back, so dividing by n gives the distance per frame. With 3 kept
    // positions, 300 units covered and a factor of 30, the speed is 300 * 30 / 3 = 3000.
    const TrackPoint& base =
        n == PersonTrackLength ? person.track[person.trackIndex] : person.track[0];
    const float dx = base.x - person.x;
    const float dy = base.y - person.y;
    const float speed =
        std::sqrt(dx * dx + dy * dy) * static_cast<float>(factor) / static_cast<float>(n);
    // Clamping does not remove a NaN, and converting one to an integer is undefined. The clamp
    // below works in double because a float cannot hold INT32_MAX exactly.
    if (std::isnan(speed)) {
        return 0;
    }
    return static_cast<std::int32_t>(std::clamp<double>(speed, INT32_MIN, INT32_MAX));
}

// Seconds since the last run, from the frames each sensor read since then at its frame rate:
// the latest sensor sets the clock, so two cameras taking turns do not run it twice as fast.
// Without a new frame (a paused replay) one frame of the first sensor passes.
static double SecondsSinceLastRun(const std::vector<std::unique_ptr<Sensor>>& sensors,
                                  std::vector<std::uint64_t>& sensorFrames) {
    // Counts already stored stay; an added sensor starts at 0, which is read below as no frame
    // seen yet.
    sensorFrames.resize(sensors.size(), 0);
    double seconds = 0;
    bool any = false;
    for (std::size_t s = 0; s < sensors.size(); ++s) {
        if (!sensors[s] || !sensors[s]->IsEnabled) {
            continue;
        }
        const std::uint64_t frames = sensors[s]->frameCount;
        if (frames > sensorFrames[s]) {
            const double step = 1.0 / FrameRateFactor(sensors[s]->FrameRate);
            // A first frame, or a counter that started again, counts one frame.
            const std::uint64_t passed =
                sensorFrames[s] == 0 ? 1 : std::min<std::uint64_t>(frames - sensorFrames[s], 300);
            // With a factor of 30 for both, sensors that advanced 3 frames and 1 frame give 3/30 =
            // 0.1 s, not 4/30.
            seconds = std::max(seconds, static_cast<double>(passed) * step);
            any = true;
        }
        // Stored even when the counter fell back, so that the next run measures from the new,
        // lower value.
        sensorFrames[s] = frames;
    }
    if (!any) {
        seconds =
            1.0 / FrameRateFactor(sensors.empty() || !sensors[0] ? -1 : sensors[0]->FrameRate);
    }
    return seconds;
}

void TrackPeopleInDepth(const std::vector<std::unique_ptr<Sensor>>& sensors, DepthPeople& state,
                        std::vector<Person>& people, std::int32_t& personCounter) {
    const double seconds = SecondsSinceLastRun(sensors, state.sensorFrames);
    std::vector<RoomPoints> points;
    points.reserve(sensors.size());
    // The collected entries point into the sensors' own point frames, so those must stay unchanged
    // until the height map is built.
    CollectRoomPoints(sensors, points);
    BuildHeightMap(points, state.parameters, state.map);
    FindHeads(state.map, state.parameters, state.detections);
    UpdateTracks(state, state.parameters, seconds);
    PublishTracks(state.tracks, people, personCounter);
}

void UpdatePeople(Model& model, bool peopleFromDepth) {
    for (Person& person : model.people) {
        person.seen = false;
        // Has to come before the reset of zone, which would otherwise lose the zone of the
        // previous run.
        person.prevZone = person.zone;
        person.zone = -1;
    }
    const bool depth = peopleFromDepth;
    if (depth) {
        TrackPeopleInDepth(model.sensors, model.depthPeople, model.people, model.personCounter);
    } else {
        for (const auto& sensorSlot : model.sensors) {
            if (!sensorSlot || !sensorSlot->IsEnabled) {
                continue;
            }
            const Sensor& sensor = *sensorSlot;
            const float theta = static_cast<float>(double{sensor.AngleD} / 180 * 3.14159265358979);
            const float sine = std::sin(theta);
            const float cosine = std::cos(theta);
            const FrameHumans& frame = sensor.humansFrame;
            // A negative count becomes 0 and a count beyond the array is cut to its size.
            const std::size_t count =
                std::min<std::size_t>(std::max(frame.count, 0), frame.humans.size());
            for (std::size_t n = 0; n < count; ++n) {
                MergeRecord(model, sensor, frame.humans[n], sine, cosine);
            }
        }
        // Waits until every sensor is merged, since a person missing from one sensor may be
        // reported by the next.
        std::erase_if(model.people, [](const Person& person) { return !person.seen; });
    }

    const int factor = FrameRateFactor(
        model.sensors.empty() || !model.sensors[0] ? -1 : model.sensors[0]->FrameRate);
    for (Person& person : model.people) {
        // The tracker gives the speed of a person found in depth.
        if (!depth) {
            person.speed = PersonSpeed(person, factor);
        }
        // The zones are all tried, so overlapping ones each count the person, but the last match
        // is kept: someone in zones 0 and 2 adds one to both and gets zone 2. The counts are only
        // added to here, so the caller has to zero humanCount before each update.
        for (std::size_t m = 0; m < model.zones.size(); ++m) {
            Zone& zone = model.zones[m];
            if (PersonInZone(zone, person)) {
                zone.humanCount += 1;
                person.zone = static_cast<std::int32_t>(m);
            }
        }
    }
}

static void PaintTrackPixel(RgbImage& map, std::int64_t x, std::int64_t y) {
    // Taking 64-bit coordinates lets the caller add 1 to the largest 32-bit pixel without
    // overflow.
    if (x < 0 || y < 0 || x >= map.width || y >= map.height) {
        return;
    }
    std::uint8_t* p = map.pixels.data() + (y * map.width + x) * 3;
    p[0] = TrackColour.r;
    p[1] = TrackColour.g;
    p[2] = TrackColour.b;
}

// (gx, gy) is the top left corner of the square, not the person's position, which lies MarkerHalf
// further right and down.
static void DrawMarker(RgbImage& map, std::int32_t gx, std::int32_t gy) {
    // Outer brackets, then the inner ones one pixel further in: {x0, y0, x1, y1} from (gx, gy).
    static constexpr int Lines[16][4] = {
        {0, 0, 0, 10},   {0, 20, 0, 30},   {0, 0, 10, 0},   {20, 0, 30, 0},
        {0, 30, 10, 30}, {20, 30, 30, 30}, {30, 0, 30, 10}, {30, 20, 30, 30},
        {1, 1, 1, 11},   {1, 19, 1, 29},   {1, 1, 11, 1},   {19, 1, 29, 1},
        {1, 29, 11, 29}, {19, 29, 29, 29}, {29, 1, 29, 11}, {29, 19, 29, 29},
    };
    for (const auto& line : Lines) {
        DrawLine(map, gx + line[0], gy + line[1], gx + line[2], gy + line[3], MarkerColour);
    }
}

void DrawPeopleOnMap(const std::vector<Person>& people, const View& view, RgbImage& map) {
    for (const Person& person : people) {
        if (view.ClipZones && person.zone == -1) {
            continue;
        }
        // Goes through the ring by slot, not by age. That is enough for separate dots, and until
        // the ring is full the used slots are the first trackCount ones.
        for (int k = 0; k < person.trackCount && k < PersonTrackLength; ++k) {
            const auto mx = TruncateToPixel(view.MapZoom * person.track[k].x + view.MapShiftX);
            const auto my = TruncateToPixel(view.MapZoom * person.track[k].y + view.MapShiftY);
            if (!mx || !my) {
                continue;
            }
            // Each kept position becomes a 2 x 2 dot; pixels of it beyond the map are dropped one
            // by one.
            PaintTrackPixel(map, *mx, *my);
            PaintTrackPixel(map, std::int64_t{*mx} + 1, *my);
            PaintTrackPixel(map, *mx, std::int64_t{*my} + 1);
            PaintTrackPixel(map, std::int64_t{*mx} + 1, std::int64_t{*my} + 1);
        }
        // A person at map x 100 gives gx = 85, and the brackets then reach from 85 to 115.
        const auto gx =
            TruncateToPixel(double{view.MapZoom * person.x + view.MapShiftX} - MarkerHalf);
        const auto gy =
            TruncateToPixel(double{view.MapZoom * person.y + view.MapShiftY} - MarkerHalf);
        if (gx && gy) {
            DrawMarker(map, *gx, *gy);
        }
    }
}
