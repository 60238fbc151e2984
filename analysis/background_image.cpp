// The map's background picture, read through OpenCV's image codecs.
#include "analysis/background_image.h"

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

void LoadBackgroundImage(const std::string& fileName, RgbImage& map) {
    if (fileName.empty()) {
        return;
    }
    const cv::Mat picture = cv::imread(fileName, cv::IMREAD_COLOR);
    if (picture.empty() || picture.type() != CV_8UC3) {
        return;
    }
    const std::size_t capacity = map.pixels.size() / 3;
    std::uint8_t* out = map.pixels.data();
    std::size_t written = 0;
    for (int row = 0; row < picture.rows && written < capacity; ++row) {
        const std::uint8_t* in = picture.ptr<std::uint8_t>(row); // blue, green, red
        for (int column = 0; column < picture.cols && written < capacity;
             ++column, ++written, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
}
