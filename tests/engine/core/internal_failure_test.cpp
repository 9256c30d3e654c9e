/*
 * Pins the exact texts and exception types of the internal failure helpers, checked multiplication
 * and float-to-integer saturation. It also checks that WorkerPool runs loops on the configured
 * thread count and carries a task's failure back to the caller of execute. failure_text turns a
 * callable into the text of what it threw, or "<no failure>" when nothing throws, so most checks
 * compare strings.
 */
#include "core/internal_failure.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/checked_arithmetic.hpp"
#include "core/worker_pool.hpp"
#include "test_support/failure_text.hpp"

namespace quelm {
namespace {

using test_support::failure_text;

TEST(InternalFailure, ExactTexts) {
    EXPECT_EQ(failure_text([] { fail_index_out_of_bounds(3, 7); }),
              "index out of bounds: the len is 3 but the index is 7");
    EXPECT_EQ(failure_text([] { fail_capacity_overflow(); }), "capacity overflow");
    EXPECT_EQ(failure_text([] { fail_divide_by_zero(); }), "attempt to divide by zero");
    EXPECT_EQ(failure_text([] { fail_assertion("n_points <= i32::MAX as usize"); }),
              "assertion failed: n_points <= i32::MAX as usize");
    // check_eq prints each side on its own line, with the labels padded so the values line up.
    EXPECT_EQ(failure_text([] { check_eq(std::size_t{4}, std::size_t{5}); }),
              "assertion `left == right` failed\n  left: 4\n right: 5");
    EXPECT_EQ(failure_text([] { check_eq(std::size_t{4}, std::size_t{4}); }), "<no failure>");
    EXPECT_EQ(failure_text([] { check_eq(-1, 2); }), "assertion `left == right` failed\n  left: -1\n right: 2");
}

TEST(InternalFailure, DiagnosticsAtFullLengthAndNoneForCapacityOverflow) {
    // The explicit length keeps the embedded NUL, so the checks show that neither the exception
    // message nor the stderr line is cut short there.
    const std::string text("broken\0tail", 11);
    testing::internal::CaptureStderr();
    try {
        internal_failure(text);
        // Reached only if internal_failure returns instead of throwing.
        FAIL();
    } catch (const InternalFailure& e) {
        EXPECT_EQ(e.message(), text);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quelm internal failure: " + text + "\n");

    // Left for whoever reports it: a caller's size refused as MemoryError says nothing.
    testing::internal::CaptureStderr();
    EXPECT_THROW(fail_capacity_overflow(), CapacityOverflow);
    // checked_mul overflowing throws the same CapacityOverflow type, and likewise writes nothing
    // to stderr.
    EXPECT_THROW((void)checked_mul(std::numeric_limits<std::size_t>::max(), 2), CapacityOverflow);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CheckedArithmetic, OverflowAndSaturation) {
    // On a 64-bit size_t, big is 2^63, so big * 2 overflows by exactly one step.
    // checked_bytes<float>(2^62) needs 2^64 bytes with four-byte floats, which overflows as well.
    const std::size_t big = std::numeric_limits<std::size_t>::max() / 2 + 1;
    EXPECT_EQ(failure_text([&] { (void)checked_mul(big, 2); }), "capacity overflow");
    EXPECT_EQ(checked_mul(3, 5), 15u);
    EXPECT_EQ(failure_text([&] { (void)checked_bytes<float>(big / 2); }), "capacity overflow");

    const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
    struct Case { float in; std::uint64_t out; };
    // NaN and everything below 1 map to 0, fractions truncate (3.9 to 3), and 2^64 or more
    // saturates to max64. 9.2233720e18f rounds to the float 2^63, hence the expected
    // 9223372036854775808.
    const Case cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 0}, {-1.0f, 0}, {-0.0f, 0}, {0.0f, 0}, {0.75f, 0},
        {3.9f, 3}, {1e30f, max64}, {std::numeric_limits<float>::infinity(), max64},
        {18446744073709551616.0f, max64}, {9.2233720e18f, 9223372036854775808ull},
    };
    for (const Case& c : cases) EXPECT_EQ(saturating_f32_to_u64(c.in), c.out) << c.in;
    // Wrapping addition past INT32_MAX comes back at INT32_MIN instead of failing.
    EXPECT_EQ(wrapping_add_i32(std::numeric_limits<std::int32_t>::max(), 1), std::numeric_limits<std::int32_t>::min());
}

TEST(WorkerPool, ThreadCountAndOrderedCollect) {
    for (int threads : {1, 2, 8}) {
        WorkerPool pool(threads);
        // pool_thread_count is read inside execute, where it reports this pool's size.
        const auto out = pool.execute([&] {
            EXPECT_EQ(pool_thread_count(), static_cast<std::size_t>(threads));
            // parallel_map_collect must return results in index order whichever thread computed
            // each, as the loop below checks.
            return parallel_map_collect(1000, [](std::size_t i) { return i * i; });
        });
        ASSERT_EQ(out.size(), 1000u);
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i * i);
    }
}

TEST(WorkerPool, TaskExceptionReachesWaitingThread) {
    WorkerPool pool(4);
    EXPECT_EQ(failure_text([&] {
                  pool.execute([] {
                      parallel_for_each_index(100, [](std::size_t i) {
                          // The failure thrown on a pool thread must come out of pool.execute with
                          // its text intact, so failure_text on the calling thread reads it.
                          if (i == 57) fail_index_out_of_bounds(57, 57);
                      });
                  });
              }),
              "index out of bounds: the len is 57 but the index is 57");
}

}  // namespace
}  // namespace quelm
