/*
 * Builds the engine's fixed failure texts and raises them. Every helper here except
 * fail_capacity_overflow goes through internal_failure, which writes the prefixed line to standard
 * error and then throws InternalFailure carrying the same text. fail_capacity_overflow throws
 * CapacityOverflow directly, so it writes nothing.
 */
#include "core/internal_failure.hpp"

#include <cstdio>
#include <string>

namespace quelm {

void write_failure_diagnostic(std::string_view message) {
    static constexpr std::string_view PREFIX = "quelm internal failure: ";
    // Writing by explicit size puts out the whole message, including any NUL bytes inside it.
    std::fwrite(PREFIX.data(), 1, PREFIX.size(), stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void internal_failure(const std::string& message) {
    // The diagnostic goes to the process's error stream before unwinding, so a
    // failure is visible even if a caller swallows the exception.
    write_failure_diagnostic(message);
    throw InternalFailure(message);
}

void fail_index_out_of_bounds(std::uint64_t len, std::uint64_t index) {
    internal_failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                     std::to_string(index));
}

void fail_capacity_overflow() { throw CapacityOverflow(); }

void fail_divide_by_zero() { internal_failure("attempt to divide by zero"); }

void fail_assertion(const char* condition_text) {
    internal_failure(std::string("assertion failed: ") + condition_text);
}

std::string assert_eq_message(const std::string& left, const std::string& right) {
    // For left "3" and right "4" this gives "assertion `left == right` failed\n  left: 3\n right:
    // 4"; the two-space and one-space indents line up the colons.
    return "assertion `left == right` failed\n  left: " + left + "\n right: " + right;
}

void fail_assert_eq(std::uint64_t left, std::uint64_t right) {
    internal_failure(assert_eq_message(std::to_string(left), std::to_string(right)));
}

// Used by check_eq whenever either side is signed, so that a value of -1 prints as -1 rather than
// as a wrapped unsigned number.
void fail_assert_eq(std::int64_t left, std::int64_t right) {
    internal_failure(assert_eq_message(std::to_string(left), std::to_string(right)));
}

}  // namespace quelm
