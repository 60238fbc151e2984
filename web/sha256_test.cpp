// SHA-256 against the FIPS 180-2 example vectors (appendix B) and the empty message.
#include "web/sha256.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

// Checks SHA-256 against known digests, through both the text and the byte overload. ToHex writes
// two lower-case digits per byte, keeping leading zeros, to match the expected strings exactly.
static std::string ToHex(const Sha256Digest& digest) {
    std::string text;
    char pair[3];
    for (const std::uint8_t byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

TEST(Sha256, FipsVectors) {
    struct Row {
        const char* name;
        std::string input;
        const char* expected;
    };
    // The lengths exercise different paths: 56 bytes leave no room for the length field and spill
    // into a second block, 112 bytes are one full block plus a 48-byte rest padded within one, and
    // a million bytes are exactly 15625 blocks followed by a block of padding alone.
    const Row rows[] = {
        {"one block", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ToHex(ComputeSha256(row.input)), row.expected);
    }
}

// Messages around the padding boundaries (55, 56 and 64 bytes) hash the same whether given as
// text or as bytes, and differ from their neighbours.
TEST(Sha256, PaddingBoundaries) {
    struct Row {
        const char* name;
        std::size_t length;
        const char* expected;
    };
    const Row rows[] = {
        {"55 bytes", 55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 bytes", 56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"64 bytes", 64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text(row.length, 'a');
        EXPECT_EQ(ToHex(ComputeSha256(text)), row.expected);
        // Copies the characters into real bytes so that the span overload is called directly,
        // without the cast in the text overload.
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        EXPECT_EQ(ComputeSha256(std::span<const std::uint8_t>(bytes)), ComputeSha256(text));
    }
}
