/*
 * Turns Python arguments into the engine's grammar types: texts, symbols, productions, tagged
 * rules and terminal sets. Each converter sets a Python error and returns false at the first item
 * that does not fit, keeping whatever it had already appended. Sequence converters pass
 * convert_sequence two callbacks, one given a count to reserve and one given each item as a PyRef.
 * Texts are views into the UTF-8 buffers held by the str objects, so BorrowedTexts keeps each
 * owner next to its view. argument_converted prefixes a failed conversion's TypeError with the
 * argument's name.
 */
#include "conversion.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace engine::boundary {
// The error messages in this file are kept word for word on purpose: callers match on them.
namespace {

bool convert_symbol(PyObject* object, Symbol& symbol) {
    std::string_view text;
    if (!convert_text(object, text)) return false;
    symbol.assign(text);
    return true;
}

// The view is used while `item` still holds its str.
bool convert_symbols(PyObject* object, std::vector<Symbol>& symbols) {
    return convert_sequence(
        object, [&](std::size_t count) { symbols.reserve(count); },
        [&](PyRef item) {
            std::string_view text;
            if (!convert_text(item.get(), text)) return false;
            symbols.emplace_back(text);
            return true;
        });
}

// PyLong_AsLong returns -1 with an error set for a non-int or for a value past C long. A bare -1
// is a valid tag, so the error check is needed. With a 64-bit long, 2**31 passes PyLong_AsLong but
// fails the range check below.
bool convert_tag(PyObject* object, std::int32_t& tag) {
    const long value = PyLong_AsLong(object);
    if (value == -1 && PyErr_Occurred()) return false;
    // C long may be wider than the tag, so the range is checked here.
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        PyErr_Format(PyExc_OverflowError, "rule tag %ld does not fit a signed 32-bit integer", value);
        return false;
    }
    tag = static_cast<std::int32_t>(value);
    return true;
}

// A reported length only sizes a reservation: it may be a lie (a user-defined
// __len__), so it never reserves more than this many items up front.
constexpr Py_ssize_t kReservationCap = Py_ssize_t{1} << 16;

}  // namespace

void raise_refusal(PyObject* object, const char* target) {
    // PyType_GetQualName returns a new reference, or null on failure. On failure the TypeError is
    // still raised, with a placeholder name.
    const PyRef type_name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!type_name) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "'<failed to extract type name>' object cannot be converted to '%s'", target);
        return;
    }
    // A list passed where a text is expected reads "'list' object cannot be converted to
    // 'PyString'".
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", type_name.get(), target);
}

std::size_t reservation_for(PyObject* sequence) {
    // An object with no length, such as a generator, makes PySequence_Size fail. Its error is
    // cleared, and nothing is reserved.
    const Py_ssize_t length = PySequence_Size(sequence);
    if (length < 0) {
        PyErr_Clear();
        return 0;
    }
    // A reported length of 1000000 reserves 65536 items.
    return static_cast<std::size_t>(std::min(length, kReservationCap));
}

bool check_tuple(PyObject* object, Py_ssize_t length) {
    // The type check comes first because PyTuple_GET_SIZE does not check its argument.
    if (!PyTuple_Check(object)) {
        raise_refusal(object, "PyTuple");
        return false;
    }
    const Py_ssize_t actual = PyTuple_GET_SIZE(object);
    if (actual != length) {
        // This is a ValueError, not a TypeError, so argument_converted passes it on without the
        // argument's name.
        PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd",
                     length, actual);
        return false;
    }
    return true;
}

void BorrowedTexts::reserve(std::size_t count) {
    // Both vectors grow together, so owners_[i] keeps alive the str that views_[i] points into.
    owners_.reserve(count);
    views_.reserve(count);
}

void BorrowedTexts::append(PyRef owner, std::string_view text) {
    owners_.push_back(std::move(owner));
    views_.push_back(text);
}

