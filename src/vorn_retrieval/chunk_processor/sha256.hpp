// SHA-256 (FIPS 180-4) for content digests.
//
// De-duplication hashes every chunk's content, so the digest is the hot loop of that pass. The block
// function is picked once, at first use, from what the CPU offers:
// - AVX-512: sixteen messages at a time, one per 32-bit lane, each lane taking the next message as soon
//   as its own ends; the last few messages of a batch are finished one or two at a time below.
// - the SHA extensions: two messages at a time where the caller has two (one message's rounds form a
//   single dependency chain, so a second independent chain fills the gaps).
// - everywhere else, a portable block function.
// All give the same digests.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
// gcc 12's AVX-512 intrinsics start their results from a self-initialised `undefined` vector, which its
// own -Wuninitialized then reports where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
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

    Message(const void *bytes, std::size_t size) { assign(bytes, size); }

    void assign(const void *bytes, std::size_t size) {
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

// Runs `message` from block `from` on, starting from `state`, and writes the digest.
inline void finish_portable(std::uint32_t state[8], const Message &message, std::size_t from, Digest &out) {
    for (std::size_t i = from; i < message.blocks(); ++i) block_portable(state, message.block(i));
    write_digest(state, out);
}

inline void digest_portable(const Message &message, Digest &out) {
    std::uint32_t state[8];
    std::memcpy(state, initial_state, sizeof state);
    finish_portable(state, message, 0, out);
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

VORN_SHA_TARGET inline Lane lane_of(const std::uint32_t state[8]) {
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xB1);
    __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1B);
    return Lane{_mm_alignr_epi8(tmp, cdgh, 8), _mm_blend_epi16(cdgh, tmp, 0xF0)};
}

VORN_SHA_TARGET inline Lane initial_lane() { return lane_of(initial_state); }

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
                words =
                    _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w16, w12), _mm_alignr_epi8(w4, w8, 4)), w4);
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

VORN_SHA_TARGET inline void finish_state_x86(std::uint32_t state[8], const Message &message, std::size_t from,
                                             Digest &out) {
    Lane lane = lane_of(state);
    finish_x86(lane, message, from, out);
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

#ifdef VORN_SHA256_X86
#define VORN_AVX512_TARGET __attribute__((target("avx512f,avx512bw")))

// Sixteen messages' states, one message per 32-bit lane: word i of lane j's state at [i][j].
struct alignas(64) LaneStates {
    std::uint32_t words[8][16];
};

VORN_AVX512_TARGET inline __m512i sum3(__m512i a, __m512i b, __m512i c) {
    return _mm512_ternarylogic_epi32(a, b, c, 0x96);  // a ^ b ^ c
}

// One block for each of the sixteen lanes. The blocks are loaded as rows and transposed, so that vector t
// holds message word t of every lane.
VORN_AVX512_TARGET inline void blocks_x16(LaneStates &states, const std::uint8_t *const (&blocks)[16]) {
    const __m512i byte_swap =
        _mm512_broadcast_i32x4(_mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
    __m512i rows[16];
    for (int j = 0; j < 16; ++j)
        rows[j] = _mm512_shuffle_epi8(_mm512_loadu_si512(reinterpret_cast<const void *>(blocks[j])), byte_swap);
    // 16x16 transpose of 32-bit words: pairs of rows, then quads within 128-bit lanes, then across lanes.
    __m512i pairs[16], quads[16];
    for (int j = 0; j < 16; j += 2) {
        pairs[j] = _mm512_unpacklo_epi32(rows[j], rows[j + 1]);
        pairs[j + 1] = _mm512_unpackhi_epi32(rows[j], rows[j + 1]);
    }
    for (int g = 0; g < 4; ++g) {  // quads[4g + m], 128-bit lane L: word 4L + m of rows 4g .. 4g + 3
        const __m512i *p = pairs + 4 * g;
        quads[4 * g + 0] = _mm512_unpacklo_epi64(p[0], p[2]);
        quads[4 * g + 1] = _mm512_unpackhi_epi64(p[0], p[2]);
        quads[4 * g + 2] = _mm512_unpacklo_epi64(p[1], p[3]);
        quads[4 * g + 3] = _mm512_unpackhi_epi64(p[1], p[3]);
    }
    __m512i w[16];
    for (int m = 0; m < 4; ++m) {
        __m512i low_even = _mm512_shuffle_i32x4(quads[m], quads[4 + m], 0x88);
        __m512i low_odd = _mm512_shuffle_i32x4(quads[m], quads[4 + m], 0xDD);
        __m512i high_even = _mm512_shuffle_i32x4(quads[8 + m], quads[12 + m], 0x88);
        __m512i high_odd = _mm512_shuffle_i32x4(quads[8 + m], quads[12 + m], 0xDD);
        w[m] = _mm512_shuffle_i32x4(low_even, high_even, 0x88);
        w[4 + m] = _mm512_shuffle_i32x4(low_odd, high_odd, 0x88);
        w[8 + m] = _mm512_shuffle_i32x4(low_even, high_even, 0xDD);
        w[12 + m] = _mm512_shuffle_i32x4(low_odd, high_odd, 0xDD);
    }

    __m512i v[8];
    for (int i = 0; i < 8; ++i) v[i] = _mm512_load_si512(reinterpret_cast<const void *>(states.words[i]));
    __m512i a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
        if (t >= 16) {
            const __m512i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
            const __m512i s0 = sum3(_mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18), _mm512_srli_epi32(w15, 3));
            const __m512i s1 = sum3(_mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19), _mm512_srli_epi32(w2, 10));
            w[t & 15] = _mm512_add_epi32(_mm512_add_epi32(w[t & 15], s0), _mm512_add_epi32(w[(t - 7) & 15], s1));
        }
        const __m512i big_sigma1 = sum3(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25));
        const __m512i choice = _mm512_ternarylogic_epi32(e, f, g, 0xCA);  // e ? f : g, bit by bit
        const __m512i t1 = _mm512_add_epi32(
            _mm512_add_epi32(h, big_sigma1),
            _mm512_add_epi32(choice, _mm512_add_epi32(w[t & 15], _mm512_set1_epi32(int(round_constants[t])))));
        const __m512i big_sigma0 = sum3(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22));
        const __m512i majority = _mm512_ternarylogic_epi32(a, b, c, 0xE8);
        h = g;
        g = f;
        f = e;
        e = _mm512_add_epi32(d, t1);
        d = c;
        c = b;
        b = a;
        a = _mm512_add_epi32(t1, _mm512_add_epi32(big_sigma0, majority));
    }
    const __m512i out[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i)
        _mm512_store_si512(reinterpret_cast<void *>(states.words[i]), _mm512_add_epi32(v[i], out[i]));
}
#undef VORN_AVX512_TARGET

