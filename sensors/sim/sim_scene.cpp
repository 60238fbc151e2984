// The simulated room and its people.
#include "sensors/sim/sim_scene.h"

#include <algorithm>
#include <cmath>
#include <numbers>

// The room: 6 m wide (x), 8 m deep (y), 3 m high; a door in the right wall.
constexpr SimBox RoomBox{-3000, 0, 0, 3000, 8000, 3000, 0.7f};
constexpr float DoorY0 = 6600, DoorY1 = 7400;
// Where random walkers may go, and how far they keep from furniture.
constexpr float WalkX0 = -2500, WalkX1 = 2500, WalkY0 = 1300, WalkY1 = 7300;
constexpr float FurnitureClearance = 450;
constexpr float HeadRadius = 110;

std::uint64_t MixBits(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// A seeded stream of uniform numbers in [0, 1).
struct SimRandom {
    std::uint64_t state = 0;
};

static double NextUniform(SimRandom& random) {
    random.state = MixBits(random.state);
    return static_cast<double>(random.state >> 11) * (1.0 / 9007199254740992.0);
}

static float Between(SimRandom& random, double low, double high) {
    return static_cast<float>(low + (high - low) * NextUniform(random));
}

static std::vector<SimBox> MakeFurniture() {
    return {
        {-2600, 4000, 0, -1400, 5200, 750, 0.5f},     // table
        {-3000, 6000, 0, -2550, 7800, 1900, 0.6f},    // cabinet along the left wall
        {-1000, 7450, 0, 1000, 8000, 450, 0.3f},      // bench along the far wall
        {1500, 3000, 0, 1800, 3300, 3000, 0.75f},     // pillar
        {2980, DoorY0, 0, 3000, DoorY1, 2100, 0.25f}, // door leaf
    };
}

// True when (x, y) lies within margin of a piece of furniture (the door is walked through).
static bool WithinFurniture(const std::vector<SimBox>& furniture, float x, float y, float margin) {
    for (const SimBox& box : furniture) {
        if (box.x0 > 2900) {
            continue; // the door is walked through
        }
        if (x > box.x0 - margin && x < box.x1 + margin && y > box.y0 - margin &&
            y < box.y1 + margin) {
            return true;
        }
    }
    return false;
}

static bool NearFurniture(const std::vector<SimBox>& furniture, float x, float y) {
    return WithinFurniture(furniture, x, y, FurnitureClearance);
}

static bool SegmentIsFree(const std::vector<SimBox>& furniture, float x0, float y0, float x1,
                          float y1) {
    const float length = std::hypot(x1 - x0, y1 - y0);
    const int steps = std::max(1, static_cast<int>(length / 100));
    for (int i = 0; i <= steps; ++i) {
        const float f = static_cast<float>(i) / static_cast<float>(steps);
        if (NearFurniture(furniture, x0 + (x1 - x0) * f, y0 + (y1 - y0) * f)) {
            return false;
        }
    }
    return true;
}

struct Waypoint {
    float x = 0;
    float y = 0;
    float pauseSeconds = 0;
    bool handRaised = false;
    bool seated = false;
};

// Turns a closed list of waypoints into timed legs at the given speed.
static void MakeLegs(SimPerson& person, const std::vector<Waypoint>& points, float speed) {
    person.legs.clear();
    std::int64_t tick = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Waypoint& a = points[i];
        const Waypoint& b = points[(i + 1) % points.size()];
        const auto walk = static_cast<std::int64_t>(
            std::lround(std::hypot(b.x - a.x, b.y - a.y) / speed * SimTicksPerSecond));
        if (walk > 0) {
            person.legs.push_back({a.x, a.y, b.x, b.y, tick, tick + walk, false, false});
            tick += walk;
        }
        const auto pause =
            static_cast<std::int64_t>(std::lround(b.pauseSeconds * SimTicksPerSecond));
        if (pause > 0) {
            person.legs.push_back({b.x, b.y, b.x, b.y, tick, tick + pause, b.handRaised, b.seated});
            tick += pause;
        }
    }
    person.periodTicks = std::max<std::int64_t>(1, tick);
}