bool convert_text(PyObject* object, std::string_view& text) {
    if (!PyUnicode_Check(object)) {
        raise_refusal(object, "PyString");
        return false;
    }
    Py_ssize_t size = 0;
    // The buffer is cached inside the str object and lives only as long as that object, so the
    // caller must hold a reference while using `text`.
    const char* const data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return false;  // no UTF-8 form, e.g. a lone surrogate
    text = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

bool convert_texts(PyObject* object, BorrowedTexts& texts) {
    return convert_sequence(
        object, [&](std::size_t count) { texts.reserve(count); },
        [&](PyRef item) {
            std::string_view text;
            if (!convert_text(item.get(), text)) return false;
            // The PyRef is moved into `texts`, so the str outlives this callback and the view
            // stays valid.
            texts.append(std::move(item), text);
            return true;
        });
}

bool convert_productions(PyObject* object, std::vector<Production>& productions) {
    return convert_sequence(
        object, [&](std::size_t count) { productions.reserve(count); },
        [&](PyRef item) {
            // PyTuple_GET_ITEM is unchecked, so the length check must come first. The same holds
            // for the three-item rules below.
            if (!check_tuple(item.get(), 2)) return false;
            Production production;
            if (!convert_symbol(PyTuple_GET_ITEM(item.get(), 0), production.lhs)) return false;
            if (!convert_symbols(PyTuple_GET_ITEM(item.get(), 1), production.rhs)) return false;
            productions.push_back(std::move(production));
            return true;
        });
}

bool convert_tagged_rules(PyObject* object, std::vector<TaggedRule>& rules) {
    return convert_sequence(
        object, [&](std::size_t count) { rules.reserve(count); },
        [&](PyRef item) {
            if (!check_tuple(item.get(), 3)) return false;
            TaggedRule rule;
            if (!convert_symbol(PyTuple_GET_ITEM(item.get(), 0), rule.lhs)) return false;
            if (!convert_symbols(PyTuple_GET_ITEM(item.get(), 1), rule.rhs)) return false;
            if (!convert_tag(PyTuple_GET_ITEM(item.get(), 2), rule.tag)) return false;
            rules.push_back(std::move(rule));
            return true;
        });
}

bool convert_terminal_set(PyObject* object, TerminalSet& terminals) {
    // PyAnySet_Check accepts set, frozenset and their subclasses.
    if (!PyAnySet_Check(object)) {
        raise_refusal(object, "PySet");
        return false;
    }
    const PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) return false;
    // PyIter_Next returns null both at the end and on error. The PyErr_Occurred check below tells
    // the two apart.
    while (const PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        std::string_view text;
        if (!convert_text(item.get(), text)) return false;
        terminals.insert(text);
    }
    return !PyErr_Occurred();
}

// Only an error of exactly type TypeError is replaced. Any other error is restored unchanged, as
// is an OverflowError from convert_tag. For example, an int inside the corpus becomes "argument
// 'corpus': 'int' object cannot be converted to 'PyString'".
bool argument_converted(const char* name, bool converted) {
    if (converted) return true;
    PyRef original = PyRef::steal(PyErr_GetRaisedException());
    if (!original || Py_TYPE(original.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(original.release());
        return false;
    }
    const PyRef message = PyRef::steal(PyObject_Str(original.get()));
    if (!message) {
        // The error cannot be rendered (a user object in its arguments whose
        // __str__ fails): keep the original error rather than lose it.
        PyErr_Clear();
        PyErr_SetRaisedException(original.release());
        return false;
    }
    const PyRef text = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, message.get()));
    // If building the text or the replacement fails, that new error stands and the original is
    // dropped.
    if (!text) return false;
    PyRef replacement = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
    if (!replacement) return false;
    // GetCause returns a new reference and SetCause steals one, so the original's cause moves to
    // the replacement with the counts balanced.
    PyException_SetCause(replacement.get(), PyException_GetCause(original.get()));
    PyErr_SetRaisedException(replacement.release());
    return false;
}

}  // namespace engine::boundary
