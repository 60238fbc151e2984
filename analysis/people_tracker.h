// One tracker in the room frame for the people found in depth: a constant-velocity Kalman
// filter per person, gating, optimal assignment, confirmation, coasting and stable ids.
#pragma once

#include "records/depth_people.h"
#include "records/person.h"

#include <cstdint>
#include <span>
#include <vector>

// A cost at or above this forbids the pair.
constexpr double ForbiddenCost = 1e12;

// The cheapest one-to-one assignment of rows to columns (the Hungarian method with
// potentials). costs holds rows * columns values, row-major. assignment gets, for each row, its
// column or -1; a row is left out when the columns run out or its only choices are forbidden.
// potentials and work are the solver's memory, kept by the caller between calls.
void SolveAssignment(std::span<const double> costs, int rows, int columns,
                     std::vector<std::int32_t>& assignment, std::vector<double>& potentials,
                     std::vector<std::int32_t>& work);

// Advances every track by dt seconds, assigns the detections, updates, confirms and removes
// tracks, and starts tentative tracks on the detections left. A confirmed track takes the next
// key (lastKey + 1). The height map tells whether an unseen person's place is seen empty (then
// the short coast applies).
void UpdateTracks(DepthPeople& people, const DepthPeopleParameters& parameters, double dt);

// The people list from the confirmed tracks, matched by the track's key (the person's sdkId): a
// person keeps its record, number and trail on the map while its track lives; a new one takes
// the next number (personCounter + 1), or the number it had when its track continues a lost
// person (track.lostNumber); records of ended tracks go. Each track learns its number. Positions,
// heights, direction and speed (millimetres per second) come from the tracks; the zone is left to
// the caller.
void PublishTracks(std::vector<DepthTrack>& tracks, std::vector<Person>& people,
                   std::int32_t& personCounter);
