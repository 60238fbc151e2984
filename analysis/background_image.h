// The map's background picture.
#pragma once

#include "records/rgb_image.h"

#include <string>

// Reads the picture file and writes its pixels, row by row from the top, one after another
// from the start of the map, as red, green, blue: a picture of the map's size lands pixel for
// pixel, a smaller one fills the first pixels with its rows wrapping at the map's width, and a
// larger one stops when the map is full. A missing or unreadable file leaves the map as it is.
void LoadBackgroundImage(const std::string& fileName, RgbImage& map);
