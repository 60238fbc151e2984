// One tracked person of the merged people list.
#pragma once

#include <cstdint>

constexpr int PersonTrackLength = 100;

struct TrackPoint {
    float x = 0;
    float y = 0;
};

struct Person {
    std::int32_t sdkId = 0;
    std::int32_t id = 0;
    bool seen = false;
    // Not measured in this run: a person from depth whose track is predicted while no camera
    // finds them. Zones neither take nor lose such a person on the predicted place alone.
    bool coasting = false;
    float x = 0;
    float y = 0;
    float prevX = 0;
    float prevY = 0;
    float direction = 0;
    float headHeight = 0;
    float handHeight = 0;
    TrackPoint track[PersonTrackLength] = {};
    std::int32_t trackIndex = 0;
    std::int32_t trackCount = 0;
    std::int32_t speed = 0;
    std::int32_t zone = -1;
    std::int32_t prevZone = -1;
};
