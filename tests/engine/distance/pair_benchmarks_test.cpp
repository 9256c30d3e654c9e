// The pair loops that the module's distance benchmarks run: metric distances, the
// global u8 quantization with its table distance, and the int8 angular values.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "distance/i8_angular_pairs.hpp"
#include "distance/metric_distance.hpp"
#include "distance/metric_pair_distances.hpp"
#include "distance/quantized.hpp"
#include "distance/u8_quantization.hpp"
#include "distance_test_support.hpp"

namespace quelm {
namespace {

using distance_test::bits;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Returns the message of a PythonError result, or a marker text when the call succeeded, so error
// checks and success checks can both use EXPECT_EQ on strings.
template <class T>
std::string error_of(const Fallible<T>& result) {
    if (const auto* e = std::get_if<PythonError>(&result)) return e->message;
    return "<no error>";
}

// A failed call is first recorded through EXPECT_EQ with its message. std::get then throws
// bad_variant_access, which ends the current test instead of reading a value that is not there.
template <class T>
const T& value_of(const Fallible<T>& result) {
    EXPECT_EQ(error_of(result), "<no error>");
    return std::get<T>(result);
}

// Wraps the index vector as a one-dimensional view without copying, so the vector must outlive the
// call that uses it.
StridedArray<std::int32_t> pairs(const std::vector<std::int32_t>& v) {
    return dense_view(v.data(), {static_cast<std::int64_t>(v.size())});
}

// Standard-normal values with a fixed seed, so the same matrix and the same expected bits come
// back on every run.
std::vector<float> random_matrix(std::size_t rows, std::size_t cols, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> m(rows * cols);
    for (auto& x : m) x = normal(gen);
    return m;
}

// The column-major copy of a row-major matrix and its view.
template <class T>
struct ColumnMajor {
    std::vector<T> values;
    std::int64_t shape[2];
    std::int64_t strides[2];
    // Element (r, c) is stored at r + rows·c, and the strides are in bytes: one element between
    // rows and `rows` elements between columns. With 7 rows of float, element (2, 3) sits at index
    // 23, byte offset 2·4 + 3·28 = 92.
    ColumnMajor(const std::vector<T>& row_major, std::int64_t rows, std::int64_t cols)
        : values(row_major.size()), shape{rows, cols}, strides{static_cast<std::int64_t>(sizeof(T)),
                                                               static_cast<std::int64_t>(sizeof(T)) * rows} {
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t c = 0; c < cols; ++c) values[r + rows * c] = row_major[r * cols + c];
    }
    // The view points at values.data(), so the ColumnMajor object must stay alive for as long as
    // the view is used.
    StridedArray<T> view() const { return StridedArray<T>(values.data(), shape, strides); }
};

// ---- metric pair distances -----------------------------------------------------------

TEST(MetricPairDistances, ChecksInOrderWithTheExactTexts) {
    const std::vector<float> data = random_matrix(5, 3, 1);
    const auto m = dense_view(data.data(), {5, 3});
    struct Case {
        std::string metric;
        std::vector<std::int32_t> i, j;
        std::string text;
    };
    const std::string unknown_tail = " (expected one of: sqeuclidean, euclidean, cosine, dot, inner_product)";
    const std::string unsupported =
        "benchmark_distances currently supports metrics: sqeuclidean, euclidean, cosine, dot, inner_product";
    // The order of checks is shown here. The lengths are compared first, even for the unknown name
    // "foo". Then the name is looked up: "Hamming" folds to a known but unsupported metric, and
    // "l2 " with its trailing space is unknown. Then each pair is checked in turn, i before j.
    // That is why {0,5},{7,5} reports pairs_j[0] and {0,0,6,0,0,-1} reports pairs_i[2]=6, not the
    // negative value at index 5.
    const Case cases[] = {
        {"foo", {0}, {0, 1}, "pairs_i and pairs_j must have the same length"},
        {"foo", {}, {}, "Unknown benchmark distance metric: foo" + unknown_tail},
        {"l2 ", {}, {}, "Unknown benchmark distance metric: l2 " + unknown_tail},
        {"manhattan", {}, {}, unsupported},
        {"Hamming", {0}, {0}, unsupported},
        {"sqeuclidean", {-1, 0}, {-1, 0}, "pairs_i[0] is negative"},
        {"sqeuclidean", {0, 1}, {0, -4}, "pairs_j[1] is negative"},
        {"sqeuclidean", {0, 0, 0, 10}, {0, 0, 0, 0}, "pairs_i[3]=10 out of range for n_points=5 "},
        {"sqeuclidean", {0, 5}, {7, 5}, "pairs_j[0]=7 out of range for n_points=5 "},
        {"sqeuclidean", {0, 0, 6, 0, 0, -1}, {0, 0, 0, 0, 0, 0}, "pairs_i[2]=6 out of range for n_points=5 "},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(metric_pair_distances(c.metric, m, pairs(c.i), pairs(c.j))), c.text);

    std::vector<float> nothing;
    // A matrix with zero rows rejects even index 0; n_points comes from the row count.
    EXPECT_EQ(error_of(metric_pair_distances("cosine", dense_view(nothing.data(), {0, 3}), pairs({0}), pairs({0}))),
              "pairs_i[0]=0 out of range for n_points=0 ");
}

TEST(MetricPairDistances, EqualMetricDistanceOfTheRowsForEveryAdmittedName) {
    const std::vector<float> data = random_matrix(7, 19, 2);
    const std::vector<std::int32_t> pi = {0, 3, 6, 2, 2}, pj = {1, 3, 0, 5, 4};
    // The column-major copy holds the same values, so strided access must give the same bits as
    // the dense row-major view.
    const ColumnMajor<float> fortran(data, 7, 19);
    const struct {
        const char* name;
        MetricCode code;
    } metrics[] = {{"euclidean", 0}, {"L2", 0}, {"SQEuclidean", 2}, {"squared_euclidean", 2},
                   {"cosine", 7},    {"IP", 8}, {"inner_product", 8}, {"dot", 9}};
    for (const auto& metric : metrics) {
        const std::vector<float> got = value_of(metric_pair_distances(metric.name, dense_view(data.data(), {7, 19}),
                                                                      pairs(pi), pairs(pj)));
        const std::vector<float> from_fortran =
            value_of(metric_pair_distances(metric.name, fortran.view(), pairs(pi), pairs(pj)));
        ASSERT_EQ(got.size(), pi.size());
        for (std::size_t p = 0; p < pi.size(); ++p) {
            // The expected value is metric_distance on the two row slices, each 19 floats long
            // starting at row·19, using the code that the name is meant to resolve to.
            const float want = metric_distance(metric.code, &data[pi[p] * 19], 19, &data[pj[p] * 19], 19);
            EXPECT_EQ(bits(got[p]), bits(want)) << metric.name << " " << p;
            EXPECT_EQ(bits(from_fortran[p]), bits(want)) << metric.name << " " << p;
        }
    }
    // An empty pair list is not an error and gives an empty result.
    EXPECT_TRUE(value_of(metric_pair_distances("dot", dense_view(data.data(), {7, 19}), pairs({}), pairs({}))).empty());
}

TEST(MetricPairDistances, ZeroColumnsAndOrthogonalRows) {
    std::vector<float> none(4);
    const auto empty_rows = dense_view(none.data(), {4, 0});
    const struct {
        const char* name;
        float value;
    } zero_columns[] = {{"euclidean", 0.0f}, {"sqeuclidean", 0.0f}, {"cosine", 1.0f}, {"dot", 1.0f},
                        {"inner_product", -0.0f}};
    // Rows of zero columns behave like the empty vectors of metric_distance: cosine and dot give
    // 1, and inner_product gives -0.0.
    for (const auto& c : zero_columns)
        EXPECT_EQ(bits(value_of(metric_pair_distances(c.name, empty_rows, pairs({1}), pairs({2})))[0]), bits(c.value))
            << c.name;

    // The rows are (1,0), (0,2) and (0,0). Rows 0 and 1 have dot product 0, so inner_product is
    // -0.0 and dot is exactly 1; cosine against the zero row 2 falls back to 1.
    std::vector<float> orthogonal = {1, 0, 0, 2, 0, 0};
    const auto m = dense_view(orthogonal.data(), {3, 2});
    EXPECT_EQ(bits(value_of(metric_pair_distances("inner_product", m, pairs({0}), pairs({1})))[0]), bits(-0.0f));
    EXPECT_EQ(value_of(metric_pair_distances("dot", m, pairs({0}), pairs({1})))[0], 1.0f);
    EXPECT_EQ(value_of(metric_pair_distances("cosine", m, pairs({0}), pairs({2})))[0], 1.0f);
}

// ---- u8 quantization -------------------------------------------------------------------

TEST(U8Quantization, RangeStepTableAndCodes) {
    // All equal: step 1e-12 / 255, every code 0, table[0] the value itself.
    std::vector<float> equal(6, 3.5f);
    // A range of zero is raised to a floor of 1e-12 before being divided by 255, so the step never
    // becomes zero and the codes stay finite.
    const U8Quantization flat = quantize_u8(dense_view(equal.data(), {2, 3}));
    EXPECT_EQ(flat.step, 1e-12f / 255.0f);
    EXPECT_EQ(flat.table[0], 3.5f);
    EXPECT_EQ(flat.codes, std::vector<std::uint8_t>(6, 0));

    // A range below the floor: the largest element gets round(2.5e-13 / (1e-12 / 255)).
    std::vector<float> tiny = {0.0f, 2.5e-13f};
    // 2.5e-13 / (1e-12 / 255) = 63.75, which rounds to code 64; the minimum, 0, gets code 0.
    const U8Quantization small = quantize_u8(dense_view(tiny.data(), {1, 2}));
    EXPECT_EQ(small.codes, (std::vector<std::uint8_t>{0, 64}));

    // NaN takes no part in the range and gets code 0; the extremes get 0 and 255.
    std::vector<float> mixed = {NaN, -2.0f, 6.0f, 2.0f};
    // The NaN at index 0 is skipped when finding the range, so min is -2, max is 6 and the range
    // is 8. The value 2 sits 4 above the minimum, about 127.5 steps, which is why code 3 is
    // compared against std::round of the quotient.
    const U8Quantization q = quantize_u8(dense_view(mixed.data(), {2, 2}));
    EXPECT_EQ(q.min, -2.0f);
    EXPECT_EQ(q.step, 8.0f / 255.0f);
    EXPECT_EQ(q.codes[0], 0);
    EXPECT_EQ(q.codes[1], 0);
    EXPECT_EQ(q.codes[2], 255);
    EXPECT_EQ(q.codes[3], static_cast<std::uint8_t>(std::round(4.0f / q.step)));
    for (int c = 0; c < 256; ++c) {
        // Product and sum each rounded to float, never fused into one rounding.
        const float product = static_cast<float>(static_cast<double>(c) * static_cast<double>(q.step));
        const float sum = static_cast<float>(static_cast<double>(product) + static_cast<double>(q.min));
        EXPECT_EQ(bits(q.table[static_cast<std::size_t>(c)]), bits(sum)) << c;
    }
}

TEST(U8Quantization, CodesRoundHalvesAwayFromZeroAndClamp) {
    // Quotients exactly on a half: step 1 makes (x - min) / step exact.
    EXPECT_EQ(u8_code(2.5f, 0.0f, 1.0f), 3);
    EXPECT_EQ(u8_code(0.5f, 0.0f, 1.0f), 1);
    EXPECT_EQ(u8_code(254.5f, 0.0f, 1.0f), 255);
    EXPECT_EQ(u8_code(300.0f, 0.0f, 1.0f), 255);
    EXPECT_EQ(u8_code(NaN, 0.0f, 1.0f), 0);
    // Infinity divided by an infinite step is NaN, which gets code 0 just as a NaN input does.
    EXPECT_EQ(u8_code(std::numeric_limits<float>::infinity(), 0.0f, std::numeric_limits<float>::infinity()), 0);
}

TEST(U8Quantization, PortableSumIsSequentialAndTheVectorFormAgrees) {
    std::vector<float> table(256);
    // Decoded values run from -1 to 1.55, in steps of 0.01.
    for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = static_cast<float>(c) * 0.01f - 1.0f;
    for (std::size_t n : distance_test::TEST_LENGTHS) {
        const std::vector<float> q = random_matrix(1, n, static_cast<std::uint32_t>(n) + 5);
        std::vector<std::uint8_t> codes(n);
        // Codes 11, 48, 85, … cycle through every residue mod 256, so longer rows cover the whole
        // table.
        for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<std::uint8_t>((i * 37 + 11) % 256);
        float want = 0.0f;
        // The reference adds one square at a time, in index order from 0, which is the order the
        // portable form must follow bit for bit.
        for (std::size_t i = 0; i < n; ++i) {
            const float d = q[i] - table[codes[i]];
            const float s = d * d;
            want = want + s;
        }
        EXPECT_EQ(bits(sqeuclidean_u8_table_portable(q.data(), n, codes.data(), n, table.data())), bits(want)) << n;
        if (CpuFeatures::has_avx2_fma()) {
            const float avx = sqeuclidean_u8_table_avx2(q.data(), n, codes.data(), n, table.data());
            // The AVX2 form only has to come within a relative tolerance, since it adds in lanes
            // and so in a different order.
            EXPECT_NEAR(avx, want, 1e-5f * (1.0f + want)) << n;
        }
    }
}

TEST(U8PairDistances, ChecksInOrderAndAgreesWithTheDecodedRows) {
    const std::vector<float> data = random_matrix(6, 13, 4);
    const auto m = dense_view(data.data(), {6, 13});
    // Same order as the metric loop, except that range errors use one message naming the pair
    // position, both indices and n_points.
    EXPECT_EQ(error_of(u8_pair_distances(m, pairs({1}), pairs({}))), "pairs_i and pairs_j must have the same length");
    EXPECT_EQ(error_of(u8_pair_distances(m, pairs({-1}), pairs({-1}))), "pairs_i[0] is negative");
    EXPECT_EQ(error_of(u8_pair_distances(m, pairs({0, 2}), pairs({0, -1}))), "pairs_j[1] is negative");
    // Pair 2 fails the range check (i = 6 with 6 points) before the negative value at pair 5 is
    // reached, so the pairs are checked one at a time, in order.
    EXPECT_EQ(error_of(u8_pair_distances(m, pairs({0, 1, 6, 0, 0, -1}), pairs({0, 1, 2, 3, 4, 5}))),
              "pair index out of range at 2 (i=6, j=2, n_points=6)");
    EXPECT_EQ(error_of(u8_pair_distances(m, pairs({3}), pairs({9}))),
              "pair index out of range at 0 (i=3, j=9, n_points=6)");
    std::vector<float> nothing;
    // A matrix with zero rows rejects index 0 here too.
    EXPECT_EQ(error_of(u8_pair_distances(dense_view(nothing.data(), {0, 4}), pairs({0}), pairs({0}))),
              "pair index out of range at 0 (i=0, j=0, n_points=0)");

    const std::vector<std::int32_t> pi = {0, 5, 3, 3}, pj = {1, 5, 0, 3};
    const U8Quantization q = quantize_u8(m);
    const std::vector<float> got = value_of(u8_pair_distances(m, pairs(pi), pairs(pj)));
    const ColumnMajor<float> fortran(data, 6, 13);
    const std::vector<float> from_fortran = value_of(u8_pair_distances(fortran.view(), pairs(pi), pairs(pj)));
    for (std::size_t p = 0; p < pi.size(); ++p) {
        // The distance is asymmetric: the raw float row pi is compared with the decoded codes of
        // row pj through the quantization table of the whole matrix.
        const float want = sqeuclidean_u8_table(&data[pi[p] * 13], 13, q.code_row(pj[p]), 13, q.table.data());
        EXPECT_EQ(bits(got[p]), bits(want)) << p;
        EXPECT_EQ(bits(from_fortran[p]), bits(want)) << p;
    }
    std::vector<float> zero_columns(3);
    // With zero columns the sum has no terms, so the distance is 0.
    EXPECT_EQ(value_of(u8_pair_distances(dense_view(zero_columns.data(), {3, 0}), pairs({2}), pairs({0})))[0], 0.0f);
}

// Without AVX2 and FMA the pair loop takes the sequential sum, bit for bit.
TEST(U8PairDistances, PortableFormIsTheSequentialSum) {
    const std::vector<float> data = random_matrix(4, 21, 6);
    const auto m = dense_view(data.data(), {4, 21});
    const U8Quantization q = quantize_u8(m);
    // The guard holds the portable path for the rest of the test body, including the pair call on
    // the next line.
    const ForcePortableForTesting portable;
    const std::vector<float> got = value_of(u8_pair_distances(m, pairs({0, 3, 2}), pairs({1, 3, 0})));
    const std::int32_t pi[] = {0, 3, 2}, pj[] = {1, 3, 0};
    for (std::size_t p = 0; p < 3; ++p) {
        float want = 0.0f;
        // Row pj's codes are decoded through the table and subtracted from row pi's raw values,
        // then added in column order 0..20.
        const std::uint8_t* codes = q.code_row(pj[p]);
        for (std::size_t c = 0; c < 21; ++c) {
            const float d = data[pi[p] * 21 + c] - q.table[codes[c]];
            const float square = d * d;
            want = want + square;
        }
        EXPECT_EQ(bits(got[p]), bits(want)) << p;
    }
}

// ---- int8 angular --------------------------------------------------------------------

TEST(I8Angular, ValuesOfTheSimilarity) {
    const float big = FLT_MAX;
    // s is dot · inv_i · inv_j. With transformed set, s = 0.5 maps to 1 and s = 0.25 to 2, s of 1
    // or more gives -0.0, and s of 0 or below gives FLT_MAX.
    EXPECT_EQ(i8_angular_value(2, 0.5f, 0.5f, true), 1.0f);    // s = 0.5
    EXPECT_EQ(i8_angular_value(1, 0.5f, 0.5f, true), 2.0f);    // s = 0.25
    EXPECT_EQ(bits(i8_angular_value(4, 0.5f, 0.5f, true)), bits(-0.0f));  // s = 1
    EXPECT_EQ(bits(i8_angular_value(9, 0.5f, 0.5f, true)), bits(-0.0f));  // s above 1
    EXPECT_EQ(i8_angular_value(0, 0.5f, 0.5f, true), big);
    EXPECT_EQ(i8_angular_value(-3, 0.5f, 0.5f, true), big);
    EXPECT_EQ(i8_angular_value(3, 0.0f, 0.5f, true), big);
    // With a NaN norm, the transformed value is -0.0 but the plain value stays NaN.
    EXPECT_EQ(bits(i8_angular_value(3, NaN, 0.5f, true)), bits(-0.0f));
    EXPECT_TRUE(std::isnan(i8_angular_value(3, NaN, 0.5f, false)));
    EXPECT_EQ(i8_angular_value(2, 0.5f, 0.5f, false), -0.5f);
    // Without the transform the value is -s, so a zero dot product gives -0.0. Also, 16777217 is
    // 2^24 + 1, which rounds to 16777216 as a float before it is scaled.
    EXPECT_EQ(bits(i8_angular_value(0, 0.5f, 0.5f, false)), bits(-0.0f));
    // The integer is rounded to the nearest float before scaling.
    EXPECT_EQ(i8_angular_value(16777217, 1.0f, 1.0f, false), -16777216.0f);
}

TEST(I8AngularPairs, ChecksInOrderAndAgreesWithTheIntegerDot) {
    std::mt19937 gen(8);
    std::uniform_int_distribution<int> value(-128, 127);
    const std::size_t rows = 5, cols = 70;
    std::vector<std::int8_t> data(rows * cols);
    for (auto& x : data) x = static_cast<std::int8_t>(value(gen));
    std::vector<float> inv(rows);
    // The inverse norms are computed in double from the squared codes and then rounded once to
    // float.
    for (std::size_t r = 0; r < rows; ++r) {
        double sum = 0;
        for (std::size_t c = 0; c < cols; ++c) sum += data[r * cols + c] * data[r * cols + c];
        inv[r] = static_cast<float>(1.0 / std::sqrt(sum));
    }
    const auto m = dense_view(data.data(), {5, 70});
    const auto norms = dense_view(inv.data(), {5});
    // The error texts fix the order: the norm count is checked against the row count, then the
    // pair lengths, then each pair in turn. That is why pair 1 (i = 5) is reported out of range
    // before the -1 at pair 3.
    EXPECT_EQ(error_of(i8_angular_pair_values(m, dense_view(inv.data(), {4}), pairs({1}), pairs({}), true)),
              "inv_norms length must match data rows");
    EXPECT_EQ(error_of(i8_angular_pair_values(m, norms, pairs({1}), pairs({}), true)),
              "pairs_i and pairs_j must have the same length");
    EXPECT_EQ(error_of(i8_angular_pair_values(m, norms, pairs({0, 1, 0}), pairs({0, 1, -2}), true)),
              "negative pair index at 2");
    EXPECT_EQ(error_of(i8_angular_pair_values(m, norms, pairs({0, 5, 0, -1}), pairs({0, 0, 0, 0}), false)),
              "pair index out of range at 1");

    const std::vector<std::int32_t> pi = {0, 1, 4, 2}, pj = {0, 3, 2, 2};
    const ColumnMajor<std::int8_t> fortran(data, 5, 70);
    for (bool force_portable : {false, true}) {
        // The AVX2 and the portable dot product give the same integer.
        std::optional<ForcePortableForTesting> portable;
        // The optional holds the portable guard only on the second pass. It is destroyed at the
        // end of that iteration, so the first pass runs on the machine's own features.
        if (force_portable) portable.emplace();
        for (bool transformed : {true, false}) {
            const std::vector<float> got =
                value_of(i8_angular_pair_values(m, norms, pairs(pi), pairs(pj), transformed));
            const std::vector<float> from_fortran =
                value_of(i8_angular_pair_values(fortran.view(), norms, pairs(pi), pairs(pj), transformed));
            for (std::size_t p = 0; p < pi.size(); ++p) {
                // The scalar integer dot product is the reference for both passes, so the AVX2 and
                // the portable pair loops must produce the same integer before i8_angular_value
                // converts it.
                const std::int64_t dot = dot_i8_scalar(&data[pi[p] * cols], cols, &data[pj[p] * cols], cols);
                const float want = i8_angular_value(dot, inv[pi[p]], inv[pj[p]], transformed);
                EXPECT_EQ(bits(got[p]), bits(want)) << p;
                EXPECT_EQ(bits(from_fortran[p]), bits(want)) << p;
            }
        }
    }
}

}  // namespace
}  // namespace quelm
