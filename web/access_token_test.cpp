// The access token's stored form, its check, and where a query carries it.
#include "web/access_token.h"

#include <gtest/gtest.h>
#include <string>

// The length must be given because the very first byte is zero; without it the string would be
// empty.
static const std::string Salt =
    std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
                "\x0e\x0f",
                16);
// Holds the 16 salt bytes above as 32 hex digits, then the 64 digits of the hash, so it must
// change whenever Salt does.
static const std::string StoredOpenSesame =
    "sha256:000102030405060708090a0b0c0d0e0f:"
    "5378fba2011b9afd2ddcd29c97a86dbc24f4807824900421857797d579886e47";

// Pins the stored format to a fixed text. A change of prefix, separator, letter case or hashing
// order fails here, where a round trip through the same code would still pass.
TEST(AccessToken, HashedFormIsSaltThenSha256OfSaltAndToken) {
    EXPECT_EQ(HashAccessTokenWithSalt("open-sesame", Salt), StoredOpenSesame);
}

TEST(AccessToken, RecognisesTheHashedForm) {
    struct Row {
        const char* name;
        std::string stored;
        bool expected;
    };
    // Taking the digits from a valid form lets each bad row below break a single thing.
    const std::string hash = StoredOpenSesame.substr(StoredOpenSesame.rfind(':') + 1);
    // "upper-case hex" has a salt of only two bytes, showing that its length is not tied to
    // TokenSaltBytes. "short hash" drops two digits, leaving 62, which is still valid hex and
    // fails by length alone.
    const Row rows[] = {
        {"well formed", StoredOpenSesame, true},
        {"upper-case hex", "sha256:00FF:" + hash, true},
        {"plain token", "open-sesame", false},
        {"empty", "", false},
        {"no salt", "sha256::" + hash, false},
        {"short hash", "sha256:00:" + hash.substr(2), false},
        {"odd salt", "sha256:0:" + hash, false},
        {"not hex", "sha256:zz:" + hash, false},
        {"no hash", "sha256:00", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsHashedAccessToken(row.stored), row.expected);
    }
}

TEST(AccessToken, MatchesOnlyTheRightToken) {
    struct Row {
        const char* name;
        std::string stored;
        std::string presented;
        bool expected;
    };
    // "hashed form presented" shows that the stored text does not serve as the token itself.
    // "nothing stored" must fail although both sides are equal.
    const Row rows[] = {
        {"hashed, right", StoredOpenSesame, "open-sesame", true},
        {"hashed, wrong", StoredOpenSesame, "open-sesamE", false},
        {"hashed, prefix", StoredOpenSesame, "open", false},
        {"hashed, longer", StoredOpenSesame, "open-sesame!", false},
        {"hashed, empty", StoredOpenSesame, "", false},
        {"hashed form presented", StoredOpenSesame, StoredOpenSesame, false},
        {"plain, right", "open-sesame", "open-sesame", true},
        {"plain, wrong", "open-sesame", "open-sesam", false},
        {"nothing stored", "", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(AccessTokenMatches(row.stored, row.presented), row.expected);
    }
}

// Equal tokens must give different stored texts. With 16 random salt bytes, a chance collision is
// too unlikely to disturb the test.
TEST(AccessToken, FreshSaltEachTime) {
    const std::optional<std::string> first = HashAccessToken("open-sesame");
    const std::optional<std::string> second = HashAccessToken("open-sesame");
    // Stops the test if no salt could be read, before either result is dereferenced.
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (const std::string& stored : {*first, *second}) {
        EXPECT_TRUE(IsHashedAccessToken(stored)) << stored;
        EXPECT_EQ(stored.find("open-sesame"), std::string::npos);
        // The salt is random, so no fixed text can be expected; the check reads it back out of the
        // stored form.
        EXPECT_TRUE(AccessTokenMatches(stored, "open-sesame"));
        EXPECT_FALSE(AccessTokenMatches(stored, "open-sesam"));
    }
}

TEST(AccessToken, SplitsTheTokenOffAQuery) {
    struct Row {
        const char* name;
        std::string query;
        std::string rest;
        std::optional<std::string> token;
    };
    // In "key inside a value" the key is neither at the start nor preceded by "&", so the query
    // stays whole. "empty token" expects a present but empty string, unlike the rows with nullopt.
    const Row rows[] = {
        {"none", "[zones][humans]", "[zones][humans]", std::nullopt},
        {"empty", "", "", std::nullopt},
        {"alone", "token=abc", "", "abc"},
        {"suffix", "setf^ZONE_001^X1^5&token=abc", "setf^ZONE_001^X1^5", "abc"},
        {"last suffix wins", "a&token=x&token=y", "a&token=x", "y"},
        {"empty token", "[zones]&token=", "[zones]", ""},
        {"key inside a value", "sets^CONFIG^Title^token=abc", "sets^CONFIG^Title^token=abc",
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // split holds views into row.query, which lives as long as the table.
        const QueryToken split = SplitQueryToken(row.query);
        EXPECT_EQ(split.query, row.rest);
        // Compared on its own because the condition below skips the value check when either side
        // is absent, which would hide a lost token.
        EXPECT_EQ(split.token.has_value(), row.token.has_value());
        if (split.token && row.token) {
            EXPECT_EQ(*split.token, *row.token);
        }
    }
}