inline bool cpu_has_avx512() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }
#endif

// A byte run to digest.
struct Bytes {
    const void *data;
    std::size_t size;
};

struct Implementation {
    void (*single)(const Message &, Digest &);
    void (*pair)(const Message &, Digest &, const Message &, Digest &);
    // Continues a message from block `from` with `state`.
    void (*finish)(std::uint32_t state[8], const Message &, std::size_t from, Digest &);
    bool sixteen_lanes;
};

// Digests one or two messages at a time.
inline void batch_by_pairs(const Implementation &implementation, const Bytes *inputs, std::size_t count, Digest *out) {
    std::size_t i = 0;
    for (; i + 1 < count; i += 2)
        implementation.pair(Message(inputs[i].data, inputs[i].size), out[i],
                            Message(inputs[i + 1].data, inputs[i + 1].size), out[i + 1]);
    if (i < count) implementation.single(Message(inputs[i].data, inputs[i].size), out[i]);
}

#ifdef VORN_SHA256_X86
// Sixteen lanes, each taking the next input when its message ends. Once no input is left and at most
// `drain_below` lanes still run, those are finished one at a time by `implementation.finish`. With
// `index`, input i is `inputs[index[i]]` and its digest goes to `out[index[i]]`.
inline void batch_by_lanes(const Implementation &implementation, const Bytes *inputs, std::size_t count, Digest *out,
                           const std::uint32_t *index = nullptr) {
    auto at = [index](std::size_t i) { return index ? std::size_t(index[i]) : i; };
    constexpr int lanes = 16;
    const int drain_below = implementation.finish == finish_portable ? 1 : 9;
    alignas(64) static constexpr std::uint8_t idle_block[64] = {};
    struct Job {
        std::size_t input;
        std::size_t block;
        Message message;
    };
    std::vector<Job> jobs;  // one per lane; a Message holds its padded tail inline
    jobs.reserve(lanes);
    LaneStates states;
    bool running[lanes] = {};
    int active = 0;
    std::size_t next = 0;
    auto start = [&](int lane) {
        if (next == count) return;
        // Inputs start in order, a few per step: the one starting some steps from now is fetched now.
        if (next + 12 < count) {
            const Bytes &ahead = inputs[at(next + 12)];
            const char *data = static_cast<const char *>(ahead.data);
            for (std::size_t line = 0; line < ahead.size; line += 64) __builtin_prefetch(data + line);
        }
        jobs[std::size_t(lane)].input = at(next);
        jobs[std::size_t(lane)].block = 0;
        jobs[std::size_t(lane)].message.assign(inputs[at(next)].data, inputs[at(next)].size);
        for (int i = 0; i < 8; ++i) states.words[i][lane] = initial_state[i];
        running[lane] = true;
        ++active;
        ++next;
    };
    for (int lane = 0; lane < lanes; ++lane) {
        jobs.push_back(Job{0, 0, Message(nullptr, 0)});
        start(lane);
    }
    while (active >= drain_below || (active > 0 && next < count)) {
        const std::uint8_t *blocks[lanes];
        for (int lane = 0; lane < lanes; ++lane) {
            const Job &job = jobs[std::size_t(lane)];
            blocks[lane] = running[lane] ? job.message.block(job.block) : idle_block;
        }
        blocks_x16(states, blocks);
        for (int lane = 0; lane < lanes; ++lane) {
            Job &job = jobs[std::size_t(lane)];
            if (!running[lane] || ++job.block < job.message.blocks()) continue;
            std::uint32_t state[8];
            for (int i = 0; i < 8; ++i) state[i] = states.words[i][lane];
            write_digest(state, out[job.input]);
            running[lane] = false;
            --active;
            start(lane);
        }
    }
    for (int lane = 0; lane < lanes; ++lane) {
        if (!running[lane]) continue;
        Job &job = jobs[std::size_t(lane)];
        std::uint32_t state[8];
        for (int i = 0; i < 8; ++i) state[i] = states.words[i][lane];
        implementation.finish(state, job.message, job.block, out[job.input]);
    }
}
#endif

