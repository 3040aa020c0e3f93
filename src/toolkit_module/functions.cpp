/*
 * Builds the toolkit module's table of Python functions that split grammar induction into
 * count-level steps that separate processes can run and merge. The steps are pair statistics,
 * candidate grammars, derivation and floor counts, pruning, scoring and selection, plus parse-cost
 * estimates, timed parse probes and exchange clustering. Every function binds its arguments by
 * name, converts each through argument_converted so that a failure names the argument, does the
 * work, and turns the result back into Python values, all inside guard_call. Long work runs
 * through run_stoppable so Ctrl-C can stop it, or under ReleasedInterpreter, which only lets go of
 * the interpreter lock. Counts from several runs are merged, each checked against the first for
 * the same grammar shape, before prune, score_metrics or pruning_floor use them.
 */
#include "functions.hpp"

#include <array>
#include <cstring>
#include <stdexcept>
#include <iterator>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "boundary/binding.hpp"
#include "boundary/conversion.hpp"
#include "boundary/fault_reporting.hpp"
#include "boundary/results.hpp"
#include "count_values.hpp"
#include "engine_functions.hpp"
#include "induction/candidates.hpp"
#include "induction/corpus_stats.hpp"
#include "induction/exchange_clustering.hpp"
#include "induction/pruning.hpp"
#include "induction/score_floor.hpp"
#include "induction/selection.hpp"
#include "parser/cyk_parser.hpp"
#include "pcfg_functions.hpp"
#include "released_interpreter.hpp"
#include "stoppable_call.hpp"
#include "tree_building.hpp"
#include "scoring/corpus_scoring.hpp"

namespace engine::toolkit_module {
namespace {

using Arguments = PyObject* const*;
using boundary::argument_converted;
using boundary::as_table_entry;
using boundary::BorrowedTexts;
using boundary::kCallConvention;
using boundary::PyRef;

// Each array gives the positional order and keyword names one function accepts, and its size fixes
// the size of the bound array that function fills.
constexpr std::array<const char*, 1> kPairStatsParameters{"lines"};
constexpr std::array<const char*, 1> kMergePairStatsParameters{"stats"};
constexpr std::array<const char*, 2> kCandidatesParameters{"stats", "alphabet"};
constexpr std::array<const char*, 4> kCountLinesParameters{"productions", "terminals", "start", "lines"};
constexpr std::array<const char*, 1> kMergeCountsParameters{"counts"};
constexpr std::array<const char*, 2> kPruneParameters{"productions", "counts"};
constexpr std::array<const char*, 3> kScoreMetricsParameters{"productions", "terminals", "counts"};
constexpr std::array<const char*, 4> kPruningFloorParameters{"productions", "terminals", "start", "counts"};
constexpr std::array<const char*, 2> kCannotBeatParameters{"floor", "best"};
constexpr std::array<const char*, 1> kSelectParameters{"scored"};
constexpr std::array<const char*, 3> kEstimateParseParameters{"cnf_rules", "start", "length"};
constexpr std::array<const char*, 4> kProbeParseParameters{"cnf_rules", "start", "text", "seconds"};
constexpr std::array<const char*, 5> kExchangeParameters{"sequence", "initial", "fixed", "classes", "sweeps"};

// Deduces N from the parameter list, so the bound array must have exactly one slot per parameter;
// `name` is the function name bind_arguments uses when it reports a binding error.
template <std::size_t N>
bool bind(const char* name, const std::array<const char*, N>& parameters, Arguments args, Py_ssize_t nargs,
          PyObject* kwnames, std::array<PyObject*, N>& bound) {
    return boundary::bind_arguments({name, parameters}, args, nargs, kwnames, bound);
}

// Counts that must describe the productions they are used with.
bool check_counts_fit(const DerivationCounts& counts, std::size_t production_count) {
    // The uses hold one count per production, in production order. For example, counts with 12
    // uses checked against a grammar of 10 productions raise ValueError "the counts hold uses of
    // 12 productions, but the grammar has 10".
    if (counts.uses.size() == production_count) return true;
    PyErr_Format(PyExc_ValueError, "the counts hold uses of %zu productions, but the grammar has %zu",
                 counts.uses.size(), production_count);
    return false;
}

// pair_stats: counts the character pairs of one run of lines and packs them for another process.
PyObject* pair_stats_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kPairStatsParameters.size()> bound{};
        if (!bind("pair_stats", kPairStatsParameters, args, nargs, kwnames, bound)) return nullptr;
        BorrowedTexts lines;
        // The line texts are views borrowed from the argument objects, which the caller keeps
        // alive for the whole call, including while the lock is released.
        if (!argument_converted("lines", boundary::convert_texts(bound[0], lines))) return nullptr;

