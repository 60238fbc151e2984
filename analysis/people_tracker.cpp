// The tracker of the people found in depth.
#include "analysis/people_tracker.h"

#include "analysis/people_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>

void SolveAssignment(std::span<const double> costs, int rows, int columns,
                     std::vector<std::int32_t>& assignment, std::vector<double>& potentials,
                     std::vector<std::int32_t>& work) {
    assignment.assign(static_cast<std::size_t>(std::max(rows, 0)), -1);
    if (rows <= 0 || columns <= 0) {
        return;
    }
    // The method wants no more rows than columns: with more rows it solves the transpose.
    const bool transposed = rows > columns;
    const int n = transposed ? columns : rows;
    const int m = transposed ? rows : columns;
    auto cost = [&](int i, int j) { // 1-based, in the solved orientation
        const auto row = static_cast<std::size_t>(transposed ? j - 1 : i - 1);
        const auto column = static_cast<std::size_t>(transposed ? i - 1 : j - 1);
        return costs[row * static_cast<std::size_t>(columns) + column];
    };
    potentials.assign(static_cast<std::size_t>(n) + 1 + 2 * (static_cast<std::size_t>(m) + 1), 0.0);
    double* u = potentials.data();
    double* v = u + n + 1;
    double* minimum = v + m + 1;
    work.assign(3 * (static_cast<std::size_t>(m) + 1), 0);
    std::int32_t* owner = work.data(); // owner[j]: the row holding column j, 0 for none
    std::int32_t* way = owner + m + 1;
    std::int32_t* used = way + m + 1;
    constexpr double Infinity = std::numeric_limits<double>::infinity();
    for (int i = 1; i <= n; ++i) {
        owner[0] = i;
        int j0 = 0;
        std::fill(minimum, minimum + m + 1, Infinity);
        std::fill(used, used + m + 1, 0);
        do {
            used[j0] = 1;
            const int i0 = owner[j0];
            double delta = Infinity;
            int j1 = 0;
            for (int j = 1; j <= m; ++j) {
                if (used[j] != 0) {
                    continue;
                }
                const double reduced = cost(i0, j) - u[i0] - v[j];
                if (reduced < minimum[j]) {
                    minimum[j] = reduced;
                    way[j] = j0;
                }
                if (minimum[j] < delta) {
                    delta = minimum[j];
                    j1 = j;
                }
            }
            for (int j = 0; j <= m; ++j) {
                if (used[j] != 0) {
                    u[owner[j]] += delta;
                    v[j] -= delta;
                } else {
                    minimum[j] -= delta;
                }
            }
            j0 = j1;
        } while (owner[j0] != 0);
        do {
            const int j1 = way[j0];
            owner[j0] = owner[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    for (int j = 1; j <= m; ++j) {
        if (owner[j] == 0) {
            continue;
        }
        const int row = transposed ? j - 1 : owner[j] - 1;
        const int column = transposed ? owner[j] - 1 : j - 1;
        if (costs[static_cast<std::size_t>(row) * columns + column] < ForbiddenCost) {
            assignment[static_cast<std::size_t>(row)] = column;
        }
    }
}

namespace {

// x' = F x and P' = F P F^T + Q for the constant-velocity model with white acceleration noise.
void Predict(DepthTrack& track, double dt, double accelerationNoise) {
    if (dt <= 0) {
        return;
    }
    double* x = track.state;
    x[0] += dt * x[2];
    x[1] += dt * x[3];
    auto& P = track.covariance;
    double FP[4][4];
    for (int c = 0; c < 4; ++c) {
        FP[0][c] = P[0][c] + dt * P[2][c];
        FP[1][c] = P[1][c] + dt * P[3][c];
        FP[2][c] = P[2][c];
        FP[3][c] = P[3][c];
    }
    for (int r = 0; r < 4; ++r) {
        P[r][0] = FP[r][0] + dt * FP[r][2];
        P[r][1] = FP[r][1] + dt * FP[r][3];
        P[r][2] = FP[r][2];
        P[r][3] = FP[r][3];
    }
    const double q = accelerationNoise * accelerationNoise;
    const double dt2 = dt * dt, dt3 = dt2 * dt, dt4 = dt3 * dt;
    for (int a = 0; a < 2; ++a) {
        P[a][a] += q * dt4 / 4;
        P[a][a + 2] += q * dt3 / 2;
        P[a + 2][a] += q * dt3 / 2;
        P[a + 2][a + 2] += q * dt2;
    }
}

// The innovation's covariance S = H P H^T + R (H takes the position) and its inverse.
struct Innovation {
    double s[2][2];
    double inverse[2][2];
    double determinant;
};

Innovation InnovationOf(const DepthTrack& track, double measurementNoise) {
    Innovation in;
    const double r = measurementNoise * measurementNoise;
    in.s[0][0] = track.covariance[0][0] + r;
    in.s[0][1] = track.covariance[0][1];
    in.s[1][0] = track.covariance[1][0];
    in.s[1][1] = track.covariance[1][1] + r;
    const double det = in.s[0][0] * in.s[1][1] - in.s[0][1] * in.s[1][0];
    in.determinant = det;
    in.inverse[0][0] = in.s[1][1] / det;
    in.inverse[0][1] = -in.s[0][1] / det;
    in.inverse[1][0] = -in.s[1][0] / det;
    in.inverse[1][1] = in.s[0][0] / det;
    return in;
}

void Correct(DepthTrack& track, const PersonDetection& detection, double measurementNoise) {
    const Innovation in = InnovationOf(track, measurementNoise);
    auto& P = track.covariance;
    // K = P H^T S^-1: 4 x 2.
    double K[4][2];
    for (int r = 0; r < 4; ++r) {
        K[r][0] = P[r][0] * in.inverse[0][0] + P[r][1] * in.inverse[1][0];
        K[r][1] = P[r][0] * in.inverse[0][1] + P[r][1] * in.inverse[1][1];
    }
    const double yx = detection.x - track.state[0];
    const double yy = detection.y - track.state[1];
    for (int r = 0; r < 4; ++r) {
        track.state[r] += K[r][0] * yx + K[r][1] * yy;
    }
    // P = (I - K H) P.
    double next[4][4];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            next[r][c] = P[r][c] - K[r][0] * P[0][c] - K[r][1] * P[1][c];
        }
    }
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            // Kept symmetric against rounding.
            P[r][c] = (next[r][c] + next[c][r]) / 2;
        }
    }
}