static Waypoint RandomWaypoint(SimRandom& random, const std::vector<SimBox>& furniture,
                               const Waypoint& from) {
    Waypoint point;
    for (int attempt = 0; attempt < 200; ++attempt) {
        point.x = Between(random, WalkX0, WalkX1);
        point.y = Between(random, WalkY0, WalkY1);
        if (!NearFurniture(furniture, point.x, point.y) &&
            SegmentIsFree(furniture, from.x, from.y, point.x, point.y)) {
            break;
        }
    }
    point.pauseSeconds = NextUniform(random) < 0.5 ? Between(random, 0.5, 3.0) : 0.0f;
    point.handRaised = point.pauseSeconds > 0 && NextUniform(random) < 0.4;
    return point;
}

// A random walker; the second leaves through the door, the third passes under the camera.
static SimPerson MakeWalker(const Scene& scene, SimRandom& random, int index) {
    SimPerson person;
    person.height = Between(random, 1600, 1900);
    person.radius = Between(random, 170, 220);
    person.albedo = Between(random, 0.3, 0.6);
    const float speed = Between(random, 900, 1400);
    std::vector<Waypoint> points;
    // Each loop starts at a place of its own: loops through one shared place would crowd it.
    Waypoint start{Between(random, WalkX0, WalkX1), Between(random, WalkY0, WalkY1), 0, false};
    for (int attempt = 0; attempt < 200 && NearFurniture(scene.furniture, start.x, start.y);
         ++attempt) {
        start = {Between(random, WalkX0, WalkX1), Between(random, WalkY0, WalkY1), 0, false};
    }
    points.push_back(start);
    const int count = 3 + static_cast<int>(NextUniform(random) * 3);
    for (int i = 0; i < count; ++i) {
        points.push_back(RandomWaypoint(random, scene.furniture, points.back()));
    }
    if (index % 3 == 1) {
        const float doorY = (DoorY0 + DoorY1) / 2;
        points.push_back({2600, doorY, 0, false});
        points.push_back({3800, doorY, Between(random, 3.0, 6.0), false});
        points.push_back({2600, doorY, 0, false});
    } else if (index % 3 == 2) {
        points.push_back({Between(random, -1000, 1000), 500, Between(random, 1.0, 2.0), false});
    }
    MakeLegs(person, points, speed);
    person.phaseTicks =
        static_cast<std::int64_t>(NextUniform(random) * static_cast<double>(person.periodTicks));
    return person;
}

static SimPerson MakeWalkLine(const SimWalk& walk) {
    SimPerson person;
    const float speed = std::max(walk.speed, 1.0f);
    MakeLegs(person, {{walk.x1, walk.y1, 0, false}, {walk.x2, walk.y2, 0, false}}, speed);
    return person;
}

static SimPerson MakeStay(const SimStay& stay) {
    SimPerson person;
    const float speed = std::max(stay.speed, 1.0f);
    MakeLegs(
        person,
        {{stay.x1, stay.y1, 0, false, false}, {stay.x2, stay.y2, stay.seconds, false, stay.seated}},
        speed);
    return person;
}

static void AddPair(std::vector<SimPerson>& people, const SimPair& pair) {
    const float dx = pair.x2 - pair.x1, dy = pair.y2 - pair.y1;
    const float length = std::max(1.0f, std::hypot(dx, dy));
    // Half the gap along the line's left normal.
    const float nx = -dy / length * pair.gap / 2, ny = dx / length * pair.gap / 2;
    const float speed = std::max(pair.speed, 1.0f);
    SimPerson first, second;
    MakeLegs(first, {{pair.x1 + nx, pair.y1 + ny}, {pair.x2 + nx, pair.y2 + ny}}, speed);
    if (pair.passing) {
        MakeLegs(second, {{pair.x2 - nx, pair.y2 - ny}, {pair.x1 - nx, pair.y1 - ny}}, speed);
    } else {
        MakeLegs(second, {{pair.x1 - nx, pair.y1 - ny}, {pair.x2 - nx, pair.y2 - ny}}, speed);
    }
    // Told apart by their looks, as two real people would be.
    second.height = 1680;
    second.albedo = 0.35f;
    people.push_back(first);
    people.push_back(second);
}