        CorpusStats stats;
        // The stats are only assigned inside the lambda; if run_stoppable reports failure, the
        // half-counted stats are dropped and null is returned.
        if (!run_stoppable([&](const pcfg::StopToken&) { stats = collect_corpus_stats(lines.views()); })) {
            return nullptr;
        }
        // Packed as the tuple (boundary bytes, bigram bytes) of 16-byte entries in first-counted
        // order that count_values.hpp describes.
        return packed_stats_result(stats);
    });
}

// merge_pair_stats: each part's entries are counted after those already merged, so the parts must
// come in run order for the merged first-counted order to follow the runs.
PyObject* merge_pair_stats_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kMergePairStatsParameters.size()> bound{};
        if (!bind("merge_pair_stats", kMergePairStatsParameters, args, nargs, kwnames, bound)) return nullptr;
        std::vector<PackedPairStats> parts;
        // The first callback gets the item count and only reserves room; the second runs per item,
        // and returning false ends the conversion with the item's exception set.
        const bool converted = boundary::convert_sequence(
            bound[0], [&](std::size_t count) { parts.reserve(count); },
            [&](PyRef item) {
                PackedPairStats packed;
                // Each PackedPairStats keeps its own reference to the bytes objects in `owner`, so
                // its views stay valid after `item` is dropped.
                if (!convert_packed_stats(item.get(), packed)) return false;
                parts.push_back(std::move(packed));
                return true;
            });
        if (!argument_converted("stats", converted)) return nullptr;

        CorpusStats merged;
        {
            // Only the merge loop runs without the lock: it reads the borrowed byte runs, which
            // need no lock, and touches no Python object. Ctrl-C does not stop it.
            const ReleasedInterpreter released;
            for (const PackedPairStats& part : parts) merge_packed(part, merged);
        }
        // Packing builds Python bytes, so it runs after `released` has gone out of scope and the
        // lock is held again.
        return packed_stats_result(merged);
    });
}

// candidates: takes one packed stats tuple, normally the output of merge_pair_stats, rather than a
// list of parts.
PyObject* candidates_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kCandidatesParameters.size()> bound{};
        if (!bind("candidates", kCandidatesParameters, args, nargs, kwnames, bound)) return nullptr;
        PackedPairStats packed;
        if (!argument_converted("stats", convert_packed_stats(bound[0], packed))) return nullptr;
        BorrowedTexts alphabet;
        if (!argument_converted("alphabet", boundary::convert_texts(bound[1], alphabet))) return nullptr;

        CorpusStats stats;
        // Merging into an empty CorpusStats simply unpacks the counts, keeping their packed order.
        merge_packed(packed, stats);
        // Builds the candidates with the interpreter lock held; the result list keeps candidate
        // order.
        return candidates_result(build_candidates(stats, alphabet.views()));
    });
}

// derivation_counts and floor_counts: (productions, terminals, start, lines) in, the
// counts of the lines out, counted with the interpreter released; Ctrl-C stops them.
template <class Count, class Result>
PyObject* count_lines(const char* name, Arguments args, Py_ssize_t nargs, PyObject* kwnames, const Count& count,
                      const Result& result) {
    // Shared body of derivation_counts and floor_counts. `count` and `result` are the only
    // differences: which counting core runs and how its counts become Python values.
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kCountLinesParameters.size()> bound{};
        if (!bind(name, kCountLinesParameters, args, nargs, kwnames, bound)) return nullptr;
        std::vector<Production> productions;
        if (!argument_converted("productions", boundary::convert_productions(bound[0], productions))) {
            return nullptr;
        }
        TerminalSet terminals;
        if (!argument_converted("terminals", boundary::convert_terminal_set(bound[1], terminals))) return nullptr;
        std::string_view start;
        if (!argument_converted("start", boundary::convert_text(bound[2], start))) return nullptr;
        BorrowedTexts lines;
        if (!argument_converted("lines", boundary::convert_texts(bound[3], lines))) return nullptr;

        // The type is whatever the count returns, an outcome with ok, fault and value. It is held
        // in an optional because it can only be built inside the stoppable lambda.
        std::optional<decltype(count(productions, lines.views(), terminals, start))> counts;
        // The same production, terminal and line objects are read inside the lambda while the lock
        // is released. They are not touched from Python meanwhile, since the arguments stay
        // referenced by the caller.
        if (!run_stoppable([&](const pcfg::StopToken&) { counts.emplace(count(productions, lines.views(), terminals, start)); })) {
            return nullptr;
        }
        // A fault inside the counting core is raised as an internal fault rather than returned as
        // partial counts.
        if (!counts->ok()) {
            boundary::raise_internal_fault(counts->fault());
            return nullptr;
        }
        return result(counts->value());
    });
}

