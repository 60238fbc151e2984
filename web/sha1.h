// SHA-1 digests (RFC 3174), for the WebSocket handshake.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest ComputeSha1(std::span<const std::uint8_t> bytes);
Sha1Digest ComputeSha1(std::string_view text);
