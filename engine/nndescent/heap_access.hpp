#pragma once
// The few reads the update generators make of the heap: only worst distances (slot 0
// of each row), straight from the distance array, without locks or copies.
#include <cstdint>

#include "heap/neighbor_heap.hpp"

namespace quelm {

inline std::uint64_t heap_row_width(const NeighborHeap& heap) { return heap.n_neighbors; }
inline std::uint64_t heap_row_count(const NeighborHeap& heap) { return heap.n_points; }
inline const float* heap_distances(const NeighborHeap& heap) { return heap.distances.data(); }

// Accepted-or-not push of (id, distance) into row r, which the caller owns exclusively.
// Row bounds are the caller's to guarantee (they come from partition ranges).
inline bool push_into_row(NeighborHeap& heap, std::uint64_t r, std::int32_t id, float distance) {
    const std::uint64_t k = heap.n_neighbors;
    const std::size_t start = static_cast<std::size_t>(r * k);
    return checked_flagged_push(std::span<std::int32_t>(heap.indices.data() + start, k),
                                std::span<float>(heap.distances.data() + start, k),
                                std::span<std::uint8_t>(heap.flags.data() + start, k), id, distance);
}

}  // namespace quelm