#ifdef VORN_SHA256_X86
#define VORN_AVX512_TARGET __attribute__((target("avx512f,avx512bw")))

// The padded tail of a message of `size` bytes at `data` (its last size % 64 bytes, 0x80, zeros, the
// length in bits big-endian) into `tail`: one block, or two when the length does not fit after the bytes.
// The masked load reads no byte past the message.
VORN_AVX512_TARGET inline void pad_tail(const std::uint8_t *data, std::size_t size, std::uint8_t *tail) {
    std::size_t rest = size % 64;
    __mmask64 bytes = rest ? ~__mmask64{0} >> (64 - rest) : 0;
    __m512i block = _mm512_maskz_loadu_epi8(bytes, data + (size - rest));
    block = _mm512_mask_set1_epi8(block, __mmask64{1} << rest, char(0x80));
    const long long bits = static_cast<long long>(__builtin_bswap64(std::uint64_t(size) * 8));
    if (rest < 56) {
        _mm512_storeu_si512(tail, _mm512_mask_set1_epi64(block, 0x80, bits));
        return;
    }
    _mm512_storeu_si512(tail, block);
    _mm512_storeu_si512(tail + 64, _mm512_maskz_set1_epi64(0x80, bits));
}

// Sixteen messages of `blocks` blocks each, `inputs[members[0 .. 16)]`, run side by side from first block
// to last: none ends before the others, so no lane waits and none is looked after block by block. The
// inputs of the next group (`next`, or null) are fetched meanwhile, a line per block.
VORN_AVX512_TARGET inline void group_x16(const Bytes *inputs, const std::uint32_t *members, std::size_t blocks,
                                         const std::uint32_t *next, Digest *out) {
    alignas(64) std::uint8_t tails[16][128];
    const std::uint8_t *data[16];
    std::size_t whole[16];
    for (int lane = 0; lane < 16; ++lane) {
        const Bytes &input = inputs[members[lane]];
        data[lane] = static_cast<const std::uint8_t *>(input.data);
        whole[lane] = input.size / 64;
        pad_tail(data[lane], input.size, tails[lane]);
    }
    LaneStates states;
    for (int i = 0; i < 8; ++i)
        _mm512_store_si512(reinterpret_cast<void *>(states.words[i]), _mm512_set1_epi32(int(initial_state[i])));
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::uint8_t *rows[16];
        for (int lane = 0; lane < 16; ++lane)
            rows[lane] = b < whole[lane] ? data[lane] + 64 * b : tails[lane] + 64 * (b - whole[lane]);
        if (next) {
            for (int lane = 0; lane < 16; ++lane) {
                const Bytes &ahead = inputs[next[lane]];
                const char *bytes = static_cast<const char *>(ahead.data);
                if (64 * b < ahead.size) __builtin_prefetch(bytes + 64 * b);
                if (b + 1 == blocks)  // what is left of a longer message, and the line its tail ends in
                    for (std::size_t line = 64 * blocks; line < ahead.size + 63 && line < 64 * blocks + 512; line += 64)
                        __builtin_prefetch(bytes + line);
            }
        }
        blocks_x16(states, rows);
    }
    for (int lane = 0; lane < 16; ++lane) {
        std::uint32_t state[8];
        for (int i = 0; i < 8; ++i) state[i] = states.words[i][lane];
        write_digest(state, out[members[lane]]);
    }
}
#undef VORN_AVX512_TARGET