double Speed(const DepthTrack& track) { return std::hypot(track.state[2], track.state[3]); }

// The speed when the person was last found: whether they stand still.
double SeenSpeed(const DepthTrack& track) { return std::hypot(track.seenVX, track.seenVY); }

// The filter at a detection, standing, and walking in any direction at up to about 1.5 m/s as
// likely.
void RestartFilter(DepthTrack& track, const PersonDetection& detection,
                   const DepthPeopleParameters& parameters) {
    track.state[0] = detection.x;
    track.state[1] = detection.y;
    track.state[2] = track.state[3] = 0;
    const double r = double{parameters.measurementNoise} * parameters.measurementNoise;
    const double v = 1500.0 * 1500.0;
    for (auto& row : track.covariance) {
        std::fill(std::begin(row), std::end(row), 0.0);
    }
    track.covariance[0][0] = track.covariance[1][1] = r;
    track.covariance[2][2] = track.covariance[3][3] = v;
}

DepthTrack StartTrack(const PersonDetection& detection, const DepthPeopleParameters& parameters) {
    DepthTrack track;
    RestartFilter(track, detection, parameters);
    track.headHeight = detection.headHeight;
    track.handHeight = detection.handHeight;
    track.hits = 1;
    track.startX = track.seenX = detection.x;
    track.startY = track.seenY = detection.y;
    return track;
}

