// The simulated room: walls, furniture, people walking looping paths, and the camera's pose in
// it. Everything follows from the options and the seed, so a frame depends only on its time.
#pragma once

#include "sensors/camera_model.h"

#include <cstdint>
#include <string>
#include <vector>

// Simulated time advances in ticks; every supported frame rate is a whole number of ticks.
constexpr std::int64_t SimTicksPerSecond = 240;

// The camera pose, in the configuration's own terms (millimetres, degrees).
struct SimPose {
    float LocationX = 0;
    float LocationY = 100;
    float LocationZ = 2500;
    float AngleX = 60;
    float AngleY = 0;
    float AngleZ = 0;
    float AngleD = 0;
};

// One person walking from (x1, y1) to (x2, y2) and back at speed millimetres per second,
// starting at the first point at time 0.
struct SimWalk {
    float x1 = 0;
    float y1 = 0;
    float x2 = 0;
    float y2 = 0;
    float speed = 0;
};

// One person who walks from (x1, y1) to (x2, y2), stays there for seconds, standing or seated,
// walks back and starts again.
struct SimStay {
    float x1 = 0;
    float y1 = 0;
    float x2 = 0;
    float y2 = 0;
    float speed = 0;
    float seconds = 0;
    bool seated = false;
};

// Two people on the line from (x1, y1) to (x2, y2), gap millimetres apart centre to centre:
// side by side in step, or (passing) walking it in opposite directions, each gap / 2 to its
// own side of the line, so that they pass each other gap apart halfway.
struct SimPair {
    float x1 = 0;
    float y1 = 0;
    float x2 = 0;
    float y2 = 0;
    float speed = 0;
    float gap = 0;
    bool passing = false;
};

struct SceneOptions {
    std::uint64_t seed = 1;
    int people = 3;             // people walking random looping paths
    std::vector<SimWalk> walks; // people walking straight lines, after the random ones
    std::vector<SimStay> stays; // people who stand or sit a while, after the walks
    std::vector<SimPair> pairs; // two people each, after the stays
    // Heights (top of the head, mm) of the people in the order above; 0 or a missing entry keeps
    // the person's own height.
    std::vector<float> heights;
    // Further cameras of the same room (camera 2, 3, ...): every camera sees the same people at
    // the same tick, and a person's id follows the view of all cameras together.
    std::vector<SimPose> cameras;
    float noise = 1; // scale of depth and infrared noise; 0 gives exact depths
    // The first person id; cameras whose people must not be taken for each other (the sensors
    // of one service share one id space) get ranges of their own.
    std::int32_t firstId = 1;
    SimPose pose;
    // The camera's fields of view in degrees; 0 wide gives the default optics (90 degrees wide,
    // fy = fx), 0 high takes fy = fx.
    float fieldOfViewX = 0;
    float fieldOfViewY = 0;
};

struct SimBox {
    float x0 = 0, y0 = 0, z0 = 0;
    float x1 = 0, y1 = 0, z1 = 0;
    float albedo = 0;
};

// One leg of a path: from (x0, y0) at startTick to (x1, y1) at endTick; a pause when both
// points are equal.
struct SimLeg {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::int64_t startTick = 0;
    std::int64_t endTick = 0;
    bool handRaised = false;
    bool seated = false;
};

struct SimPerson {
    float height = 1750; // top of the head above the floor
    float radius = 200;  // of the body
    float albedo = 0.45f;
    std::int64_t phaseTicks = 0; // where in its loop the person is at time 0
    std::int64_t periodTicks = 1;
    std::vector<SimLeg> legs; // one loop, legs back to back from tick 0
    // In view at each tick of the loop, and the entries into view up to each tick.
    std::vector<std::uint8_t> inView;
    std::vector<std::int32_t> entriesUpTo;
    std::int64_t entriesPerLoop = 0;
    // Out of view at time 0, the person first comes into view after a gap (round the loop) too
    // short to count as an entry: that first coming into view is the first entry all the same.
    bool firstEntryUncounted = false;
};

// Where a camera stands and how it is turned.
struct SimCameraPlace {
    Rotation roomToCamera;
    Vector3 position;
};

struct Scene {
    SceneOptions options;
    SimBox room; // the walls, floor and ceiling are its inside
    std::vector<SimBox> furniture;
    std::vector<SimPerson> people;
    Rotation cameraToRoom; // RotateZYX(0, 0, AngleD) after RotateZYX(AngleX, AngleY, AngleZ)
    Rotation roomToCamera;
    Vector3 cameraPosition;
    Rotation roomToSensor; // undoes AngleD: the frame of the people records
    // Every camera of the room: this scene's own first, then options.cameras in order.
    std::vector<SimCameraPlace> places;
};

// Where a person is at a tick and what the camera makes of it.
struct SimPersonState {
    float x = 0;
    float y = 0;
    float direction = 0; // degrees, counter-clockwise from +x, 0 to 360
    float headHeight = 0;
    float handHeight = 0;
    bool handRaised = false;
    bool seated = false;
    bool inView = false; // seen by at least one camera of the room
    // 0 while out of view; a new id at every entry into view after more than SimIdKeptTicks out
    // of it (a shorter gap is no new visit: the person keeps the id).
    std::int32_t id = 0;
};

// Half a second: a person out of view this long or less keeps the id on return.
constexpr std::int64_t SimIdKeptTicks = SimTicksPerSecond / 2;

constexpr float SimMaxRange = 10000;
constexpr float SimMinRange = 300;

void BuildScene(Scene& scene, const SceneOptions& options);
// The simulated camera's optics at a frame size.
Intrinsics SceneIntrinsics(const SceneOptions& options, int width, int height);
SimPersonState PersonStateAt(const Scene& scene, std::size_t person, std::int64_t tick);
// True when a room point lies in the camera's field of view and range.
bool PointInView(const Scene& scene, const Vector3& point);
// True when camera (an index into scene.places) sees the person's head at that state.
bool PersonInCameraView(const Scene& scene, std::size_t camera, const SimPersonState& state);
// The options of camera (0 for the first, k for options.cameras[k - 1]) of the same room: its
// pose first and the other cameras after it, so the people, their views and ids stay the same.
SceneOptions CameraSceneOptions(const SceneOptions& options, std::size_t camera);
// A seated person's head height (top of the head) for a standing height.
float SeatedHeight(float height);

// Splitmix64: the simulator's only source of randomness.
std::uint64_t MixBits(std::uint64_t value);
