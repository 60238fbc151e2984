// One configured view (a VIEW_nnn section); the first view steers every picture.
#pragma once

#include <cstdint>
#include <string>

// Holds plain values with defaults and no logic: the Map members place and size the room map
// separately from the view's own picture.
struct View {
    float ShiftX = 0;
    float ShiftY = 0;
    float ShiftZ = 0;
    float Zoom = 0;
    std::int32_t Width = 320;
    std::int32_t Height = 240;
    // Sharing the struct's name is legal only while View declares no constructor.
    std::string View;
    std::int32_t Brightness = 50;
    std::int32_t Contrast = 50;
    bool ColorizeDepth = false;
    bool ColorizeZone = false;
    bool ColorizeSensor = true;
    bool ClipHumanView = false;
    std::int32_t JpegQuality = 60;
    bool ClipZones = false;
    bool ShowHumans = true;
    std::string Map;
    float MapShiftX = 0;
    float MapShiftY = 0;
    float MapShiftZ = 0;
    // At 0 the map has no scale, and PresenceMap records nothing.
    float MapZoom = 0;
    std::int32_t MapWidth = 320;
    std::int32_t MapHeight = 240;
};
