/*
 * Builds each native function's return value from an engine result, using text_object, list_of and
 * tuple_of. Any failed step yields an empty PyRef, and the steps after it are skipped.
 * finish_result then turns that emptiness into PanicException rather than returning a half-built
 * object.
 */
#include "results.hpp"

#include <string_view>
#include <utility>

#include "fault_reporting.hpp"

namespace engine::boundary {
namespace {

// A new list with one str per symbol, in order; empty if any str or the list cannot be made.
PyRef symbol_list(std::span<const Symbol> symbols) { return list_of(symbols, text_object); }

// Takes over `value`, so its reference is released on every path, while PyDict_SetItem adds the
// dict's own references. An empty value from a failed build returns false before the key is made.
bool set_entry(PyObject* dict, std::string_view key, PyRef value) {
    if (!value) return false;
    const PyRef key_object = text_object(key);
    return key_object && PyDict_SetItem(dict, key_object.get(), value.get()) == 0;
}

}  // namespace

// release() on an empty result yields null, matching the exception raise_result_failure has just
// set.
PyObject* finish_result(PyRef result) {
    if (!result) raise_result_failure();
    return result.release();
}

PyRef text_object(std::string_view text) {
    return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyRef production_list(std::span<const Production> productions) {
    return list_of(productions, [](const Production& production) -> PyRef {
        PyRef lhs = text_object(production.lhs);
        if (!lhs) return {};
        PyRef rhs = symbol_list(production.rhs);
        if (!rhs) return {};
        return tuple_of(std::move(lhs), std::move(rhs));
    });
}

PyObject* productions_result(std::span<const Production> productions) {
    return finish_result(production_list(productions));
}

PyObject* tagged_rules_result(std::span<const TaggedRule> rules) {
    return finish_result(list_of(rules, [](const TaggedRule& rule) -> PyRef {
        PyRef lhs = text_object(rule.lhs);
        if (!lhs) return {};
        PyRef rhs = symbol_list(rule.rhs);
        if (!rhs) return {};
        PyRef tag = PyRef::steal(PyLong_FromLong(rule.tag));
        if (!tag) return {};
        return tuple_of(std::move(lhs), std::move(rhs), std::move(tag));
    }));
}

PyObject* parse_result(const std::optional<std::vector<std::int32_t>>& tags) {
    // Py_RETURN_NONE returns a new reference to None, so "no parse" never passes through
    // finish_result.
    if (!tags) Py_RETURN_NONE;
    return finish_result(list_of(*tags, [](std::int32_t tag) { return PyRef::steal(PyLong_FromLong(tag)); }));
}

PyObject* metrics_result(const ScoreMetrics& metrics) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (dict) {
        for (const auto& [key, value] : metrics.entries()) {
            if (!set_entry(dict.get(), key, PyRef::steal(PyFloat_FromDouble(value)))) {
                dict = PyRef();
                break;
            }
        }
    }
    return finish_result(std::move(dict));
}

PyObject* induction_result(const InductionResult& result) {
    PyRef dict = PyRef::steal(PyDict_New());
    // The && chain stops at the first failed entry, so no later value is built while an exception
    // is set. "grammar" holds one rendered str per production, and "productions" holds the same
    // productions as tuples.
    const bool built =
        dict && set_entry(dict.get(), "strategy", text_object(result.strategy)) &&
        set_entry(dict.get(), "bpc", PyRef::steal(PyFloat_FromDouble(result.bpc))) &&
        set_entry(dict.get(), "grammar",
                  list_of(result.productions,
                          [](const Production& production) { return text_object(render_production(production)); })) &&
        set_entry(dict.get(), "productions", production_list(result.productions));
    if (!built) dict = PyRef();
    return finish_result(std::move(dict));
}

}  // namespace engine::boundary
