// People found in the depth points: the detector's height map and detections, and the
// tracker's tracks. The caller owns one DepthPeople and hands it to every run, so the buffers
// are allocated once and reused.
#pragma once

#include <cstdint>
#include <vector>

// The detector's and tracker's numbers, room millimetres and frames. The defaults suit
// adults and children standing or walking under cameras mounted 2.2 to 3.5 m high.
struct DepthPeopleParameters {
    float cellSize = 50;           // side of a height-map cell
    float lowestPoint = -300;      // points below this (under the floor: noise) are left out
    float highestPoint = 2600;     // points above this (walls, ceiling) are left out
    float headLowest = 900;        // a head's top lies in [headLowest, headHighest]
    float headHighest = 2250;      // (children from about 1 m; seated adults too)
    float headRadius = 120;        // cells within it belong to the head
    float shoulderInner = 150;     // the shoulder ring around a head: from here ...
    float shoulderOuter = 350;     // ... to here
    float shoulderDropLeast = 120; // shoulders lie at least this far below the head top ...
    float shoulderDropMost = 800;  // ... and at most this far
    int shoulderCellsLeast = 2;    // observed shoulder cells a head needs ...
    // ... in at least this many eighths of the ring: shoulders lie around a head (all but the
    // part the head hides from the camera), while the slope of a wall's top seen up to the
    // edge of a view or a shadow drops away on one side only.
    int shoulderSectorsLeast = 2;
    int headCellsLeast = 2; // cells near the top a head needs (a raised hand has fewer)
    // A head whose top lies at the side edge of an image, seen by no other camera, is cut by
    // the edge when it shows at most this many head cells; one that shows more is in view.
    int cutHeadCellsMost = 9;
    // Ring cells at head height (a furniture top's edge, a ledge) may be at most this share of
    // the shoulder cells: a head stands alone above its shoulders.
    float rivalShare = 0.25f;
    // A head seen from the side shows the camera its near half, so the top cells lie toward the
    // camera: by this much seen level, by this much times sin² of the angle from straight down
    // in general. A head's place is moved back by it, per camera that saw the head's cells.
    float headSideShift = 50;
    float separation = 380; // two heads closer than this are one person
    float reach = 700;      // the hand height is taken within this distance of the head
    std::int32_t gridCellsMost = 250000; // larger scenes are cut to this many cells

    // Tracker.
    float measurementNoise = 60;    // deviation of a detected position
    float accelerationNoise = 3000; // deviation of a walker's acceleration, per second
    float gateDistance = 700;       // farthest a detection may lie from a track's prediction
    float gateMahalanobis = 13.8f;  // and the squared statistical distance (chi-square 2, 0.999)
    // Deviation of a head's height from one detection to the next: people differ in height, so
    // a head of the track's height is the likelier of two near it. 0 leaves heights out.
    float headHeightNoise = 80;
    std::int32_t confirmHits = 3;     // detections that confirm a track ...
    std::int32_t tentativeMisses = 2; // ... before this many misses in a row end it (a far
                                      // or small head is not found in every frame)
    float stillSpeed = 250;           // slower than this a person stands or sits still
    float stillCoastSeconds = 20;     // a still person is kept unseen this long ...
    // ... once the track has moved this far from where it began: people walk to where they
    // stand, while a wall's edge or a piece of furniture found as a head never moves.
    float travelLeast = 500;
    float movingCoastSeconds = 0.7f; // ... a moving one or one whose place is seen empty this long
    // ... and a moving one last found within viewEdgeReach of the edge of a view this long:
    // walking out of the view, not hidden in it.
    float edgeCoastSeconds = 0.3f;
    float viewEdgeReach = 300;
    // An unseen walker's predicted speed falls by e every this many seconds.
    float coastSlowing = 0.4f;
    // A walker who turned takes a detection by its distance, the part across the way they
    // walked counted this many times: people turn back or stop on their line.
    float sideStepWeight = 3;
    // A track confirmed near an unseen confirmed track continues that person (same key) when a
    // walker could have gone from one to the other: within gateDistance plus this speed times
    // the time unseen, and at most stitchFarthest. It takes up people found again after an
    // occlusion, a turn out of sight, or a stretch of missed detections.
    float stitchSpeed = 1500;
    float stitchFarthest = 1500;
    // A walker whose track ended unseen inside the view (behind a pillar or another person) is
    // remembered this long: a track confirmed within gateDistance plus lostSpread per second
    // of where walking straight on would have led continues that person (same key and number).
    float lostSeconds = 3;
    float lostSpread = 500;

