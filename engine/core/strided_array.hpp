#pragma once
// A caller's array of up to four dimensions, read in place through its shape and byte
// strides. Callers hand us arrays of any memory order (row-major, column-major,
// sliced, reversed), so every read goes through the logical index: element (i, j) is
// at data + i * stride0 + j * stride1 whatever the order in memory, and the "flat"
// sequence is the row-major order of the logical indices, never the memory order.
//
// Reads copy the bytes out (the start of a caller's buffer need not be aligned), and
// every read is checked against the shape: nothing outside the array is touched.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "core/internal_failure.hpp"

namespace quelm {

inline constexpr std::size_t STRIDED_ARRAY_MAX_DIMS = 4;

template <class T>
class StridedArray {
public:
    StridedArray() = default;

    // shape and byte_strides have one entry per dimension (1 to 4). The memory must stay
    // valid and unchanged while the view is read.
    StridedArray(const void* data, std::span<const std::int64_t> shape, std::span<const std::int64_t> byte_strides)
        : data_(static_cast<const char*>(data)) {
        if (shape.empty() || shape.size() > STRIDED_ARRAY_MAX_DIMS) fail_assertion("1 <= ndim <= 4");
        if (byte_strides.size() != shape.size()) fail_assert_eq(std::uint64_t{byte_strides.size()}, shape.size());
        ndim_ = shape.size();
        size_ = 1;
        for (std::size_t d = 0; d < ndim_; ++d) {
            if (shape[d] < 0) fail_assertion("shape[d] >= 0");
            shape_[d] = static_cast<std::uint64_t>(shape[d]);
            strides_[d] = byte_strides[d];
            size_ *= shape_[d];
        }
        dense_ = is_aligned(data_) && has_row_major_strides();
    }

    std::size_t ndim() const { return ndim_; }
    std::uint64_t extent(std::size_t d) const { return d < ndim_ ? shape_[d] : 1; }
    std::uint64_t size() const { return size_; }
    // The elements lie one after another in row-major order at an aligned address.
    bool dense() const { return dense_; }

    // Element e of the row-major sequence of all elements. e >= size() is an
    // internal failure (out-of-range index).
    T flat(std::uint64_t e) const {
        check_index(e, size_);
        if (dense_) return load(data_ + e * sizeof(T));
        std::int64_t offset = 0;
        for (std::size_t d = ndim_; d-- > 0;) {
            offset += static_cast<std::int64_t>(e % shape_[d]) * strides_[d];
            e /= shape_[d];
        }
        return load(data_ + offset);
    }

    // Element (row, col) of a 2-D array, each index checked against its extent.
    T at(std::uint64_t row, std::uint64_t col) const {
        check_index(row, shape_[0]);
        check_index(col, shape_[1]);
        return load(data_ + static_cast<std::int64_t>(row) * strides_[0] + static_cast<std::int64_t>(col) * strides_[1]);
    }

    // Row `row` of a 2-D array as extent(1) adjacent values: a pointer into the array
    // when the row is laid out so, else a copy in `scratch` (which must hold extent(1)
    // values; it is not resized, so a loop over rows allocates nothing).
    const T* row(std::uint64_t row, std::vector<T>& scratch) const {
        check_index(row, shape_[0]);
        const std::uint64_t cols = shape_[1];
        const char* start = data_ + static_cast<std::int64_t>(row) * strides_[0];
        if ((cols <= 1 || strides_[1] == static_cast<std::int64_t>(sizeof(T))) && is_aligned(start))
            return reinterpret_cast<const T*>(start);
        if (scratch.size() < cols) fail_index_out_of_bounds(scratch.size(), cols - 1);
        for (std::uint64_t c = 0; c < cols; ++c)
            scratch[c] = load(start + static_cast<std::int64_t>(c) * strides_[1]);
        return scratch.data();
    }

private:
    static T load(const char* p) {
        T value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }

    static bool is_aligned(const char* p) { return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0; }

    // Dimensions of extent 1 may carry any stride: they are never stepped over.
    bool has_row_major_strides() const {
        if (size_ == 0) return true;
        std::int64_t expected = sizeof(T);
        for (std::size_t d = ndim_; d-- > 0;) {
            if (shape_[d] != 1 && strides_[d] != expected) return false;
            expected *= static_cast<std::int64_t>(shape_[d]);
        }
        return true;
    }

    const char* data_ = nullptr;
    std::size_t ndim_ = 1;
    std::array<std::uint64_t, STRIDED_ARRAY_MAX_DIMS> shape_{};
    std::array<std::int64_t, STRIDED_ARRAY_MAX_DIMS> strides_{};
    std::uint64_t size_ = 0;
    bool dense_ = true;
};

// A view over a plain row-major buffer (tests, and callers that own their data).
template <class T>
StridedArray<T> dense_view(const T* data, std::initializer_list<std::int64_t> shape) {
    std::array<std::int64_t, STRIDED_ARRAY_MAX_DIMS> dims{}, strides{};
    const std::size_t n = shape.size();
    std::size_t d = 0;
    for (std::int64_t extent : shape) dims[d++] = extent;
    std::int64_t step = sizeof(T);
    for (std::size_t k = n; k-- > 0;) {
        strides[k] = step;
        step *= dims[k];
    }
    return StridedArray<T>(data, std::span<const std::int64_t>(dims.data(), n),
                           std::span<const std::int64_t>(strides.data(), n));
}

}  // namespace quelm
