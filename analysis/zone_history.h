// Recording the zones' history per minute, from every pipeline run.
#pragma once

#include "analysis/zone_counts.h"
#include "records/zone.h"
#include "records/zone_history.h"

#include <cstdint>
#include <span>
#include <vector>

// A run longer after the previous one than this counts only this long of trigger time: the
// service was stopped or paused, and what the zone did meanwhile is not known.
inline constexpr std::int64_t MaxTriggerStepMillis = 5000;

// The UTC minute (seconds since 1970 / 60) that holds utcMillis, also before 1970.
std::int64_t MinuteOfMillis(std::int64_t utcMillis);

// Adds one run at utcMillis: for every enabled zone, the people inside (its occupants when
// people are detected), the run's entries and exits (crossings index zones) with the stays of
// those who left, and the time since the previous run while the zone was triggered.
void RecordZoneHistory(ZoneHistories& history, std::span<const Zone> zones,
                       const std::vector<ZoneCrossing>& crossings, std::int64_t utcMillis,
                       bool peopleDetected);

// The zone's minutes within the 24 hours up to utcMillis that saw at least one run, oldest
// first.
std::vector<ZoneMinute> RecentMinutes(const ZoneHistory& zone, std::int64_t utcMillis);
