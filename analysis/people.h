// People tracking: the people the cameras report, merged into one list in the room frame, with
// tracks, speeds and zones, and their markers on the map.
#pragma once

#include "records/application.h"
#include "records/rgb_image.h"

#include <cstdint>
#include <memory>
#include <vector>

// Whether the person stands in the zone: x and y in the half-open box, the head height between
// Z1 and Z2, and the zone enabled.
inline bool PersonInZone(const Zone& zone, const Person& person) {
    return zone.Enabled && zone.X1 <= person.x && person.x < zone.X2 && zone.Y1 <= person.y &&
           person.y < zone.Y2 && zone.Z1 <= person.headHeight && person.headHeight < zone.Z2;
}

// Whether the person stands in the zone's box grown by margin on every side (x, y and the head
// height); the zone enabled. With margin 0 the same as PersonInZone.
inline bool PersonInZoneWithin(const Zone& zone, const Person& person, float margin) {
    return zone.Enabled && zone.X1 - margin <= person.x && person.x < zone.X2 + margin &&
           zone.Y1 - margin <= person.y && person.y < zone.Y2 + margin &&
           zone.Z1 - margin <= person.headHeight && person.headHeight < zone.Z2 + margin;
}

// Frames per second behind a FrameRate setting, as the speed formula scales by it.
int FrameRateFactor(std::int32_t frameRate);

// With peopleFromDepth false (PeopleSource "camera"), merges the people frames of the enabled
// sensors into the model's people: matches by the camera's identifier, adds newcomers with the
// next id, drops whoever no sensor reports; with it true ("depth"), takes the people of
// TrackPeopleInDepth. Then updates speeds and the zones people stand in (counted in each zone's
// humanCount).
void UpdatePeople(Model& model, bool peopleFromDepth);

// The people list from the depth points of the enabled sensors: the height map, the heads in
// it and the tracker (state holds their memory between runs). Confirmed tracks become people,
// numbered from personCounter; people whose track ended leave the list. Zones are not touched.
void TrackPeopleInDepth(const std::vector<std::unique_ptr<Sensor>>& sensors, DepthPeople& state,
                        std::vector<Person>& people, std::int32_t& personCounter);

// Draws each person's track and a bracket marker around the person onto the map; with
// ClipZones only people standing in a zone.
void DrawPeopleOnMap(const std::vector<Person>& people, const View& view, RgbImage& map);
