#pragma once
// The engine's one exception type for a broken internal rule. Its message is the
// exact text callers and tests compare against; the Python boundary maps it to the
// module's internal-failure exception.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quelm {

class InternalFailure : public std::runtime_error {
public:
    explicit InternalFailure(const std::string& message) : std::runtime_error(message), message_(message) {}

    // The whole text; what() stops at the first NUL byte, this does not.
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// "capacity overflow": a size past what memory can express. Such sizes mostly come from
// the caller (n_neighbors, n_trees, ...), and the binding refuses those with MemoryError,
// which must stay silent; so, unlike every other failure, this one writes its diagnostic
// only where it is reported as an internal failure (write_failure_diagnostic).
class CapacityOverflow : public InternalFailure {
public:
    CapacityOverflow() : InternalFailure("capacity overflow") {}
};

// Writes "quelm internal failure: <message>" and a line break to standard error, at the
// message's full length.
void write_failure_diagnostic(std::string_view message);

// Writes the diagnostic to standard error, then throws InternalFailure(message).
[[noreturn]] void internal_failure(const std::string& message);

// "index out of bounds: the len is L but the index is I"
[[noreturn]] void fail_index_out_of_bounds(std::uint64_t len, std::uint64_t index);

// Throws CapacityOverflow ("capacity overflow"), without a diagnostic.
[[noreturn]] void fail_capacity_overflow();

// "attempt to divide by zero"
[[noreturn]] void fail_divide_by_zero();

// "assertion failed: <condition text>"
[[noreturn]] void fail_assertion(const char* condition_text);

// An equality assertion without a text of its own. Project-wide format:
// "assertion `left == right` failed\n  left: L\n right: R"
[[noreturn]] void fail_assert_eq(std::uint64_t left, std::uint64_t right);
[[noreturn]] void fail_assert_eq(std::int64_t left, std::int64_t right);

std::string assert_eq_message(const std::string& left, const std::string& right);

template <class A, class B>
inline void check_eq(A left, B right) {
    if (!(left == right)) {
        if constexpr (std::is_signed_v<A> || std::is_signed_v<B>)
            fail_assert_eq(static_cast<std::int64_t>(left), static_cast<std::int64_t>(right));
        else
            fail_assert_eq(static_cast<std::uint64_t>(left), static_cast<std::uint64_t>(right));
    }
}

// Bounds check with the exact out-of-range text.
inline void check_index(std::uint64_t index, std::uint64_t len) {
    if (index >= len) fail_index_out_of_bounds(len, index);
}

}  // namespace quelm
