// Accuracy figures of people tracking against ground truth.
#include "tools/people_metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

// Turns frames of true and reported people into counters, and the counters into ratios.
// AddScenario takes one whole sequence: CountClearMot matches people frame by frame,
// CountIdMatches finds the best identity map over the sequence, and zone events and zone counts
// are compared, with everything added into one EvalCounts. Both kinds of matching rely on
// AssignMinimumCost, one with distances as costs, the other with negated frame counts. AddCounts
// merges counters, and ComputeFigures comes last, so that ratios are taken from sums and not
// averaged. NaN marks a figure with nothing to measure.
constexpr double NotANumber = std::numeric_limits<double>::quiet_NaN();
// The cost of a pair beyond the gate: far above any sum of distances in a frame.
constexpr double BeyondGate = 1e12;

// Places the rows one at a time and keeps the pairing so far the cheapest, moving earlier rows
// where that helps. Forbidden must be finite, as it takes part in the sums, and far above the real
// costs if the most pairs are wanted: with costs 1 2 / 1 F, row 0 gives up column 0 for column 1
// so that row 1 can have column 0, which is 3 in all against 1 + F.
std::vector<int> AssignMinimumCost(std::span<const double> cost, int rows, int cols,
                                   double forbidden) {
    std::vector<int> result(static_cast<std::size_t>(std::max(rows, 0)), -1);
    const int n = std::max(rows, cols);
    if (rows <= 0 || cols <= 0) {
        return result;
    }
    // Square, padded with forbidden cells: an unassigned row costs as much as a forbidden cell.
    const auto at = [&](int i, int j) {
        return i < rows && j < cols ? cost[static_cast<std::size_t>(i) * cols + j] : forbidden;
    };
    // Potentials u (rows) and v (columns), the row of each column (p, 1-based, 0 for none) and
    // the way back along the augmenting path, after the classic O(n^3) shortest-path form.
    const auto size = static_cast<std::size_t>(n) + 1;
    std::vector<double> u(size, 0), v(size, 0), least(size);
    std::vector<int> p(size, 0), way(size, 0);
    std::vector<char> used(size);
    const double infinity = std::numeric_limits<double>::infinity();
    for (int i = 1; i <= n; ++i) {
        // Column 0 is not in the table. It holds the new row, so that the search can start from it
        // as from a column already taken.
        p[0] = i;
        int j0 = 0;
        std::fill(least.begin(), least.end(), infinity);
        std::fill(used.begin(), used.end(), 0);
        // Reaches out from the new row to the nearest column at each turn, until it meets one that
        // no row holds. There is such a column, since the table is square and i - 1 rows are
        // placed.
        do {
            used[static_cast<std::size_t>(j0)] = 1;
            const int i0 = p[static_cast<std::size_t>(j0)];
            double delta = infinity;
            int j1 = 0;
            for (int j = 1; j <= n; ++j) {
                const auto uj = static_cast<std::size_t>(j);
                if (used[uj] != 0) {
                    continue;
                }
                // The cost above the potentials. It is 0 for pairs already made, so going back
                // along them adds nothing to the path.
                const double reduced = at(i0 - 1, j - 1) - u[static_cast<std::size_t>(i0)] - v[uj];
                if (reduced < least[uj]) {
                    least[uj] = reduced;
                    way[uj] = j0;
                }
                if (least[uj] < delta) {
                    delta = least[uj];
                    j1 = j;
                }
            }
            // The shift by delta keeps the pairs made at reduced cost 0 and brings column j1 to 0.
            // Columns not reached yet are lowered by the same amount, so their earlier values stay
            // comparable.
            for (int j = 0; j <= n; ++j) {
                const auto uj = static_cast<std::size_t>(j);
                if (used[uj] != 0) {
                    u[static_cast<std::size_t>(p[uj])] += delta;
                    v[uj] -= delta;
                } else {
                    least[uj] -= delta;
                }
            }
            j0 = j1;
        } while (p[static_cast<std::size_t>(j0)] != 0);
        // Walks back to column 0, and each column on the way takes the row of the one before it.
        // With 1 2 / 1 F, column 2 takes row 1 from column 1, which then takes the new row 2.
        do {
            const int j1 = way[static_cast<std::size_t>(j0)];
            p[static_cast<std::size_t>(j0)] = p[static_cast<std::size_t>(j1)];
            j0 = j1;
        } while (j0 != 0);
    }
    for (int j = 1; j <= n; ++j) {
        const int i = p[static_cast<std::size_t>(j)] - 1;
        // Drops the pairs that merely fill up the square. The comparison is strict, so with
        // forbidden 0 a cell of cost 0 leaves its row at -1.
        if (i >= 0 && i < rows && j - 1 < cols && at(i, j - 1) < forbidden) {
            result[static_cast<std::size_t>(i)] = j - 1;
        }
    }
    return result;
}

