// SHA-256 (FIPS 180-4) for content digests.
//
// De-duplication hashes every chunk's content, so the digest is the hot loop of that pass. On x86-64
// CPUs with the SHA extensions the block function runs on them (picked once, at first use), two
// messages at a time where the caller has two: one message's rounds form a single dependency chain, so
// a second independent chain fills the gaps. Everywhere else a portable block function gives the same
// digests.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define VORN_SHA256_X86 1
#endif

namespace vorn::chunks::sha256 {

using Digest = std::array<std::uint8_t, 32>;

namespace detail {

alignas(16) inline constexpr std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline constexpr std::uint32_t initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// A message as a run of 64-byte blocks: its whole blocks in place, then one or two padded tail blocks
// (0x80, zeros, the length in bits big-endian).
struct Message {
    const std::uint8_t *data;
    std::size_t whole_blocks;
    std::size_t tail_blocks;
    std::uint8_t tail[128];

    Message(const void *bytes, std::size_t size) {
        data = static_cast<const std::uint8_t *>(bytes);
        whole_blocks = size / 64;
        std::size_t rest = size - whole_blocks * 64;
        tail_blocks = rest < 56 ? 1 : 2;
        if (rest) std::memcpy(tail, data + whole_blocks * 64, rest);
        tail[rest] = 0x80;
        std::memset(tail + rest + 1, 0, tail_blocks * 64 - rest - 1);
        std::uint64_t bits = std::uint64_t(size) * 8;
        for (int i = 0; i < 8; ++i) tail[tail_blocks * 64 - 1 - i] = std::uint8_t(bits >> (8 * i));
    }
    std::size_t blocks() const { return whole_blocks + tail_blocks; }
    const std::uint8_t *block(std::size_t i) const {
        return i < whole_blocks ? data + 64 * i : tail + 64 * (i - whole_blocks);
    }
};

inline void write_digest(const std::uint32_t state[8], Digest &out) {
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = std::uint8_t(state[i] >> 24);
        out[4 * i + 1] = std::uint8_t(state[i] >> 16);
        out[4 * i + 2] = std::uint8_t(state[i] >> 8);
        out[4 * i + 3] = std::uint8_t(state[i]);
    }
}

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load_be32(const std::uint8_t *p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

inline void block_portable(std::uint32_t state[8], const std::uint8_t *data) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
    for (int t = 16; t < 64; ++t) {
        std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        std::uint32_t t1 =
            h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + round_constants[t] + w[t];
        std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

inline void digest_portable(const Message &message, Digest &out) {
    std::uint32_t state[8];
    std::memcpy(state, initial_state, sizeof state);
    for (std::size_t i = 0; i < message.blocks(); ++i) block_portable(state, message.block(i));
    write_digest(state, out);
}

inline void digest_pair_portable(const Message &first, Digest &first_out, const Message &second, Digest &second_out) {
    digest_portable(first, first_out);
    digest_portable(second, second_out);
}

#ifdef VORN_SHA256_X86
#define VORN_SHA_TARGET __attribute__((target("sha,sse4.1")))

// The SHA extensions keep the state as (A,B,E,F) and (C,D,G,H); each sha256rnds2 runs two rounds.
struct Lane {
    __m128i abef, cdgh;
};

VORN_SHA_TARGET inline Lane initial_lane() {
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(initial_state)), 0xB1);
    __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(initial_state + 4)), 0x1B);
    return Lane{_mm_alignr_epi8(tmp, cdgh, 8), _mm_blend_epi16(cdgh, tmp, 0xF0)};
}

