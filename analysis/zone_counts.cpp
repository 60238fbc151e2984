// Entry and exit counts of the zones.
#include "analysis/zone_counts.h"

#include "analysis/people.h"

#include <algorithm>
#include <chrono>

static constexpr std::int64_t SecondsPerMinute = 60;

// Floor division, so that times before 1970 still fall into whole minutes.
static std::int64_t MinuteOf(std::int64_t utcSeconds) {
    const std::int64_t minute = utcSeconds / SecondsPerMinute;
    return utcSeconds % SecondsPerMinute < 0 ? minute - 1 : minute;
}

void RollCountMinutes(Application& app, std::int64_t utcSeconds) {
    const std::int64_t minute = MinuteOf(utcSeconds);
    for (Zone& zone : app.zones) {
        if (zone.countMinute == minute) {
            continue;
        }
        // The first minute of a table, a clock set back or a skipped minute: no previous count.
        const bool next = zone.countMinute != NoCountMinute && minute == zone.countMinute + 1;
        zone.enter[LastMinute] = next ? zone.enter[ThisMinute] : 0;
        zone.exit[LastMinute] = next ? zone.exit[ThisMinute] : 0;
        zone.enter[ThisMinute] = 0;
        zone.exit[ThisMinute] = 0;
        zone.countMinute = minute;
    }
}

static void AddCount(std::int32_t (&counters)[4]) {
    for (int slot : {SinceStart, SinceReset, ThisMinute}) {
        // A counter that has run for years stops at its top instead of turning negative.
        if (counters[slot] < INT32_MAX) {
            counters[slot] += 1;
        }
    }
}

static bool HasOccupant(const std::vector<ZoneOccupant>& occupants, std::int32_t sdkId) {
    return std::any_of(occupants.begin(), occupants.end(),
                       [sdkId](const ZoneOccupant& o) { return o.sdkId == sdkId; });
}

std::vector<ZoneCrossing> CountZoneCrossings(Application& app, std::int64_t utcSeconds,
                                             float exitMargin) {
    RollCountMinutes(app, utcSeconds);
    std::vector<ZoneCrossing> crossings;
    std::vector<ZoneOccupant> now;
    for (std::size_t m = 0; m < app.zones.size(); ++m) {
        Zone& zone = app.zones[m];
        const auto index = static_cast<std::int32_t>(m);
        now.clear();
        for (const Person& person : app.people) {
            // The list holds one record per identifier; the check keeps a second one from
            // counting should it ever hold two.
            const bool inside = PersonInZone(zone, person) ||
                                (exitMargin > 0 && HasOccupant(zone.occupants, person.sdkId) &&
                                 PersonInZoneWithin(zone, person, exitMargin));
            if (inside && !HasOccupant(now, person.sdkId)) {
                now.push_back({person.sdkId, person.id});
            }
        }
        if (exitMargin > 0) {
            zone.humanCount = static_cast<std::int32_t>(now.size());
        }
        for (const ZoneOccupant& occupant : now) {
            if (!HasOccupant(zone.occupants, occupant.sdkId)) {
                AddCount(zone.enter);
                crossings.push_back({index, occupant.id, true});
            }
        }
        for (const ZoneOccupant& occupant : zone.occupants) {
            if (!HasOccupant(now, occupant.sdkId)) {
                AddCount(zone.exit);
                crossings.push_back({index, occupant.id, false});
            }
        }
        zone.occupants.swap(now);
    }
    return crossings;
}

std::int64_t UtcMillisNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
