// One configured box zone (a ZONE_nnn section) with the statistics of the current run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A person standing in a zone at the last count: the camera's identifier and the number the
// tracker gave it.
struct ZoneOccupant {
    std::int32_t sdkId = 0;
    std::int32_t id = 0;
    std::int64_t enteredMillis = 0; // when the person was first counted inside (UTC ms)
};

// enter[] and exit[] slots: since the zone table was made, since the last reset of the people
// count, in the current minute and in the previous minute (UTC wall-clock minutes).
enum CountSlot : int { SinceStart = 0, SinceReset = 1, ThisMinute = 2, LastMinute = 3 };

// No minute counted yet: a zone table that has just been made.
constexpr std::int64_t NoCountMinute = -1;

struct Zone {
    std::string Zone;
    bool Enabled = false;
    bool Border = false;
    std::int32_t ColorR = 255;
    std::int32_t ColorG = 255;
    std::int32_t ColorB = 255;
    float X1 = 0;
    float X2 = 0;
    float Y1 = 0;
    float Y2 = 0;
    float Z1 = 0;
    float Z2 = 0;
    std::int32_t LevelHigh = 0;
    std::int32_t LevelLow = -1;
    bool ShowTrigger = true;
    bool ShowDensity = true;

    // Statistics, reset at the start of every pipeline run.
    float sumX = 0;
    float sumY = 0;
    float sumZ = 0;
    float minX = 0;
    float maxX = 0;
    float minY = 0;
    float maxY = 0;
    float minZ = 0;
    float maxZ = 0;
    std::int32_t count = 0;
    std::int32_t density = 0;
    // Trigger state; kept until the zone table is rebuilt.
    std::int32_t triggered = 0;
    std::int32_t triggerCycle = 0;
    std::int32_t humanCount = 0;
    std::int32_t exit[4] = {0, 0, 0, 0};
    std::int32_t enter[4] = {0, 0, 0, 0};
    // Entry and exit bookkeeping; kept until the zone table is rebuilt.
    std::vector<ZoneOccupant> occupants;      // people inside at the last count, by sdkId
    std::int64_t countMinute = NoCountMinute; // UTC minute (seconds / 60) of the ThisMinute slots
};
