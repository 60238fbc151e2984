// Base64 text (RFC 4648, standard alphabet with "=" padding), for the WebSocket handshake.
#include "web/base64.h"

// Turns bytes into padded Base64 text: each whole group of three bytes becomes four characters,
// and one or two bytes left over are padded with "=" to a full group. The text overload views its
// characters as bytes and calls the span one.
static constexpr char Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
    std::string text;
    // The exact final length, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += Alphabet[(group >> 18) & 63];
        text += Alphabet[(group >> 12) & 63];
        text += Alphabet[(group >> 6) & 63];
        text += Alphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The absent bytes count as zero bits: a single 0x4D gives indexes 19 and 16, so "TQ==".
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        text += Alphabet[(group >> 18) & 63];
        text += Alphabet[(group >> 12) & 63];
        text += "==";
    } else if (rest == 2) {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        text += Alphabet[(group >> 18) & 63];
        text += Alphabet[(group >> 12) & 63];
        text += Alphabet[(group >> 6) & 63];
        text += '=';
    }
    return text;
}

std::string EncodeBase64(std::string_view text) {
    return EncodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
