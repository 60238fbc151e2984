// SHA-1 digests (RFC 3174), for the WebSocket handshake.
#include "web/sha1.h"

#include <cstddef>

// Hashes a byte sequence into 20 bytes. ComputeSha1 keeps the five-word state on its stack, runs
// the whole 64-byte blocks through ProcessBlock straight from the input, then copies the remainder
// into a padded tail of one or two blocks and runs that too. Blocks must go in input order, since
// each one builds on the state left by the last.
static constexpr std::size_t BlockBytes = 64;

// The bit count must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value.
static std::uint32_t RotateLeft(std::uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

// RFC 3174 section 6.1: one 512-bit block into the five-word state.
static void ProcessBlock(std::array<std::uint32_t, 5>& state, const std::uint8_t* block) {
    std::uint32_t w[80];
    for (std::size_t t = 0; t < 16; ++t) {
        // Shifts assemble the words big-endian on any host: bytes 61 62 63 80 become 0x61626380.
        w[t] = (std::uint32_t{block[t * 4]} << 24) | (std::uint32_t{block[t * 4 + 1]} << 16) |
               (std::uint32_t{block[t * 4 + 2]} << 8) | std::uint32_t{block[t * 4 + 3]};
    }
    for (int t = 16; t < 80; ++t) {
        w[t] = RotateLeft(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f = 0;
        std::uint32_t k = 0;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t temp = RotateLeft(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = RotateLeft(b, 30);
        b = a;
        a = temp;
    }
    // Adding to the old state chains the blocks; the sums wrap modulo 2^32 as the algorithm
    // requires.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

Sha1Digest ComputeSha1(std::span<const std::uint8_t> bytes) {
    std::array<std::uint32_t, 5> state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                          0xC3D2E1F0};
    std::size_t offset = 0;
    for (; offset + BlockBytes <= bytes.size(); offset += BlockBytes) {
        ProcessBlock(state, bytes.data() + offset);
    }
    // Padding (RFC 3174 section 4): a 1 bit, zeros, then the message length in bits.
    std::uint8_t tail[2 * BlockBytes] = {};
    const std::size_t rest = bytes.size() - offset;
    for (std::size_t i = 0; i < rest; ++i) {
        tail[i] = bytes[offset + i];
    }
    tail[rest] = 0x80;
    // The marker byte and the 8 length bytes must fit after the rest. With 55 bytes that makes 64,
    // one block; with 56 it makes 65, so a second block is needed.
    const std::size_t tailBytes = rest + 1 + 8 <= BlockBytes ? BlockBytes : 2 * BlockBytes;
    const std::uint64_t bitLength = static_cast<std::uint64_t>(bytes.size()) * 8;
    for (int i = 0; i < 8; ++i) {
        // Writes the length from its lowest byte backwards: "abc" has 24 bits, so 0x18 lands in
        // tail[63].
        tail[tailBytes - 1 - i] = static_cast<std::uint8_t>(bitLength >> (8 * i));
    }
    for (std::size_t block = 0; block < tailBytes; block += BlockBytes) {
        ProcessBlock(state, tail + block);
    }
    Sha1Digest digest;
    for (std::size_t i = 0; i < 5; ++i) {
        digest[i * 4] = static_cast<std::uint8_t>(state[i] >> 24);
        digest[i * 4 + 1] = static_cast<std::uint8_t>(state[i] >> 16);
        digest[i * 4 + 2] = static_cast<std::uint8_t>(state[i] >> 8);
        digest[i * 4 + 3] = static_cast<std::uint8_t>(state[i]);
    }
    return digest;
}

Sha1Digest ComputeSha1(std::string_view text) {
    return ComputeSha1(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