// The unseen confirmed track that the newly confirmed track at index fresh most likely
// continues: the nearest within a walker's reach of it, its distance in nearest; -1 for none.
int HiddenPredecessor(const std::vector<DepthTrack>& tracks, std::size_t fresh,
                      const DepthPeopleParameters& parameters, double& nearest) {
    const DepthTrack& next = tracks[fresh];
    int best = -1;
    double bestDistance = 0;
    for (std::size_t k = 0; k < tracks.size(); ++k) {
        const DepthTrack& old = tracks[k];
        if (k == fresh || !old.confirmed || old.handedOver || old.misses == 0) {
            continue;
        }
        const double distance =
            std::hypot(next.state[0] - old.state[0], next.state[1] - old.state[1]);
        const double reach =
            std::min<double>(parameters.gateDistance + parameters.stitchSpeed * old.unseenSeconds,
                             parameters.stitchFarthest);
        if (distance <= reach && (best < 0 || distance < bestDistance)) {
            best = static_cast<int>(k);
            bestDistance = distance;
        }
    }
    nearest = bestDistance;
    return best;
}

// How far (x, y) lies from where a lost person would be by now, walking straight on; -1 when
// beyond their reach: gateDistance plus lostSpread per second since they were lost.
double LostDistance(const LostPerson& p, double x, double y,
                    const DepthPeopleParameters& parameters) {
    const double distance = std::hypot(x - (p.x + p.vx * p.seconds), y - (p.y + p.vy * p.seconds));
    const double reach = parameters.gateDistance + parameters.lostSpread * p.seconds;
    return distance <= reach ? distance : -1;
}

// The lost person who most likely came back at (x, y): the nearest to where walking straight
// on would have led, within gateDistance plus lostSpread per second since, its distance in
// nearest; -1 for none.
int LostPredecessor(const std::vector<LostPerson>& lost, double x, double y,
                    const DepthPeopleParameters& parameters, double& nearest) {
    int best = -1;
    double bestDistance = 0;
    for (std::size_t k = 0; k < lost.size(); ++k) {
        const double distance = LostDistance(lost[k], x, y, parameters);
        if (distance >= 0 && (best < 0 || distance < bestDistance)) {
            best = static_cast<int>(k);
            bestDistance = distance;
        }
    }
    nearest = bestDistance;
    return best;
}

// Squared length of (dx, dy), its part across the direction (ux, uy) (a unit vector; zero for
// none) counted sideStepWeight times.
double SideWeighted(double dx, double dy, double ux, double uy, double weight) {
    const double along = dx * ux + dy * uy;
    const double across2 = dx * dx + dy * dy - along * along;
    return along * along + weight * weight * across2;
}

// The cost of a known walker who turned or stopped taking a detection: the squared distance
// from their prediction or from where they were last seen, whichever is less, its part across
// the way they walked counted more. A walker turns back or stops on their line; a step aside
// as long as a stride in a frame's time is someone else.
double TurnCost(const DepthTrack& track, const PersonDetection& d,
                const DepthPeopleParameters& parameters) {
    const double speed = std::hypot(track.seenVX, track.seenVY);
    const bool walking = speed >= parameters.stillSpeed;
    const double ux = walking ? track.seenVX / speed : 0;
    const double uy = walking ? track.seenVY / speed : 0;
    const double weight = walking ? parameters.sideStepWeight : 1;
    return std::min(SideWeighted(d.x - track.state[0], d.y - track.state[1], ux, uy, weight),
                    SideWeighted(d.x - track.seenX, d.y - track.seenY, ux, uy, weight));
}

enum class Round { Known, KnownTurned, Tentative };

