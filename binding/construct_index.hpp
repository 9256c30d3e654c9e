#pragma once
// The body of the QUELM constructor: starts the private pool, checks the options in
// their fixed order, copies (and for normalised cosine, normalises) the data and runs
// the build. The interpreter lock stays held throughout.
#include <memory>

#include "constructor_arguments.hpp"
#include "index_handle.hpp"

namespace quelm::binding {

// Consumes the arguments (the array reference is dropped before returning, also on a
// failure). Throws PythonError for an option error; build failures propagate.
std::unique_ptr<IndexHandle> construct_index(ConstructorArguments arguments);

}  // namespace quelm::binding