float SeatedHeight(float height) {
    // The head of a seated adult is about 0.72 of the standing height above the floor.
    return height * 0.72f;
}

// Where in its loop a person is at an absolute tick, and how many loops lie behind.
static void SplitTick(const SimPerson& person, std::int64_t tick, std::int64_t& loops,
                      std::int64_t& within) {
    const std::int64_t shifted = tick + person.phaseTicks;
    loops = shifted / person.periodTicks;
    within = shifted % person.periodTicks;
    if (within < 0) {
        within += person.periodTicks;
        --loops;
    }
}

// The index of the leg of the loop (which has legs) at a time within it.
static std::size_t LegIndexAt(const SimPerson& person, std::int64_t within) {
    const auto next =
        std::upper_bound(person.legs.begin(), person.legs.end(), within,
                         [](std::int64_t t, const SimLeg& l) { return t < l.startTick; });
    return next == person.legs.begin() ? 0
                                       : static_cast<std::size_t>(next - person.legs.begin()) - 1;
}

static SimPersonState PlaceInLoop(const SimPerson& person, std::int64_t within) {
    SimPersonState state;
    state.headHeight = person.height;
    state.handHeight = person.height * 0.42f;
    if (person.legs.empty()) {
        return state;
    }
    std::size_t at = LegIndexAt(person, within);
    const SimLeg& l = person.legs[at];
    const double span = static_cast<double>(std::max<std::int64_t>(1, l.endTick - l.startTick));
    const auto f =
        static_cast<float>(std::clamp(static_cast<double>(within - l.startTick) / span, 0.0, 1.0));
    state.x = l.x0 + (l.x1 - l.x0) * f;
    state.y = l.y0 + (l.y1 - l.y0) * f;
    // Standing still keeps the heading of the last walk.
    const SimLeg* heading = &l;
    for (std::size_t step = 0;
         step < person.legs.size() && heading->x0 == heading->x1 && heading->y0 == heading->y1;
         ++step) {
        at = at == 0 ? person.legs.size() - 1 : at - 1;
        heading = &person.legs[at];
    }
    double degrees =
        std::atan2(heading->y1 - heading->y0, heading->x1 - heading->x0) * 180.0 / std::numbers::pi;
    if (degrees < 0) {
        degrees += 360.0;
    }
    state.direction = static_cast<float>(degrees);
    if (l.seated) {
        state.seated = true;
        state.headHeight = SeatedHeight(person.height);
        state.handHeight = state.headHeight * 0.42f;
    }
    if (l.handRaised) {
        state.handRaised = true;
        state.handHeight = person.height + 250;
    }
    return state;
}

static bool PointInPlace(const SimCameraPlace& place, const Vector3& point) {
    const Vector3 relative{point.x - place.position.x, point.y - place.position.y,
                           point.z - place.position.z};
    const Vector3 camera = RotateVector(place.roomToCamera, relative);
    const double depth = -camera.z;
    return depth >= SimMinRange && depth <= SimMaxRange && std::abs(camera.x) <= depth &&
           std::abs(camera.y) <= depth * 0.75;
}

bool PointInView(const Scene& scene, const Vector3& point) {
    return PointInPlace({scene.roomToCamera, scene.cameraPosition}, point);
}

static bool InRoom(float x, float y) {
    return x > RoomBox.x0 && x < RoomBox.x1 && y > RoomBox.y0 && y < RoomBox.y1;
}

bool PersonInCameraView(const Scene& scene, std::size_t camera, const SimPersonState& state) {
    const Vector3 head{state.x, state.y, state.headHeight - HeadRadius};
    return camera < scene.places.size() && InRoom(state.x, state.y) &&
           PointInPlace(scene.places[camera], head);
}

SceneOptions CameraSceneOptions(const SceneOptions& options, std::size_t camera) {
    SceneOptions result = options;
    if (camera == 0 || camera > options.cameras.size()) {
        return result;
    }
    result.pose = options.cameras[camera - 1];
    result.cameras[camera - 1] = options.pose;
    return result;
}