static float FloorDistance(const EvalObject& a, const EvalObject& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// Matches one frame: previous correspondences first, then the least total distance. Returns
// per true person the index of its reported person, or -1.
static std::vector<int> MatchFrame(const EvalFrame& frame, float gate,
                                   const std::map<std::int32_t, std::int32_t>& last) {
    std::vector<int> match(frame.truth.size(), -1);
    std::vector<char> taken(frame.found.size(), 0);
    // An entry in last may be many frames old, as a miss does not remove it. Two true people can
    // remember the same reported id; taken then leaves it to the first of them in truth that is
    // within the gate.
    for (std::size_t t = 0; t < frame.truth.size(); ++t) {
        const auto kept = last.find(frame.truth[t].id);
        if (kept == last.end()) {
            continue;
        }
        for (std::size_t f = 0; f < frame.found.size(); ++f) {
            if (taken[f] == 0 && frame.found[f].id == kept->second &&
                FloorDistance(frame.truth[t], frame.found[f]) <= gate) {
                match[t] = static_cast<int>(f);
                taken[f] = 1;
                break;
            }
        }
    }
    std::vector<std::size_t> rows, cols;
    for (std::size_t t = 0; t < frame.truth.size(); ++t) {
        if (match[t] < 0) {
            rows.push_back(t);
        }
    }
    for (std::size_t f = 0; f < frame.found.size(); ++f) {
        if (taken[f] == 0) {
            cols.push_back(f);
        }
    }
    std::vector<double> cost(rows.size() * cols.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < cols.size(); ++c) {
            const float d = FloorDistance(frame.truth[rows[r]], frame.found[cols[c]]);
            // A distance equal to the gate still counts. Beyond it the cost equals the forbidden
            // value passed below, so such a pair cannot come back as a match.
            cost[r * cols.size() + c] = d <= gate ? d : BeyondGate;
        }
    }
    const std::vector<int> assigned = AssignMinimumCost(cost, static_cast<int>(rows.size()),
                                                        static_cast<int>(cols.size()), BeyondGate);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (assigned[r] >= 0) {
            match[rows[r]] = static_cast<int>(cols[static_cast<std::size_t>(assigned[r])]);
        }
    }
    return match;
}

// Adds to counts without clearing it, while last starts empty on each call, so no identity carries
// over between sequences. Frames must be in time order, because kept pairs and switches depend on
// earlier matches. Per call, matches plus misses equal the true people, and matches plus false
// positives equal the reported ones.
void CountClearMot(std::span<const EvalFrame> frames, float gate, EvalCounts& counts) {
    std::map<std::int32_t, std::int32_t> last; // true id -> reported id at its last match
    for (const EvalFrame& frame : frames) {
        counts.frames += 1;
        counts.truthObjects += static_cast<std::int64_t>(frame.truth.size());
        counts.foundObjects += static_cast<std::int64_t>(frame.found.size());
        const std::vector<int> match = MatchFrame(frame, gate, last);
        // Filled for the whole frame first, since the second-track test also needs the reports
        // given to people later in the list.
        std::vector<char> matchedFound(frame.found.size(), 0);
        for (const int f : match) {
            if (f >= 0) {
                matchedFound[static_cast<std::size_t>(f)] = 1;
            }
        }
        std::int64_t matched = 0;
        for (std::size_t t = 0; t < frame.truth.size(); ++t) {
            const EvalObject& truth = frame.truth[t];
            // Still and shared people are counted ahead of the miss check, because a missed person
            // belongs in those totals too.
            if (truth.still) {
                counts.stillTruth += 1;
                counts.stillMatched += match[t] >= 0 ? 1 : 0;
            }
            if (truth.cameras >= 2) {
                // One track: matched, and no unmatched report (a second track) within the gate.
                counts.sharedTruth += 1;
                bool second = false;
                for (std::size_t f = 0; f < frame.found.size(); ++f) {
                    second = second ||
                             (matchedFound[f] == 0 && FloorDistance(truth, frame.found[f]) <= gate);
                }
                counts.sharedOneTrack += match[t] >= 0 && !second ? 1 : 0;
            }
            // A miss leaves last as it is: seen as 7, lost, then seen as 8 is a switch, while
            // coming back as 7 is none.
            if (match[t] < 0) {
                counts.misses += 1;
                continue;
            }
            const EvalObject& found = frame.found[static_cast<std::size_t>(match[t])];
            const auto previous = last.find(truth.id);
            if (previous != last.end() && previous->second != found.id) {
                counts.idSwitches += 1;
            }
            last[truth.id] = found.id;
            const float d = FloorDistance(truth, found);
            counts.distanceSum += d;
            counts.errors.push_back(d);
            matched += 1;
        }
        counts.matches += matched;
        counts.falsePositives += static_cast<std::int64_t>(frame.found.size()) - matched;
    }
}

