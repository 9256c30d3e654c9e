#pragma once
// The per-thread generator of the occlusion pruning: a ChaCha12 keystream whose key
// and stream id come from getrandom(2). It is deliberately not seeded by the index's
// seed: pruning decisions made with it are not meant to replay. Each thread creates
// its generator at its own first draw and keeps it until the thread ends.
#include <array>
#include <cstddef>
#include <cstdint>

namespace quelm {

// One ChaCha block: the 16 state words after `rounds` rounds (two per double round),
// each added to its input word. The input layout is the standard one: four constant
// words, eight key words, then four words of counter and nonce.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds);

// A ChaCha12 keystream read as consecutive 32-bit words: block 0 of the stream first,
// its words in order, then block 1, ... The block counter is 64 bits (words 12 and
// 13), the stream id the last two words.
class ChaCha12Stream {
public:
    ChaCha12Stream(const std::array<std::uint32_t, 8>& key, std::uint64_t stream_id);

    std::uint32_t next_u32() {
        if (position_ == 16) refill();
        return block_[position_++];
    }

private:
    void refill();

    std::array<std::uint32_t, 16> input_{};
    std::array<std::uint32_t, 16> block_{};
    unsigned position_ = 16;
};

// Fills `size` bytes from the operating system's entropy source with getrandom(2),
// retrying interrupted and short reads; any other failure is an internal failure.
void fill_from_os_entropy(void* buffer, std::size_t size);

// The next 32-bit word of the calling thread's generator, created at the first draw.
std::uint32_t thread_random_u32();

// Draws made so far by the calling thread's generator; lets tests count the draws of
// work run on their own thread.
std::uint64_t thread_random_draw_count();

}  // namespace quelm