// Random walkers keep at least this much room between their bodies and anybody else's, as
// people do, checked every SeparationStepTicks over the first SeparationHorizonTicks of the
// scene (beyond it, loops of different lengths may still bring two close).
constexpr float SeparationMm = 200;
constexpr std::int64_t SeparationStepTicks = 4;
constexpr std::int64_t SeparationHorizonTicks = SimTicksPerSecond * 5 * 60;
constexpr int WalkerDraws = 40;
constexpr std::int64_t MaxWaitTicks = 5 * SimTicksPerSecond;
constexpr std::int64_t PushThroughTicks = 2 * SimTicksPerSecond;
constexpr float SideStepMm = 20;  // per step: 1.2 m/s, as fast as walking
constexpr float MaxAsideMm = 700; // off the path

// A person's floor place, every SeparationStepTicks over the first SeparationHorizonTicks.
struct FloorPoint {
    float x = 0;
    float y = 0;
};

static std::vector<FloorPoint> FloorTrack(
    const SimPerson& person,
    std::size_t moments = static_cast<std::size_t>(SeparationHorizonTicks / SeparationStepTicks)) {
    std::vector<FloorPoint> track;
    track.reserve(moments);
    for (std::int64_t tick = 0; track.size() < moments; tick += SeparationStepTicks) {
        std::int64_t loops = 0, within = 0;
        SplitTick(person, tick, loops, within);
        const SimPersonState s = PlaceInLoop(person, within);
        track.push_back({s.x, s.y});
    }
    return track;
}

// How many checked moments the person with this track comes closer than the least distance to
// one of the others (whose radii are in people, in the order of tracks).
static int CloseMoments(const std::vector<FloorPoint>& track, float radius,
                        const std::vector<SimPerson>& people,
                        const std::vector<std::vector<FloorPoint>>& tracks) {
    int close = 0;
    for (std::size_t k = 0; k < tracks.size(); ++k) {
        const float apart = radius + people[k].radius + SeparationMm;
        const float apart2 = apart * apart;
        for (std::size_t t = 0; t < track.size(); ++t) {
            const float dx = track[t].x - tracks[k][t].x, dy = track[t].y - tracks[k][t].y;
            close += dx * dx + dy * dy < apart2 ? 1 : 0;
        }
    }
    return close;
}

// How many checked moments the track passes through furniture (the body's edge, 200 mm, inside a
// piece): the legs to the door and back to the start are not laid around it.
static int MomentsInFurniture(const std::vector<FloorPoint>& track,
                              const std::vector<SimBox>& furniture) {
    constexpr float body = 200;
    return static_cast<int>(std::count_if(track.begin(), track.end(), [&](const FloorPoint& p) {
        return WithinFurniture(furniture, p.x, p.y, body);
    }));
}

// Appends a leg, or lengthens the last one when the new one goes on the same way: the same
// place held, or the same step per tick from where the last one ended.
static void AppendLeg(std::vector<SimLeg>& legs, const SimLeg& leg) {
    if (!legs.empty()) {
        SimLeg& last = legs.back();
        const auto span = [](const SimLeg& l) {
            return static_cast<float>(l.endTick - l.startTick);
        };
        const bool sameFlags = last.handRaised == leg.handRaised && last.seated == leg.seated;
        const bool joined = last.x1 == leg.x0 && last.y1 == leg.y0;
        const float ax = (last.x1 - last.x0) / span(last), ay = (last.y1 - last.y0) / span(last);
        const float bx = (leg.x1 - leg.x0) / span(leg), by = (leg.y1 - leg.y0) / span(leg);
        if (sameFlags && joined && std::abs(ax - bx) < 1e-3f && std::abs(ay - by) < 1e-3f) {
            last.x1 = leg.x1;
            last.y1 = leg.y1;
            last.endTick = leg.endTick;
            return;
        }
    }
    legs.push_back(leg);
}

