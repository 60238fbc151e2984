// The frame time drawn into the bottom right corner of an infrared picture.
#pragma once

#include "camera/tof.h"
#include "records/rgb_image.h"

#include <string>

// "WED 2019-07-10T08:05:03Z": day name, date and time as the camera delivered them; a day of
// week outside 0..6 shows as "???".
std::string FormatTimeStamp(const TimeStamp& time);

// Draws the formatted time so that its last cell ends at the right edge and its cells fill the
// bottom eight rows. The image's width and height are those as laid out (swapped with SwapAxis).
void DrawTimeStamp(const TimeStamp& time, RgbImage& image);