// merge_derivation_counts and merge_floor_counts: the counts of runs over the same
// grammar, added up in order; `fits` checks each against the first.
template <class Counts, class Convert, class Fits, class Result>
PyObject* merge_counts(const char* name, Arguments args, Py_ssize_t nargs, PyObject* kwnames, const Convert& convert,
                       const Fits& fits, const Result& result) {
    // Shared body of the two merge functions. The first part is taken as it is and becomes the
    // reference that every later part must fit.
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kMergeCountsParameters.size()> bound{};
        if (!bind(name, kMergeCountsParameters, args, nargs, kwnames, bound)) return nullptr;
        // Stays empty until the first part converts, which is how the lambda tells the first item
        // from the rest.
        std::optional<Counts> merged;
        const bool converted = boundary::convert_sequence(
            bound[0], [](std::size_t) {},
            [&](PyRef item) {
                Counts part;
                if (!convert(item.get(), part)) return false;
                if (!merged) {
                    merged = std::move(part);
                    return true;
                }
                // `fits` sets its own ValueError; returning false ends the sequence conversion, so
                // argument_converted then reports it against "counts".
                if (!fits(part, *merged)) return false;
                // Adds the part in place, so memory holds the running total plus one part rather
                // than every part.
                merged->add(part);
                return true;
            });
        if (!argument_converted("counts", converted)) return nullptr;
        // An empty sequence gives default-constructed counts, zero uses and bytes, instead of an
        // error.
        return result(merged ? *merged : Counts{});
    });
}

// count_for_scoring is passed as it stands; its return type sets the outcome type count_lines
// holds.
PyObject* derivation_counts_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return count_lines("derivation_counts", args, nargs, kwnames, count_for_scoring, derivation_counts_result);
}

// A part fits when it holds as many production uses as the first part did.
PyObject* merge_derivation_counts_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return merge_counts<DerivationCounts>(
        "merge_derivation_counts", args, nargs, kwnames, convert_derivation_counts,
        [](const DerivationCounts& part, const DerivationCounts& first) {
            return check_counts_fit(part, first.uses.size());
        },
        derivation_counts_result);
}

// prune: the counts should be merged over the whole corpus; the uses are aligned with the
// productions by index, so their lengths must match first.
PyObject* prune_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kPruneParameters.size()> bound{};
        if (!bind("prune", kPruneParameters, args, nargs, kwnames, bound)) return nullptr;
        std::vector<Production> productions;
        if (!argument_converted("productions", boundary::convert_productions(bound[0], productions))) {
            return nullptr;
        }
        DerivationCounts counts;
        if (!argument_converted("counts", convert_derivation_counts(bound[1], counts))) return nullptr;
        if (!check_counts_fit(counts, productions.size())) return nullptr;
        return boundary::productions_result(prune_with_uses(productions, counts.uses));
    });
}

// score_metrics: the metrics come from merged counts alone, without reparsing; only the number of
// terminals is passed on, not the set itself.
PyObject* score_metrics_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kScoreMetricsParameters.size()> bound{};
        if (!bind("score_metrics", kScoreMetricsParameters, args, nargs, kwnames, bound)) return nullptr;
        std::vector<Production> productions;
        if (!argument_converted("productions", boundary::convert_productions(bound[0], productions))) {
            return nullptr;
        }
        TerminalSet terminals;
        if (!argument_converted("terminals", boundary::convert_terminal_set(bound[1], terminals))) return nullptr;
        DerivationCounts counts;
        if (!argument_converted("counts", convert_derivation_counts(bound[2], counts))) return nullptr;
        if (!check_counts_fit(counts, productions.size())) return nullptr;
        return boundary::metrics_result(metrics_from_counts(productions, terminals.size(), counts));
    });
}

