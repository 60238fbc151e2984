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

static bool NearFurniture(const std::vector<SimBox>& furniture, float x, float y) {
    for (const SimBox& box : furniture) {
        if (box.x0 > 2900) {
            continue; // the door is walked through
        }
        if (x > box.x0 - FurnitureClearance && x < box.x1 + FurnitureClearance &&
            y > box.y0 - FurnitureClearance && y < box.y1 + FurnitureClearance) {
            return true;
        }
    }
    return false;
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
    Waypoint start{0, 3500, 0, false};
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

static SimPersonState PlaceInLoop(const SimPerson& person, std::int64_t within) {
    SimPersonState state;
    state.headHeight = person.height;
    state.handHeight = person.height * 0.42f;
    if (person.legs.empty()) {
        return state;
    }
    const auto next =
        std::upper_bound(person.legs.begin(), person.legs.end(), within,
                         [](std::int64_t t, const SimLeg& l) { return t < l.startTick; });
    std::size_t at =
        next == person.legs.begin() ? 0 : static_cast<std::size_t>(next - person.legs.begin()) - 1;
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
    scene.people.clear();
    SimRandom random{options.seed};
    for (int i = 0; i < options.people; ++i) {
        scene.people.push_back(MakeWalker(scene, random, i));
    }
    for (const SimWalk& walk : options.walks) {
        scene.people.push_back(MakeWalkLine(walk));
    }
    for (const SimStay& stay : options.stays) {
        scene.people.push_back(MakeStay(stay));
    }
    for (const SimPair& pair : options.pairs) {
        AddPair(scene.people, pair);
    }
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
