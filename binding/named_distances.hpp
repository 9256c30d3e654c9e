#pragma once
// The module attribute `named_distances`: every metric name the constructor accepts
// (before case folding), in the order the lookup scans them, each mapped to True.
#include "owned_ref.hpp"

namespace quelm::binding {

// A new dict with one entry per alias-table row. Throws PythonError.
OwnedRef make_named_distances();

}  // namespace quelm::binding