PyObject* floor_counts_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    // A lambda, as the count takes a visitor the binding leaves at its default.
    const auto count = [](std::span<const Production> productions, std::span<const std::string_view> lines,
                          const TerminalSet& terminals, std::string_view start) {
        return count_for_floor(productions, lines, terminals, start);
    };
    return count_lines("floor_counts", args, nargs, kwnames, count, floor_counts_result);
}

// A floor part must match the first in both the production uses and the number of key characters.
// For example, a first part with 5 key characters and a later one with 7 raise "the counts hold 7
// key characters, but the first held 5".
PyObject* merge_floor_counts_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return merge_counts<FloorCounts>(
        "merge_floor_counts", args, nargs, kwnames, convert_floor_counts,
        [](const FloorCounts& part, const FloorCounts& first) {
            if (!check_counts_fit(part.derivations, first.derivations.uses.size())) return false;
            if (part.key_occurrences.size() == first.key_occurrences.size()) return true;
            PyErr_Format(PyExc_ValueError, "the counts hold %zu key characters, but the first held %zu",
                         part.key_occurrences.size(), first.key_occurrences.size());
            return false;
        },
        floor_counts_result);
}

// pruning_floor: returns an unrounded bpc as a float, to be compared with a rounded score through
// cannot_beat.
PyObject* pruning_floor_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kPruningFloorParameters.size()> bound{};
        if (!bind("pruning_floor", kPruningFloorParameters, args, nargs, kwnames, bound)) return nullptr;
        std::vector<Production> productions;
        if (!argument_converted("productions", boundary::convert_productions(bound[0], productions))) {
            return nullptr;
        }
        TerminalSet terminals;
        if (!argument_converted("terminals", boundary::convert_terminal_set(bound[1], terminals))) return nullptr;
        std::string_view start;
        if (!argument_converted("start", boundary::convert_text(bound[2], start))) return nullptr;
        FloorCounts counts;
        if (!argument_converted("counts", convert_floor_counts(bound[3], counts))) return nullptr;
        if (!check_counts_fit(counts.derivations, productions.size())) return nullptr;
        return PyFloat_FromDouble(pruning_floor(productions, terminals, start, counts));
    });
}

// A float, or an int taken as one.
bool convert_real(PyObject* object, double& value) {
    // A bool passes too, since Python's bool is a subclass of int, so True reads as 1.0.
    if (!PyFloat_Check(object) && !PyLong_Check(object)) {
        boundary::raise_refusal(object, "float");
        return false;
    }
    // PyFloat_AsDouble also converts an int, raising OverflowError when it is too large for a
    // double. The -1.0 check with PyErr_Occurred separates that failure from a real -1.0.
    value = PyFloat_AsDouble(object);
    return !(value == -1.0 && PyErr_Occurred());
}

// cannot_beat: both numbers may be floats or ints; the decision itself is left to the core's
// cannot_beat.
PyObject* cannot_beat_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kCannotBeatParameters.size()> bound{};
        if (!bind("cannot_beat", kCannotBeatParameters, args, nargs, kwnames, bound)) return nullptr;
        double floor = 0.0;
        double best = 0.0;
        if (!argument_converted("floor", convert_real(bound[0], floor))) return nullptr;
        if (!argument_converted("best", convert_real(bound[1], best))) return nullptr;
        return PyBool_FromLong(cannot_beat(floor, best) ? 1 : 0);
    });
}

// select: the converted candidates are moved into select_best, which picks the lowest bpc, and the
// result is built as an induction result dict.
PyObject* select_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kSelectParameters.size()> bound{};
        if (!bind("select", kSelectParameters, args, nargs, kwnames, bound)) return nullptr;
        std::vector<ScoredCandidate> scored;
        if (!argument_converted("scored", convert_scored_candidates(bound[0], scored))) return nullptr;
        return boundary::induction_result(select_best(std::move(scored)));
    });
}

// A string length: a non-negative int.
bool convert_length(PyObject* object, std::size_t& length) {
    // Python ints only, bools included; a float such as 3.0 is refused rather than truncated.
    if (!PyLong_Check(object)) {
        boundary::raise_refusal(object, "int");
        return false;
    }
    // PyLong_AsSize_t raises OverflowError for a negative int and for one above SIZE_MAX, which is
    // what enforces the non-negative rule.
    const std::size_t value = PyLong_AsSize_t(object);
    if (value == static_cast<std::size_t>(-1) && PyErr_Occurred()) return false;
    length = value;
    return true;
}

