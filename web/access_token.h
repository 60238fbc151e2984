// The access token: its salted stored form, checking a presented token, and where clients
// present it (a query suffix, a WebSocket message).
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The stored form starts with this: "sha256:<salt hex>:<hash hex>", the hash being SHA-256 of
// the salt bytes followed by the token.
inline constexpr std::string_view HashedTokenPrefix = "sha256:";
inline constexpr std::size_t TokenSaltBytes = 16;
// A WebSocket client presents the token with a message of this prefix and the token.
inline constexpr std::string_view WebSocketTokenPrefix = "token^";

// True when stored is a well-formed hashed form (a salt of at least one byte, a 32-byte hash).
bool IsHashedAccessToken(std::string_view stored);
// The hashed form of token with the given salt.
std::string HashAccessTokenWithSalt(std::string_view token, std::string_view salt);
// The hashed form with a fresh salt from /dev/urandom; none (after an "ERROR: " line) when no
// salt can be read.
std::optional<std::string> HashAccessToken(std::string_view token);
// Whether presented is the token that stored holds (hashed form, or a token written by hand).
// The comparison takes the same time wherever the texts differ.
bool AccessTokenMatches(std::string_view stored, std::string_view presented);

struct QueryToken {
    std::string_view query;                // the query without the token suffix
    std::optional<std::string_view> token; // the token presented, if any
};
// Splits the token off a query: "token=T" alone, or a last "&token=T" at its end.
QueryToken SplitQueryToken(std::string_view query);
