// Entry and exit counts of the zones: who stepped into or out of each zone since the last run.
#pragma once

#include "records/person.h"
#include "records/zone.h"

#include <cstdint>
#include <vector>

// One person stepping into (entry) or out of (exit) one zone in a run.
struct ZoneCrossing {
    std::int32_t zone = 0;     // index into app.zones
    std::int32_t personId = 0; // the person's id (for an exit, the id it had when it left)
    bool entry = false;
    std::int64_t dwellMillis = 0; // an exit: how long the person stood in the zone
};

// Moves the per-minute slots to the minute of utcSeconds: at a minute boundary the previous
// minute takes the current one and the current one starts at 0; when a whole minute passed
// without a roll the previous minute is 0 too.
void RollCountMinutes(std::vector<Zone>& zones, std::int64_t utcSeconds);

// After UpdatePeople: compares who stands in each zone now with who stood there at the last
// count and adds one entry or exit per change to the zone's counters (since start, since reset,
// this minute). People are matched by their camera identifier, so a person reported by two
// cameras counts once; one removed from the list while inside counts an exit, one appearing
// inside counts an entry. Returns the crossings in zone order, entries before exits.
// utcMillis is the same time in milliseconds, for the people's dwell time in the zones.
// With an exit margin above 0 (people from depth, whose ids are never reused), a person counted
// inside stays inside until beyond the box grown by the margin, so one standing on the edge
// counts once, and each zone's humanCount becomes the number of people counted inside.
std::vector<ZoneCrossing> CountZoneCrossings(std::vector<Zone>& zones,
                                             const std::vector<Person>& people,
                                             std::int64_t utcSeconds, std::int64_t utcMillis,
                                             float exitMargin = 0);

// Milliseconds since 1970 (UTC) now: the clock of the per-minute counts and of the events.
std::int64_t UtcMillisNow();
