#include "tree/tree_descent.hpp"

#include <cmath>

#include "core/internal_failure.hpp"
#include "tree/flat_tree.hpp"
#include "tree/int8_flat_tree.hpp"
#include "tree/tree_dot.hpp"

namespace quelm {
namespace {

std::uint64_t node_id(std::int32_t child) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(child));
}

// Side of the query at a node: a tie (|m| < SPLIT_EPSILON) is a coin flip; otherwise
// right for a positive margin, left for a negative or NaN one.
inline bool goes_right(float m, SeededGenerator& g) {
    if (std::fabs(m) < SPLIT_EPSILON) return g.coin_flip();
    return m > 0.0f;
}

// The one algorithm behind both tree forms; `margin(node)` computes a node's margin.
template <class Margin>
std::uint64_t descend(const std::vector<ChildPair>& children, Margin&& margin, SeededGenerator& g,
                      std::uint64_t leaf_budget, std::vector<TreeQueueEntry>& queue,
                      std::vector<LeafRange>& ranges) {
    queue.clear();
    ranges.clear();
    const std::uint64_t node_count = children.size();
    if (leaf_budget == 0 || node_count == 0) return 0;

    std::uint64_t count = 0;
    if (leaf_budget == 1) {
        std::uint64_t node = 0;
        for (;;) {
            check_index(node, node_count);
            const ChildPair c = children[node];
            if (c.first <= 0) {
                ranges.push_back(leaf_range_of(c));
                return count;
            }
            const float m = margin(node);
            node = goes_right(m, g) ? node_id(c.second) : node_id(c.first);
            ++count;
        }
    }

    queue.push_back(TreeQueueEntry{0.0f, 0});
    for (;;) {
        // Smallest bound in the total order; the first of equal bounds wins, and the
        // removal keeps the queue in append order.
        std::size_t best = 0;
        std::int32_t best_key = total_order_key(queue[0].bound);
        for (std::size_t j = 1; j < queue.size(); ++j) {
            const std::int32_t key = total_order_key(queue[j].bound);
            if (key < best_key) {
                best = j;
                best_key = key;
            }
        }
        const TreeQueueEntry entry = queue[best];
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(best));

        check_index(entry.node, node_count);
        const ChildPair c = children[entry.node];
        if (c.first <= 0) {
            ranges.push_back(leaf_range_of(c));
            if (queue.empty() || ranges.size() >= leaf_budget) return count;
            continue;
        }
        const float m = margin(entry.node);
        const bool right = goes_right(m, g);
        const std::uint64_t near = right ? node_id(c.second) : node_id(c.first);
        const std::uint64_t far = right ? node_id(c.first) : node_id(c.second);
        queue.push_back(TreeQueueEntry{entry.bound, near});
        // fmax keeps the bound when the margin is NaN.
        queue.push_back(TreeQueueEntry{std::fmax(entry.bound, std::fabs(m)), far});
        ++count;
    }
}

void check_row(std::uint64_t node, std::uint64_t dim, std::uint64_t len) {
    // A row [node * dim, (node + 1) * dim) must lie inside an array of len values.
    if (dim != 0 && (node >= len / dim)) fail_index_out_of_bounds(len, node * dim + dim - 1);
}

}  // namespace

std::uint64_t FlatTree::search_leaves(const float* query, SeededGenerator& generator, std::uint64_t leaf_budget,
                                      std::vector<TreeQueueEntry>& queue, std::vector<LeafRange>& ranges) const {
    const std::size_t d = dim;
    auto margin = [&](std::uint64_t node) {
        check_row(node, d, hyperplanes.size());
        check_index(node, offsets.size());
        const float* row = hyperplanes.data() + node * d;
        return tree_dot(query, d, row, d) + offsets[node];
    };
    return descend(children, margin, generator, leaf_budget, queue, ranges);
}

std::uint64_t Int8FlatTree::search_leaves(const std::int8_t* query_codes, float query_scale,
                                          SeededGenerator& generator, std::uint64_t leaf_budget,
                                          std::vector<TreeQueueEntry>& queue,
                                          std::vector<LeafRange>& ranges) const {
    auto node_margin = [&](std::uint64_t node) { return margin(node, query_codes, query_scale); };
    return descend(children, node_margin, generator, leaf_budget, queue, ranges);
}

}  // namespace quelm
