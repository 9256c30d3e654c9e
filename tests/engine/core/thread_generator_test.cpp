/*
 * Checks the ChaCha core and the per-thread generator built on it. chacha_block is compared with a
 * published twenty-round vector. ChaCha12Stream must emit twelve-round blocks word by word from a
 * state built from its key and stream id. thread_random_u32 draws from a generator per thread
 * whose draw count covers only that thread's calls.
 */
#include "core/thread_generator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace quelm {
namespace {

// The published ChaCha20 block test vector (key 00..1f, counter 1, nonce
// 00 00 00 09 00 00 00 4a 00 00 00 00): the round function shared with ChaCha12.
TEST(ThreadGenerator, ChaChaBlockMatchesTheTwentyRoundTestVector) {
    std::array<std::uint32_t, 16> input = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 8; ++i) {
        const auto b = static_cast<std::uint32_t>(4 * i);
        // Packs bytes 4i to 4i+3 with the lowest in the low byte, so word i = 1 becomes
        // 0x07060504.
        input[4 + i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
    }
    input[12] = 1;
    input[13] = 0x09000000u;
    input[14] = 0x4a000000u;
    input[15] = 0;
    const std::array<std::uint32_t, 16> expected = {
        0xe4e7f110u, 0x15593bd1u, 0x1fdd0f50u, 0xc47120a3u, 0xc7f4d1c7u, 0x0368c033u, 0x9aaa2204u, 0x4e6cd4c3u,
        0x466482d2u, 0x09aa9f07u, 0x05d7c214u, 0xa2028bd9u, 0xd19c12b5u, 0xb94e16deu, 0xe883d0cbu, 0x4e3c50a2u};
    EXPECT_EQ(chacha_block(input, 20), expected);
}

TEST(ThreadGenerator, StreamReadsTwelveRoundBlocksWordByWordWithA64BitCounter) {
    std::array<std::uint32_t, 8> key{};
    // Key word i repeats the byte i + 1 in all four of its bytes.
    for (int i = 0; i < 8; ++i) key[i] = 0x01010101u * static_cast<std::uint32_t>(i + 1);
    const std::uint64_t stream_id = 0x1122334455667788ull;
    ChaCha12Stream stream(key, stream_id);
    std::array<std::uint32_t, 16> input = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 8; ++i) input[4 + i] = key[i];
    // The stream id's low half goes in word 14 and its high half in word 15. Word 13 stays zero as
    // the upper half of the block counter, since only blocks 0 to 2 are read.
    input[14] = 0x55667788u;
    input[15] = 0x11223344u;
    for (std::uint32_t block = 0; block < 3; ++block) {
        input[12] = block;
        const auto words = chacha_block(input, 12);
        // After its sixteenth word the stream must move to word 0 of the next block, which is the
        // counter value set above.
        for (int i = 0; i < 16; ++i) ASSERT_EQ(stream.next_u32(), words[i]) << block << " " << i;
    }
}

TEST(ThreadGenerator, EachThreadHasItsOwnCountedGenerator) {
    const std::uint64_t before = thread_random_draw_count();
    std::vector<std::uint32_t> mine;
    for (int i = 0; i < 8; ++i) mine.push_back(thread_random_u32());
    EXPECT_EQ(thread_random_draw_count(), before + 8);

    std::vector<std::uint32_t> theirs;
    std::uint64_t their_count = 0;
    std::thread other([&] {
        for (int i = 0; i < 8; ++i) theirs.push_back(thread_random_u32());
        // Read on the other thread, so this is that thread's own counter, which starts from zero.
        their_count = thread_random_draw_count();
    });
    other.join();
    EXPECT_EQ(their_count, 8u);
    // This thread's count is untouched by the other thread's eight draws.
    EXPECT_EQ(thread_random_draw_count(), before + 8);
    // Two independently keyed streams agree on eight words with negligible probability.
    EXPECT_NE(mine, theirs);
}

}  // namespace
}  // namespace quelm
