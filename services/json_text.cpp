// Escaping and number formatting for the hand-built JSON answers.
#include "services/json_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

static constexpr std::string_view ReplacementCharacter = "\xEF\xBF\xBD"; // U+FFFD

// Length of the valid UTF-8 sequence at the start of text, or 0 when it is not valid; then
// invalidLength is how many bytes make up the broken start (at least 1), replaced as one.
static std::size_t Utf8SequenceLength(std::string_view text, std::size_t& invalidLength) {
    const auto byte = [&text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    // Bounds of the second byte (Unicode table 3-7): no overlong forms, no surrogates, nothing
    // above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        invalidLength = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const bool inRange = i < text.size() && byte(i) >= (i == 1 ? low : 0x80) &&
                             byte(i) <= (i == 1 ? high : 0xBF);
        if (!inRange) {
            invalidLength = i;
            return 0;
        }
    }
    return length;
}

void AppendJsonEscaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c >= 0x80) {
            std::size_t invalidLength = 0;
            const std::size_t length = Utf8SequenceLength(text.substr(i), invalidLength);
            if (length == 0) {
                out += ReplacementCharacter;
                i += invalidLength;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
}

void AppendFloat(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // %g with the default precision of 6 is what a standard stream prints for a float.
    char text[32];
    snprintf(text, sizeof text, "%g", static_cast<double>(value));
    out += text;
}

void AppendTruncated(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[64];
    const double whole = std::trunc(static_cast<double>(value));
    if (whole >= std::numeric_limits<std::int32_t>::min() &&
        whole <= std::numeric_limits<std::int32_t>::max()) {
        snprintf(text, sizeof text, "%d", static_cast<int>(whole));
    } else {
        // Beyond 32 bits a float is a whole number already; print all its digits.
        snprintf(text, sizeof text, "%.0f", whole);
    }
    out += text;
}