// A random walker drawn until its path keeps clear of the furniture (the legs to the door and
// back to the start are not laid around it) and, among such draws, comes closest to the
// scripted people the fewest times; at most WalkerDraws draws.
static SimPerson DrawWalker(const Scene& scene, SimRandom& random, int index,
                            const std::vector<SimPerson>& scripted,
                            const std::vector<std::vector<FloorPoint>>& tracks,
                            const std::vector<SimPerson>& walkers) {
    std::vector<FloorPoint> starts;
    starts.reserve(walkers.size());
    for (const SimPerson& other : walkers) {
        starts.push_back(FloorTrack(other, 1)[0]);
    }
    SimPerson best;
    int bestClose = -1;
    for (int draw = 0; draw < WalkerDraws && bestClose != 0; ++draw) {
        SimPerson walker = MakeWalker(scene, random, index);
        const std::vector<FloorPoint> track = FloorTrack(walker);
        // Nobody starts where a walker drawn before stands at time 0.
        int crowdedStart = 0;
        for (std::size_t o = 0; o < walkers.size(); ++o) {
            const float apart = walker.radius + walkers[o].radius + SeparationMm;
            crowdedStart +=
                std::hypot(track[0].x - starts[o].x, track[0].y - starts[o].y) < apart ? 1 : 0;
        }
        const int close = CloseMoments(track, walker.radius, scripted, tracks) +
                          1000 * crowdedStart + 100000 * MomentsInFurniture(track, scene.furniture);
        if (bestClose < 0 || close < bestClose) {
            best = std::move(walker);
            bestClose = close;
        }
    }
    return best;
}

// One random walker while the walkers give way to each other: how far along its loop it is and
// the walk so far.
struct WalkerOnTheWay {
    std::int64_t start = 0;    // where in its loop it is at time 0
    std::int64_t progress = 0; // ticks of the loop walked, from start; less after stepping back
    std::int64_t end = 0;      // where its new loop ends: back at start, after the horizon
    std::int64_t waited = 0;   // ticks waited in a row
    FloorPoint aside;          // how far, in mm, it stepped off its path
    std::int64_t pushing = 0;  // ticks it still walks on regardless, after waiting too long
    FloorPoint at;
    std::vector<SimLeg> legs;
};

// Where the walker stands progress ticks into its loop, moved by aside off its path.
static FloorPoint PlaceAlong(const SimPerson& walker, std::int64_t progress, FloorPoint aside) {
    const SimPersonState s = PlaceInLoop(walker, progress % walker.periodTicks);
    return {s.x + aside.x, s.y + aside.y};
}

// The unit vector to the left of the walker's heading progress ticks into its loop.
static FloorPoint LeftOf(const SimPerson& walker, std::int64_t progress) {
    const double heading =
        PlaceInLoop(walker, progress % walker.periodTicks).direction * std::numbers::pi / 180.0;
    return {-static_cast<float>(std::sin(heading)), static_cast<float>(std::cos(heading))};
}

// aside moved by step along direction, at most MaxAsideMm long.
static FloorPoint MoveAside(FloorPoint aside, FloorPoint direction, float step) {
    FloorPoint moved{aside.x + direction.x * step, aside.y + direction.y * step};
    const float length = std::hypot(moved.x, moved.y);
    if (length > MaxAsideMm) {
        moved = {moved.x * MaxAsideMm / length, moved.y * MaxAsideMm / length};
    }
    return moved;
}

// aside shortened by SideStepMm, back towards the path.
static FloorPoint TowardsPath(FloorPoint aside) {
    const float length = std::hypot(aside.x, aside.y);
    if (length <= SideStepMm) {
        return {0, 0};
    }
    const float keep = (length - SideStepMm) / length;
    return {aside.x * keep, aside.y * keep};
}

static bool OnPath(FloorPoint aside) { return aside.x == 0 && aside.y == 0; }

// True when a walker stepped off its path stands clear of the walls and the furniture.
static bool FreeToStand(const std::vector<SimBox>& furniture, FloorPoint p, float radius) {
    if (p.x < RoomBox.x0 + radius || p.x > RoomBox.x1 - radius || p.y < RoomBox.y0 + radius ||
        p.y > RoomBox.y1 - radius) {
        return false;
    }
    // A little room around the body.
    return !WithinFurniture(furniture, p.x, p.y, std::max(radius, 200.0f) + 50);
}

