// The frame time drawn into an infrared picture.
#include "analysis/time_stamp.h"

#include "analysis/drawing.h"
#include "analysis/font.h"

#include <cstdint>
#include <cstdio>

// Turns a frame time into one line of text and draws it at the picture's bottom right, with days
// of the week counted from Sunday as 0.
static const char* const DayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

std::string FormatTimeStamp(const TimeStamp& time) {
    const char* day = time.dayOfWeek < 7 ? DayNames[time.dayOfWeek] : "???";
    char text[64];
    std::snprintf(text, sizeof text, "%s %04d-%02d-%02dT%02d:%02d:%02dZ", day, time.year,
                  time.month, time.day, time.hour, time.minute, time.second);
    return text;
}

void DrawTimeStamp(const TimeStamp& time, RgbImage& image) {
    const std::string text = FormatTimeStamp(time);
    // Signed 64-bit arithmetic lets x go negative when the picture is narrower than the text,
    // where an unsigned size would wrap.
    const std::int64_t x = std::int64_t{image.width} - FontCellWidth * std::int64_t(text.size());
    DrawText(image, text, static_cast<std::int32_t>(x), image.height - FontCellHeight);
}
