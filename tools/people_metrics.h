// Accuracy figures of people tracking against ground truth: CLEAR MOT (MOTA, MOTP), IDF1,
// detection precision and recall, position errors, zone entries and exits as events, and the
// share of frames in which each zone's person count is exact.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The gate of every match between a true and a reported person: 0.5 m on the floor.
constexpr float EvalGateMm = 500;
// How far in time a counted entry or exit may lie from the true one it matches.
constexpr std::int64_t EvalEventToleranceMs = 1000;

// One person on the floor, true or reported: an identity and a floor position in millimetres.
struct EvalObject {
    std::int32_t id = 0;
    float x = 0;
    float y = 0;
    bool still = false; // true people only: standing or sitting still at this frame
    int cameras = 0;    // true people only: how many cameras see the person (0: not known)
};

// One frame of one scenario: who is there, who was reported, and the zones' person counts.
struct EvalFrame {
    std::int64_t timeMs = 0;
    std::vector<EvalObject> truth; // the people in view
    std::vector<EvalObject> found; // the people the pipeline reported
    // Per zone: the ids of the true people inside, and the count the pipeline gave.
    std::vector<std::vector<std::int32_t>> trueMembers;
    std::vector<std::int32_t> foundCounts;
    std::vector<EvalObject> heads; // people from depth: the detector's heads, id 0
};

// An entry into or an exit out of a zone.
struct ZoneEvent {
    std::int32_t zone = 0;
    bool entry = false;
    std::int64_t timeMs = 0;
};

// Events of one zone and direction matched one to one within the tolerance.
struct EventCounts {
    std::int64_t truth = 0;
    std::int64_t counted = 0;
    std::int64_t matched = 0;
};

struct ZoneFigures {
    EventCounts entries;
    EventCounts exits;
    std::int64_t frames = 0;
    std::int64_t exactFrames = 0; // frames whose reported count equals the true count
};

// Raw counts, so that scenarios add up into an overall result before the ratios are taken.
struct EvalCounts {
    std::int64_t frames = 0;
    std::int64_t truthObjects = 0; // true people summed over frames
    std::int64_t foundObjects = 0; // reported people summed over frames
    std::int64_t matches = 0;
    std::int64_t misses = 0;
    std::int64_t falsePositives = 0;
    std::int64_t idSwitches = 0;
    double distanceSum = 0;     // mm, over the matches
    std::vector<float> errors;  // mm, one per match
    std::int64_t idMatches = 0; // IDTP: frames matched under the best one-to-one identity map
    std::vector<ZoneFigures> zones;
    std::int64_t stillTruth = 0; // true people standing or sitting still, summed over frames
    std::int64_t stillMatched = 0;
    std::int64_t sharedTruth = 0;    // true people seen by two or more cameras, summed over frames
    std::int64_t sharedOneTrack = 0; // ... matched, with no unmatched report within the gate
    double pipelineSeconds = 0;      // time spent in the pipeline
    std::int64_t cameraFrames = 0;   // frames times cameras
};

// Optimal assignment (Hungarian method): cost is rows x cols, row-major; returns per row the
// column given to it, or -1. Cells at or above forbidden are never given.
std::vector<int> AssignMinimumCost(std::span<const double> cost, int rows, int cols,
                                   double forbidden);

// CLEAR MOT over a sequence: a correspondence of the previous frame is kept while it stays
// within the gate, the others are assigned at the least total distance; an identity switch is
// a true person matched to another reported id than at its last match.
void CountClearMot(std::span<const EvalFrame> frames, float gate, EvalCounts& counts);
// IDF1's true positives: the one-to-one map of true to reported ids that matches the most
// frames (within the gate) over the whole sequence.
std::int64_t CountIdMatches(std::span<const EvalFrame> frames, float gate);
// The true entries and exits: a person appearing in a zone's members enters it, one who is no
// longer among them exits.
std::vector<ZoneEvent> TrueZoneEvents(std::span<const EvalFrame> frames);
// Matches counted to true events of one zone and direction, each at most once, within
// tolerance. Both lists in time order.
EventCounts MatchEvents(std::span<const std::int64_t> trueTimes,
                        std::span<const std::int64_t> countedTimes, std::int64_t tolerance);
// Everything above for one scenario, added into counts (zones grow to the zones seen).
void AddScenario(std::span<const EvalFrame> frames, std::span<const ZoneEvent> counted,
                 EvalCounts& counts);
// Adds one scenario's counts into another's.
void AddCounts(const EvalCounts& from, EvalCounts& into);

// The figures; each is NaN when its denominator is 0.
struct EvalFigures {
    double mota = 0;
    double motp = 0; // mm
    double idf1 = 0;
    double switchesPer100Crossings = 0;
    double precision = 0;
    double recall = 0;
    double medianError = 0; // mm
    double p95Error = 0;    // mm
    double entryPrecision = 0, entryRecall = 0, exitPrecision = 0, exitRecall = 0;
    double countExact = 0;  // share of zone frames with the exact count, all zones together
    double stillRecall = 0; // share of still people's frames in which they were reported
    double sharedOneTrack = 0;
    double countingAccuracy = 0; // the least of the four event precisions and recalls
    double msPerCameraFrame = 0;
};
EvalFigures ComputeFigures(const EvalCounts& counts);
// The q-quantile (0 to 1) of the values, by the nearest rank; NaN for none.
double Quantile(std::vector<float> values, double q);
