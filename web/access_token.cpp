// The access token: its salted stored form, checking a presented token, and where clients
// present it (a query suffix, a WebSocket message).
#include "web/access_token.h"

#include "web/sha256.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static constexpr std::string_view QueryTokenKey = "token=";
static constexpr std::string_view QueryTokenSuffix = "&token=";
// Two digits for each of the 32 bytes of a SHA-256 digest.
static constexpr std::size_t HashHexLength = 64;

// Writes the high half of each byte first, so 0xAB becomes "ab". The cast to an unsigned type
// matters where char is signed: a byte from 0x80 up would otherwise give a negative index.
static std::string ToHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// Returns -1 for anything but a hex digit; both cases of letter are accepted.
static int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes pairs of digits, so "4F" becomes 4 * 16 + 15 = 79. Empty text decodes to an empty string
// rather than failing, so callers must refuse emptiness themselves.
static std::optional<std::string> FromHex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// Both fields hold raw bytes, not hex. ParseHashedToken fills hash with exactly 32 bytes, which
// AccessTokenMatches relies on when indexing it.
struct HashedToken {
    std::string salt;
    std::string hash;
};

static std::optional<HashedToken> ParseHashedToken(std::string_view stored) {
    if (!stored.starts_with(HashedTokenPrefix)) {
        return std::nullopt;
    }
    stored.remove_prefix(HashedTokenPrefix.size());
    // The first colon ends the salt. A further colon would fall into the hash part and fail there
    // as a non-hex character.
    const std::size_t colon = stored.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    std::optional<std::string> salt = FromHex(stored.substr(0, colon));
    const std::string_view hashHex = stored.substr(colon + 1);
    std::optional<std::string> hash = FromHex(hashHex);
    if (!salt || !hash || hashHex.size() != HashHexLength) {
        return std::nullopt;
    }
    return HashedToken{std::move(*salt), std::move(*hash)};
}

// Salt first, then token: this order is part of the stored form, and changing it would stop every
// stored hash from matching.
static Sha256Digest SaltedDigest(std::string_view token, std::string_view salt) {
    std::string input(salt);
    input += token;
    return ComputeSha256(input);
}

bool IsHashedAccessToken(std::string_view stored) { return ParseHashedToken(stored).has_value(); }

// The same token and salt always give the same text. An empty salt would give a form that
// ParseHashedToken refuses.
std::string HashAccessTokenWithSalt(std::string_view token, std::string_view salt) {
    const Sha256Digest digest = SaltedDigest(token, salt);
    std::string text(HashedTokenPrefix);
    text += ToHex(salt);
    text += ':';
    text += ToHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    return text;
}

std::optional<std::string> HashAccessToken(std::string_view token) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("ERROR: open /dev/urandom: %s\n", std::strerror(errno));
        return std::nullopt;
    }
    std::string salt(TokenSaltBytes, '\0');
    std::size_t got = 0;
    // read may deliver fewer bytes than asked for, so the loop continues from got until the salt
    // is full.
    while (got < salt.size()) {
        const ssize_t n = read(fd, salt.data() + got, salt.size() - got);
        // A signal interrupted the call before any data came; that is no failure, so it is tried
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file and counts as a failure, since looping on it would never finish.
        if (n <= 0) {
            std::printf("ERROR: read /dev/urandom: %s\n", std::strerror(errno));
            close(fd);
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    return HashAccessTokenWithSalt(token, salt);
}

// Differences are gathered over every byte, so the time taken tells nothing about where the
// first one is.
static bool SameDigest(const Sha256Digest& a, const Sha256Digest& b) {
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    }
    return difference == 0;
}

bool AccessTokenMatches(std::string_view stored, std::string_view presented) {
    // Without this, an empty stored token would match an empty presented one, as their digests are
    // equal.
    if (stored.empty()) {
        return false;
    }
    // Any text that does not parse as the hashed form, even one starting with the prefix, is
    // compared as a plain token.
    const std::optional<HashedToken> hashed = ParseHashedToken(stored);
    if (!hashed) {
        // A token written by hand: both are hashed, so their lengths are not compared either.
        return SameDigest(ComputeSha256(stored), ComputeSha256(presented));
    }
    Sha256Digest expected{};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<std::uint8_t>(hashed->hash[i]);
    }
    return SameDigest(expected, SaltedDigest(presented, hashed->salt));
}

// The returned views point into the caller's text, which must outlive them. A token that is
// present but empty differs from no token: "[zones]&token=" gives "", "[zones]" gives none.
QueryToken SplitQueryToken(std::string_view query) {
    // Here everything after the key belongs to the token, and the remaining query is an empty
    // view.
    if (query.starts_with(QueryTokenKey)) {
        return {query.substr(query.size()), query.substr(QueryTokenKey.size())};
    }
    // Searching from the end makes the last suffix count: "a&token=x&token=y" splits into
    // "a&token=x" and "y".
    const std::size_t at = query.rfind(QueryTokenSuffix);
    if (at == std::string_view::npos) {
        return {query, std::nullopt};
    }
    return {query.substr(0, at), query.substr(at + QueryTokenSuffix.size())};
}
