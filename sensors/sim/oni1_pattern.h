// The depth pattern of the OpenNI 1.x test recording (sensors/sim/oni1_writer.cpp): a floor
// that comes nearer row by row below a wall, and a box that moves one step to the right each
// frame, with a hole (no measurement, 0 in OpenNI) in its top left corner. Shared by the writer
// and the tests that check what the replay read back.
#pragma once

#include <cstdint>

// The depth in millimetres of pixel (x, y) in frame number frame (1 for the first frame).
inline std::uint16_t Oni1PatternDepth(int width, int height, int frame, int x, int y) {
    const int boxWidth = width / 5;
    const int boxLeft = (frame * 7) % (width - boxWidth);
    const int boxTop = height / 3;
    const int boxBottom = 2 * height / 3;
    if (x >= boxLeft && x < boxLeft + boxWidth && y >= boxTop && y < boxBottom) {
        if (x < boxLeft + 4 && y < boxTop + 4) {
            return 0;
        }
        return static_cast<std::uint16_t>(1500 + 10 * frame);
    }
    if (y < height / 2) {
        return 4000; // the wall
    }
    return static_cast<std::uint16_t>(4000 - 8 * (y - height / 2)); // the floor
}