// Counts for each pair of ids how often they lie within the gate, then picks the one-to-one map
// with the largest sum. It does not use the matches of CountClearMot, so a person can meet several
// reports in one frame. Someone followed as 7 for three frames and as 9 for one gives 3.
std::int64_t CountIdMatches(std::span<const EvalFrame> frames, float gate) {
    std::map<std::int32_t, int> truthIndex, foundIndex;
    std::map<std::pair<int, int>, std::int64_t> overlap;
    for (const EvalFrame& frame : frames) {
        for (const EvalObject& truth : frame.truth) {
            for (const EvalObject& found : frame.found) {
                if (FloorDistance(truth, found) > gate) {
                    continue;
                }
                // Gives the ids dense positions in order of first meeting, to serve as rows and
                // columns. The size is read before emplace inserts, so the first id gets 0, and a
                // known id keeps its position.
                const int t =
                    truthIndex.emplace(truth.id, static_cast<int>(truthIndex.size())).first->second;
                const int f =
                    foundIndex.emplace(found.id, static_cast<int>(foundIndex.size())).first->second;
                overlap[{t, f}] += 1;
            }
        }
    }
    const int rows = static_cast<int>(truthIndex.size()),
              cols = static_cast<int>(foundIndex.size());
    // The most frames in all: the least sum of negated overlaps; pairs that never meet gain 0.
    std::vector<double> cost(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0);
    for (const auto& [pair, frameCount] : overlap) {
        cost[static_cast<std::size_t>(pair.first) * static_cast<std::size_t>(cols) +
             static_cast<std::size_t>(pair.second)] = -static_cast<double>(frameCount);
    }
    // With forbidden at 0, ids that never met stay apart, and leaving an id without a partner
    // costs nothing.
    const std::vector<int> assigned = AssignMinimumCost(cost, rows, cols, 0);
    std::int64_t total = 0;
    for (int t = 0; t < rows; ++t) {
        if (assigned[static_cast<std::size_t>(t)] >= 0) {
            total += overlap[{t, assigned[static_cast<std::size_t>(t)]}];
        }
    }
    return total;
}

// Compares the members of each zone with those of the frame before. People present in the first
// frame enter at its time, and people inside at the last frame get no exit.
std::vector<ZoneEvent> TrueZoneEvents(std::span<const EvalFrame> frames) {
    std::vector<ZoneEvent> events;
    std::vector<std::vector<std::int32_t>> before;
    for (const EvalFrame& frame : frames) {
        // The zone list grows but does not shrink. A zone missing from a later frame reads as
        // empty, so its people exit.
        before.resize(std::max(before.size(), frame.trueMembers.size()));
        for (std::size_t z = 0; z < before.size(); ++z) {
            std::vector<std::int32_t> now =
                z < frame.trueMembers.size() ? frame.trueMembers[z] : std::vector<std::int32_t>();
            // Both binary searches need sorted ids, and this sorted list is what the next frame
            // finds in before.
            std::sort(now.begin(), now.end());
            const auto zone = static_cast<std::int32_t>(z);
            for (const std::int32_t id : now) {
                if (!std::binary_search(before[z].begin(), before[z].end(), id)) {
                    events.push_back({zone, true, frame.timeMs});
                }
            }
            for (const std::int32_t id : before[z]) {
                if (!std::binary_search(now.begin(), now.end(), id)) {
                    events.push_back({zone, false, frame.timeMs});
                }
            }
            before[z] = std::move(now);
        }
    }
    return events;
}