VORN_SHA_TARGET inline void write_lane(const Lane &lane, Digest &out) {
    std::uint32_t state[8];
    __m128i tmp = _mm_shuffle_epi32(lane.abef, 0x1B);
    __m128i cdgh = _mm_shuffle_epi32(lane.cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(tmp, cdgh, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(cdgh, tmp, 8));
    write_digest(state, out);
}

// One block for each of N lanes, the lanes' rounds interleaved.
template <int N>
VORN_SHA_TARGET __attribute__((always_inline)) inline void blocks_x86(Lane (&lanes)[N],
                                                                      const std::uint8_t *const (&data)[N]) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    Lane saved[N];
    __m128i w[N][4];
    for (int n = 0; n < N; ++n) saved[n] = lanes[n];
    // Fully unrolled, the schedule words live in registers and every index is a constant.
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
        const __m128i constants = _mm_load_si128(reinterpret_cast<const __m128i *>(round_constants + 4 * group));
#pragma GCC unroll 2
        for (int n = 0; n < N; ++n) {
            __m128i words;
            if (group < 4) {
                words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data[n] + 16 * group)),
                                         byte_swap);
            } else {
                // W[t..t+3] from W[t-16..t-13], W[t-15..t-12], W[t-7..t-4] and W[t-2..t-1].
                const __m128i w16 = w[n][group % 4], w12 = w[n][(group + 1) % 4];
                const __m128i w8 = w[n][(group + 2) % 4], w4 = w[n][(group + 3) % 4];
                words = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(w16, w12), _mm_alignr_epi8(w4, w8, 4)), w4);
            }
            w[n][group % 4] = words;
            const __m128i message = _mm_add_epi32(words, constants);
            lanes[n].cdgh = _mm_sha256rnds2_epu32(lanes[n].cdgh, lanes[n].abef, message);
            // After two rounds the old (A,B,E,F) is the new (C,D,G,H): the registers trade roles twice.
            lanes[n].abef = _mm_sha256rnds2_epu32(lanes[n].abef, lanes[n].cdgh, _mm_shuffle_epi32(message, 0x0E));
        }
    }
    for (int n = 0; n < N; ++n) {
        lanes[n].abef = _mm_add_epi32(lanes[n].abef, saved[n].abef);
        lanes[n].cdgh = _mm_add_epi32(lanes[n].cdgh, saved[n].cdgh);
    }
}

VORN_SHA_TARGET inline void finish_x86(Lane &lane, const Message &message, std::size_t from, Digest &out) {
    Lane one[1] = {lane};
    for (std::size_t i = from; i < message.blocks(); ++i) {
        const std::uint8_t *block[1] = {message.block(i)};
        blocks_x86<1>(one, block);
    }
    write_lane(one[0], out);
}

VORN_SHA_TARGET inline void digest_x86(const Message &message, Digest &out) {
    Lane lane = initial_lane();
    finish_x86(lane, message, 0, out);
}

VORN_SHA_TARGET inline void digest_pair_x86(const Message &first, Digest &first_out, const Message &second,
                                            Digest &second_out) {
    Lane lanes[2] = {initial_lane(), initial_lane()};
    std::size_t common = first.blocks() < second.blocks() ? first.blocks() : second.blocks();
    for (std::size_t i = 0; i < common; ++i) {
        const std::uint8_t *blocks[2] = {first.block(i), second.block(i)};
        blocks_x86<2>(lanes, blocks);
    }
    finish_x86(lanes[0], first, common, first_out);
    finish_x86(lanes[1], second, common, second_out);
}

inline bool cpu_has_sha_extensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}
#undef VORN_SHA_TARGET
#endif

struct Implementation {
    void (*single)(const Message &, Digest &);
    void (*pair)(const Message &, Digest &, const Message &, Digest &);
};

inline constexpr Implementation portable{digest_portable, digest_pair_portable};

inline const Implementation &implementation() {
#ifdef VORN_SHA256_X86
    static const Implementation chosen =
        cpu_has_sha_extensions() ? Implementation{digest_x86, digest_pair_x86} : portable;
    return chosen;
#else
    return portable;
#endif
}

}  // namespace detail

// The digest of `size` bytes at `data`.
inline Digest digest(const void *data, std::size_t size,
                     const detail::Implementation &implementation = detail::implementation()) {
    Digest out;
    implementation.single(detail::Message(data, size), out);
    return out;
}

// The digests of two byte runs, computed together where the CPU can overlap them.
inline void digest_pair(const void *first, std::size_t first_size, Digest &first_out, const void *second,
                        std::size_t second_size, Digest &second_out,
                        const detail::Implementation &implementation = detail::implementation()) {
    implementation.pair(detail::Message(first, first_size), first_out, detail::Message(second, second_size),
                        second_out);
}

}  // namespace vorn::chunks::sha256