// A bytes object of native 32-bit integers (array('i').tobytes()) as integers.
bool convert_int32_run(const char* name, PyObject* object, std::vector<std::int32_t>& values) {
    // Only a bytes object is accepted here; a bytearray or memoryview gets TypeError.
    if (!PyBytes_Check(object)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected bytes of 32-bit integers", name);
        return false;
    }
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(object));
    // For example, 12 bytes give 3 integers, while 10 bytes raise ValueError.
    if (size % sizeof(std::int32_t) != 0) {
        PyErr_Format(PyExc_ValueError, "argument '%s': %zu bytes are no whole number of 32-bit integers", name,
                     size);
        return false;
    }
    values.resize(size / sizeof(std::int32_t));
    // memcpy copies the bytes in native byte order into the aligned vector storage. An empty run
    // skips the copy, as data() of an empty vector need not point anywhere.
    if (size != 0) std::memcpy(values.data(), PyBytes_AS_STRING(object), size);
    return true;
}

// Reads an int from 0 to 10**9, so the value always fits in int32. A non-int yields -1 with no
// error set and falls through to the ValueError branch.
bool convert_small_count(const char* name, PyObject* object, std::int32_t& value) {
    const long long converted = PyLong_Check(object) ? PyLong_AsLongLong(object) : -1;
    // An int beyond long long, such as 2**70, fails here with the OverflowError PyLong_AsLongLong
    // set, not with the range ValueError.
    if (converted == -1 && PyErr_Occurred()) return false;
    // For example, -3 or 2_000_000_000 reach this branch and raise ValueError naming the argument.
    if (!PyLong_Check(object) || converted < 0 || converted > 1'000'000'000) {
        PyErr_Format(PyExc_ValueError, "argument '%s': expected an int from 0 to 10**9", name);
        return false;
    }
    value = static_cast<std::int32_t>(converted);
    return true;
}

// exchange_classes: sequence and initial arrive as native int32 bytes and the classes go back the
// same way; nothing is stoppable here.
PyObject* exchange_classes_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kExchangeParameters.size()> bound{};
        if (!bind("exchange_classes", kExchangeParameters, args, nargs, kwnames, bound)) return nullptr;
        std::vector<std::int32_t> sequence, initial;
        std::int32_t fixed = 0, classes = 0, sweeps = 0;
        // The conversions run in order and stop at the first failure, whose exception is the one
        // raised.
        if (!convert_int32_run("sequence", bound[0], sequence) || !convert_int32_run("initial", bound[1], initial) ||
            !convert_small_count("fixed", bound[2], fixed) || !convert_small_count("classes", bound[3], classes) ||
            !convert_small_count("sweeps", bound[4], sweeps)) {
            return nullptr;
        }
        induction::ExchangeResult result;
        try {
            // `released` lives only inside the try block, so the lock is taken back before the
            // catch body calls PyErr_SetString, which needs the lock.
            const ReleasedInterpreter released;
            result = induction::exchange_classes(sequence, initial, fixed, classes, sweeps);
        } catch (const std::invalid_argument& refusal) {
            PyErr_SetString(PyExc_ValueError, refusal.what());
            return nullptr;
        }
        // The size is the class count times four bytes, so the caller can read the result with
        // array('i').frombytes.
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(result.classes.data()),
                                         static_cast<Py_ssize_t>(result.classes.size() * sizeof(std::int32_t)));
    });
}


// estimate_parse: gives cost bounds before any parse; it releases the lock, but Ctrl-C does not
// stop it.
PyObject* estimate_parse_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kEstimateParseParameters.size()> bound{};
        if (!bind("estimate_parse", kEstimateParseParameters, args, nargs, kwnames, bound)) return nullptr;
        std::vector<TaggedRule> rules;
        if (!argument_converted("cnf_rules", boundary::convert_tagged_rules(bound[0], rules))) return nullptr;
        std::string_view start;
        if (!argument_converted("start", boundary::convert_text(bound[1], start))) return nullptr;
        std::size_t length = 0;
        if (!argument_converted("length", convert_length(bound[2], length))) return nullptr;

        ChartEstimate estimate;
        {
            const ReleasedInterpreter released;
            estimate = estimate_parse(rules, start, length);
        }
        // Returns (table_bytes, worst_row_bytes, worst_seconds) as three floats.
        return Py_BuildValue("(ddd)", estimate.table_bytes, estimate.worst_row_bytes, estimate.worst_seconds);
    });
}

