// The baseline JPEG writer through which every served picture passes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Writes width x height packed RGB pixels as a baseline JPEG file at the given quality.
// Returns false when nothing can be written (null pixels, empty name, a width or height outside
// 1..65535, a file that cannot be created) or when the file cannot be written completely.
bool WriteJpegFile(const std::string& fileName, const std::uint8_t* pixels, int width, int height,
                   int quality);

// The same JPEG bytes into output (replaced; its capacity is reused across calls). Returns false
// and leaves output empty when pixels holds fewer than width * height * 3 bytes or the width or
// height is outside 1..65535.
bool EncodeJpeg(std::span<const std::uint8_t> pixels, int width, int height, int quality,
                std::vector<std::uint8_t>& output);
