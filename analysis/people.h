// People tracking: the people the cameras report, merged into one list in the room frame, with
// tracks, speeds and zones, and their markers on the map.
#pragma once

#include "records/application.h"
#include "records/rgb_image.h"

#include <cstdint>

// Frames per second behind a FrameRate setting, as the speed formula scales by it.
int FrameRateFactor(std::int32_t frameRate);

// Merges the people frames of the enabled sensors into app.people: matches by the camera's
// identifier, adds newcomers with the next id, drops whoever no sensor reports, then updates
// speeds and the zones people stand in (counted in each zone's humanCount).
void UpdatePeople(Application& app);

// Draws each person's track and a bracket marker around the person onto the map; with
// ClipZones only people standing in a zone.
void DrawPeopleOnMap(Application& app, RgbImage& map);
