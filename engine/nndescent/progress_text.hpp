#pragma once
// Timers and the progress text of a build. The text goes straight to file descriptor
// 1 with write(2), so it reaches the process's standard output even when an embedding
// interpreter has replaced its own output object, and it is never buffered behind
// output of other layers.
#include <cstdint>
#include <string>
#include <string_view>

namespace quelm {

// One reading of the monotonic performance counter.
struct Instant {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;

    static Instant now();
};

// later - earlier in seconds (whole seconds + nanoseconds / 1e9); 0 when the counter
// read lower the second time.
double seconds_between(const Instant& earlier, const Instant& later);

inline double seconds_since(const Instant& earlier) { return seconds_between(earlier, Instant::now()); }

// Writes all of `text` to descriptor 1; a failed write is the internal failure
// "failed printing to stdout: <os error>".
void write_stdout(std::string_view text);

// Milliseconds of `seconds`, fixed with three decimals, right-aligned in 8 characters.
std::string format_milliseconds(double seconds);

std::string forest_line(std::uint64_t n_trees);
std::string leaves_line(std::uint64_t n_leaves);
std::string iterations_line(std::uint64_t n_iters);
std::string iteration_line(std::uint64_t iteration, std::uint64_t updates);
std::string converged_line(std::uint64_t iteration);

// The six writes of the timing breakdown, in order.
struct TimingBreakdownTotals {
    double forest_seconds = 0;
    double leaf_initialization_seconds = 0;
    double candidate_seconds = 0;  // sum of the per-iteration entries
    double update_seconds = 0;     // sum of the per-iteration entries
    std::uint64_t iterations = 0;
};
void write_timing_breakdown(const TimingBreakdownTotals& totals);

}  // namespace quelm
