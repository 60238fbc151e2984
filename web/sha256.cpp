// SHA-256 digests (FIPS 180-4), for the salted hash of the access token.
#include "web/sha256.h"

#include <cstddef>

// Hashes a byte sequence into 32 bytes. ComputeSha256 copies InitialState into a local state, lets
// ProcessBlock fold in each full 64-byte block directly from the input, and then does the same
// with a padded copy of the leftover bytes. The finished words are written out big-endian. The
// shared tables are constant and the working data is local, so calls do not affect each other.
static constexpr std::size_t BlockBytes = 64;

// FIPS 180-4 section 4.2.2: the first 32 bits of the fractional parts of the cube roots of
// the first 64 primes.
static constexpr std::uint32_t RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// FIPS 180-4 section 5.3.3.
static constexpr std::array<std::uint32_t, 8> InitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Valid for 1 to 31 bits; a count of 0 would shift left by 32, which is undefined.
static std::uint32_t RotateRight(std::uint32_t value, int bits) {
    return (value >> bits) | (value << (32 - bits));
}

// FIPS 180-4 section 6.2.2: one 512-bit block into the eight-word state.
static void ProcessBlock(std::array<std::uint32_t, 8>& state, const std::uint8_t* block) {
    std::uint32_t w[64];
    for (std::size_t t = 0; t < 16; ++t) {
        w[t] = (std::uint32_t{block[t * 4]} << 24) | (std::uint32_t{block[t * 4 + 1]} << 16) |
               (std::uint32_t{block[t * 4 + 2]} << 8) | std::uint32_t{block[t * 4 + 3]};
    }
    // Extends the 16 message words to 64. Each new word reads only earlier ones, from t - 16 to t
    // - 2, so the loop must run upwards. The last term of s0 and s1 is a plain shift, not a
    // rotation.
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 =
            RotateRight(w[t - 15], 7) ^ RotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 =
            RotateRight(w[t - 2], 17) ^ RotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t sum1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
        // Each bit of e picks the bit of f where it is 1 and of g where it is 0.
        const std::uint32_t choose = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + sum1 + choose + RoundConstants[t] + w[t];
        const std::uint32_t sum0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = sum0 + majority;
        // The variables move down one place starting from h, so each takes its neighbour's old
        // value. In particular e needs d before d is overwritten, and t1 and t2 must be computed
        // before any of this.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added to the state it started from, modulo 2^32, and becomes the start
    // for the next block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

Sha256Digest ComputeSha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint32_t, 8> state = InitialState;
    std::size_t offset = 0;
    for (; offset + BlockBytes <= bytes.size(); offset += BlockBytes) {
        ProcessBlock(state, bytes.data() + offset);
    }
    // Section 5.1.1: a one bit, zeros, and the length in bits as a 64-bit big-endian number.
    std::uint8_t tail[BlockBytes * 2] = {};
    // The loop above leaves 0 to 63 bytes, so the 0x80 marker has room even in the first block. An
    // empty message, or one that is a multiple of 64 bytes, still gets a tail block of padding.
    const std::size_t rest = bytes.size() - offset;
    for (std::size_t i = 0; i < rest; ++i) {
        tail[i] = bytes[offset + i];
    }
    tail[rest] = 0x80;
    // Nine bytes must follow the rest: 55 + 9 = 64 fits one block, 56 + 9 = 65 takes two. The
    // zero-filled buffer supplies the gap between marker and length.
    const std::size_t tailBytes = rest + 1 + 8 <= BlockBytes ? BlockBytes : BlockBytes * 2;
    const std::uint64_t bitLength = static_cast<std::uint64_t>(bytes.size()) * 8;
    for (int i = 0; i < 8; ++i) {
        tail[tailBytes - 1 - i] = static_cast<std::uint8_t>(bitLength >> (8 * i));
    }
    for (std::size_t block = 0; block < tailBytes; block += BlockBytes) {
        ProcessBlock(state, tail + block);
    }
    Sha256Digest digest{};
    for (std::size_t i = 0; i < 8; ++i) {
        digest[i * 4] = static_cast<std::uint8_t>(state[i] >> 24);
        digest[i * 4 + 1] = static_cast<std::uint8_t>(state[i] >> 16);
        digest[i * 4 + 2] = static_cast<std::uint8_t>(state[i] >> 8);
        digest[i * 4 + 3] = static_cast<std::uint8_t>(state[i]);
    }
    return digest;
}

// Views the characters as bytes without copying, so the text needs no terminator and may contain
// NULs.
Sha256Digest ComputeSha256(std::string_view text) {
    return ComputeSha256(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
