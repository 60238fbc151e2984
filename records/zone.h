// One configured box zone (a ZONE_nnn section) with the statistics of the current run.
#pragma once

#include <cstdint>
#include <string>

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
};
