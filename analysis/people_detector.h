// People from depth: the room points of every enabled sensor in one height map over the floor,
// and heads found in it as local maxima in the head-height band with shoulders below.
#pragma once

#include "camera/tof.h"
#include "records/depth_people.h"
#include "records/sensor.h"

#include <memory>
#include <span>
#include <vector>

// The points of one sensor's frame and the sensor's location, which moves them into the room.
// With the image's size (points row by row, one per pixel) the map also knows which cells
// have their top at the edge of the image.
struct RoomPoints {
    const Point3* points = nullptr;
    std::size_t count = 0;
    float dx = 0;
    float dy = 0;
    float dz = 0;
    int width = 0; // 0: not an image
    int height = 0;
};

// The points of the enabled, visible sensors that hold a frame: those whose points the pipeline
// makes (a sensor still waiting for its first frame holds no point).
void CollectRoomPoints(const std::vector<std::unique_ptr<Sensor>>& sensors,
                       std::vector<RoomPoints>& out);

// Fills the height map with the highest point of each cell. The map covers the points kept
// (those between lowestPoint and highestPoint) and is cut to gridCellsMost cells.
void BuildHeightMap(std::span<const RoomPoints> sensors, const DepthPeopleParameters& parameters,
                    HeightMap& map);

// The heads in the height map, strongest first; map.candidates is its staging memory.
void FindHeads(HeightMap& map, const DepthPeopleParameters& parameters,
               std::vector<PersonDetection>& detections);

// Whether the place around (x, y) is seen and holds nothing as high as a head of the given
// height: the floor or low furniture is visible there.
bool PlaceSeenEmpty(const HeightMap& map, const DepthPeopleParameters& parameters, float x, float y,
                    float headHeight);
