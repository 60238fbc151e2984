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

void RollCountMinutes(std::vector<Zone>& zones, std::int64_t utcSeconds) {
    const std::int64_t minute = MinuteOf(utcSeconds);
    for (Zone& zone : zones) {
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

static const ZoneOccupant* FindOccupant(const std::vector<ZoneOccupant>& occupants,
                                        std::int32_t sdkId) {
    const auto found = std::find_if(occupants.begin(), occupants.end(),
                                    [sdkId](const ZoneOccupant& o) { return o.sdkId == sdkId; });
    return found == occupants.end() ? nullptr : &*found;
}

std::vector<ZoneCrossing> CountZoneCrossings(std::vector<Zone>& zones,
                                             const std::vector<Person>& people,
                                             std::int64_t utcSeconds, std::int64_t utcMillis,
                                             float exitMargin) {
    RollCountMinutes(zones, utcSeconds);
    std::vector<ZoneCrossing> crossings;
    std::vector<ZoneOccupant> now;
    for (std::size_t m = 0; m < zones.size(); ++m) {
        Zone& zone = zones[m];
        const auto index = static_cast<std::int32_t>(m);
        now.clear();
        for (const Person& person : people) {
            // The list holds one record per identifier; the check keeps a second one from
            // counting should it ever hold two.
            const bool member = FindOccupant(zone.occupants, person.sdkId) != nullptr;
            // A person no camera found in this run keeps what the zone made of them: a
            // prediction that drifts over the edge (someone who stopped out of sight) is no
            // crossing. One who is gone for good leaves the list, and so the zone.
            const bool inside =
                person.coasting
                    ? member
                    : PersonInZone(zone, person) || (exitMargin > 0 && member &&
                                                     PersonInZoneWithin(zone, person, exitMargin));
            if (inside && FindOccupant(now, person.sdkId) == nullptr) {
                now.push_back(ZoneOccupant{person.sdkId, person.id, utcMillis});
            }
        }
        if (exitMargin > 0) {
            zone.humanCount = static_cast<std::int32_t>(now.size());
        }
        for (ZoneOccupant& occupant : now) {
            const ZoneOccupant* before = FindOccupant(zone.occupants, occupant.sdkId);
            if (before == nullptr) {
                AddCount(zone.enter);
                crossings.push_back(ZoneCrossing{index, occupant.id, true, 0});
            } else {
                occupant.enteredMillis = before->enteredMillis; // still inside since then
            }
        }
        for (const ZoneOccupant& occupant : zone.occupants) {
            if (FindOccupant(now, occupant.sdkId) == nullptr) {
                AddCount(zone.exit);
                // A clock set back gives no negative stay.
                const std::int64_t dwell =
                    std::max<std::int64_t>(0, utcMillis - occupant.enteredMillis);
                crossings.push_back(ZoneCrossing{index, occupant.id, false, dwell});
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