// Needs both lists in ascending order, since next does not go back. An unmatched counted event
// stays in the counted total and so lowers the precision.
EventCounts MatchEvents(std::span<const std::int64_t> trueTimes,
                        std::span<const std::int64_t> countedTimes, std::int64_t tolerance) {
    // With every window equally wide, taking the earliest counted event still in reach of each
    // true event in time order matches the most.
    EventCounts counts;
    counts.truth = static_cast<std::int64_t>(trueTimes.size());
    counts.counted = static_cast<std::int64_t>(countedTimes.size());
    std::size_t next = 0;
    for (const std::int64_t time : trueTimes) {
        // An event too early for this true time is too early for the later ones as well.
        while (next < countedTimes.size() && countedTimes[next] < time - tolerance) {
            ++next;
        }
        // An event too late for this true time stays at next for the following one. Both ends of
        // the window are included.
        if (next < countedTimes.size() && countedTimes[next] <= time + tolerance) {
            counts.matched += 1;
            ++next;
        }
    }
    return counts;
}

static void AddEvents(const EventCounts& from, EventCounts& into) {
    into.truth += from.truth;
    into.counted += from.counted;
    into.matched += from.matched;
}

// The times of one zone's events in one direction, in order.
static std::vector<std::int64_t> EventTimes(std::span<const ZoneEvent> events, std::size_t zone,
                                            bool entry) {
    std::vector<std::int64_t> times;
    for (const ZoneEvent& event : events) {
        if (static_cast<std::size_t>(event.zone) == zone && event.entry == entry) {
            times.push_back(event.timeMs);
        }
    }
    // MatchEvents relies on this order, so the events given to AddScenario need not be sorted.
    std::sort(times.begin(), times.end());
    return times;
}

// The caller has to set pipelineSeconds and cameraFrames. A sequence must not be split over two
// calls: people inside a zone at the cut would enter it again, and the identity map would be
// chosen twice.
void AddScenario(std::span<const EvalFrame> frames, std::span<const ZoneEvent> counted,
                 EvalCounts& counts) {
    CountClearMot(frames, EvalGateMm, counts);
    counts.idMatches += CountIdMatches(frames, EvalGateMm);
    const std::vector<ZoneEvent> truth = TrueZoneEvents(frames);
    std::size_t zones = counts.zones.size();
    for (const EvalFrame& frame : frames) {
        zones = std::max({zones, frame.trueMembers.size(), frame.foundCounts.size()});
    }
    for (const ZoneEvent& event : counted) {
        // Zones are numbered from 0, so an event in zone 2 needs three entries even if no frame
        // lists that zone.
        zones = std::max(zones, static_cast<std::size_t>(event.zone) + 1);
    }
    counts.zones.resize(zones);
    for (std::size_t z = 0; z < zones; ++z) {
        ZoneFigures& zone = counts.zones[z];
        AddEvents(MatchEvents(EventTimes(truth, z, true), EventTimes(counted, z, true),
                              EvalEventToleranceMs),
                  zone.entries);
        AddEvents(MatchEvents(EventTimes(truth, z, false), EventTimes(counted, z, false),
                              EvalEventToleranceMs),
                  zone.exits);
        for (const EvalFrame& frame : frames) {
            const std::size_t trueCount =
                z < frame.trueMembers.size() ? frame.trueMembers[z].size() : 0;
            // A list that ends before zone z stands for 0 people there. If both do, the frame is
            // exact and still adds to zone.frames.
            const std::int32_t found = z < frame.foundCounts.size() ? frame.foundCounts[z] : 0;
            zone.frames += 1;
            zone.exactFrames += static_cast<std::int64_t>(trueCount) == found ? 1 : 0;
        }
    }
}

// A counter added to EvalCounts needs a line here, or it is lost from the merged result. Zones are
// merged by position.
void AddCounts(const EvalCounts& from, EvalCounts& into) {
    into.frames += from.frames;
    into.truthObjects += from.truthObjects;
    into.foundObjects += from.foundObjects;
    into.matches += from.matches;
    into.misses += from.misses;
    into.falsePositives += from.falsePositives;
    into.idSwitches += from.idSwitches;
    into.distanceSum += from.distanceSum;
    // Errors are joined and not summed, so that the quantiles run over the matches of both.
    into.errors.insert(into.errors.end(), from.errors.begin(), from.errors.end());
    into.idMatches += from.idMatches;
    into.zones.resize(std::max(into.zones.size(), from.zones.size()));
    for (std::size_t z = 0; z < from.zones.size(); ++z) {
        AddEvents(from.zones[z].entries, into.zones[z].entries);
        AddEvents(from.zones[z].exits, into.zones[z].exits);
        into.zones[z].frames += from.zones[z].frames;
        into.zones[z].exactFrames += from.zones[z].exactFrames;
    }
    into.stillTruth += from.stillTruth;
    into.stillMatched += from.stillMatched;
    into.sharedTruth += from.sharedTruth;
    into.sharedOneTrack += from.sharedOneTrack;
    into.pipelineSeconds += from.pipelineSeconds;
    into.cameraFrames += from.cameraFrames;
}

