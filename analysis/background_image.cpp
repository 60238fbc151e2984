// The map's background picture, read through OpenCV's image codecs.
#include "analysis/background_image.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sys/stat.h>

// The picture's pixels as red, green, blue in reading order, at most capacity of them; empty
// when the file cannot be read as an 8-bit colour picture.
static void DecodeBackground(const std::string& fileName, std::size_t capacity,
                             std::vector<std::uint8_t>& pixels) {
    // Emptied before the early returns, so a failed read yields no pixels rather than those of an
    // earlier picture.
    pixels.clear();
    if (fileName.empty()) {
        return;
    }
    const cv::Mat picture = cv::imread(fileName, cv::IMREAD_COLOR);
    if (picture.empty() || picture.type() != CV_8UC3) {
        return;
    }
    const std::size_t count =
        std::min(capacity, static_cast<std::size_t>(picture.rows) * picture.cols);
    pixels.resize(count * 3);
    std::uint8_t* out = pixels.data();
    std::size_t written = 0;
    for (int row = 0; row < picture.rows && written < count; ++row) {
        // The row's address is asked for anew because a matrix row may be followed by padding;
        // out, in contrast, runs on without gaps.
        const std::uint8_t* in = picture.ptr<std::uint8_t>(row); // blue, green, red
        for (int column = 0; column < picture.cols && written < count;
             ++column, ++written, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
}

// Copies the shorter of the two lengths, so map pixels beyond the picture keep their colour. An
// empty list, the mark of a failed read, changes nothing.
static void CopyBackground(const std::vector<std::uint8_t>& pixels, RgbImage& map) {
    const std::size_t bytes = std::min(pixels.size(), map.pixels.size());
    if (bytes != 0) {
        std::memcpy(map.pixels.data(), pixels.data(), bytes);
    }
}

void LoadBackgroundImage(const std::string& fileName, RgbImage& map) {
    std::vector<std::uint8_t> pixels;
    DecodeBackground(fileName, map.pixels.size() / 3, pixels);
    CopyBackground(pixels, map);
}

void PaintBackgroundImage(const std::string& fileName, BackgroundCache& cache, RgbImage& map) {
    if (fileName.empty()) {
        return;
    }
    struct stat status {};
    const bool found = stat(fileName.c_str(), &status) == 0;
    // Seconds and nanoseconds are joined into one number, so two writes within the same second can
    // still differ.
    const std::int64_t modifiedNanos =
        found ? static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                    status.st_mtim.tv_nsec
              : 0;
    const std::size_t capacity = map.pixels.size() / 3;
    // decodeCount is 0 until the first decode, so a new cache cannot match by chance. For a
    // missing file status holds nothing useful, hence its fields are compared only when found.
    const bool same =
        cache.decodeCount != 0 && cache.fileName == fileName && cache.capacity == capacity &&
        cache.found == found &&
        (!found || (cache.fileSize == status.st_size && cache.modifiedNanos == modifiedNanos &&
                    cache.inode == status.st_ino));
    if (!same) {
        // The key is stored even if decoding then fails, so an unreadable file is not tried again
        // until it changes. It was taken before decoding: a file changed in between differs from
        // the key at the next call.
        cache.fileName = fileName;
        cache.found = found;
        cache.fileSize = found ? static_cast<std::int64_t>(status.st_size) : -1;
        cache.modifiedNanos = modifiedNanos;
        cache.inode = found ? static_cast<std::uint64_t>(status.st_ino) : 0;
        cache.capacity = capacity;
        DecodeBackground(fileName, capacity, cache.pixels);
        cache.decodeCount += 1;
    }
    CopyBackground(cache.pixels, map);
}
