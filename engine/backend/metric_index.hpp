#pragma once
// The per-kernel float32 backend: an Index behind its index lock, prepared lazily, and
// the workspace of single queries behind its own mutex.
#include <memory>

#include "backend/index_backend.hpp"
#include "distance/distance_kernels.hpp"
#include "index/index.hpp"

namespace quelm {

template <class Kernel>
std::unique_ptr<IndexBackend> wrap_metric_index(Index index);

#define QUELM_DECLARE_WRAP_METRIC_INDEX(KERNEL) \
    extern template std::unique_ptr<IndexBackend> wrap_metric_index<KERNEL>(Index);
QUELM_FOR_EACH_KERNEL(QUELM_DECLARE_WRAP_METRIC_INDEX)
#undef QUELM_DECLARE_WRAP_METRIC_INDEX

}  // namespace quelm