// Seconds a probe may take: a non-negative float.
bool convert_seconds(PyObject* object, double& seconds) {
    // Ints are taken as floats here too. NaN fails both comparisons and is refused along with
    // values outside 0 to 3600.
    if (!convert_real(object, seconds)) return false;
    if (!(seconds >= 0.0 && seconds <= 3600.0)) {
        PyErr_SetString(PyExc_ValueError, "seconds must be from 0 to 3600");
        return false;
    }
    return true;
}

// probe_parse: fills the chart for `text` for at most `seconds` and reports how the fill went.
PyObject* probe_parse_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kProbeParseParameters.size()> bound{};
        if (!bind("probe_parse", kProbeParseParameters, args, nargs, kwnames, bound)) return nullptr;
        std::vector<TaggedRule> rules;
        if (!argument_converted("cnf_rules", boundary::convert_tagged_rules(bound[0], rules))) return nullptr;
        std::string_view start;
        if (!argument_converted("start", boundary::convert_text(bound[1], start))) return nullptr;
        std::string_view text;
        if (!argument_converted("text", boundary::convert_text(bound[2], text))) return nullptr;
        double seconds = 0.0;
        if (!argument_converted("seconds", convert_seconds(bound[3], seconds))) return nullptr;

        FillProbe probe;
        // The parser is built inside the stoppable lambda, so preparing the rules can also be
        // stopped by Ctrl-C.
        if (!run_stoppable([&](const pcfg::StopToken&) { probe = CykParser(rules, start).probe(text, seconds); })) {
            return nullptr;
        }
        // The list is owned by the PyRef, so any early return below frees it along with the items
        // already stored in it.
        PyRef checkpoints = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(probe.checkpoints.size())));
        if (!checkpoints) return nullptr;
        for (std::size_t c = 0; c < probe.checkpoints.size(); ++c) {
            const FillCheckpoint& point = probe.checkpoints[c];
            // Each checkpoint becomes (rows, seconds, bytes held, items kept); items is passed as
            // unsigned long long to match the K format.
            PyObject* item = Py_BuildValue("(ndnK)", static_cast<Py_ssize_t>(point.rows), point.seconds,
                                           static_cast<Py_ssize_t>(point.bytes),
                                           static_cast<unsigned long long>(point.items));
            if (item == nullptr) return nullptr;
            // PyList_SET_ITEM takes over the item's reference, and fills an empty slot of the
            // fresh list.
            PyList_SET_ITEM(checkpoints.get(), static_cast<Py_ssize_t>(c), item);
        }
        // "O" adds a reference to the bool and to the list, so the tuple holds its own reference
        // while the PyRef drops the one it held.
        return Py_BuildValue("(nOO)", static_cast<Py_ssize_t>(probe.length), probe.finished ? Py_True : Py_False,
                             checkpoints.get());
    });
}

