// pcfg_functions.cpp — the weighted-grammar functions of the toolkit's module:
// a grammar built once and kept in a capsule, the most probable derivations, the
// inside probability and the number of derivations of a line, whole-corpus
// Viterbi and expected counts, sampling, and the corpus code (encode, decode).
//
// Every call that may run long runs the core on a worker thread while the
// calling thread waits in short slices, taking the interpreter lock between them
// to check for signals: Ctrl-C stops the work within a slice and leaves both the
// interpreter and the grammar usable.
#include "pcfg_functions.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "boundary/binding.hpp"
#include "boundary/conversion.hpp"
#include "boundary/fault_reporting.hpp"
#include "boundary/results.hpp"
#include "coding/data_code.hpp"
#include "coding/escape_code.hpp"
#include "pcfg/corpus_runs.hpp"
#include "pcfg/pcfg_parser.hpp"
#include "pcfg/sampler.hpp"
#include "pcfg/stop_token.hpp"
#include "pcfg/weighted_grammar.hpp"
#include "stoppable_call.hpp"

namespace engine::toolkit_module {
namespace {

using Arguments = PyObject* const*;
using boundary::argument_converted;
using boundary::as_table_entry;
using boundary::BorrowedTexts;
using boundary::kCallConvention;
using boundary::PyRef;
using coding::UnitKind;

// Capsule name for grammars built by weighted_grammar and reweighted_grammar. grammar_of checks it
// with PyCapsule_IsValid, so a capsule made under another name, including a coding grammar, is
// refused instead of being read as the wrong type.
constexpr const char* kGrammarCapsule = "grammar_engine.weighted_grammar";
// Capsule name for the corpus-code grammar. Because it differs from kGrammarCapsule, coding_of and
// grammar_of each refuse the other's capsules.
constexpr const char* kCodingCapsule = "grammar_engine.coding_grammar";

// N is deduced from the parameter array, so the caller's `bound` array always has exactly one slot
// per parameter name. The argument binder then fills the slots in that same order.
template <std::size_t N>
bool bind(const char* name, const std::array<const char*, N>& parameters, Arguments args, Py_ssize_t nargs,
          PyObject* kwnames, std::array<PyObject*, N>& bound) {
    // Forwards the function name and parameter names together. Each entry function then reads
    // bound[i] by position in its own parameter array, so the order of names in each
    // kGrammarParameters-style array fixes which slot is which argument.
    return boundary::bind_arguments({name, parameters}, args, nargs, kwnames, bound);
}

// ---- Arguments --------------------------------------------------------------

bool convert_reals(PyObject* object, std::vector<double>& values) {
    // Reserves once from the reported length, then converts item by item. The first item that is
    // not a real number stops the whole conversion and leaves a Python error set.
    return boundary::convert_sequence(
        object, [&](std::size_t count) { values.reserve(count); },
        [&](PyRef item) {
            // PyFloat_AsDouble accepts floats and objects convertible to float. On failure it
            // returns -1.0 with an error set.
            const double value = PyFloat_AsDouble(item.get());
            // -1.0 alone is a legal weight. Only -1.0 together with a pending error means failure,
            // so a genuine weight of -1.0 passes.
            if (value == -1.0 && PyErr_Occurred()) return false;
            values.push_back(value);
            return true;
        });
}

// Same pattern as convert_reals, but for non-negative integers such as rule multiplicities and
// production indices.
bool convert_naturals(PyObject* object, std::vector<std::uint64_t>& values) {
    return boundary::convert_sequence(
        object, [&](std::size_t count) { values.reserve(count); },
        [&](PyRef item) {
            // A negative or too-large int makes PyLong_AsUnsignedLongLong fail with an error set,
            // so for example -1 is refused rather than wrapping to 2^64-1.
            const unsigned long long value = PyLong_AsUnsignedLongLong(item.get());
            // The all-ones value is also a legal result (2^64-1). It counts as failure only when
            // an error is pending.
            if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
            values.push_back(value);
            return true;
        });
}

// Uses Python truthiness, so any object is accepted: 0, empty containers and None give false. The
// only failure is an exception raised by the object's own __bool__ or __len__.
bool convert_flag(PyObject* object, bool& flag) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    flag = truth != 0;
    return true;
}

// Demands a real int (subclasses such as bool pass PyLong_Check) and refuses floats or strings
// outright, even ones that would convert.
bool convert_size(PyObject* object, std::uint64_t& value) {
    if (!PyLong_Check(object)) {
        boundary::raise_refusal(object, "int");
        return false;
    }
    // Negative values fail here with an error set. For example, k=-3 is refused before any parsing
    // starts.
    const unsigned long long converted = PyLong_AsUnsignedLongLong(object);
    if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    value = converted;
    return true;
}

// One line: a str (its code points) or a sequence of str (its tokens).
struct LineUnits {
    // Filled only when the line is a str; holds one entry per code point, with surrogates already
    // refused.
    std::vector<std::uint32_t> code_points;
    // Filled only when the line is a sequence of str; the views it hands out borrow the Python
    // strings.
    BorrowedTexts tokens;
    // Selects which of the two members units() reads. The other member stays empty.
    UnitKind kind = UnitKind::characters;

