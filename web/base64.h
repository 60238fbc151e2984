// Base64 text (RFC 4648, standard alphabet with "=" padding), for the WebSocket handshake.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

std::string EncodeBase64(std::span<const std::uint8_t> bytes);
std::string EncodeBase64(std::string_view text);
