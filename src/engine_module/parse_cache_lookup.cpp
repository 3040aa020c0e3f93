#include "parse_cache_lookup.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "boundary/conversion.hpp"

namespace engine::engine_module {
namespace {

PyObject* item_of(PyObject* sequence, Py_ssize_t i) noexcept {
    return PyList_CheckExact(sequence) ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i);
}

bool is_exact_sequence(PyObject* object) noexcept { return PyList_CheckExact(object) || PyTuple_CheckExact(object); }

// Whether `object` is an exact str whose UTF-8 text is `text`.
bool same_text(PyObject* object, std::string_view text) noexcept {
    if (!PyUnicode_CheckExact(object)) return false;
    Py_ssize_t size = 0;
    const char* const data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) {
        PyErr_Clear();  // no UTF-8 form: the conversion will say so
        return false;
    }
    return std::string_view(data, static_cast<std::size_t>(size)) == text;
}

// Whether `object` is, part for part, of exact built-in types and equal to `rules`.
bool equals_in_place(PyObject* object, std::span<const TaggedRule> rules) noexcept {
    // Before any list is kept the cache's is empty, as an empty list converts.
    if (!is_exact_sequence(object) || static_cast<std::size_t>(Py_SIZE(object)) != rules.size()) {
        return false;
    }
    for (std::size_t r = 0; r < rules.size(); ++r) {
        const TaggedRule& held = rules[r];
        PyObject* const rule = item_of(object, static_cast<Py_ssize_t>(r));
        if (!PyTuple_CheckExact(rule) || PyTuple_GET_SIZE(rule) != 3) return false;
        if (!same_text(PyTuple_GET_ITEM(rule, 0), held.lhs)) return false;
        PyObject* const rhs = PyTuple_GET_ITEM(rule, 1);
        if (!is_exact_sequence(rhs) || static_cast<std::size_t>(Py_SIZE(rhs)) != held.rhs.size()) return false;
        for (std::size_t s = 0; s < held.rhs.size(); ++s) {
            if (!same_text(item_of(rhs, static_cast<Py_ssize_t>(s)), held.rhs[s])) return false;
        }
        PyObject* const tag = PyTuple_GET_ITEM(rule, 2);
        if (!PyLong_CheckExact(tag)) return false;
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(tag, &overflow);
        if (overflow != 0 || value != held.tag) return false;
    }
    return true;
}

}  // namespace

bool look_up_rules(ParseCache& cache, PyObject* object) {
    if (equals_in_place(object, cache.rules())) return true;
    std::vector<TaggedRule> rules;
    if (!boundary::convert_tagged_rules(object, rules)) return false;
    cache.keep_rules(std::move(rules));
    return true;
}

}  // namespace engine::engine_module
