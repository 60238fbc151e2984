// The plain scalar JPEG encoder the tests hold every faster version to, byte for byte.
#pragma once

#include <cstdint>
#include <vector>

namespace jpeg_reference {

// The 607 header bytes for quality 50 (Annex K tables unchanged) and the given size, typed in
// from T.81 Annex K.
std::vector<std::uint8_t> GoldenHeader(int width, int height);

// Encodes in the plainest form, step by step: one block at a time, row then
// column transform, rounding, DC/AC coding and a 32-bit bit writer. Tables come from the golden
// header, codes from T.81 Annex C.
std::vector<std::uint8_t> Encode(const std::uint8_t* pixels, int width, int height, int quality);

} // namespace jpeg_reference
