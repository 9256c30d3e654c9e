/*
 * Implements version() and simd_info(): each wraps its result string as a str inside
 * guarded_entry, so a failure to create it leaves through the exception mapping rather than as a
 * plain error.
 */
#include "info_functions.hpp"

#include "core/internal_failure.hpp"
#include "distance/cpu_features.hpp"
#include "exception_mapping.hpp"
#include "python_error.hpp"

namespace quelm::binding {

namespace {

// The interpreter failing to make a short str is not an error the caller can act on.
OwnedRef new_text_or_internal_failure(const std::string& text) {
    PyObject* result = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (result == nullptr) {
        // The pending interpreter error is taken and its message folded into an internal failure,
        // since a caller cannot act on it.
        const std::string reason = PythonError::fetch().message();
        internal_failure("failed to create a str: " + reason);
    }
    return OwnedRef::steal(result);
}

PyObject* version(PyObject*, PyObject*) {
    return guarded_entry([] { return new_text_or_internal_failure(VERSION_TEXT); });
}

PyObject* simd_info(PyObject*, PyObject*) {
    return guarded_entry([] { return new_text_or_internal_failure(simd_info_text(CpuFeatures::word())); });
}

}  // namespace

std::string simd_info_text(std::uint64_t feature_word) {
    struct Feature {
        std::uint64_t bit;
        const char* name;
    };
    // The order here is the order of the output, so a word with the AVX2 and FMA bits yields
    // "AVX2, FMA".
    static constexpr Feature FEATURES[] = {
        {CpuFeatures::AVX512F_BIT, "AVX-512F"},
        {CpuFeatures::AVX2_BIT, "AVX2"},
        {CpuFeatures::FMA_BIT, "FMA"},
        {CpuFeatures::SSE41_BIT, "SSE4.1"},
    };
    std::string text;
    for (const Feature& feature : FEATURES) {
        if ((feature_word & feature.bit) == 0) continue;
        if (!text.empty()) text += ", ";
        text += feature.name;
    }
    return text.empty() ? "Scalar (no SIMD)" : text;
}

// The "--" line ends the text signature, which the interpreter reads from the start of the doc.
PyMethodDef VERSION_FUNCTION = {"version", version, METH_NOARGS,
                                "version()\n--\n\nGet the version of the QUELM library."};
PyMethodDef SIMD_INFO_FUNCTION = {"simd_info", simd_info, METH_NOARGS,
                                  "simd_info()\n--\n\nCheck available SIMD support."};

}  // namespace quelm::binding
