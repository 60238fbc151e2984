// Pieces of the hand-built JSON answers: escaped strings and numbers in the answers' formats.
#pragma once

#include <string>
#include <string_view>

// Appends text as the inside of a JSON string: quotes, backslashes and control characters
// escaped, bytes that are not valid UTF-8 replaced by U+FFFD. Other text is copied unchanged.
void AppendJsonEscaped(std::string& out, std::string_view text);

// Appends a float as a standard output stream prints it (six significant digits, the shorter of
// fixed and exponent notation: 1.5, 1e+06); "null" when it is not finite.
void AppendFloat(std::string& out, float value);

// Appends a float truncated toward zero to an integer; "null" when it is not finite.
void AppendTruncated(std::string& out, float value);
