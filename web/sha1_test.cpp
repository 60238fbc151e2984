// SHA-1 against the RFC 3174 test vectors and Base64 against the RFC 4648 vectors.
#include "web/base64.h"
#include "web/sha1.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

// Compares the SHA-1 and Base64 encoders with known results. Digests pass through ToHex, which
// writes upper-case digits because the expected strings are upper-case and the comparison is
// exact. The inputs are strings, so the hashes are reached through the text overload, which
// forwards to the byte one.
static std::string ToHex(const Sha1Digest& digest) {
    std::string text;
    char pair[3];
    for (const std::uint8_t byte : digest) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

TEST(Sha1, Rfc3174Vectors) {
    struct Row {
        const char* name;
        std::string input;
        const char* expected;
    };
    std::string test4;
    // Ten copies of 64 characters make 640 bytes, exactly ten blocks, so the padding falls in an
    // eleventh.
    for (int i = 0; i < 10; ++i) {
        test4 += "0123456701234567012345670123456701234567012345670123456701234567";
    }
    const Row rows[] = {
        {"TEST1", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"TEST2", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {"TEST3", std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
        {"TEST4", test4, "DEA356A2CDDD90C7A7ECEDC5EBB563934F460452"},
        {"empty", "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ToHex(ComputeSha1(row.input)), row.expected);
    }
}

TEST(Sha1, PaddingBoundaries) {
    // 55, 56 and 64 bytes put the length field in the first block, a second block, and a
    // block of its own; the digests are the well-known ones of runs of 'a'.
    struct Row {
        const char* name;
        std::size_t length;
        const char* expected;
    };
    const Row rows[] = {
        {"55", 55, "C1C8BBDC22796E28C0E15163D20899B65621D65A"},
        {"56", 56, "C2DB330F6083854C99D4B5BFB6E8F29F201BE699"},
        {"64", 64, "0098BA824B5C16427BD7A1122A5A442A25EC644D"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ToHex(ComputeSha1(std::string(row.length, 'a'))), row.expected);
    }
}

TEST(Base64, Rfc4648Vectors) {
    struct Row {
        const char* name;
        std::string input;
        const char* expected;
    };
    // The rows cover each remainder modulo 3: one byte left over gives "==", two give "=", none
    // gives no padding. The high bytes catch sign extension of char: FF FE FD splits into the
    // 6-bit values 63, 63, 59 and 61, which are "//79".
    const Row rows[] = {
        {"empty", "", ""},
        {"f", "f", "Zg=="},
        {"fo", "fo", "Zm8="},
        {"foo", "foo", "Zm9v"},
        {"foob", "foob", "Zm9vYg=="},
        {"fooba", "fooba", "Zm9vYmE="},
        {"foobar", "foobar", "Zm9vYmFy"},
        {"high bytes", std::string("\xFF\xFE\xFD", 3), "//79"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(EncodeBase64(row.input), row.expected);
    }
}
