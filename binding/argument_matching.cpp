/*
 * Binds a call's positional and keyword arguments to an ordered parameter list. It fills `values`
 * with one borrowed pointer per parameter, null where nothing was given, and raises TypeErrors
 * worded like the interpreter's own. The two entry points handle the vectorcall layout and the
 * tuple/dict layout, and both run the same steps in order: place the positionals, place each
 * keyword, then check the required ones. That order matters: a keyword landing on a slot a
 * positional already filled is reported as a duplicate, and missing arguments are judged only
 * after everything has been placed. `values` must arrive all null and as long as `parameters`.
 */
#include "argument_matching.hpp"

#include <string>

#include "python_error.hpp"

namespace quelm::binding {

namespace {

std::string text_of(std::string_view view) { return std::string(view); }

[[noreturn]] void fail_too_many_positional(std::string_view callable,
                                           std::span<const Parameter> parameters, Py_ssize_t given) {
    // Every parameter counts as positional. With 3 parameters of which 1 is required and 5 given,
    // the message reads "f takes from 1 to 3 positional arguments but 5 were given".
    std::size_t required = 0;
    for (const Parameter& parameter : parameters) required += parameter.required ? 1 : 0;
    const std::string n = std::to_string(parameters.size());
    std::string message = text_of(callable) + " takes ";
    message += required == parameters.size() ? n : "from " + std::to_string(required) + " to " + n;
    message += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
               " given";
    throw PythonError::type_error(std::move(message));
}

[[noreturn]] void fail_unknown_keyword(std::string_view callable, PyObject* name) {
    // The interpreter formats the name itself, so names that are not valid UTF-8 (lone
    // surrogates) still appear in the message.
    OwnedRef message = OwnedRef::checked(PyUnicode_FromFormat(
        "%s got an unexpected keyword argument '%U'", text_of(callable).c_str(), name));
    // The formatted text becomes the pending TypeError, which is then thrown as PythonError.
    PyErr_SetObject(PyExc_TypeError, message.get());
    throw_current_python_error();
}

// Places one keyword argument. `name` is the keyword as the caller spelled it.
void place_keyword(std::string_view callable, std::span<const Parameter> parameters, PyObject* name,
                   PyObject* value, std::span<PyObject*> values) {
    if (!PyUnicode_Check(name)) throw PythonError::type_error("keywords must be strings");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();  // cannot be encoded, so it names no parameter
        fail_unknown_keyword(callable, name);
    }
    const std::string_view spelled(utf8, static_cast<std::size_t>(size));
    // Names are compared by their exact UTF-8 spelling; when no parameter matches, the loop falls
    // through to the unknown-keyword error.
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (parameters[i].name != spelled) continue;
        // The slot was already filled, either by a positional argument or by an earlier keyword.
        if (values[i] != nullptr)
            throw PythonError::type_error(text_of(callable) + " got multiple values for argument '" +
                                          text_of(spelled) + "'");
        values[i] = value;
        return;
    }
    fail_unknown_keyword(callable, name);
}

void check_required(std::string_view callable, std::span<const Parameter> parameters,
                    std::span<PyObject*> values) {
    // This first pass counts the missing parameters so the list can choose its joiners: one gives
    // "'a'", two give "'a' and 'b'", three give "'a', 'b', and 'c'".
    std::size_t missing = 0;
    for (std::size_t i = 0; i < parameters.size(); ++i)
        missing += (parameters[i].required && values[i] == nullptr) ? 1 : 0;
    if (missing == 0) return;
    std::string list;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (!parameters[i].required || values[i] != nullptr) continue;
        if (listed > 0) {
            if (missing == 2) list += " and ";
            else if (listed + 1 == missing) list += ", and ";
            else list += ", ";
        }
        list += '\'';
        list += parameters[i].name;
        list += '\'';
        ++listed;
    }
    throw PythonError::type_error(text_of(callable) + " missing " + std::to_string(missing) +
                                  " required positional " + (missing == 1 ? "argument" : "arguments") +
                                  ": " + list);
}

void place_positional(std::string_view callable, std::span<const Parameter> parameters,
                      PyObject* const* args, Py_ssize_t nargs, std::span<PyObject*> values) {
    // This check runs before any slot is written, so an overlong call leaves `values` untouched.
    if (static_cast<std::size_t>(nargs) > parameters.size())
        fail_too_many_positional(callable, parameters, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[static_cast<std::size_t>(i)] = args[i];
}

}  // namespace

void match_fastcall_arguments(std::string_view callable, std::span<const Parameter> parameters,
                              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              std::span<PyObject*> values) {
    place_positional(callable, parameters, args, nargs, values);
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < count; ++k)
            place_keyword(callable, parameters, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], values);
    }
    check_required(callable, parameters, values);
}

void match_tuple_dict_arguments(std::string_view callable, std::span<const Parameter> parameters,
                                PyObject* args, PyObject* kwargs, std::span<PyObject*> values) {
    // args must be a tuple; keywords are then placed in the dict's iteration order.
    place_positional(callable, parameters, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args), values);
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &name, &value))
            place_keyword(callable, parameters, name, value, values);
    }
    check_required(callable, parameters, values);
}

}  // namespace quelm::binding