    // Returns a view over this object's storage, not a copy, so the LineUnits must outlive every
    // parser call that uses the result.
    pcfg::Units units() const {
        return kind == UnitKind::tokens ? pcfg::Units::of_tokens(tokens.views())
                                        : pcfg::Units::characters(code_points);
    }
};

bool convert_code_points(PyObject* object, std::vector<std::uint32_t>& code_points) {
    // A negative length means the object is not a usable str; the error is already set.
    const Py_ssize_t length = PyUnicode_GetLength(object);
    if (length < 0) return false;
    // Reading through the str's kind and data reads its stored code points directly, whatever the
    // str's internal width.
    const int kind = PyUnicode_KIND(object);
    const void* data = PyUnicode_DATA(object);
    // Sized in advance so each index is written once in the loop below.
    code_points.resize(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 code_point = PyUnicode_READ(kind, data, i);
        if (code_point >= 0xD800 && code_point <= 0xDFFF) {
            PyErr_Format(PyExc_ValueError, "the text holds a lone surrogate (U+%04X) at position %zd",
                         static_cast<unsigned>(code_point), i);
            return false;
        }
        code_points[static_cast<std::size_t>(i)] = code_point;
    }
    return true;
}

// A str always means characters. Anything else is tried as a sequence of str tokens, and
// convert_texts raises the refusal when it is neither.
bool convert_line(PyObject* object, LineUnits& line) {
    if (PyUnicode_Check(object)) {
        line.kind = UnitKind::characters;
        return convert_code_points(object, line.code_points);
    }
    line.kind = UnitKind::tokens;
    return boundary::convert_texts(object, line.tokens);
}

// A corpus: lines of text (borrowed UTF-8) or lines of tokens.
struct CorpusLines {
    // Set from the grammar's units, not from the argument. A corpus of the wrong shape therefore
    // fails in conversion rather than in check_units.
    UnitKind kind = UnitKind::characters;
    // The lines when the grammar reads characters.
    BorrowedTexts texts;
    // Owns each token line's borrowed texts when the grammar reads tokens.
    std::vector<BorrowedTexts> token_lines;
    // One span per entry of token_lines. These are what the corpus functions and the encoder read.
    std::vector<pcfg::TokenLine> token_spans;
};

bool convert_corpus(PyObject* object, UnitKind kind, CorpusLines& corpus) {
    corpus.kind = kind;
    // For characters, the whole corpus must be a sequence of str, converted in one call.
    if (kind == UnitKind::characters) return boundary::convert_texts(object, corpus.texts);
    // Each item must itself be a sequence of str. The first bad line stops the conversion.
    const bool converted = boundary::convert_sequence(
        object, [&](std::size_t count) { corpus.token_lines.reserve(count); },
        [&](PyRef item) {
            BorrowedTexts tokens;
            if (!boundary::convert_texts(item.get(), tokens)) return false;
            corpus.token_lines.push_back(std::move(tokens));
            return true;
        });
    if (!converted) return false;
    // The spans are taken only after token_lines has stopped growing, because a reallocation could
    // move the BorrowedTexts whose views they hold.
    corpus.token_spans.reserve(corpus.token_lines.size());
    for (const BorrowedTexts& tokens : corpus.token_lines) corpus.token_spans.push_back(tokens.views());
    return true;
}

// ---- The weighted grammar -----------------------------------------------------

struct GrammarHandle {
    // The capsule points at this wrapper, which owns the grammar by value and is deleted only by
    // destroy_grammar.
    pcfg::WeightedGrammar grammar;
};

// Capsule destructor: frees the handle allocated in grammar_capsule once Python drops the last
// reference.
void destroy_grammar(PyObject* capsule) {
    delete static_cast<GrammarHandle*>(PyCapsule_GetPointer(capsule, kGrammarCapsule));
}

// Returns a pointer into the capsule's handle, valid while the caller holds the capsule argument.
// A null result means an error is already raised.
const pcfg::WeightedGrammar* grammar_of(PyObject* object) {
    if (!PyCapsule_IsValid(object, kGrammarCapsule)) {
        boundary::raise_refusal(object, "WeightedGrammar");
        return nullptr;
    }
    return &static_cast<GrammarHandle*>(PyCapsule_GetPointer(object, kGrammarCapsule))->grammar;
}

// Checks that a single line's shape matches the units the grammar was built for. The message tells
// the caller which shape to pass instead.
bool check_units(const pcfg::WeightedGrammar& grammar, UnitKind kind) {
    if (grammar.units() == kind) return true;
    PyErr_SetString(PyExc_TypeError, grammar.units() == UnitKind::tokens
                                         ? "this grammar reads lines of tokens: give a sequence of str"
                                         : "this grammar reads lines of characters: give a str");
    return false;
}

// Turns a core fault into ValueError and returns nullptr, so callers can write `return
// raise_fault(...)`.
PyObject* raise_fault(const InternalFault& fault) {
    PyErr_SetString(PyExc_ValueError, fault.message.c_str());
    return nullptr;
}

// A built grammar as a capsule that owns it, or the build's fault raised.
PyObject* grammar_capsule(Outcome<pcfg::WeightedGrammar>& built) {
    // A failed build raises its fault and makes no capsule.
    if (!built.ok()) return raise_fault(built.fault());
    // The grammar is moved out of the outcome into a heap handle that the capsule will own.
    auto handle = std::make_unique<GrammarHandle>(GrammarHandle{std::move(built.value())});
    // The handle is released only once the capsule exists. If PyCapsule_New fails, unique_ptr
    // frees the grammar and the error from PyCapsule_New is returned.
    PyObject* capsule = PyCapsule_New(handle.get(), kGrammarCapsule, destroy_grammar);
    if (capsule != nullptr) handle.release();
    return capsule;
}

// Parameter order here fixes the slots bound[0]..bound[6] read in weighted_grammar_function.
constexpr std::array<const char*, 7> kGrammarParameters{"cnf_rules",      "start",  "viterbi_weights",
                                                        "inside_weights", "multiplicities", "tokens", "share"};

// Converts every argument first, on the calling thread with the interpreter lock held. Only then
// does it run the build on the worker.
PyObject* weighted_grammar_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kGrammarParameters.size()> bound{};
        if (!bind("weighted_grammar", kGrammarParameters, args, nargs, kwnames, bound)) return nullptr;
        std::vector<TaggedRule> rules;
        // argument_converted takes the name of the parameter whose conversion result it is given,
        // here cnf_rules.
        if (!argument_converted("cnf_rules", boundary::convert_tagged_rules(bound[0], rules))) return nullptr;
        std::string_view start;
        if (!argument_converted("start", boundary::convert_text(bound[1], start))) return nullptr;
        std::vector<double> viterbi, inside;
        std::vector<std::uint64_t> multiplicities;
        if (!argument_converted("viterbi_weights", convert_reals(bound[2], viterbi))) return nullptr;
        if (!argument_converted("inside_weights", convert_reals(bound[3], inside))) return nullptr;
        if (!argument_converted("multiplicities", convert_naturals(bound[4], multiplicities))) return nullptr;
        bool tokens = false;
        if (!argument_converted("tokens", convert_flag(bound[5], tokens))) return nullptr;
        bool share = true;
        if (!argument_converted("share", convert_flag(bound[6], share))) return nullptr;

