// One kernel's copy of the build driver, in its own translation unit so the 24 copies
// compile in parallel.
#include "nndescent/build_knn_graph_impl.hpp"

namespace quelm {
QUELM_INSTANTIATE_BUILD_KNN_GRAPH(DotLogKernel)
}  // namespace quelm