// Ends with a null entry; module_functions copies all the entries but that one. The "--" line in
// each docstring makes its first line the signature Python shows.
PyMethodDef function_table[] = {
    {"pair_stats", as_table_entry(pair_stats_function), kCallConvention,
     "pair_stats(lines)\n--\n\n"
     "Character-pair counts of a run of lines, packed: (boundary bytes, bigram bytes)."},
    {"merge_pair_stats", as_table_entry(merge_pair_stats_function), kCallConvention,
     "merge_pair_stats(stats)\n--\n\n"
     "Merges packed pair counts of consecutive runs, given in run order."},
    {"candidates", as_table_entry(candidates_function), kCallConvention,
     "candidates(stats, alphabet)\n--\n\n"
     "The candidate grammars of merged pair counts: [(strategy, productions, start)]."},
    {"derivation_counts", as_table_entry(derivation_counts_function), kCallConvention,
     "derivation_counts(productions, terminals, start, lines)\n--\n\n"
     "Production uses, parse failures, failed bytes and bytes of a run of lines."},
    {"merge_derivation_counts", as_table_entry(merge_derivation_counts_function), kCallConvention,
     "merge_derivation_counts(counts)\n--\n\n"
     "Adds up derivation counts of runs of lines over the same grammar."},
    {"prune", as_table_entry(prune_function), kCallConvention,
     "prune(productions, counts)\n--\n\n"
     "The productions kept after pruning by the uses in merged derivation counts."},
    {"score_metrics", as_table_entry(score_metrics_function), kCallConvention,
     "score_metrics(productions, terminals, counts)\n--\n\n"
     "The scoring metrics dict of a grammar from the derivation counts of a whole corpus."},
    {"floor_counts", as_table_entry(floor_counts_function), kCallConvention,
     "floor_counts(productions, terminals, start, lines)\n--\n\n"
     "Derivation counts of a run of lines, with the characters of the lines that parsed\n"
     "that a floor under the scores of the grammar's prunings needs."},
    {"merge_floor_counts", as_table_entry(merge_floor_counts_function), kCallConvention,
     "merge_floor_counts(counts)\n--\n\n"
     "Adds up floor counts of runs of lines over the same grammar."},
    {"pruning_floor", as_table_entry(pruning_floor_function), kCallConvention,
     "pruning_floor(productions, terminals, start, counts)\n--\n\n"
     "A bpc no pruning of the grammar can score below (unrounded) on the corpus of the merged\n"
     "floor counts; compare it with a rounded score through cannot_beat."},
    {"cannot_beat", as_table_entry(cannot_beat_function), kCallConvention,
     "cannot_beat(floor, best)\n--\n\n"
     "Whether a candidate scoring at least `floor` can never be chosen over one scoring `best`."},
    {"select", as_table_entry(select_function), kCallConvention,
     "select(scored)\n--\n\n"
     "The induction result dict for [(strategy, pruned productions, bpc)]: the lowest bpc wins."},
    {"estimate_parse", as_table_entry(estimate_parse_function), kCallConvention,
     "estimate_parse(cnf_rules, start, length)\n--\n\n"
     "Cost bounds of parsing `length` characters with tagged CNF rules, before parsing:\n"
     "(table bytes, taken for sure; row bytes and seconds if every span were derivable)."},
    {"probe_parse", as_table_entry(probe_parse_function), kCallConvention,
     "probe_parse(cnf_rules, start, text, seconds)\n--\n\n"
     "How a fill of the predicting chart for `text` goes within `seconds`: (characters,\n"
     "finished, [(rows, seconds, bytes held, spans kept)] at 16, 32, 64, ... rows and at the end when\n"
     "finished). Rows are filled from the last position back."},
    {"exchange_classes", as_table_entry(exchange_classes_function), kCallConvention,
     "exchange_classes(sequence, initial, fixed, classes, sweeps)\n--\n\n"
     "Exchange clustering of items into classes by the class bigram likelihood. `sequence`\n"
     "and `initial` are bytes of native 32-bit integers (item ids with -1 ending each\n"
     "sequence; a class per item); items below `fixed` keep their classes to themselves.\n"
     "Returns the classes as bytes of the same form."},
    {"tree_plan", as_table_entry(tree_plan_function), kCallConvention,
     "tree_plan(rules, names, start, tree_type)\n--\n\n"
     "The recipes that turn a grammar's parse tags into trees, compiled once: rules are\n"
     "(lhs id, symbol codes, symbols, recipes) per tag."},
    {"build_tree", as_table_entry(build_tree_function), kCallConvention,
     "build_tree(plan, tags, text)\n--\n\n"
     "The tree the parse `tags` of `text` describe, or a str saying why they do not fit."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Builds the joined table once, on the first call; C++ makes that initialization of the static
// local happen only once, even with several threads.
std::span<PyMethodDef> module_functions() {
    // The count-level functions, the weighted-grammar ones, the stoppable forms of
    // the engine's long calls, then the null entry.
    static std::vector<PyMethodDef> table = [] {
        // Copies every entry but this table's closing null, so the other tables can follow it
        // directly.
        std::vector<PyMethodDef> all(std::begin(function_table), std::end(function_table) - 1);
        const std::span<const PyMethodDef> weighted = pcfg_functions();
        all.insert(all.end(), weighted.begin(), weighted.end());
        // The engine table ends without a null entry, so its entries are appended as they are.
        const std::span<const PyMethodDef> engine_calls = engine_functions();
        all.insert(all.end(), engine_calls.begin(), engine_calls.end());
        // A single null entry closes the joined table, as Python's method tables require.
        all.push_back({nullptr, nullptr, 0, nullptr});
        return all;
    }();
    // The span points into the static vector, which lives for the rest of the program, so the
    // module may keep it.
    return table;
}

}  // namespace engine::toolkit_module
