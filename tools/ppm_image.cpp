// Reading binary PPM pictures (P6, maxval 255) into packed RGB pixels.
#include "tools/ppm_image.h"

#include <cstddef>

namespace {

constexpr int kLargestDimension = 65535; // what a JPEG frame header can hold
// Keeps ReadNumber from overflowing: the largest value that can take another digit is 99,999,999,
// which gives at most 999,999,999 and still fits a 32-bit int.
constexpr int kLargestNumber = 99'999'999;

bool IsSpace(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Skips whitespace and comments (from '#' to the end of the line), at least one byte of them,
// then reads a decimal number.
std::optional<int> ReadNumber(std::span<const std::uint8_t> bytes, std::size_t& position) {
    // Remembered so that a number with nothing before it is refused: in "P61 1 255" the 1 directly
    // follows the magic.
    const std::size_t separator = position;
    while (position < bytes.size()) {
        if (IsSpace(bytes[position])) {
            ++position;
        } else if (bytes[position] == '#') {
            // Stops on the newline itself, which the outer loop then skips as whitespace. A
            // comment may also run to the end of the input.
            while (position < bytes.size() && bytes[position] != '\n') {
                ++position;
            }
        } else {
            break;
        }
    }
    if (position == separator) {
        return std::nullopt;
    }
    int value = 0;
    const std::size_t start = position;
    while (position < bytes.size() && bytes[position] >= '0' && bytes[position] <= '9') {
        value = value * 10 + (bytes[position] - '0');
        ++position;
        // Tested after each digit, before the next multiplication can overflow.
        if (value > kLargestNumber) {
            return std::nullopt;
        }
    }
    // No digit was found: the input ended, or a letter or a sign stands here.
    if (position == start) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// The samples are copied, so the picture does not depend on bytes staying alive. Anything after
// the last needed sample is ignored, and error is written only on failure.
std::optional<PpmImage> ParsePpm(std::span<const std::uint8_t> bytes, std::string& error) {
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') {
        error = "not a binary PPM file (it must start with P6)";
        return std::nullopt;
    }
    std::size_t position = 2;
    const std::optional<int> width = ReadNumber(bytes, position);
    // Each number is read only if the one before it succeeded, so a present maxval proves that all
    // three are present. The dereferences below rely on that.
    const std::optional<int> height = width ? ReadNumber(bytes, position) : std::nullopt;
    const std::optional<int> maxval = height ? ReadNumber(bytes, position) : std::nullopt;
    if (!maxval) {
        error = "broken PPM header: width, height and maxval must be decimal numbers";
        return std::nullopt;
    }
    if (*maxval != 255) {
        error = "unsupported maxval " + std::to_string(*maxval) + " (only 255 is supported)";
        return std::nullopt;
    }
    // Also bounds the size computed below: 65535 * 65535 * 3 is 12,884,508,675, which fits a
    // 64-bit size_t.
    if (*width < 1 || *width > kLargestDimension || *height < 1 || *height > kLargestDimension) {
        error = "picture size " + std::to_string(*width) + "x" + std::to_string(*height) +
                " is outside 1..65535";
        return std::nullopt;
    }
    // Exactly one whitespace byte separates maxval from the samples.
    if (position >= bytes.size() || !IsSpace(bytes[position])) {
        error = "broken PPM header: no whitespace after maxval";
        return std::nullopt;
    }
    // Skips one byte and no more, because the first sample may itself have the value of a space or
    // newline.
    ++position;
    const std::size_t needed = static_cast<std::size_t>(*width) * *height * 3;
    // position is at most bytes.size() here, so the subtraction cannot wrap. Checking before the
    // copy means a large size in the header allocates nothing unless the data is there.
    if (bytes.size() - position < needed) {
        error = "pixel data too short: " + std::to_string(needed) + " bytes needed, " +
                std::to_string(bytes.size() - position) + " found";
        return std::nullopt;
    }
    PpmImage image{.width = *width,
                   .height = *height,
                   .pixels = std::vector<std::uint8_t>(bytes.begin() + position,
                                                       bytes.begin() + position + needed)};
    return image;
}