        // The source holds the local vectors and views declared above. These stay alive until
        // run_stoppable returns, because the calling thread waits for the worker.
        pcfg::PcfgSource source;
        source.rules = rules;
        source.start = start;
        source.viterbi_weights = viterbi;
        source.inside_weights = inside;
        source.multiplicities = multiplicities;
        // The flag chooses whether the built grammar reads characters or tokens. Later line and
        // corpus calls are checked against this choice.
        source.units = tokens ? UnitKind::tokens : UnitKind::characters;
        source.share_auxiliaries = share;
        // Filled on the worker. It is read only after run_stoppable reports that the work ran to
        // its end.
        std::optional<Outcome<pcfg::WeightedGrammar>> built;
        if (!run_stoppable([&](const pcfg::StopToken&) { built.emplace(pcfg::WeightedGrammar::build(source)); })) {
            return nullptr;
        }
        return grammar_capsule(*built);
    });
}

constexpr std::array<const char*, 4> kReweightParameters{"grammar", "viterbi_weights", "inside_weights",
                                                         "multiplicities"};

// Reads the rules from an existing grammar and only replaces the weights, returning a new capsule.
// The grammar passed in is not changed.
PyObject* reweighted_grammar_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kReweightParameters.size()> bound{};
        if (!bind("reweighted_grammar", kReweightParameters, args, nargs, kwnames, bound)) return nullptr;
        // The grammar is validated before the weight vectors are converted, so a wrong first
        // argument is reported first.
        const pcfg::WeightedGrammar* grammar = grammar_of(bound[0]);
        if (grammar == nullptr) return nullptr;
        std::vector<double> viterbi, inside;
        std::vector<std::uint64_t> multiplicities;
        if (!argument_converted("viterbi_weights", convert_reals(bound[1], viterbi))) return nullptr;
        if (!argument_converted("inside_weights", convert_reals(bound[2], inside))) return nullptr;
        if (!argument_converted("multiplicities", convert_naturals(bound[3], multiplicities))) return nullptr;
        std::optional<Outcome<pcfg::WeightedGrammar>> built;
        if (!run_stoppable([&](const pcfg::StopToken&) {
                // The source grammar is only read here; the new grammar returned by with_weights
                // goes into its own capsule.
                built.emplace(grammar->with_weights(viterbi, inside, multiplicities));
            })) {
            return nullptr;
        }
        return grammar_capsule(*built);
    });
}

// Tags become a Python list of int, in the order the derivation holds them.
PyRef tags_list(std::span<const std::int32_t> tags) {
    return boundary::list_of(tags, [](std::int32_t tag) { return PyRef::steal(PyLong_FromLong(tag)); });
}

// One derivation as (log2 probability, list of tags), the element type best_derivations returns.
PyRef derivation_tuple(const pcfg::Derivation& derivation) {
    return boundary::tuple_of(PyRef::steal(PyFloat_FromDouble(derivation.log2_probability)),
                              tags_list(derivation.tags));
}

constexpr std::array<const char*, 3> kBestParameters{"grammar", "line", "k"};

// The line's shape is checked against the grammar before k is converted, so a shape error is
// reported even when k is also bad.
PyObject* best_derivations_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kBestParameters.size()> bound{};
        if (!bind("best_derivations", kBestParameters, args, nargs, kwnames, bound)) return nullptr;
        const pcfg::WeightedGrammar* grammar = grammar_of(bound[0]);
        if (grammar == nullptr) return nullptr;
        LineUnits line;
        if (!argument_converted("line", convert_line(bound[1], line))) return nullptr;
        if (!check_units(*grammar, line.kind)) return nullptr;
        std::uint64_t k = 0;
        if (!argument_converted("k", convert_size(bound[2], k))) return nullptr;
        std::vector<pcfg::Derivation> found;
        const bool ran = run_stoppable([&](const pcfg::StopToken& stop) {
            // Each call makes its own parser over the shared, read-only grammar, so calls do not
            // share parser state.
            pcfg::PcfgParser parser(*grammar);
            // k=1 takes the single-best path. If no derivation exists the list stays empty.
            if (k == 1) {
                pcfg::Derivation best;
                if (parser.most_probable(line.units(), best, &stop)) found.push_back(std::move(best));
            } else if (k > 1) {
                found = parser.k_best(line.units(), static_cast<std::size_t>(k), &stop);
            }
        });
        if (!ran) return nullptr;
        // An empty `found` gives an empty list. A failure while building any tuple is passed on
        // through finish_result.
        return boundary::finish_result(boundary::list_of(found, derivation_tuple));
    });
}

constexpr std::array<const char*, 2> kLineParameters{"grammar", "line"};

