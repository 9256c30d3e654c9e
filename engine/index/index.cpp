/*
 * Holds the kernel-free parts of an Index: the quantized cosine build, the input checks of
 * preparation, the layout step, the exports and the deep copy. The layout step reorders data,
 * graph and trees into the leaf order of tree 0. It derives order (layout position to original id)
 * and its inverse position, and validates both and every tree leaf. Only after those checks does
 * it assign the index's fields. The exports invert this mapping to give original row ids back.
 */
#include "index/index.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include "core/checked_arithmetic.hpp"
#include "core/internal_failure.hpp"
#include "nndescent/progress_text.hpp"

namespace quelm {

namespace {

// A row not yet given a layout position; valid positions are below n, so none equals it.
constexpr std::uint64_t UNPLACED = std::numeric_limits<std::uint64_t>::max();

// Sign-extends first, so -1 becomes 2^64 - 1 and fails any bounds check instead of turning into a
// small index.
inline std::uint64_t widened(std::int32_t id) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(id)); }

}  // namespace

Index Index::build_and_prepare(BuildConfig config) {
    // Uses the cosine_direct kernel with no distance correction, then prepares at once.
    Index index = build<CosineDirectKernel>(std::move(config), DistanceCorrection::None);
    index.prepare<CosineDirectKernel>();
    return index;
}

void Index::check_preparation_input() const {
    const std::uint64_t cells = checked_mul(n_points, n_neighbors);
    check_eq(static_cast<std::uint64_t>(neighbor_indices.size()), cells);
    // When raw distances are kept, their length is checked instead of the corrected ones.
    const std::vector<float>& distances = raw_neighbor_distances ? *raw_neighbor_distances : neighbor_distances;
    check_eq(static_cast<std::uint64_t>(distances.size()), cells);
    check_eq(static_cast<std::uint64_t>(data.size()), checked_mul(n_points, dim));
}

void Index::finish_preparation(SearchGraph graph, float floor) {
    const Instant layout_start = Instant::now();
    const std::uint64_t n = n_points;

    std::vector<std::uint64_t> order;
    // The first tree's leaf order gives the layout; without trees the layout is the identity.
    if (!search_trees.empty()) {
        const std::vector<std::int32_t>& leaves = search_trees.front().leaf_indices;
        order.reserve(leaves.size());
        for (const std::int32_t id : leaves) order.push_back(widened(id));
    } else {
        order.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) order[i] = i;
    }
    // A leaf list whose length differs from n cannot be a permutation of the rows.
    check_eq(static_cast<std::uint64_t>(order.size()), n);

    std::vector<std::uint64_t> position(n, UNPLACED);
    // Builds the inverse permutation. An id out of range or placed twice aborts, so order must be
    // a permutation. Example: order [2, 0, 1] gives position [1, 2, 0].
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t old = order[i];
        if (old >= n) fail_assertion("old_idx < self.n_points");
        if (position[old] != UNPLACED) fail_assert_eq(position[old], UNPLACED);
        position[old] = i;
    }

    std::vector<float> new_data;
    new_data.reserve(data.size());
    const auto row = static_cast<std::size_t>(dim);
    // New row i is a copy of old row order[i].
    for (std::uint64_t i = 0; i < n; ++i) {
        const float* src = data.data() + order[i] * dim;
        new_data.insert(new_data.end(), src, src + row);
    }

    // The graph is relabelled with order here and with position in export_search_graph, the two
    // being inverse permutations.
    graph.relabel(order);

    // Every tree is checked before any is renumbered, so a failure leaves all of them
    // as they were and a later preparation starts from the same trees.
    for (const FlatTree& tree : search_trees)
        for (const std::int32_t id : tree.leaf_indices) check_index(widened(id), n);
    for (FlatTree& tree : search_trees) tree.renumber_leaves(position);

    // The index's fields are written only from here on, after every check has passed.
    data = std::move(new_data);
    search_graph = std::move(graph);
    layout_order = std::move(order);
    distance_floor = floor;
    raw_neighbor_distances.reset();
    prepared = true;

    build_stats.layout_seconds = seconds_since(layout_start);
    // The build time already in the total gains both preparation times; the parentheses fix the
    // addition order.
    build_stats.total_seconds =
        (build_stats.layout_seconds + build_stats.search_graph_seconds) + build_stats.total_seconds;
}

SearchGraph Index::export_search_graph() const {
    SearchGraph copy = clone_search_graph(search_graph);
    // Inverts layout_order, mapping an original row id to its layout position; a row absent from
    // layout_order keeps 0.
    std::vector<std::uint64_t> position(n_points, 0);
    for (std::uint64_t p = 0; p < layout_order.size(); ++p) {
        const std::uint64_t r = layout_order[p];
        check_index(r, n_points);
        position[r] = p;
    }
    check_eq(copy.n_vertices, n_points);
    copy.relabel(position);
    return copy;
}

std::optional<FlatTree> Index::export_search_tree() const {
    if (search_trees.empty()) return std::nullopt;
    FlatTree copy = clone_flat_tree(search_trees.front());
    for (std::int32_t& id : copy.leaf_indices) {
        const std::uint64_t index = widened(id);
        check_index(index, layout_order.size());
        // Leaf id i becomes layout_order[i], its original row id, cast through 32 unsigned bits.
        id = static_cast<std::int32_t>(static_cast<std::uint32_t>(layout_order[index]));
    }
    return copy;
}

Index Index::clone() const {
    // Copies field by field; the search graph and trees go through their clone helpers.
    Index to;
    to.data = data;
    to.neighbor_indices = neighbor_indices;
    to.neighbor_distances = neighbor_distances;
    to.search_graph = clone_search_graph(search_graph);
    to.search_trees.reserve(search_trees.size());
    for (const FlatTree& tree : search_trees) to.search_trees.push_back(clone_flat_tree(tree));
    to.layout_order = layout_order;
    to.build_stats = build_stats;
    to.raw_neighbor_distances = raw_neighbor_distances;
    to.n_points = n_points;
    to.dim = dim;
    to.distance_correction = distance_correction;
    to.n_neighbors = n_neighbors;
    to.search_tree_leaf_budget = search_tree_leaf_budget;
    to.seed = seed;
    to.distance_floor = distance_floor;
    to.diversify_prob = diversify_prob;
    to.pruning_degree_multiplier = pruning_degree_multiplier;
    to.prepared = prepared;
    return to;
}

}  // namespace quelm
