// Recording where people stood per minute on a coarse floor grid, from every pipeline run.
#pragma once

#include "records/person.h"
#include "records/presence_map.h"
#include "records/view.h"

#include <cstdint>
#include <vector>

// Fits the grid to the view's room map: when the map's scale, offsets or size changed since the
// last call, the grid is rebuilt and its minutes emptied (their cells meant other places). The
// memory is taken here, once per map; recording only writes into it.
void FitPresenceGrid(PresenceMap& presence, const View& view);

// Adds one run at utcMillis: the time since the previous run (at most MaxPresenceStepMillis) to
// the cell under each person on the grid. People off the grid add nothing.
void RecordPresence(PresenceMap& presence, const std::vector<Person>& people,
                    std::int64_t utcMillis);

// The milliseconds per cell over the last `minutes` minutes up to utcMillis (the current minute
// included; 1 to PresenceMinutes), summed into totals (resized to columns * rows).
void SumPresence(const PresenceMap& presence, std::int64_t utcMillis, std::int64_t minutes,
                 std::vector<std::uint64_t>& totals);