    // Zones: a person counted inside stays inside until this far beyond the zone's box.
    float zoneEdgeMargin = 150;
};

// One person found in one run: the head's centre on the floor, its top, and the highest point
// of the body outside the head.
struct PersonDetection {
    float x = 0;
    float y = 0;
    float headHeight = 0;
    float handHeight = 0;
    std::int32_t headCells = 0; // cells of the head near its top: the detection's strength
    bool atViewEdge = false;    // within viewEdgeReach of the edge of a camera's view
};

// The height map over the floor: per cell the highest point that fell into it, or EmptyCell.
struct HeightMap {
    static constexpr float EmptyCell = -1;
    float originX = 0; // room coordinates of the first cell's corner
    float originY = 0;
    float cellSize = 50;
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    std::vector<float> heights;           // rows * columns, row-major
    std::vector<float> points;            // staging: x, y, z of the points kept in this run
    std::vector<std::size_t> pointEnds;   // where each sensor's points end in points (x, y, z)
    std::vector<std::int32_t> candidates; // cells that may hold a head top
    // The sensors' locations (x, y, z each), and per cell which of them gave its highest point
    // (kept only with two sensors or more: with one, it is always the first).
    std::vector<float> cameras;
    std::vector<std::uint8_t> owners;
    // Per cell, whether its top is a point at the edge of its camera's image: SideEdge at the
    // left or right edge, OtherEdge at the top or bottom one.
    static constexpr std::uint8_t SideEdge = 1;
    static constexpr std::uint8_t OtherEdge = 2;
    std::vector<std::uint8_t> viewEdge;
};

// One tracked person in the room frame: a constant-velocity Kalman filter over
// (x, y, vx, vy), millimetres and millimetres per second.
struct DepthTrack {
    // 0 while tentative; once confirmed a key never used before, which the people list and the
    // zones know the person by (the person's number is given by the list and may start again).
    std::int32_t key = 0;
    double state[4] = {0, 0, 0, 0};
    double covariance[4][4] = {};
    float headHeight = 0;
    float handHeight = 0;
    float direction = 0;     // degrees counter-clockwise from +x, kept while the person stands
    std::int32_t hits = 0;   // detections since the track began
    std::int32_t misses = 0; // runs without a detection, in a row
    float startX = 0;        // where the track began
    float startY = 0;
    bool travelled = false;  // has been travelLeast or more from the start
    bool handedOver = false; // its person went on in a newer track: removed at the run's end
    double unseenSeconds = 0;
    float seenX = 0; // the filter's place and velocity (mm/s) at the last detection
    float seenY = 0;
    float seenVX = 0;
    float seenVY = 0;
    bool seenAtViewEdge = false; // the last detection was at the edge of a view
    std::int32_t number = 0;     // the person's number in the people list, once listed
    std::int32_t lostNumber = 0; // the number of the person it continues (see LostPerson)
    bool confirmed = false;
};

// A walker whose track ended unseen inside the view, for a while.
struct LostPerson {
    std::int32_t key = 0;
    std::int32_t number = 0;
    float x = 0; // where last found, and the velocity then
    float y = 0;
    float vx = 0;
    float vy = 0;
    double seconds = 0; // since last found
};

struct DepthPeople {
    DepthPeopleParameters parameters;
    HeightMap map;
    std::vector<PersonDetection> detections;
    std::vector<DepthTrack> tracks;
    // Assignment staging: costs of tracks (rows) against detections (columns), and the answer.
    std::vector<double> costs;
    std::vector<std::int32_t> assignment;
    std::vector<double> potentials; // the assignment solver's own memory
    std::vector<std::int32_t> work;
    // A round's staging: the tracks and detections left, and its answer. Per track whether it
    // was matched as turned; per detection whether a track took it.
    std::vector<std::int32_t> spareTracks;
    std::vector<std::int32_t> spareDetections;
    std::vector<std::int32_t> spareAssignment;
    std::vector<std::uint8_t> turned;
    std::vector<std::uint8_t> taken;
    std::int32_t lastKey = 0; // the key of the last track confirmed
    std::vector<LostPerson> lost;
    // The run's clock: frames each sensor had read at the last run, by sensor index.
    std::vector<std::uint64_t> sensorFrames;
};