// Returns a float log2 value, or None when the parser yields no value.
PyObject* inside_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kLineParameters.size()> bound{};
        if (!bind("inside", kLineParameters, args, nargs, kwnames, bound)) return nullptr;
        const pcfg::WeightedGrammar* grammar = grammar_of(bound[0]);
        if (grammar == nullptr) return nullptr;
        LineUnits line;
        if (!argument_converted("line", convert_line(bound[1], line))) return nullptr;
        if (!check_units(*grammar, line.kind)) return nullptr;
        std::optional<double> log2;
        if (!run_stoppable([&](const pcfg::StopToken& stop) {
                pcfg::PcfgParser parser(*grammar);
                log2 = parser.inside(line.units(), &stop);
            })) {
            return nullptr;
        }
        // No derivation at all yields None rather than a float such as negative infinity.
        if (!log2) Py_RETURN_NONE;
        return PyFloat_FromDouble(*log2);
    });
}

// Returns the exact derivation count as a Python int of any size, built from the count's 64-bit
// limbs.
PyObject* count_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kLineParameters.size()> bound{};
        if (!bind("count_derivations", kLineParameters, args, nargs, kwnames, bound)) return nullptr;
        const pcfg::WeightedGrammar* grammar = grammar_of(bound[0]);
        if (grammar == nullptr) return nullptr;
        LineUnits line;
        if (!argument_converted("line", convert_line(bound[1], line))) return nullptr;
        if (!check_units(*grammar, line.kind)) return nullptr;
        pcfg::BigNatural count;
        if (!run_stoppable([&](const pcfg::StopToken& stop) {
                pcfg::PcfgParser parser(*grammar);
                count = parser.count(line.units(), &stop);
            })) {
            return nullptr;
        }
        // The loop below reads the limbs least significant first, matching the little-endian flag
        // passed to _PyLong_FromByteArray.
        const std::span<const std::uint64_t> limbs = count.limbs();
        // A count with no limbs is zero.
        if (limbs.empty()) return PyLong_FromLong(0);
        // Eight bytes per limb, each limb written least significant byte first. For example, limbs
        // {5} give bytes 05 00 00 00 00 00 00 00, which is 5. Limbs {0, 1} give eight zero bytes
        // then 01, which is 2^64.
        std::vector<unsigned char> bytes(limbs.size() * 8);
        for (std::size_t i = 0; i < limbs.size(); ++i) {
            for (std::size_t b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<unsigned char>(limbs[i] >> (8 * b));
        }
        // Unsigned and little-endian, so a top byte of 0x80 or more still reads as a positive
        // number.
        return _PyLong_FromByteArray(bytes.data(), bytes.size(), /*little_endian=*/1, /*is_signed=*/0);
    });
}

// ---- Whole corpora ------------------------------------------------------------

constexpr std::array<const char*, 3> kViterbiParameters{"grammar", "lines", "derivations"};

// Wraps a count as a Python int. A null result from PyLong_FromUnsignedLongLong reaches tuple_of
// as an empty reference.
PyRef natural(std::uint64_t value) { return PyRef::steal(PyLong_FromUnsignedLongLong(value)); }

// Scores the whole corpus by most probable derivations and returns the totals. With `derivations`
// true, it also returns per line the tags of the coded derivation.
PyObject* viterbi_corpus_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kViterbiParameters.size()> bound{};
        if (!bind("viterbi_corpus", kViterbiParameters, args, nargs, kwnames, bound)) return nullptr;
        const pcfg::WeightedGrammar* grammar = grammar_of(bound[0]);
        if (grammar == nullptr) return nullptr;
        CorpusLines corpus;
        // The corpus is converted in the grammar's own units, so no separate check_units is needed
        // here.
        if (!argument_converted("lines", convert_corpus(bound[1], grammar->units(), corpus))) return nullptr;
        bool keep = false;
        if (!argument_converted("derivations", convert_flag(bound[2], keep))) return nullptr;

        pcfg::ViterbiTotals totals;
        // Per line, when kept: whether escaped whole, and the derivation's tags.
        std::vector<std::optional<std::vector<std::int32_t>>> derivations;
        if (!run_stoppable([&](const pcfg::StopToken& stop) {
                pcfg::PcfgParser parser(*grammar);
                // Left empty when derivations are not wanted, so the corpus pass receives no
                // per-line callback.
                pcfg::LineVisitor visit;
                if (keep) {
                    // Called per line with its index. The vector grows lazily to cover the highest
                    // index seen so far.
                    visit = [&](std::size_t line, const pcfg::LineOutcome& outcome) {
                        if (derivations.size() <= line) derivations.resize(line + 1);
                        // Lines escaped whole, or with no derivation, keep an empty entry, which
                        // later becomes None.
                        if (!outcome.escaped && outcome.derivation != nullptr) {
                            derivations[line] = outcome.derivation->tags;
                        }
                    };
                }
                // Picks the token or character overload by corpus kind. Both fill the same
                // ViterbiTotals.
                totals = corpus.kind == UnitKind::tokens
                             ? pcfg::viterbi_corpus(parser, std::span<const pcfg::TokenLine>(corpus.token_spans),
                                                    visit, &stop)
                             : pcfg::viterbi_corpus(parser, corpus.texts.views(), visit, &stop);
                const std::size_t count =
                    corpus.kind == UnitKind::tokens ? corpus.token_spans.size() : corpus.texts.views().size();
                // Pads to one entry per input line, so lines after the last one visited also get
                // None. The list then always has as many entries as `lines`.
                if (keep) derivations.resize(count);
            })) {
            return nullptr;
        }
        PyRef kept;
        if (keep) {
            // Each kept entry becomes a list of tags, or None for a line without a coded
            // derivation.
            kept = boundary::list_of(derivations, [](const std::optional<std::vector<std::int32_t>>& tags) {
                return tags ? tags_list(*tags) : PyRef::borrow(Py_None);
            });
        } else {
            kept = PyRef::borrow(Py_None);
        }
        // If the per-line list could not be built, the error already set is passed on through
        // finish_result. The nine-item tuple is not assembled.
        if (!kept) return boundary::finish_result(PyRef());
        // Nine items, in the order the docstring gives. The fourth, line bits, is a signed count
        // in 2^-24 steps, so it goes through PyLong_FromLongLong, while the other counts go
        // through natural.
        return boundary::finish_result(boundary::tuple_of(
            boundary::list_of(totals.uses, natural), natural(totals.cost.lines), natural(totals.cost.escaped_lines),
            PyRef::steal(PyLong_FromLongLong(totals.cost.line_bits.units)), natural(totals.lines_without_derivation),
            natural(totals.escape_leaves), natural(totals.units), natural(totals.utf8_bytes), std::move(kept)));
    });
}

