// Recording the zones' history per minute.
#include "analysis/zone_history.h"

#include <algorithm>

// Division rounds towards zero, so a negative time with a remainder needs one less: -1 is in
// minute -1, and -60000 is too.
std::int64_t MinuteOfMillis(std::int64_t utcMillis) {
    const std::int64_t minute = utcMillis / 60000;
    return utcMillis % 60000 < 0 ? minute - 1 : minute;
}

// Minutes a multiple of HistoryMinutes apart share a slot. A negative remainder is shifted up:
// minute -1 takes the last slot.
static std::size_t SlotOf(std::int64_t minute) {
    const std::int64_t slot = minute % HistoryMinutes;
    return static_cast<std::size_t>(slot < 0 ? slot + HistoryMinutes : slot);
}

static ZoneHistory& HistoryOf(ZoneHistories& history, const std::string& name) {
    auto found = std::find_if(history.zones.begin(), history.zones.end(),
                              [&name](const ZoneHistory& z) { return z.zone == name; });
    if (found != history.zones.end()) {
        return *found;
    }
    ZoneHistory& added = history.zones.emplace_back();
    added.zone = name;
    // Full size from the start, so an index from SlotOf always fits.
    added.minutes.resize(HistoryMinutes);
    return added;
}

// The minute's slot, emptied first when it still holds the same minute of an earlier day.
static ZoneMinute& MinuteSlot(ZoneHistory& zone, std::int64_t minute) {
    ZoneMinute& slot = zone.minutes[SlotOf(minute)];
    if (slot.minute != minute) {
        slot = ZoneMinute{};
        slot.minute = minute;
    }
    return slot;
}

void RecordZoneHistory(ZoneHistories& history, std::span<const Zone> zones,
                       const std::vector<ZoneCrossing>& crossings, std::int64_t utcMillis,
                       bool peopleDetected) {
    const std::int64_t minute = MinuteOfMillis(utcMillis);
    for (std::size_t m = 0; m < zones.size(); ++m) {
        const Zone& zone = zones[m];
        if (!zone.Enabled) {
            continue;
        }
        ZoneHistory& record = HistoryOf(history, zone.Zone);
        ZoneMinute& slot = MinuteSlot(record, minute);
        // Occupants may be left from an earlier count while detection is off, so they are ignored
        // then.
        const auto inside = peopleDetected ? static_cast<std::int32_t>(zone.occupants.size()) : 0;
        slot.runs += 1;
        slot.peopleSum += inside;
        slot.peoplePeak = std::max(slot.peoplePeak, inside);
        for (const ZoneCrossing& crossing : crossings) {
            // Crossings index the whole table, disabled zones included, so m must stay the
            // position in zones.
            if (crossing.zone != static_cast<std::int32_t>(m)) {
                continue;
            }
            if (crossing.entry) {
                slot.entries += 1;
            } else {
                slot.exits += 1;
                slot.dwellMillisSum += crossing.dwellMillis;
            }
        }
        // The time since the previous run counts by the state that run left, and goes wholly to
        // the current minute. A negative lastRunMillis or a clock set back adds nothing; a gap of
        // 10000 adds 5000.
        if (record.lastTriggered && record.lastRunMillis >= 0 && utcMillis > record.lastRunMillis) {
            slot.triggerMillis += std::min(utcMillis - record.lastRunMillis, MaxTriggerStepMillis);
        }
        // Updated last, since the step above needs the previous run's values.
        record.lastRunMillis = utcMillis;
        record.lastTriggered = zone.triggered != 0;
    }
}

std::vector<ZoneMinute> RecentMinutes(const ZoneHistory& zone, std::int64_t utcMillis) {
    const std::int64_t now = MinuteOfMillis(utcMillis);
    std::vector<ZoneMinute> recent;
    // Visits each slot once; a run in minute 0 is listed up to minute HistoryMinutes - 1.
    for (std::int64_t minute = now - HistoryMinutes + 1; minute <= now; ++minute) {
        const ZoneMinute& slot = zone.minutes[SlotOf(minute)];
        // Skips slots still holding another day's minute, which are emptied only when next
        // written.
        if (slot.minute == minute && slot.runs > 0) {
            recent.push_back(slot);
        }
    }
    return recent;
}
