// binding.hpp — the calling convention of both modules' functions (vectorcall with
// keywords): their method table entries, and the binding of their arguments to
// their parameters, raising the TypeError texts Python users expect.
#pragma once

#include <Python.h>

#include <span>

namespace engine::boundary {

// How every function of both modules is called: with a vector of positional
// arguments and a tuple of keyword names.
inline constexpr int kCallConvention = METH_FASTCALL | METH_KEYWORDS;

// Such a function as a method table stores it, as a PyCFunction; the detour through
// a generic function pointer keeps the cast well-defined to the compiler.
template <class Function>
PyCFunction as_table_entry(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// A function as the binding sees it: its name and its parameters in declaration
// order, all positional-or-keyword and required.
struct FunctionSignature {
    const char* name;
    std::span<const char* const> parameters;
};

// Fills `bound` (one slot per parameter) with borrowed references to the arguments.
// Returns false with a TypeError set when the arguments do not fit the parameters.
[[nodiscard]] bool bind_arguments(const FunctionSignature& signature, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> bound);

}  // namespace engine::boundary