constexpr std::array<const char*, 2> kExpectedParameters{"grammar", "lines"};

// Sums expected rule uses over the corpus under the inside weights. It returns them with the log2
// likelihood and line counts.
PyObject* expected_corpus_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kExpectedParameters.size()> bound{};
        if (!bind("expected_corpus", kExpectedParameters, args, nargs, kwnames, bound)) return nullptr;
        const pcfg::WeightedGrammar* grammar = grammar_of(bound[0]);
        if (grammar == nullptr) return nullptr;
        CorpusLines corpus;
        if (!argument_converted("lines", convert_corpus(bound[1], grammar->units(), corpus))) return nullptr;
        pcfg::ExpectedTotals totals;
        if (!run_stoppable([&](const pcfg::StopToken& stop) {
                pcfg::PcfgParser parser(*grammar);
                // Same dispatch by corpus kind as in viterbi_corpus_function. No per-line callback
                // is passed here.
                totals = corpus.kind == UnitKind::tokens
                             ? pcfg::expected_corpus(parser, std::span<const pcfg::TokenLine>(corpus.token_spans),
                                                     &stop)
                             : pcfg::expected_corpus(parser, corpus.texts.views(), &stop);
            })) {
            return nullptr;
        }
        // Expected uses are fractional, so each becomes a float, unlike the integer counts of
        // viterbi_corpus.
        return boundary::finish_result(boundary::tuple_of(
            boundary::list_of(totals.expected_uses, [](double value) { return PyRef::steal(PyFloat_FromDouble(value)); }),
            PyRef::steal(PyFloat_FromDouble(totals.log2_likelihood)), natural(totals.lines),
            natural(totals.lines_without_derivation)));
    });
}

constexpr std::array<const char*, 3> kDataBitsParameters{"lines", "escaped_lines", "line_bits"};

// A pure arithmetic step: rebuilds the data cost from counts a caller may have summed over chunks,
// with no grammar involved.
PyObject* data_bits_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kDataBitsParameters.size()> bound{};
        if (!bind("data_bits", kDataBitsParameters, args, nargs, kwnames, bound)) return nullptr;
        std::uint64_t lines = 0, escaped = 0;
        if (!argument_converted("lines", convert_size(bound[0], lines))) return nullptr;
        if (!argument_converted("escaped_lines", convert_size(bound[1], escaped))) return nullptr;
        // line_bits may be negative, so it is read as a signed integer rather than through
        // convert_size.
        const long long units = PyLong_AsLongLong(bound[2]);
        if (units == -1 && PyErr_Occurred()) return nullptr;
        // escaped_lines greater than lines is refused. For example, lines=10 with escaped_lines=11
        // raises ValueError before any cost is computed.
        if (escaped > lines) {
            PyErr_SetString(PyExc_ValueError, "more lines escaped than there are lines");
            return nullptr;
        }
        coding::DataCost cost;
        cost.lines = lines;
        cost.escaped_lines = escaped;
        // line_bits is in 2^-24 steps, the same unit viterbi_corpus returns. It is passed through
        // unchanged.
        cost.line_bits.units = units;
        return PyFloat_FromDouble(cost.data_bits());
    });
}

constexpr std::array<const char*, 2> kEscapeBitsParameters{"line", "tokens"};

// Returns the whole-line escape cost in bits as an int, for a str or for a list of tokens.
PyObject* line_escape_bits_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kEscapeBitsParameters.size()> bound{};
        if (!bind("line_escape_bits", kEscapeBitsParameters, args, nargs, kwnames, bound)) return nullptr;
        bool tokens = false;
        // The flag is converted first because it decides how `line` must be read.
        if (!argument_converted("tokens", convert_flag(bound[1], tokens))) return nullptr;
        if (tokens) {
            BorrowedTexts line;
            if (!argument_converted("line", boundary::convert_texts(bound[0], line))) return nullptr;
            // Token lines use the token escape code.
            return PyLong_FromUnsignedLongLong(coding::tokens_line_escape_bits(line.views()));
        }
        std::string_view line;
        if (!argument_converted("line", boundary::convert_text(bound[0], line))) return nullptr;
        // Character lines are read as UTF-8 text and costed by the character escape code.
        return PyLong_FromUnsignedLongLong(coding::characters_line_escape_bits(line));
    });
}

// ---- Sampling -----------------------------------------------------------------

constexpr std::array<const char*, 9> kSampleParameters{"productions", "probabilities", "terminals", "start", "tokens",
                                                       "count",       "seed",          "max_length", "max_attempts"};

