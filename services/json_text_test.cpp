// Tests of the escaping and number formats of the JSON answers.
#include "services/json_text.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>

// Checks the pieces of the JSON answers with tables of inputs and expected texts: escaping, the
// float format and truncation. The float format is tested twice, once against a real output stream
// as the reference and once against fixed texts, which also cover the non-finite values that JSON
// has no number for.
TEST(AppendJsonEscaped, EscapesAndReplaces) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The number of replacement characters shows how broken bytes are grouped. E2 82 before z is a
    // good start cut short and gives one; ED A0 80 fails at its second byte, so the lead and the
    // two bytes left over give three. The text with a zero byte needs its length, or the string
    // would end there.
    const Case cases[] = {
        {"plain text unchanged", "Zone A-1 (north)/east", "Zone A-1 (north)/east"},
        {"quote", "say \"hi\"", "say \\\"hi\\\""},
        {"backslash", "C:\\data", "C:\\\\data"},
        {"line end and tab", "a\nb\tc\r", "a\\nb\\tc\\r"},
        {"other control characters", std::string("\x01\x1f\b\f", 4), "\\u0001\\u001f\\b\\f"},
        {"zero byte", std::string("a\0b", 3), "a\\u0000b"},
        {"valid UTF-8 kept", "Salle \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "Salle \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
        {"invalid lead bytes", "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated sequence replaced once", "\xE2\x82z", "\xEF\xBF\xBDz"},
        {"truncated at the end", "ab\xF0\x9F\x98", "ab\xEF\xBF\xBD"},
        {"DEL kept", "\x7f", "\x7f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bracket shows that the text is appended and what was there before is kept.
        std::string out = "[";
        AppendJsonEscaped(out, c.text);
        EXPECT_EQ(out, "[" + c.expected);
    }
}

TEST(AppendFloat, PrintsLikeAStandardStream) {
    // Includes the edges of the notation: 999999.5 rounds to 1e+06 at six digits, 1e-5 is too
    // small for fixed notation, and -0 keeps its sign.
    const float values[] = {0.0f,        1.5f,  1000000.0f, 123456.7f, 0.1f,   -0.25f,   1e-5f,
                            3.14159265f, -0.0f, 1e20f,      65535.0f,  12.34f, 999999.5f};
    for (float value : values) {
        SCOPED_TRACE(value);
        std::ostringstream stream;
        stream << value;
        std::string out;
        AppendFloat(out, value);
        EXPECT_EQ(out, stream.str());
    }
}

TEST(AppendFloat, KnownTextsAndNonFinite) {
    struct Case {
        const char* name;
        float value;
        const char* expected;
    };
    const Case cases[] = {
        {"one and a half", 1.5f, "1.5"},
        {"one million", 1e6f, "1e+06"},
        {"six digits", 123456.0f, "123456"},
        {"infinity", std::numeric_limits<float>::infinity(), "null"},
        {"minus infinity", -std::numeric_limits<float>::infinity(), "null"},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        AppendFloat(out, c.value);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(AppendTruncated, TruncatesTowardZero) {
    struct Case {
        const char* name;
        float value;
        const char* expected;
    };
    // -0.5 must give 0 and not -0, which the conversion to int ensures. 1e10 does not fit an int
    // and takes the other branch; a float holds it exactly, so all its digits are known.
    const Case cases[] = {
        {"positive", 1.9f, "1"},
        {"negative", -1.9f, "-1"},
        {"small negative", -0.5f, "0"},
        {"whole", 1750.0f, "1750"},
        {"beyond 32 bits", 1e10f, "10000000000"},
        {"beyond 32 bits negative", -1e10f, "-10000000000"},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), "null"},
        {"infinity", std::numeric_limits<float>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        AppendTruncated(out, c.value);
        EXPECT_EQ(out, c.expected);
    }
}
