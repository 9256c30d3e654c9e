#pragma once
// The text of the InternalFailure that f() raises, so that a test can compare messages
// exactly; "<no failure>" when f() returns normally.
#include <string>
#include <utility>

#include "core/internal_failure.hpp"

namespace quelm::test_support {

template <class F>
std::string failure_text(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const InternalFailure& e) {
        return e.what();
    }
    return "<no failure>";
}

}  // namespace quelm::test_support