// Messages of equal block counts, sixteen at a time, run in groups (group_x16); the few left over in each
// count, and the long messages, share the lanes as batch_by_lanes shares them.
inline void batch_by_groups(const Implementation &implementation, const Bytes *inputs, std::size_t count, Digest *out) {
    constexpr std::size_t longest = 64;  // block counts grouped; longer messages are few and long
    std::size_t starts[longest + 2] = {};
    std::vector<std::uint8_t> counts(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t blocks = inputs[i].size / 64 + (inputs[i].size % 64 < 56 ? 1 : 2);
        counts[i] = std::uint8_t(blocks <= longest ? blocks : 0);
        ++starts[counts[i] + 1];
    }
    for (std::size_t b = 1; b <= longest + 1; ++b) starts[b] += starts[b - 1];
    std::vector<std::uint32_t> order(count);  // input positions by block count, in input order within one
    {
        std::size_t fill[longest + 1];
        std::copy(starts, starts + longest + 1, fill);
        for (std::size_t i = 0; i < count; ++i) order[fill[counts[i]]++] = std::uint32_t(i);
    }
    std::vector<std::uint32_t> rest(order.begin(), order.begin() + std::ptrdiff_t(starts[1]));
    const std::uint32_t *previous = nullptr;  // the group run last, which fetches the next one's inputs
    std::size_t previous_blocks = 0;
    for (std::size_t blocks = 1; blocks <= longest; ++blocks) {
        std::size_t first = starts[blocks], end = starts[blocks + 1];
        for (; first + 16 <= end; first += 16) {
            if (previous) group_x16(inputs, previous, previous_blocks, order.data() + first, out);
            previous = order.data() + first;
            previous_blocks = blocks;
        }
        rest.insert(rest.end(), order.begin() + std::ptrdiff_t(first), order.begin() + std::ptrdiff_t(end));
    }
    if (previous) group_x16(inputs, previous, previous_blocks, nullptr, out);
    if (!rest.empty()) batch_by_lanes(implementation, inputs, rest.size(), out, rest.data());
}
#endif

inline constexpr Implementation portable{digest_portable, digest_pair_portable, finish_portable, false};

// Every implementation this CPU can run, the portable one first and the one `implementation()` picks last.
inline std::vector<const Implementation *> available() {
    std::vector<const Implementation *> found{&portable};
#ifdef VORN_SHA256_X86
    static constexpr Implementation sha{digest_x86, digest_pair_x86, finish_state_x86, false};
    static constexpr Implementation avx512_portable{digest_portable, digest_pair_portable, finish_portable, true};
    static constexpr Implementation avx512_sha{digest_x86, digest_pair_x86, finish_state_x86, true};
    bool has_sha = cpu_has_sha_extensions();
    if (has_sha) found.push_back(&sha);
    if (cpu_has_avx512()) found.push_back(has_sha ? &avx512_sha : &avx512_portable);
#endif
    return found;
}

inline const Implementation &implementation() {
    static const Implementation *chosen = available().back();
    return *chosen;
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

using detail::Bytes;

// The digests of `count` byte runs into `out[0 .. count)`, as many at a time as the CPU can overlap.
inline void digest_batch(const Bytes *inputs, std::size_t count, Digest *out,
                         const detail::Implementation &implementation = detail::implementation()) {
#ifdef VORN_SHA256_X86
    if (implementation.sixteen_lanes && count >= 16) {
        detail::batch_by_groups(implementation, inputs, count, out);
        return;
    }
#endif
    detail::batch_by_pairs(implementation, inputs, count, out);
}

}  // namespace vorn::chunks::sha256