// People give way. The walkers follow their loops together from time 0 over the first
// SeparationHorizonTicks, a step of SeparationStepTicks at a time, each in turn, taking the first
// move that leaves SeparationMm between its body and every other (walkers where they stand,
// scripted people where they will be): on, drifting back to its path; on beside it; on with a
// side step to the left or right (at most MaxAsideMm off the path, clear of walls and
// furniture); a side step alone; a wait; a step back. When no move leaves that room it takes the
// one leaving the most. One who waited MaxWaitTicks in a row walks on regardless for
// PushThroughTicks, as people squeeze past in a doorway. After the horizon each walks back
// onto its path and on to where it was at time 0, and that walk becomes its loop. Scripted
// people keep their ways.
static void GiveWay(std::vector<SimPerson>& walkers, const std::vector<SimPerson>& scripted,
                    const std::vector<std::vector<FloorPoint>>& tracks,
                    const std::vector<SimBox>& furniture) {
    std::vector<WalkerOnTheWay> ways(walkers.size());
    for (std::size_t w = 0; w < walkers.size(); ++w) {
        const std::int64_t period = walkers[w].periodTicks;
        WalkerOnTheWay& way = ways[w];
        way.start = way.progress = walkers[w].phaseTicks % period;
        way.end = way.start + period * ((SeparationHorizonTicks + period - 1) / period + 1);
        way.at = PlaceAlong(walkers[w], way.progress, {0, 0});
    }
    // The room walker w at p leaves to the nearest other body at checked moment k, beyond
    // SeparationMm: below 0 is too close.
    const auto clearance = [&](std::size_t w, FloorPoint p, std::size_t k) {
        float least = 1e9f;
        const float radius = walkers[w].radius + SeparationMm;
        for (std::size_t o = 0; o < tracks.size(); ++o) {
            if (k < tracks[o].size()) {
                least = std::min(least, std::hypot(p.x - tracks[o][k].x, p.y - tracks[o][k].y) -
                                            radius - scripted[o].radius);
            }
        }
        for (std::size_t o = 0; o < walkers.size(); ++o) {
            if (o != w) {
                least = std::min(least, std::hypot(p.x - ways[o].at.x, p.y - ways[o].at.y) -
                                            radius - walkers[o].radius);
            }
        }
        return least;
    };
    for (std::int64_t tick = 0;; tick += SeparationStepTicks) {
        bool walking = false;
        for (std::size_t w = 0; w < walkers.size(); ++w) {
            WalkerOnTheWay& way = ways[w];
            if (way.progress >= way.end) {
                continue;
            }
            walking = true;
            const SimLeg& leg =
                walkers[w].legs[LegIndexAt(walkers[w], way.progress % walkers[w].periodTicks)];
            const std::int64_t ahead = std::min(SeparationStepTicks, way.end - way.progress);
            struct Move {
                std::int64_t step;
                FloorPoint aside;
            };
            const Move onwards{ahead, TowardsPath(way.aside)};
            Move chosen = onwards;
            const auto free = [&](const Move& move) {
                return OnPath(move.aside) ||
                       FreeToStand(furniture,
                                   PlaceAlong(walkers[w], way.progress + move.step, move.aside),
                                   walkers[w].radius);
            };
            // Without looking at people: on towards its path, else on beside it, else back
            // towards the path where it stands, whichever keeps clear of the furniture first.
            if (!free(onwards)) {
                const Move beside{ahead, way.aside};
                chosen = free(beside) ? beside : Move{0, TowardsPath(way.aside)};
            }
            if (way.waited >= MaxWaitTicks) {
                way.pushing = PushThroughTicks; // a way that does not clear is squeezed through
            }
            if (way.pushing > 0) {
                way.pushing -= SeparationStepTicks;
            } else if (tick < SeparationHorizonTicks) {
                const auto k = static_cast<std::size_t>(tick / SeparationStepTicks) + 1;
                const std::int64_t retreat = way.progress - way.start >= ahead ? -ahead : 0;
                const FloorPoint left = LeftOf(walkers[w], way.progress);
                const FloorPoint toLeft = MoveAside(way.aside, left, SideStepMm);
                const FloorPoint toRight = MoveAside(way.aside, left, -SideStepMm);
                const Move moves[] = {onwards,          {ahead, way.aside},  {ahead, toLeft},
                                      {ahead, toRight}, {0, toLeft},         {0, toRight},
                                      {0, way.aside},   {retreat, way.aside}};
                float best = -1e9f;
                for (const Move& move : moves) {
                    if (!free(move)) {
                        continue;
                    }
                    const float room = clearance(
                        w, PlaceAlong(walkers[w], way.progress + move.step, move.aside), k);
                    if (room >= 0) {
                        chosen = move;
                        break;
                    }
                    if (room > best) {
                        best = room;
                        chosen = move;
                    }
                }
            }
            const bool waiting =
                chosen.step == 0 && chosen.aside.x == way.aside.x && chosen.aside.y == way.aside.y;
            way.waited = waiting ? way.waited + SeparationStepTicks : 0;
            way.progress += chosen.step;
            way.aside = chosen.aside;
            const FloorPoint there = PlaceAlong(walkers[w], way.progress, way.aside);
            AppendLeg(way.legs, {way.at.x, way.at.y, there.x, there.y, tick,
                                 tick + SeparationStepTicks, leg.handRaised, leg.seated});
            way.at = there;
        }
        if (!walking) {
            break;
        }
    }
    for (std::size_t w = 0; w < walkers.size(); ++w) {
        walkers[w].legs = std::move(ways[w].legs);
        walkers[w].periodTicks = walkers[w].legs.back().endTick;
        walkers[w].phaseTicks = 0;
    }
}

