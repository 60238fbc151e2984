// SHA-256 digests (FIPS 180-4), for the salted hash of the access token.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest ComputeSha256(std::span<const std::uint8_t> bytes);
Sha256Digest ComputeSha256(std::string_view text);