// One round of assignment: the tracks of the round still without a detection against the
// detections not yet taken, at the least total cost. Known people (confirmed tracks) go first,
// so a newcomer never takes a known person's detection. Their first round weighs each pair by
// the detection's unlikeliness under the track's prediction (the negative log of the normal
// density, less constants): a track seen a moment ago predicts a narrow place, one coasting a
// wide one, and plain distances would let a coasting track take the detection of a person seen
// all along. The statistical gate expects a walker's usual accelerations; a person who turns
// back, stops dead or steps aside lands outside it, so in the second round the known people
// left take the detections left nearest to their prediction or to where they were last seen,
// within gateDistance plus stitchSpeed per second unseen (at most stitchFarthest), and are
// marked turned. Tentative tracks come last.
void AssignRound(DepthPeople& people, const DepthPeopleParameters& parameters, Round round) {
    const std::vector<DepthTrack>& tracks = people.tracks;
    const std::vector<PersonDetection>& detections = people.detections;
    people.spareTracks.clear();
    people.spareDetections.clear();
    const bool confirmed = round != Round::Tentative;
    for (std::size_t r = 0; r < tracks.size(); ++r) {
        if (people.assignment[r] < 0 && tracks[r].confirmed == confirmed) {
            people.spareTracks.push_back(static_cast<std::int32_t>(r));
        }
    }
    for (std::size_t c = 0; c < detections.size(); ++c) {
        if (people.taken[c] == 0) {
            people.spareDetections.push_back(static_cast<std::int32_t>(c));
        }
    }
    if (people.spareTracks.empty() || people.spareDetections.empty()) {
        return;
    }
    const int rows = static_cast<int>(people.spareTracks.size());
    const int columns = static_cast<int>(people.spareDetections.size());
    people.costs.assign(static_cast<std::size_t>(rows) * columns, ForbiddenCost);
    for (int r = 0; r < rows; ++r) {
        const DepthTrack& track = tracks[static_cast<std::size_t>(people.spareTracks[r])];
        const Innovation in = InnovationOf(track, parameters.measurementNoise);
        // A walker unseen for a while may be anywhere within reach by now.
        const double reach = round == Round::KnownTurned
                                 ? std::max<double>(parameters.gateDistance,
                                                    std::min<double>(parameters.gateDistance +
                                                                         parameters.stitchSpeed *
                                                                             track.unseenSeconds,
                                                                     parameters.stitchFarthest))
                                 : parameters.gateDistance;
        for (int c = 0; c < columns; ++c) {
            const PersonDetection& d =
                detections[static_cast<std::size_t>(people.spareDetections[c])];
            const double dx = d.x - track.state[0], dy = d.y - track.state[1];
            double distance2 = dx * dx + dy * dy;
            if (round == Round::KnownTurned) {
                // Nearer the place last seen than the prediction: turned back or stopped.
                const double sx = d.x - track.seenX, sy = d.y - track.seenY;
                distance2 = std::min(distance2, sx * sx + sy * sy);
            }
            if (distance2 > reach * reach) {
                continue;
            }
            if (round == Round::KnownTurned) {
                // A person lost nearer by, who walked on out of sight, is the likelier one to
                // come back there than this one turning: the detection waits for a new track,
                // which continues the lost person.
                double lost = 0;
                if (LostPredecessor(people.lost, d.x, d.y, parameters, lost) >= 0 &&
                    lost * lost < distance2) {
                    continue;
                }
            }
            double cost = distance2;
            if (round == Round::KnownTurned) {
                cost = TurnCost(track, d, parameters);
            } else {
                const double mahalanobis = dx * (in.inverse[0][0] * dx + in.inverse[0][1] * dy) +
                                           dy * (in.inverse[1][0] * dx + in.inverse[1][1] * dy);
                if (mahalanobis > parameters.gateMahalanobis) {
                    continue;
                }
                cost = mahalanobis + std::log(in.determinant);
                if (parameters.headHeightNoise > 0) {
                    const double dh =
                        (d.headHeight - track.headHeight) / parameters.headHeightNoise;
                    cost += dh * dh;
                }
            }
            people.costs[static_cast<std::size_t>(r) * columns + c] = cost;
        }
    }
    SolveAssignment(people.costs, rows, columns, people.spareAssignment, people.potentials,
                    people.work);
    for (int r = 0; r < rows; ++r) {
        const std::int32_t c = people.spareAssignment[static_cast<std::size_t>(r)];
        if (c >= 0) {
            const auto track = static_cast<std::size_t>(people.spareTracks[r]);
            const std::int32_t detection = people.spareDetections[static_cast<std::size_t>(c)];
            people.assignment[track] = detection;
            people.taken[static_cast<std::size_t>(detection)] = 1;
            people.turned[track] = round == Round::KnownTurned ? 1 : 0;
        }
    }
}

} // namespace

