// The spatial median filter by partial selection sort.
#include "analysis/spatial_filter_reference.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Gathers the block around each interior pixel from an unfiltered copy, sorts just far enough to
// reach the median and writes the result into the frame. A border of d pixels keeps its samples.
// The frame's buffer must hold width * height samples, since this is not checked here.
void FilterDepthSpatialReference(FrameDepth& depth, int strength) {
    if (strength <= 0) {
        return;
    }
    const int d = strength == 1 ? 1 : 2;
    const int side = 2 * d + 1;
    const int count = side * side;
    // The median's rank counted from 1, so it ends up at block[k - 1].
    const int k = count == 9 ? 5 : 13;
    const int w = depth.width;
    const int h = depth.height;
    const std::vector<std::uint16_t> original(depth.data.begin(),
                                              depth.data.begin() + std::ptrdiff_t{w} * h);
    std::uint16_t block[25];
    for (int r = d; r <= h - 1 - d; ++r) {
        for (int c = d; c <= w - 1 - d; ++c) {
            int n = 0;
            for (int dy = -d; dy <= d; ++dy) {
                for (int dx = -d; dx <= d; ++dx) {
                    block[n++] = original[(r + dy) * w + c + dx];
                }
            }
            // The k smallest to the front, in order: for each front position the first
            // smallest of the rest.
            for (int front = 0; front < k; ++front) {
                int smallest = front;
                for (int i = front + 1; i < count; ++i) {
                    if (block[i] < block[smallest]) {
                        smallest = i;
                    }
                }
                std::swap(block[front], block[smallest]);
            }
            // The marker sorts after every valid sample. With 3 valid samples in a 3 x 3 block,
            // index goes from 4 to 2, the largest valid one; with none it stops at 0 and the
            // marker is written.
            int index = k - 1;
            while (index > 0 && block[index] == NoMeasurement) {
                index -= 1;
            }
            depth.data[r * w + c] = block[index];
        }
    }
}