// Draws `count` strings from a grammar given by productions and their probabilities. The sampler
// is built and run on the worker thread.
PyObject* sample_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kSampleParameters.size()> bound{};
        if (!bind("sample", kSampleParameters, args, nargs, kwnames, bound)) return nullptr;
        std::vector<Production> productions;
        if (!argument_converted("productions", boundary::convert_productions(bound[0], productions))) return nullptr;
        std::vector<double> probabilities;
        if (!argument_converted("probabilities", convert_reals(bound[1], probabilities))) return nullptr;
        TerminalSet terminals;
        if (!argument_converted("terminals", boundary::convert_terminal_set(bound[2], terminals))) return nullptr;
        std::string_view start;
        if (!argument_converted("start", boundary::convert_text(bound[3], start))) return nullptr;
        bool tokens = false;
        if (!argument_converted("tokens", convert_flag(bound[4], tokens))) return nullptr;
        // All four limits must be non-negative ints. The seed makes the draw repeatable for the
        // same grammar and limits.
        std::uint64_t count = 0, seed = 0, max_length = 0, max_attempts = 0;
        if (!argument_converted("count", convert_size(bound[5], count))) return nullptr;
        if (!argument_converted("seed", convert_size(bound[6], seed))) return nullptr;
        if (!argument_converted("max_length", convert_size(bound[7], max_length))) return nullptr;
        if (!argument_converted("max_attempts", convert_size(bound[8], max_attempts))) return nullptr;

        pcfg::SamplerSource source;
        source.productions = productions;
        source.probabilities = probabilities;
        // The source points at the local terminal set, which lives until run_stoppable returns.
        source.terminals = &terminals;
        source.start = start;
        source.units = tokens ? UnitKind::tokens : UnitKind::characters;
        pcfg::SampleLimits limits;
        limits.max_length = static_cast<std::size_t>(max_length);
        limits.max_attempts = static_cast<std::size_t>(max_attempts);
        std::optional<Outcome<std::vector<pcfg::Sample>>> samples;
        // Holds a fault from building the sampler. In that case `samples` stays empty.
        std::optional<InternalFault> fault;
        if (!run_stoppable([&](const pcfg::StopToken& stop) {
                auto sampler = pcfg::Sampler::build(source);
                // A sampler that cannot be built records its fault and skips sampling.
                if (!sampler.ok()) {
                    fault = sampler.fault();
                    return;
                }
                samples.emplace(sampler.value().sample(static_cast<std::size_t>(count), seed, limits, &stop));
            })) {
            return nullptr;
        }
        // The build fault is checked before `samples` is dereferenced, because `samples` is empty
        // whenever `fault` is set.
        if (fault) return raise_fault(*fault);
        if (!samples->ok()) return raise_fault(samples->fault());
        return boundary::finish_result(boundary::list_of(samples->value(), [&](const pcfg::Sample& sample) {
            // For token grammars each sample is a list of str; for character grammars it is one
            // str.
            PyRef units = tokens ? boundary::list_of(sample.tokens,
                                                     [](const std::string& token) {
                                                         return boundary::text_object(token);
                                                     })
                                 : boundary::text_object(sample.text);
            // A failed text conversion yields an empty reference, which makes the outer list_of
            // fail.
            if (!units) return PyRef();
            return boundary::tuple_of(
                std::move(units), boundary::list_of(sample.productions, [](std::uint32_t index) {
                    return PyRef::steal(PyLong_FromUnsignedLong(index));
                }));
        }));
    });
}

// ---- The corpus code ----------------------------------------------------------

struct CodingHandle {
    // Owned by value, like GrammarHandle, and freed only by destroy_coding.
    coding::CodingGrammar grammar;
};

// Capsule destructor: frees the handle made in coding_grammar_function when the capsule is
// collected.
void destroy_coding(PyObject* capsule) {
    delete static_cast<CodingHandle*>(PyCapsule_GetPointer(capsule, kCodingCapsule));
}

// Returns a pointer into the capsule, valid while the caller holds it. A null result means an
// error is already raised.
const coding::CodingGrammar* coding_of(PyObject* object) {
    if (!PyCapsule_IsValid(object, kCodingCapsule)) {
        boundary::raise_refusal(object, "CodingGrammar");
        return nullptr;
    }
    return &static_cast<CodingHandle*>(PyCapsule_GetPointer(object, kCodingCapsule))->grammar;
}

// A right-hand item: an int (a nonterminal), a str (a terminal) or None (the escape).
bool convert_coding_symbol(PyObject* object, coding::CodingSymbol& symbol) {
    // None is tested first because it is neither an int nor a str.
    if (object == Py_None) {
        symbol.kind = coding::CodingSymbol::Kind::escape;
        return true;
    }
    // An int is tested before text and read as a nonterminal index. Negative ints fail in
    // PyLong_AsUnsignedLong with an error set.
    if (PyLong_Check(object)) {
        const unsigned long value = PyLong_AsUnsignedLong(object);
        if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
        symbol.kind = coding::CodingSymbol::Kind::nonterminal;
        symbol.nonterminal = static_cast<std::uint32_t>(value);
        return true;
    }
    std::string_view text;
    // Anything that is neither None nor an int must be text. Any other object is refused by
    // convert_text.
    if (!boundary::convert_text(object, text)) return false;
    symbol.kind = coding::CodingSymbol::Kind::terminal;
    // The terminal is copied into the symbol, so the production does not borrow the Python str.
    symbol.text.assign(text);
    return true;
}

bool convert_coding_production(PyObject* object, coding::CodingProduction& production) {
    // PyTuple_GET_ITEM does no checking of its own, so it is used only after check_tuple has
    // passed for a 3-tuple.
    if (!boundary::check_tuple(object, 3)) return false;
    // Item 0, the left-hand nonterminal, must be a non-negative int.
    const unsigned long lhs = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(object, 0));
    if (lhs == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    production.lhs = static_cast<std::uint32_t>(lhs);
    // Item 1 is any sequence of symbols. The first bad symbol stops the conversion.
    const bool converted = boundary::convert_sequence(
        PyTuple_GET_ITEM(object, 1), [&](std::size_t count) { production.rhs.reserve(count); },
        [&](PyRef item) {
            coding::CodingSymbol symbol;
            if (!convert_coding_symbol(item.get(), symbol)) return false;
            production.rhs.push_back(std::move(symbol));
            return true;
        });
    if (!converted) return false;
    // Item 2, the frequency, must be a non-negative int.
    const unsigned long frequency = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(object, 2));
    if (frequency == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    production.frequency = static_cast<std::uint32_t>(frequency);
    return true;
}

