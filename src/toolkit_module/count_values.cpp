/*
 * Converts counting data between Python objects and the C++ counting structures. Packed pair
 * counts travel as bytes objects made of fixed-size entries: a little-endian 64-bit key at offset
 * 0 and a count at offset 8. They are read in place as string_views, and the source tuple is kept
 * in `owner` beside them. Counts are Python ints in 0..2**64-1. The tuple layouts read by the
 * convert_* functions match the ones the *_result builders produce. Each builder hands its object,
 * or an empty reference on failure, to boundary::finish_result.
 */
#include "count_values.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "boundary/conversion.hpp"
#include "boundary/results.hpp"

namespace engine::toolkit_module {
namespace {

using boundary::PyRef;

std::uint64_t read_little_endian(const char* bytes) {
    std::uint64_t value = 0;
    // Walks from byte 7 down so bytes[0] ends up lowest. For example, 01 00 00 00 00 00 00 00
    // reads as 1.
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

void write_little_endian(std::uint64_t value, char* bytes) {
    // Inverse of read_little_endian: byte i holds bits 8i..8i+7.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

bool convert_packed_run(PyObject* object, std::string_view& run) {
    if (!PyBytes_Check(object)) {
        boundary::raise_refusal(object, "bytes");
        return false;
    }
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(object));
    // A partial trailing entry is refused here; merge_run's loop bound would otherwise drop it
    // without notice.
    if (size % kPackedEntrySize != 0) {
        PyErr_Format(PyExc_ValueError, "packed pair counts hold 16-byte entries, but got %zu bytes", size);
        return false;
    }
    // No copy is made: the view points into the bytes object's buffer and is valid only while that
    // object lives.
    run = std::string_view(PyBytes_AS_STRING(object), size);
    return true;
}

void merge_run(std::string_view run, PairCounts& counts) {
    // The bound at + kPackedEntrySize <= size stops before any incomplete tail.
    for (std::size_t at = 0; at + kPackedEntrySize <= run.size(); at += kPackedEntrySize) {
        counts.add(read_little_endian(run.data() + at), read_little_endian(run.data() + at + 8));
    }
}

PyRef packed_run(const PairCounts& counts) {
    // Created with a null source so the buffer is allocated uninitialized at the exact size, then
    // filled entry by entry below.
    PyRef bytes = PyRef::steal(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(counts.size() * kPackedEntrySize)));
    if (!bytes) return {};
    char* out = PyBytes_AS_STRING(bytes.get());
    for (const PairCount& entry : counts.entries()) {
        write_little_endian(entry.key, out);
        write_little_endian(entry.count, out + 8);
        out += kPackedEntrySize;
    }
    return bytes;
}

bool convert_count(PyObject* object, std::uint64_t& count) {
    if (!PyLong_Check(object)) {
        boundary::raise_refusal(object, "int");
        return false;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    // CPython signals failure, including negative or over-large ints, by returning -1 with an
    // error set; a genuine 2**64-1 has no error set and passes.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    count = value;
    return true;
}

PyRef count_object(std::uint64_t count) { return PyRef::steal(PyLong_FromUnsignedLongLong(count)); }

// A list of ints, each 0..2**64-1.
bool convert_count_list(PyObject* object, std::vector<std::uint64_t>& counts) {
    return boundary::convert_sequence(
        object, [&](std::size_t count) { counts.reserve(count); },
        [&](PyRef item) {
            std::uint64_t count = 0;
            if (!convert_count(item.get(), count)) return false;
            counts.push_back(count);
            return true;
        });
}

PyRef count_list(std::span<const std::uint64_t> counts) { return boundary::list_of(counts, count_object); }

}  // namespace

bool convert_packed_stats(PyObject* object, PackedPairStats& packed) {
    if (!boundary::check_tuple(object, 2)) return false;
    // Element 0 holds the boundary counts and element 1 the bigram counts, the same order
    // packed_stats_result builds.
    if (!convert_packed_run(PyTuple_GET_ITEM(object, 0), packed.boundary_counts)) return false;
    if (!convert_packed_run(PyTuple_GET_ITEM(object, 1), packed.bigram_counts)) return false;
    // Stored with the views, since both views point into buffers held by this tuple's items.
    packed.owner = PyRef::borrow(object);
    return true;
}

bool convert_derivation_counts(PyObject* object, DerivationCounts& counts) {
    if (!boundary::check_tuple(object, 4)) return false;
    // Same order as derivation_counts_result. Evaluation short-circuits, so on failure earlier
    // fields may already be filled.
    return convert_count_list(PyTuple_GET_ITEM(object, 0), counts.uses) &&
           convert_count(PyTuple_GET_ITEM(object, 1), counts.parse_failures) &&
           convert_count(PyTuple_GET_ITEM(object, 2), counts.failed_bytes) &&
           convert_count(PyTuple_GET_ITEM(object, 3), counts.corpus_bytes);
}

bool convert_floor_counts(PyObject* object, FloorCounts& counts) {
    if (!boundary::check_tuple(object, 3)) return false;
    // Element 0 is itself a 4-tuple read by convert_derivation_counts.
    return convert_derivation_counts(PyTuple_GET_ITEM(object, 0), counts.derivations) &&
           convert_count(PyTuple_GET_ITEM(object, 1), counts.parsed_characters) &&
           convert_count_list(PyTuple_GET_ITEM(object, 2), counts.key_occurrences);
}

bool convert_scored_candidates(PyObject* object, std::vector<ScoredCandidate>& scored) {
    return boundary::convert_sequence(
        object, [&](std::size_t count) { scored.reserve(count); },
        [&](PyRef item) {
            // Each item is (strategy, productions, bpc).
            if (!boundary::check_tuple(item.get(), 3)) return false;
            ScoredCandidate candidate;
            std::string_view strategy;
            if (!boundary::convert_text(PyTuple_GET_ITEM(item.get(), 0), strategy)) return false;
            // Copied into an owned string, since the converted view points into the Python text
            // object.
            candidate.strategy.assign(strategy);
            if (!boundary::convert_productions(PyTuple_GET_ITEM(item.get(), 1), candidate.productions)) {
                return false;
            }
            PyObject* const bpc = PyTuple_GET_ITEM(item.get(), 2);
            // Only float objects (and subclasses) pass; an int bpc is refused.
            if (!PyFloat_Check(bpc)) {
                boundary::raise_refusal(bpc, "float");
                return false;
            }
            candidate.bpc = PyFloat_AS_DOUBLE(bpc);
            scored.push_back(std::move(candidate));
            return true;
        });
}

void merge_packed(const PackedPairStats& packed, CorpusStats& stats) {
    merge_run(packed.boundary_counts, stats.boundary_counts);
    merge_run(packed.bigram_counts, stats.bigram_counts);
}

PyObject* packed_stats_result(const CorpusStats& stats) {
    PyRef boundary_run = packed_run(stats.boundary_counts);
    // If packing fails, an empty reference goes to finish_result and the second run is not built.
    if (!boundary_run) return boundary::finish_result({});
    PyRef bigram_run = packed_run(stats.bigram_counts);
    if (!bigram_run) return boundary::finish_result({});
    // PyTuple_Pack takes its own references to both runs; the local PyRefs give theirs up on
    // return.
    return boundary::finish_result(PyRef::steal(PyTuple_Pack(2, boundary_run.get(), bigram_run.get())));
}

PyObject* derivation_counts_result(const DerivationCounts& counts) {
    const PyRef uses = count_list(counts.uses);
    const PyRef failures = count_object(counts.parse_failures);
    const PyRef failed_bytes = count_object(counts.failed_bytes);
    const PyRef corpus_bytes = count_object(counts.corpus_bytes);
    if (!uses || !failures || !failed_bytes || !corpus_bytes) return boundary::finish_result({});
    return boundary::finish_result(
        PyRef::steal(PyTuple_Pack(4, uses.get(), failures.get(), failed_bytes.get(), corpus_bytes.get())));
}

PyObject* floor_counts_result(const FloorCounts& counts) {
    // derivation_counts_result reports its own failure; nothing more to add then.
    const PyRef derivations = PyRef::steal(derivation_counts_result(counts.derivations));
    if (!derivations) return nullptr;
    const PyRef characters = count_object(counts.parsed_characters);
    const PyRef keys = count_list(counts.key_occurrences);
    if (!characters || !keys) return boundary::finish_result({});
    return boundary::finish_result(PyRef::steal(PyTuple_Pack(3, derivations.get(), characters.get(), keys.get())));
}

PyObject* candidates_result(std::span<const CandidateGrammar> candidates) {
    return boundary::finish_result(boundary::list_of(candidates, [](const CandidateGrammar& candidate) -> PyRef {
        PyRef strategy = boundary::text_object(candidate.strategy);
        if (!strategy) return {};
        PyRef productions = boundary::production_list(candidate.productions);
        if (!productions) return {};
        PyRef start = boundary::text_object(candidate.start);
        if (!start) return {};
        // Each part moves into tuple_of; any earlier empty part returns an empty reference for
        // list_of to handle.
        return boundary::tuple_of(std::move(strategy), std::move(productions), std::move(start));
    }));
}

}  // namespace engine::toolkit_module
