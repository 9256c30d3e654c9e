/*
 * Implements a per-thread ChaCha12 keystream seeded from the operating system. On a thread's first
 * draw, thread_random_u32 fills 40 bytes through getrandom: the first 32 become the key and the
 * last 8 the stream id. It then counts the draw and returns the stream's next word. ChaCha12Stream
 * keeps the input block (constants, key, counter, stream id) and runs chacha_block to refill a
 * 16-word buffer once every word has been read. Because the state is thread_local, threads never
 * share a stream and nothing is locked.
 */
#include "core/thread_generator.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <sys/random.h>

#include "core/internal_failure.hpp"

namespace quelm {

namespace {

inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b;
    d = std::rotl(d ^ a, 16);
    c += d;
    b = std::rotl(b ^ c, 12);
    a += b;
    d = std::rotl(d ^ a, 8);
    c += d;
    b = std::rotl(b ^ c, 7);
}

// "expand 32-byte k"
constexpr std::array<std::uint32_t, 4> CHACHA_CONSTANTS = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

// chacha_block steps its loop by two, so 12 rounds run six double rounds.
constexpr int CHACHA12_ROUNDS = 12;

struct ThreadGenerator {
    std::optional<ChaCha12Stream> stream;
    std::uint64_t draws = 0;
};

thread_local ThreadGenerator thread_generator;

ChaCha12Stream stream_from_os_entropy() {
    std::array<std::uint32_t, 10> seed{};
    fill_from_os_entropy(seed.data(), sizeof(seed));
    std::array<std::uint32_t, 8> key{};
    std::memcpy(key.data(), seed.data(), sizeof(key));
    // Seed word 8 becomes the low half and word 9 the high half, which the constructor splits back
    // into input words 14 and 15.
    const std::uint64_t stream_id = (static_cast<std::uint64_t>(seed[9]) << 32) | seed[8];
    return ChaCha12Stream(key, stream_id);
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds) {
    std::array<std::uint32_t, 16> x = input;
    // Each pass is a column round followed by a diagonal round. An odd count is rounded up: a
    // value of 3 runs passes at r = 0 and r = 2, giving four rounds.
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) x[i] += input[i];
    return x;
}

ChaCha12Stream::ChaCha12Stream(const std::array<std::uint32_t, 8>& key, std::uint64_t stream_id) {
    for (int i = 0; i < 4; ++i) input_[i] = CHACHA_CONSTANTS[i];
    for (int i = 0; i < 8; ++i) input_[4 + i] = key[i];
    // The counter starts at 0, and position_ starts at 16, so the first next_u32 refills and
    // returns block 0.
    input_[12] = 0;
    input_[13] = 0;
    input_[14] = static_cast<std::uint32_t>(stream_id);
    input_[15] = static_cast<std::uint32_t>(stream_id >> 32);
}

void ChaCha12Stream::refill() {
    block_ = chacha_block(input_, CHACHA12_ROUNDS);
    // 64-bit block counter over words 12 and 13.
    if (++input_[12] == 0) ++input_[13];
    position_ = 0;
}

void fill_from_os_entropy(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t filled = 0;
    while (filled < size) {
        // getrandom can return fewer bytes than asked; the loop continues from `filled` until the
        // buffer is full.
        const ssize_t got = getrandom(out + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // errno is saved before the message string is built, since building it can change
            // errno.
            const int error = errno;
            internal_failure("failed to obtain operating-system entropy: " + std::string(std::strerror(error)));
        }
        filled += static_cast<std::size_t>(got);
    }
}

std::uint32_t thread_random_u32() {
    ThreadGenerator& g = thread_generator;
    if (!g.stream) g.stream.emplace(stream_from_os_entropy());
    ++g.draws;
    return g.stream->next_u32();
}

std::uint64_t thread_random_draw_count() { return thread_generator.draws; }

}  // namespace quelm