// A zero denominator gives NaN whatever the numerator: false reports with no true person at all
// yield no MOTA, not a bad one.
static double Ratio(double numerator, double denominator) {
    return denominator == 0 ? NotANumber : numerator / denominator;
}

double Quantile(std::vector<float> values, double q) {
    // Has to come first, as size() - 1 would wrap around for an empty list.
    if (values.empty()) {
        return NotANumber;
    }
    std::sort(values.begin(), values.end());
    // Ranks count from 1: ten values and q 0.95 give ceil(9.5) = 10, so index 9, the largest. For
    // q 0 the clamp lifts index -1 to 0.
    const double rank = std::ceil(q * static_cast<double>(values.size()));
    const auto index =
        static_cast<std::size_t>(std::clamp(rank - 1, 0.0, static_cast<double>(values.size() - 1)));
    return values[index];
}

EvalFigures ComputeFigures(const EvalCounts& counts) {
    EvalFigures f;
    const auto truth = static_cast<double>(counts.truthObjects);
    // Can fall below 0: one true person missed and two false reports give (1 - 3) / 1 = -2.
    f.mota = Ratio(
        truth - static_cast<double>(counts.misses + counts.falsePositives + counts.idSwitches),
        truth);
    f.motp = Ratio(counts.distanceSum, static_cast<double>(counts.matches));
    f.idf1 = Ratio(2.0 * static_cast<double>(counts.idMatches),
                   truth + static_cast<double>(counts.foundObjects));
    f.precision = Ratio(static_cast<double>(counts.matches),
                        static_cast<double>(counts.matches + counts.falsePositives));
    f.recall = Ratio(static_cast<double>(counts.matches), truth);
    f.medianError = Quantile(counts.errors, 0.5);
    f.p95Error = Quantile(counts.errors, 0.95);
    // Zones are pooled before dividing, so a busy zone weighs more than a quiet one.
    EventCounts entries, exits;
    std::int64_t frames = 0, exact = 0;
    for (const ZoneFigures& zone : counts.zones) {
        AddEvents(zone.entries, entries);
        AddEvents(zone.exits, exits);
        frames += zone.frames;
        exact += zone.exactFrames;
    }
    f.switchesPer100Crossings = Ratio(100.0 * static_cast<double>(counts.idSwitches),
                                      static_cast<double>(entries.truth + exits.truth));
    f.entryPrecision =
        Ratio(static_cast<double>(entries.matched), static_cast<double>(entries.counted));
    f.entryRecall = Ratio(static_cast<double>(entries.matched), static_cast<double>(entries.truth));
    f.exitPrecision = Ratio(static_cast<double>(exits.matched), static_cast<double>(exits.counted));
    f.exitRecall = Ratio(static_cast<double>(exits.matched), static_cast<double>(exits.truth));
    f.countExact = Ratio(static_cast<double>(exact), static_cast<double>(frames));
    f.stillRecall =
        Ratio(static_cast<double>(counts.stillMatched), static_cast<double>(counts.stillTruth));
    f.sharedOneTrack =
        Ratio(static_cast<double>(counts.sharedOneTrack), static_cast<double>(counts.sharedTruth));
    f.countingAccuracy = NotANumber;
    // NaN is skipped by hand, because std::min would keep a NaN first argument. If all four are
    // NaN, so is the result.
    for (const double value : {f.entryPrecision, f.entryRecall, f.exitPrecision, f.exitRecall}) {
        if (!std::isnan(value)) {
            f.countingAccuracy =
                std::isnan(f.countingAccuracy) ? value : std::min(f.countingAccuracy, value);
        }
    }
    f.msPerCameraFrame =
        Ratio(counts.pipelineSeconds * 1000.0, static_cast<double>(counts.cameraFrames));
    return f;
}