// Marks the ticks of one loop at which the person is in view and counts entries into view.
static void MapVisibility(const Scene& scene, SimPerson& person) {
    const auto period = static_cast<std::size_t>(person.periodTicks);
    person.inView.assign(period, 0);
    for (std::size_t t = 0; t < period; ++t) {
        const SimPersonState s = PlaceInLoop(person, static_cast<std::int64_t>(t));
        bool seen = false;
        for (std::size_t camera = 0; camera < scene.places.size() && !seen; ++camera) {
            seen = PersonInCameraView(scene, camera, s);
        }
        person.inView[t] = seen ? 1 : 0;
    }
    // An entry into view counts when the person was out of view for longer than SimIdKeptTicks
    // before it (looking back round the loop); after a shorter gap the person keeps the id.
    const auto outOfViewBefore = [&](std::size_t t) {
        std::size_t gap = 0;
        while (gap < period && person.inView[(t + period - 1 - gap) % period] == 0) {
            ++gap;
        }
        return static_cast<std::int64_t>(gap);
    };
    person.entriesUpTo.assign(period, 0);
    std::int32_t entries = 0;
    for (std::size_t t = 0; t < period; ++t) {
        const bool before = person.inView[t == 0 ? period - 1 : t - 1] != 0;
        if (person.inView[t] != 0 && !before && outOfViewBefore(t) > SimIdKeptTicks) {
            ++entries;
        }
        person.entriesUpTo[t] = entries;
    }
    person.entriesPerLoop = entries;
    // Nobody was in view before time 0: a person out of view then enters on first coming into
    // view, however short the gap round the loop before it.
    std::int64_t loops = 0, start = 0;
    SplitTick(person, 0, loops, start);
    person.firstEntryUncounted = false;
    for (std::size_t k = 0; k < period; ++k) {
        const std::size_t t = (static_cast<std::size_t>(start) + k) % period;
        if (person.inView[t] != 0) {
            const std::int32_t previous = t == 0 ? 0 : person.entriesUpTo[t - 1];
            person.firstEntryUncounted = k > 0 && person.entriesUpTo[t] == previous;
            break;
        }
    }
}