void UpdateTracks(DepthPeople& people, const DepthPeopleParameters& parameters, double dt) {
    std::vector<DepthTrack>& tracks = people.tracks;
    const std::vector<PersonDetection>& detections = people.detections;
    for (DepthTrack& track : tracks) {
        Predict(track, dt, parameters.accelerationNoise);
    }
    const int rows = static_cast<int>(tracks.size());
    const int columns = static_cast<int>(detections.size());
    people.assignment.assign(tracks.size(), -1);
    people.turned.assign(tracks.size(), 0);
    people.taken.assign(detections.size(), 0);
    AssignRound(people, parameters, Round::Known);
    AssignRound(people, parameters, Round::KnownTurned);
    AssignRound(people, parameters, Round::Tentative);

    for (int r = 0; r < rows; ++r) {
        DepthTrack& track = tracks[static_cast<std::size_t>(r)];
        const std::int32_t c = people.assignment[static_cast<std::size_t>(r)];

        if (c < 0) {
            track.misses += 1;
            track.unseenSeconds += dt;
            const bool still = SeenSpeed(track) < parameters.stillSpeed;
            if (still) {
                // A person who stopped out of sight is held where last seen.
                track.state[2] = track.state[3] = 0;
            } else {
                // Unseen, a walker's course is known less and less: people stop, turn back at
                // the edge of a view, go round each other. The prediction slows down rather than
                // running on at the last speed, away from where the person is found again.
                const double keep = std::exp(-dt / parameters.coastSlowing);
                track.state[2] *= keep;
                track.state[3] *= keep;
            }
            continue;
        }
        const PersonDetection& d = detections[static_cast<std::size_t>(c)];
        if (people.turned[static_cast<std::size_t>(r)] != 0) {
            // The person turned or stopped sharply: the filter starts again from the detection
            // and learns the new course from the next ones.
            RestartFilter(track, d, parameters);
        } else {
            Correct(track, d, parameters.measurementNoise);
        }
        track.headHeight =
            track.hits == 0 ? d.headHeight : 0.5f * (track.headHeight + d.headHeight);
        track.handHeight = d.handHeight;
        track.hits += 1;
        track.misses = 0;
        track.travelled =
            track.travelled || std::hypot(track.state[0] - track.startX,
                                          track.state[1] - track.startY) >= parameters.travelLeast;
        track.unseenSeconds = 0;
        track.seenAtViewEdge = d.atViewEdge;
        track.seenVX = static_cast<float>(track.state[2]);
        track.seenVY = static_cast<float>(track.state[3]);
        track.seenX = static_cast<float>(track.state[0]);
        track.seenY = static_cast<float>(track.state[1]);
        if (!track.confirmed && track.hits >= parameters.confirmHits) {
            track.confirmed = true;
            // The nearer of an unseen known person and a lost one, the unseen one first.
            double hiddenDistance = 0, lostDistance = 0;
            int old =
                HiddenPredecessor(tracks, static_cast<std::size_t>(r), parameters, hiddenDistance);
            const int lost = LostPredecessor(people.lost, track.state[0], track.state[1],
                                             parameters, lostDistance);
            if (old >= 0 && lost >= 0 && lostDistance < hiddenDistance) {
                old = -1;
            }
            if (old >= 0) {
                DepthTrack& before = tracks[static_cast<std::size_t>(old)];
                track.key = before.key;
                track.travelled = true; // the person came here from there
                track.direction = before.direction;
                before.handedOver = true;
            } else if (lost >= 0) {
                track.key = people.lost[static_cast<std::size_t>(lost)].key;
                track.lostNumber = people.lost[static_cast<std::size_t>(lost)].number;
                track.travelled = true;
                people.lost.erase(people.lost.begin() + lost);
            } else {
                people.lastKey = people.lastKey < INT32_MAX ? people.lastKey + 1 : 1;
                track.key = people.lastKey;
            }
        }
        if (Speed(track) >= parameters.stillSpeed / 2) {
            double degrees = std::atan2(track.state[3], track.state[2]) * 180 / 3.14159265358979;
            if (degrees < 0) {
                degrees += 360;
            }
            track.direction = static_cast<float>(degrees);
        }
    }
    for (LostPerson& lost : people.lost) {
        lost.seconds += dt;
    }
    std::erase_if(people.lost,
                  [&](const LostPerson& lost) { return lost.seconds > parameters.lostSeconds; });
    std::erase_if(tracks, [&](const DepthTrack& track) {
        if (track.handedOver) {
            return true;
        }
        if (track.misses == 0) {
            return false;
        }
        if (!track.confirmed) {
            return track.misses >= parameters.tentativeMisses;
        }
        const bool still = SeenSpeed(track) < parameters.stillSpeed;
        const bool empty =
            PlaceSeenEmpty(people.map, parameters, static_cast<float>(track.state[0]),
                           static_cast<float>(track.state[1]), track.headHeight);
        const double limit = still && !empty && track.travelled ? parameters.stillCoastSeconds
                             : !still && track.seenAtViewEdge   ? parameters.edgeCoastSeconds
                                                                : parameters.movingCoastSeconds;
        if (track.unseenSeconds <= limit) {
            return false;
        }
        if (!still && !track.seenAtViewEdge) {
            // Walking, and gone from sight inside the view: hidden, perhaps, for a moment.
            people.lost.push_back({track.key, track.number, track.seenX, track.seenY, track.seenVX,
                                   track.seenVY, track.unseenSeconds});
        }
        return true;
    });
    for (int c = 0; c < columns; ++c) {
        if (people.taken[static_cast<std::size_t>(c)] == 0) {
            tracks.push_back(StartTrack(detections[static_cast<std::size_t>(c)], parameters));
        }
    }
}

