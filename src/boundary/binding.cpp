/*
 * Binds a vectorcall's positional arguments and keyword names to a function's fixed list of
 * required parameters, and sets a TypeError in Python's own wording when they do not fit.
 * bind_arguments clears every slot, copies the positional arguments in order, places each keyword
 * value by matching its name against the parameter names, and then reports any slot that is still
 * empty. Each of the three raise helpers only formats a message and is called just before a false
 * return. The slots hold borrowed references, so nothing here changes a reference count.
 */
#include "binding.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace engine::boundary {
namespace {

// The TypeError messages below are kept word for word on purpose: callers match on them.
// 'a'; 'a' and 'b'; 'a', 'b', and 'c' — the way Python lists missing arguments.
std::string quoted_name_list(std::span<const char* const> names) {
    // Commas go in only when there are three or more names. So {"x"} gives 'x', {"x","y"} gives
    // 'x' and 'y', and {"x","y","z"} gives 'x', 'y', and 'z'. An empty span gives an empty string.
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() > 2) text += ',';
            if (i + 1 == names.size()) text += " and";
            text += ' ';
        }
        text += '\'';
        text += names[i];
        text += '\'';
    }
    return text;
}

void raise_too_many_positional(const FunctionSignature& signature, Py_ssize_t given) {
    // Called only when nargs exceeds the parameter count. A function with no parameters called
    // with one argument reads "f() takes 0 positional arguments but 1 was given".
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd %s given",
                 signature.name, static_cast<Py_ssize_t>(signature.parameters.size()), given,
                 given == 1 ? "was" : "were");
}

void raise_unexpected_keyword(const FunctionSignature& signature, PyObject* keyword) {
    // Keyword names are str (or a subclass) when the call comes from Python; the
    // text is taken as stored, never through a user-defined __str__.
    if (PyUnicode_Check(keyword)) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.name,
                     keyword);
    } else {
        // Any object that is not a str is shown by its repr, because %U accepts only a str.
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%R'", signature.name,
                     keyword);
    }
}

void raise_missing(const FunctionSignature& signature, std::span<PyObject* const> bound) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < bound.size(); ++i) {
        // Names are collected in declaration order. With parameters (a, b, c) and only b bound,
        // the message is "f() missing 2 required positional arguments: 'a' and 'c'".
        if (bound[i] == nullptr) missing.push_back(signature.parameters[i]);
    }
    const std::string message = std::string(signature.name) + "() missing " +
                                std::to_string(missing.size()) + " required positional " +
                                (missing.size() == 1 ? "argument: " : "arguments: ") +
                                quoted_name_list(missing);
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

}  // namespace

bool bind_arguments(const FunctionSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> bound) {
    const auto parameter_count = static_cast<Py_ssize_t>(signature.parameters.size());
    // A null slot marks an unbound parameter for the duplicate and missing checks below, so stale
    // values in the caller's buffer must go first. `bound` must have exactly one slot per
    // parameter: raise_missing indexes the parameters by slot.
    std::fill(bound.begin(), bound.end(), nullptr);

    // This is checked before copying, so no positional argument is written past the last slot.
    if (nargs > parameter_count) {
        raise_too_many_positional(signature, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[static_cast<std::size_t>(i)] = args[i];

    // Keyword values follow the positional ones in `args`, in the order of `kwnames`.
    const Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* const keyword = PyTuple_GET_ITEM(kwnames, k);
        const auto parameter =
            std::find_if(signature.parameters.begin(), signature.parameters.end(),
                         [keyword](const char* name) { return PyUnicode_EqualToUTF8(keyword, name) == 1; });
        if (parameter == signature.parameters.end()) {
            raise_unexpected_keyword(signature, keyword);
            return false;
        }
        PyObject*& slot = bound[static_cast<std::size_t>(parameter - signature.parameters.begin())];
        // The slot was already filled, either positionally or by an earlier keyword. With a first
        // parameter a, f(1, a=2) gives "got multiple values for argument 'a'".
        if (slot != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         signature.name, *parameter);
            return false;
        }
        slot = args[nargs + k];
    }

    // Only after every keyword has been placed can an empty slot be known to be missing.
    if (std::find(bound.begin(), bound.end(), nullptr) != bound.end()) {
        raise_missing(signature, bound);
        return false;
    }
    return true;
}

}  // namespace engine::boundary
