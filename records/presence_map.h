// Where people stood, minute by minute, over the last hour: a coarse grid over the floor shown
// on the room map, kept in memory only.
#pragma once

#include <cstdint>
#include <vector>

// Minutes kept: the heatmap's longest window.
inline constexpr std::int64_t PresenceMinutes = 60;
// The grid's cells are squares of this many map pixels, as long as the map needs at most
// PresenceMaxCells of them per side (a larger map gets larger cells).
inline constexpr std::int32_t PresenceCellPixels = 8;
inline constexpr std::int32_t PresenceMaxCells = 64;
// A run longer after the previous one than this counts only this long: the service was stopped
// or paused, and where people stood meanwhile is not known.
inline constexpr std::int64_t MaxPresenceStepMillis = 5000;

// One UTC minute (seconds since 1970 / 60): per cell, the milliseconds people stood there,
// summed over the people (two people in one cell for a second make 2000).
struct PresenceMinute {
    std::int64_t minute = -1;          // -1: no minute recorded in this slot yet
    std::vector<std::uint32_t> millis; // columns * rows, row by row from the map's top
};

// The grid lies over the first view's room map: cell (c, r) covers the room coordinates
// x in [originX + c * cellSize, originX + (c + 1) * cellSize), likewise y with originY and r.
// It is rebuilt, empty, when the map's scale, offsets or size change.
struct PresenceMap {
    float mapZoom = 0;
    float mapShiftX = 0;
    float mapShiftY = 0;
    std::int32_t mapWidth = 0;
    std::int32_t mapHeight = 0;

    float originX = 0;
    float originY = 0;
    float cellSize = 0; // room units; 0 while the map has no scale (nothing is recorded)
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    // PresenceMinutes slots, a minute at minute % PresenceMinutes.
    std::vector<PresenceMinute> minutes;
    std::int64_t lastRunMillis = -1; // the previous recorded run (UTC ms); -1 before the first
};
