// results.hpp — builds the Python objects the native functions return from the
// cores' results; a failure to create one raises PanicException.
#pragma once

#include <Python.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/grammar.hpp"
#include "induction/induction.hpp"
#include "py_ref.hpp"
#include "scoring/corpus_scoring.hpp"

namespace engine::boundary {

// Each returns a new reference, or null with PanicException set ("Python API call
// failed") after the interpreter's own error has been printed to stderr.

// list of (lhs str, list of rhs str), in production order.
PyObject* productions_result(std::span<const Production> productions);
// list of (lhs str, list of rhs str, tag int), in rule order.
PyObject* tagged_rules_result(std::span<const TaggedRule> rules);
// list of int, or None when there is no parse.
PyObject* parse_result(const std::optional<std::vector<std::int32_t>>& tags);
// dict from metric name to float, in the metrics' fixed key order.
PyObject* metrics_result(const ScoreMetrics& metrics);
// dict with "strategy", "bpc", "grammar" and "productions", in that order.
PyObject* induction_result(const InductionResult& result);

// ---- The parts results are built of. Each returns an empty PyRef, with the
// interpreter's exception set, when it cannot be built; finish_result turns that
// into PanicException as above.

// The returned object, or null with PanicException set when `result` is empty.
PyObject* finish_result(PyRef result);

PyRef text_object(std::string_view text);
// list of (lhs str, list of rhs str), in production order.
PyRef production_list(std::span<const Production> productions);

// A new tuple taking over `items`, which must all have been built: each is built
// only once the one before it was, so that no call runs with an exception set.
template <class... Items>
PyRef tuple_of(Items... items) {
    PyRef tuple = PyRef::steal(PyTuple_New(sizeof...(Items)));
    if (!tuple) return {};
    Py_ssize_t index = 0;
    ((PyTuple_SET_ITEM(tuple.get(), index++, items.release())), ...);
    return tuple;
}

// A new list with one element per item, made by `make_element`.
template <class Items, class MakeElement>
PyRef list_of(const Items& items, MakeElement make_element) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
    if (!list) return {};
    Py_ssize_t index = 0;
    for (const auto& item : items) {
        PyRef element = make_element(item);
        if (!element) return {};
        PyList_SET_ITEM(list.get(), index++, element.release());
    }
    return list;
}

}  // namespace engine::boundary