constexpr std::array<const char*, 4> kCodingParameters{"productions", "nonterminal_count", "start", "tokens"};

// Builds the corpus-code grammar directly on the calling thread, without run_stoppable, and wraps
// it in a capsule like grammar_capsule does.
PyObject* coding_grammar_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kCodingParameters.size()> bound{};
        if (!bind("coding_grammar", kCodingParameters, args, nargs, kwnames, bound)) return nullptr;
        std::vector<coding::CodingProduction> productions;
        // Each item must be a (lhs, rhs, frequency) 3-tuple. The first bad item fails the whole
        // argument.
        const bool converted = boundary::convert_sequence(
            bound[0], [&](std::size_t count) { productions.reserve(count); },
            [&](PyRef item) {
                coding::CodingProduction production;
                if (!convert_coding_production(item.get(), production)) return false;
                productions.push_back(std::move(production));
                return true;
            });
        if (!argument_converted("productions", converted)) return nullptr;
        std::uint64_t count = 0, start = 0;
        if (!argument_converted("nonterminal_count", convert_size(bound[1], count))) return nullptr;
        if (!argument_converted("start", convert_size(bound[2], start))) return nullptr;
        bool tokens = false;
        if (!argument_converted("tokens", convert_flag(bound[3], tokens))) return nullptr;
        // The productions are moved into the builder. Nonterminal count and start are passed as
        // 32-bit values.
        auto built = coding::CodingGrammar::build(std::move(productions), static_cast<std::uint32_t>(count),
                                                  static_cast<std::uint32_t>(start),
                                                  tokens ? UnitKind::tokens : UnitKind::characters);
        if (!built.ok()) return raise_fault(built.fault());
        auto handle = std::make_unique<CodingHandle>(CodingHandle{std::move(built.value())});
        PyObject* capsule = PyCapsule_New(handle.get(), kCodingCapsule, destroy_coding);
        // Same ownership hand-off as grammar_capsule: the handle is released only once the capsule
        // owns it.
        if (capsule != nullptr) handle.release();
        return capsule;
    });
}

constexpr std::array<const char*, 3> kEncodeParameters{"grammar", "lines", "derivations"};

// Encodes the lines with the coding grammar. Each line is coded along its derivation, or spelled
// whole by the escape when its derivation is None.
PyObject* encode_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kEncodeParameters.size()> bound{};
        if (!bind("encode_lines", kEncodeParameters, args, nargs, kwnames, bound)) return nullptr;
        const coding::CodingGrammar* grammar = coding_of(bound[0]);
        if (grammar == nullptr) return nullptr;
        CorpusLines corpus;
        // Lines are read in the coding grammar's units.
        if (!argument_converted("lines", convert_corpus(bound[1], grammar->units(), corpus))) return nullptr;
        // Per line: None (escaped whole) or the production indices in pre-order.
        std::vector<std::optional<std::vector<std::uint32_t>>> derivations;
        const bool converted = boundary::convert_sequence(
            bound[2], [&](std::size_t count) { derivations.reserve(count); },
            [&](PyRef item) {
                // None marks a line to be spelled whole and is stored as an empty optional.
                if (item.get() == Py_None) {
                    derivations.emplace_back();
                    return true;
                }
                std::vector<std::uint64_t> indices;
                // Production indices are read as non-negative ints, then kept as 32-bit values.
                if (!convert_naturals(item.get(), indices)) return false;
                derivations.emplace_back(std::vector<std::uint32_t>(indices.begin(), indices.end()));
                return true;
            });
        if (!argument_converted("derivations", converted)) return nullptr;
        const std::size_t count =
            corpus.kind == UnitKind::tokens ? corpus.token_spans.size() : corpus.texts.views().size();
        // There must be exactly one derivation entry per line. For example, 3 lines with 2
        // derivations raise "2 derivations for 3 lines".
        if (derivations.size() != count) {
            PyErr_Format(PyExc_ValueError, "%zu derivations for %zu lines", derivations.size(), count);
            return nullptr;
        }
        // Each LineToCode borrows its text or token span from the corpus, so `corpus` must stay
        // alive through encoding.
        std::vector<coding::LineToCode> lines(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (corpus.kind == UnitKind::tokens) {
                lines[i].tokens = corpus.token_spans[i];
            } else {
                lines[i].text = corpus.texts.views()[i];
            }
            // A line is escaped exactly when its derivation entry was None.
            lines[i].escaped = !derivations[i].has_value();
            if (derivations[i]) lines[i].derivation = *derivations[i];
        }
        std::optional<Outcome<std::vector<std::uint8_t>>> code;
        if (!run_stoppable([&](const pcfg::StopToken& stop) { code.emplace(coding::encode_lines(*grammar, lines, &stop)); })) {
            return nullptr;
        }
        // A fault from the encoder becomes ValueError. Otherwise the code bytes are copied into a
        // new bytes object.
        if (!code->ok()) return raise_fault(code->fault());
        const std::vector<std::uint8_t>& bytes = code->value();
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
    });
}

constexpr std::array<const char*, 5> kDecodeParameters{"grammar", "data", "max_lines", "max_units", "max_nodes"};

