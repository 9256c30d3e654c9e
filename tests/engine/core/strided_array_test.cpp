#include "core/strided_array.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "test_support/failure_text.hpp"

namespace quelm {
namespace {

// Out-of-range indices come through here, so that the compiler does not flag the
// deliberately failing reads at compile time.
std::uint64_t opaque(std::uint64_t i) {
    volatile std::uint64_t v = i;
    return v;
}

using test_support::failure_text;

// A 2 x 3 x 2 array of the values 0..11 (its row-major order), also stored
// column-major: logical element (a, b, c) at a + 2b + 6c.
TEST(StridedArray, FlatReadsLogicalRowMajorOrderWhateverTheMemoryOrder) {
    std::vector<int> c_order(12);
    std::iota(c_order.begin(), c_order.end(), 0);
    std::vector<int> f_order(12);
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 2; ++c) f_order[a + 2 * b + 6 * c] = a * 6 + b * 2 + c;
    const std::int64_t shape[] = {2, 3, 2};
    const std::int64_t c_strides[] = {24, 8, 4};
    const std::int64_t f_strides[] = {4, 8, 24};
    const StridedArray<int> dense(c_order.data(), shape, c_strides);
    const StridedArray<int> fortran(f_order.data(), shape, f_strides);
    EXPECT_TRUE(dense.dense());
    EXPECT_FALSE(fortran.dense());
    ASSERT_EQ(fortran.size(), 12u);
    for (std::uint64_t e = 0; e < 12; ++e) {
        EXPECT_EQ(dense.flat(e), static_cast<int>(e));
        EXPECT_EQ(fortran.flat(e), static_cast<int>(e));
    }
    EXPECT_EQ(failure_text([&] { (void)fortran.flat(opaque(12)); }), "index out of bounds: the len is 12 but the index is 12");
}

TEST(StridedArray, NegativeStridesUnalignedStartsAndRowGathers) {
    // 3 x 2 floats read backwards by rows: row r is stored row 2 - r.
    std::vector<float> values = {0, 1, 10, 11, 20, 21};
    const std::int64_t shape[] = {3, 2};
    const std::int64_t strides[] = {-8, 4};
    const StridedArray<float> reversed(values.data() + 4, shape, strides);
    EXPECT_FALSE(reversed.dense());
    EXPECT_EQ(reversed.at(0, 1), 21.0f);
    EXPECT_EQ(reversed.flat(opaque(5)), 1.0f);
    std::vector<float> scratch(2);
    EXPECT_EQ(reversed.row(1, scratch), values.data() + 2);  // adjacent and aligned: in place

    // The same values one byte off alignment: rows are gathered, values unchanged.
    std::vector<unsigned char> bytes(sizeof(float) * 6 + 1);
    std::memcpy(bytes.data() + 1, values.data(), sizeof(float) * 6);
    const std::int64_t c_strides[] = {8, 4};
    const StridedArray<float> unaligned(bytes.data() + 1, shape, c_strides);
    EXPECT_FALSE(unaligned.dense());
    const float* row = unaligned.row(2, scratch);
    EXPECT_EQ(row, scratch.data());
    EXPECT_EQ(row[0], 20.0f);
    EXPECT_EQ(row[1], 21.0f);
    EXPECT_EQ(unaligned.flat(3), 11.0f);

    EXPECT_EQ(failure_text([&] { (void)unaligned.at(opaque(3), 0); }), "index out of bounds: the len is 3 but the index is 3");
    EXPECT_EQ(failure_text([&] { (void)unaligned.at(0, opaque(2)); }), "index out of bounds: the len is 2 but the index is 2");
}

TEST(StridedArray, ExtentOneDimensionsMayCarryAnyStride) {
    std::vector<float> values = {1, 2, 3};
    const std::int64_t shape[] = {1, 3};
    const std::int64_t strides[] = {0, 4};
    EXPECT_TRUE(StridedArray<float>(values.data(), shape, strides).dense());
    const std::int64_t empty_shape[] = {0, 3};
    EXPECT_EQ(StridedArray<float>(values.data(), empty_shape, strides).size(), 0u);
}

}  // namespace
}  // namespace quelm
