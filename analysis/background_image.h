// The map's background picture.
#pragma once

#include "records/pipeline_memory.h"
#include "records/rgb_image.h"

#include <string>

// Reads the picture file and writes its pixels, row by row from the top, one after another
// from the start of the map, as red, green, blue: a picture of the map's size lands pixel for
// pixel, a smaller one fills the first pixels with its rows wrapping at the map's width, and a
// larger one stops when the map is full. A missing or unreadable file leaves the map as it is.
void LoadBackgroundImage(const std::string& fileName, RgbImage& map);

// The same result, from the pixels decoded last: the file is decoded again only when fileName,
// the file itself (size, modification time, inode) or the map's size changed since the last
// call with this cache; otherwise one stat of the file and a copy.
void PaintBackgroundImage(const std::string& fileName, BackgroundCache& cache, RgbImage& map);
