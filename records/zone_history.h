// What each zone saw, minute by minute, over the last 24 hours: kept in memory only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Minutes kept per zone: 24 hours.
inline constexpr std::int64_t HistoryMinutes = std::int64_t{24} * 60;
// No minute recorded in a slot yet.
inline constexpr std::int64_t NoHistoryMinute = -1;

// One UTC minute (seconds since 1970 / 60) of one zone.
struct ZoneMinute {
    std::int64_t minute = NoHistoryMinute;
    std::int32_t runs = 0;       // pipeline runs in the minute
    std::int64_t peopleSum = 0;  // people inside, summed over those runs (mean: / runs)
    std::int32_t peoplePeak = 0; // the most people inside at one run
    std::int32_t entries = 0;
    std::int32_t exits = 0;
    std::int64_t dwellMillisSum = 0; // the stays of the people who left in the minute
    std::int64_t triggerMillis = 0;  // time the zone spent triggered
};

// One zone's minutes by name, so that a zone keeps its history when the zone table is rebuilt.
struct ZoneHistory {
    std::string zone;
    std::vector<ZoneMinute> minutes; // HistoryMinutes slots, a minute at minute % HistoryMinutes
    std::int64_t lastRunMillis = -1; // the previous run (UTC ms); -1 before the first
    bool lastTriggered = false;      // the trigger state at that run
};

struct ZoneHistories {
    std::vector<ZoneHistory> zones;
};
