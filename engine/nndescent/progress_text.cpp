/*
 * Reads the monotonic clock, turns two readings into elapsed seconds, writes text to descriptor 1
 * and builds the progress and timing lines of a build. Each OS failure ends in internal_failure
 * with the error text and number. Instant::now and seconds_since pair up around a timed step, and
 * the resulting seconds feed format_milliseconds through write_timing_breakdown.
 */
#include "nndescent/progress_text.hpp"

#include <charconv>
#include <system_error>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "core/internal_failure.hpp"

namespace quelm {

Instant Instant::now() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        // errno is saved at once, since strerror and the string building below may change it.
        const int err = errno;
        internal_failure(std::string("failed to read the monotonic clock: ") + std::strerror(err) + " (os error " +
                         std::to_string(err) + ")");
    }
    return Instant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

double seconds_between(const Instant& earlier, const Instant& later) {
    std::int64_t secs = later.seconds - earlier.seconds;
    std::int64_t nanos = later.nanoseconds - earlier.nanoseconds;
    // Borrows a second when the nanoseconds went down, e.g. 1.9 s read as (1, 900000000) and 3.1 s
    // read as (3, 100000000) give secs 2 and nanos -800000000, then 1 and 200000000, so 1.2 s.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= 1;
    }
    if (secs < 0) return 0.0;
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

void write_stdout(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(1, p, left);
        if (written < 0) {
            const int err = errno;
            // An interrupted write is retried with the same pointer and length, since nothing was
            // written.
            if (err == EINTR) continue;
            internal_failure(std::string("failed printing to stdout: ") + std::strerror(err) + " (os error " +
                             std::to_string(err) + ")");
        }
        // A write that accepts zero bytes would otherwise loop forever, so it is a failure.
        if (written == 0)
            internal_failure("failed printing to stdout: failed to write whole buffer");
        // Partial writes are normal for write(2); the loop resumes after the bytes already taken.
        p += written;
        left -= static_cast<std::size_t>(written);
    }
}

std::string format_milliseconds(double seconds) {
    // to_chars, unlike printf, ignores the C library's numeric locale: a host that set
    // a comma locale still reads "1.500".
    char buf[400];  // the widest fixed-form double with three decimals fits
    const auto [end, error] = std::to_chars(buf, buf + sizeof buf, seconds * 1000.0, std::chars_format::fixed, 3);
    if (error != std::errc{}) internal_failure("failed formatting a duration");
    std::string text(buf, end);
    // Pads on the left only, e.g. 0.0015 s gives "1.500" plus three spaces, while 1.5 s gives
    // "1500.000", already 8 wide; longer values are not cut.
    if (text.size() < 8) text.insert(0, 8 - text.size(), ' ');
    return text;
}

std::string forest_line(std::uint64_t n_trees) {
    return "Building RP forest with " + std::to_string(n_trees) + " trees...\n";
}

std::string leaves_line(std::uint64_t n_leaves) {
    return "Initializing graph from " + std::to_string(n_leaves) + " leaves...\n";
}

std::string iterations_line(std::uint64_t n_iters) {
    return "Running NN-descent for up to " + std::to_string(n_iters) + " iterations...\n";
}

std::string iteration_line(std::uint64_t iteration, std::uint64_t updates) {
    return "Iteration " + std::to_string(iteration) + ": " + std::to_string(updates) + " updates\n";
}

std::string converged_line(std::uint64_t iteration) {
    return "Converged after " + std::to_string(iteration) + " iterations\n";
}

void write_timing_breakdown(const TimingBreakdownTotals& t) {
    const std::string iters = std::to_string(t.iterations);
    // The total is only the sum of the four phases, not a separate wall-clock reading.
    const double total = t.forest_seconds + t.leaf_initialization_seconds + t.candidate_seconds + t.update_seconds;
    write_stdout("\n=== Timing Breakdown ===\n");
    write_stdout("Forest building:    " + format_milliseconds(t.forest_seconds) + "ms\n");
    // Every label is 20 characters wide, this one with no trailing space, so the padded numbers
    // line up.
    write_stdout("Leaf initialization:" + format_milliseconds(t.leaf_initialization_seconds) + "ms\n");
    write_stdout("Candidate building: " + format_milliseconds(t.candidate_seconds) + "ms (" + iters + " iters)\n");
    write_stdout("Update iterations:  " + format_milliseconds(t.update_seconds) + "ms (" + iters + " iters)\n");
    write_stdout("Total measured:     " + format_milliseconds(total) + "ms\n");
}

}  // namespace quelm