void BuildScene(Scene& scene, const SceneOptions& options) {
    scene.options = options;
    scene.room = RoomBox;
    scene.furniture = MakeFurniture();
    const SimPose& pose = options.pose;
    scene.cameraToRoom = MultiplyRotations(RotationZYX(0, 0, pose.AngleD),
                                           RotationZYX(pose.AngleX, pose.AngleY, pose.AngleZ));
    scene.roomToCamera = TransposeRotation(scene.cameraToRoom);
    scene.cameraPosition = {pose.LocationX, pose.LocationY, pose.LocationZ};
    scene.roomToSensor = TransposeRotation(RotationZYX(0, 0, pose.AngleD));
    scene.places.assign(1, {scene.roomToCamera, scene.cameraPosition});
    for (const SimPose& other : options.cameras) {
        const Rotation toRoom = MultiplyRotations(
            RotationZYX(0, 0, other.AngleD), RotationZYX(other.AngleX, other.AngleY, other.AngleZ));
        scene.places.push_back(
            {TransposeRotation(toRoom), {other.LocationX, other.LocationY, other.LocationZ}});
    }
    // The scripted people first: the random walkers keep their distance from them.
    std::vector<SimPerson> scripted;
    for (const SimWalk& walk : options.walks) {
        scripted.push_back(MakeWalkLine(walk));
    }
    for (const SimStay& stay : options.stays) {
        scripted.push_back(MakeStay(stay));
    }
    for (const SimPair& pair : options.pairs) {
        AddPair(scripted, pair);
    }
    std::vector<std::vector<FloorPoint>> tracks;
    tracks.reserve(scripted.size());
    for (const SimPerson& person : scripted) {
        tracks.push_back(FloorTrack(person));
    }
    scene.people.clear();
    SimRandom random{options.seed};
    for (int i = 0; i < options.people; ++i) {
        scene.people.push_back(DrawWalker(scene, random, i, scripted, tracks, scene.people));
    }
    GiveWay(scene.people, scripted, tracks, scene.furniture);
    scene.people.insert(scene.people.end(), scripted.begin(), scripted.end());
    for (std::size_t i = 0; i < options.heights.size() && i < scene.people.size(); ++i) {
        if (options.heights[i] > 0) {
            SimPerson& person = scene.people[i];
            // Children are narrower too; adults keep their build.
            person.radius *= std::min(1.0f, options.heights[i] / 1600);
            person.height = options.heights[i];
        }
    }
    for (SimPerson& person : scene.people) {
        MapVisibility(scene, person);
    }
}

SimPersonState PersonStateAt(const Scene& scene, std::size_t index, std::int64_t tick) {
    const SimPerson& person = scene.people[index];
    std::int64_t loops = 0, within = 0;
    SplitTick(person, tick, loops, within);
    SimPersonState state = PlaceInLoop(person, within);
    state.inView = person.inView[static_cast<std::size_t>(within)] != 0;
    if (state.inView) {
        // Entries counted from time 0: a person in view at time 0 entered then.
        std::int64_t first = 0, firstWithin = 0;
        SplitTick(person, 0, first, firstWithin);
        const auto before = [&](std::int64_t l, std::int64_t w) {
            return l * person.entriesPerLoop + person.entriesUpTo[static_cast<std::size_t>(w)];
        };
        const std::int64_t atStart = before(first, firstWithin);
        const bool enteredAtStart = person.inView[static_cast<std::size_t>(firstWithin)] != 0;
        const std::int64_t entry = before(loops, within) - atStart + (enteredAtStart ? 1 : 0) +
                                   (person.firstEntryUncounted ? 1 : 0);
        const auto count = static_cast<std::int64_t>(scene.people.size());
        state.id =
            static_cast<std::int32_t>(static_cast<std::int64_t>(index) + scene.options.firstId +
                                      count * std::max<std::int64_t>(0, entry - 1));
    }
    return state;
}

Intrinsics SceneIntrinsics(const SceneOptions& options, int width, int height) {
    if (options.fieldOfViewX <= 0) {
        return IntrinsicsForSize(width, height);
    }
    return IntrinsicsForFieldOfView(width, height, options.fieldOfViewX, options.fieldOfViewY);
}