void PublishTracks(std::vector<DepthTrack>& tracks, std::vector<Person>& people,
                   std::int32_t& personCounter) {
    for (Person& person : people) {
        person.seen = false;
    }
    for (DepthTrack& track : tracks) {
        if (!track.confirmed) {
            continue;
        }
        const auto x = static_cast<float>(track.state[0]);
        const auto y = static_cast<float>(track.state[1]);
        auto found = std::find_if(people.begin(), people.end(),
                                  [&](const Person& p) { return p.sdkId == track.key; });
        if (found == people.end()) {
            Person added;
            added.sdkId = track.key;
            // A person found again after being lost keeps the number, unless the numbering
            // started again since or someone else has it now.
            const std::int32_t again = track.lostNumber;
            if (again > 0 && again <= personCounter &&
                std::none_of(people.begin(), people.end(),
                             [&](const Person& p) { return p.id == again; })) {
                added.id = again;
            } else {
                personCounter = personCounter < INT32_MAX ? personCounter + 1 : 1;
                added.id = personCounter;
            }
            track.lostNumber = 0;
            added.x = x;
            added.y = y;
            people.push_back(added);
            found = people.end() - 1;
        } else {
            Person& person = *found;
            person.prevX = person.x;
            person.prevY = person.y;
            person.x = x;
            person.y = y;
            person.track[person.trackIndex] = TrackPoint{person.prevX, person.prevY};
            person.trackIndex = (person.trackIndex + 1) % PersonTrackLength;
            person.trackCount = std::min(person.trackCount + 1, PersonTrackLength);
        }
        Person& person = *found;
        track.number = person.id;
        person.seen = true;
        person.coasting = track.misses > 0;
        person.direction = track.direction;
        person.headHeight = track.headHeight;
        person.handHeight = track.handHeight;
        const double speed = Speed(track);
        person.speed = speed >= 0 && speed < INT32_MAX ? static_cast<std::int32_t>(speed) : 0;
    }
    std::erase_if(people, [](const Person& person) { return !person.seen; });
}