// Decodes a corpus code back into lines of the coding grammar's units. The three limits bound the
// decoder's work.
PyObject* decode_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kDecodeParameters.size()> bound{};
        if (!bind("decode_lines", kDecodeParameters, args, nargs, kwnames, bound)) return nullptr;
        const coding::CodingGrammar* grammar = coding_of(bound[0]);
        if (grammar == nullptr) return nullptr;
        // Only an actual bytes object is accepted. Other buffer types are refused.
        if (!PyBytes_Check(bound[1])) {
            boundary::raise_refusal(bound[1], "bytes");
            // Passes false so the refusal is reported under the argument name `data`, the same way
            // failed conversions are. Its result is discarded.
            static_cast<void>(argument_converted("data", false));
            return nullptr;
        }
        // The span below points into this bytes object's buffer, which stays alive because the
        // caller holds the argument for the whole call.
        const PyRef data = PyRef::borrow(bound[1]);
        const std::span<const std::uint8_t> code(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.get())),
                                                 static_cast<std::size_t>(PyBytes_GET_SIZE(data.get())));
        coding::DecodeLimits limits;
        // Each limit must be a non-negative int. They are stored straight into the decoder's
        // limits.
        if (!argument_converted("max_lines", convert_size(bound[2], limits.max_lines))) return nullptr;
        if (!argument_converted("max_units", convert_size(bound[3], limits.max_units))) return nullptr;
        if (!argument_converted("max_nodes", convert_size(bound[4], limits.max_nodes))) return nullptr;
        std::optional<Outcome<coding::DecodedLines>> decoded;
        if (!run_stoppable(
                [&](const pcfg::StopToken& stop) { decoded.emplace(coding::decode_lines(*grammar, code, limits, &stop)); })) {
            return nullptr;
        }
        // Malformed data, or data exceeding a limit, comes back as a fault and is raised as
        // ValueError.
        if (!decoded->ok()) return raise_fault(decoded->fault());
        const coding::DecodedLines& lines = decoded->value();
        // Token grammars return a list of token lists. Character grammars return a list of str.
        if (grammar->units() == UnitKind::tokens) {
            return boundary::finish_result(boundary::list_of(lines.tokens, [](const std::vector<std::string>& tokens) {
                return boundary::list_of(tokens, [](const std::string& token) { return boundary::text_object(token); });
            }));
        }
        return boundary::finish_result(
            boundary::list_of(lines.texts, [](const std::string& text) { return boundary::text_object(text); }));
    });
}

// Each docstring starts with "name(signature)\n--\n\n", the form CPython reads as the function's
// text signature for introspection.
PyMethodDef pcfg_table[] = {
    {"weighted_grammar", as_table_entry(weighted_grammar_function), kCallConvention,
     "weighted_grammar(cnf_rules, start, viterbi_weights, inside_weights, multiplicities, tokens, share)\n--\n\n"
     "A weighted grammar over tagged CNF rules, with log2 weights per tag (empty inside weights:\n"
     "the Viterbi ones; empty multiplicities: 1 each), reading characters or tokens; `share`:\n"
     "alike auxiliary symbols shared (inside sums may then round otherwise)."},
    {"reweighted_grammar", as_table_entry(reweighted_grammar_function), kCallConvention,
     "reweighted_grammar(grammar, viterbi_weights, inside_weights, multiplicities)\n--\n\n"
     "The weighted grammar with other weights for the same tags: what weighted_grammar would\n"
     "make of the same rules with them, without reading the rules again."},
    {"best_derivations", as_table_entry(best_derivations_function), kCallConvention,
     "best_derivations(grammar, line, k)\n--\n\n"
     "Up to k most probable derivations of a line (str, or list of tokens), most probable\n"
     "first: [(log2 probability, tags in pre-order)]."},
    {"inside", as_table_entry(inside_function), kCallConvention,
     "inside(grammar, line)\n--\n\n"
     "log2 of the sum over the line's derivations (inside weights), or None when there is none."},
    {"count_derivations", as_table_entry(count_function), kCallConvention,
     "count_derivations(grammar, line)\n--\n\n"
     "The exact number of derivations of the line, each times its rules' multiplicities."},
    {"viterbi_corpus", as_table_entry(viterbi_corpus_function), kCallConvention,
     "viterbi_corpus(grammar, lines, derivations)\n--\n\n"
     "Most probable derivations of a corpus: (uses per tag, lines, lines escaped whole, line bits\n"
     "in 2^-24 steps, lines without derivation, escape leaves, units, UTF-8 bytes, and per line\n"
     "the tags of its coded derivation or None when escaped whole, if `derivations`)."},
    {"expected_corpus", as_table_entry(expected_corpus_function), kCallConvention,
     "expected_corpus(grammar, lines)\n--\n\n"
     "Expected uses per tag over a corpus: (uses, log2 likelihood, lines, lines without derivation)."},
    {"data_bits", as_table_entry(data_bits_function), kCallConvention,
     "data_bits(lines, escaped_lines, line_bits)\n--\n\n"
     "The corpus code's data length in bits from its counts (line bits in 2^-24 steps)."},
    {"line_escape_bits", as_table_entry(line_escape_bits_function), kCallConvention,
     "line_escape_bits(line, tokens)\n--\n\n"
     "The bits of a line spelled whole by the escape code."},
    {"sample", as_table_entry(sample_function), kCallConvention,
     "sample(productions, probabilities, terminals, start, tokens, count, seed, max_length, max_attempts)\n--\n\n"
     "`count` strings drawn from the grammar: [(text or tokens, production indices in pre-order)]."},
    {"coding_grammar", as_table_entry(coding_grammar_function), kCallConvention,
     "coding_grammar(productions, nonterminal_count, start, tokens)\n--\n\n"
     "The grammar of the corpus code: productions (lhs, [int nonterminal | str terminal | None\n"
     "escape], frequency) over nonterminals 0 .. nonterminal_count - 1."},
    {"encode_lines", as_table_entry(encode_function), kCallConvention,
     "encode_lines(grammar, lines, derivations)\n--\n\n"
     "The corpus code of the lines: per line its derivation (production indices in pre-order)\n"
     "or None to spell it whole."},
    {"decode_lines", as_table_entry(decode_function), kCallConvention,
     "decode_lines(grammar, data, max_lines, max_units, max_nodes)\n--\n\n"
     "The lines a corpus code holds (str, or lists of tokens)."},
};

}  // namespace

// Exposes the table as a read-only span, for merging into the module's function table.
std::span<const PyMethodDef> pcfg_functions() { return pcfg_table; }

}  // namespace engine::toolkit_module
