// The baseline JPEG writer through which every served picture passes.
#pragma once

#include <cstdint>
#include <string>

// Writes width x height packed RGB pixels as a baseline JPEG file at the given quality.
// Returns false when the file cannot be written completely.
bool WriteJpegFile(const std::string& fileName, const std::uint8_t* pixels, int width, int height,
                   int quality);
