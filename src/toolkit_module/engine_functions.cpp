// engine_functions.cpp — parse_cnf, grammar_bpc and induce_full as the toolkit calls
// them: the very cores the engine module calls, taking the same arguments and
// giving the same results, but run by run_stoppable (stoppable_call.hpp), so that
// the interpreter lock is released while they work and Ctrl-C stops them within a
// few hundredths of a second. The engine module's functions hold the lock from
// start to end, and keep doing so: their behaviour is fixed.
#include "engine_functions.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "boundary/binding.hpp"
#include "boundary/conversion.hpp"
#include "boundary/fault_reporting.hpp"
#include "boundary/results.hpp"
#include "core/cnf_conversion.hpp"
#include "engine_module/parse_cache_lookup.hpp"
#include "induction/induction.hpp"
#include "parser/cyk_parser.hpp"
#include "parser/parse_cache.hpp"
#include "scoring/corpus_scoring.hpp"
#include "stoppable_call.hpp"

namespace engine::toolkit_module {
namespace {

using Arguments = PyObject* const*;
using boundary::argument_converted;
using boundary::as_table_entry;
using boundary::BorrowedTexts;
using boundary::kCallConvention;

constexpr std::array<const char*, 3> kParseCnfParameters{"s", "cnf_rules", "start"};
constexpr std::array<const char*, 4> kGrammarBpcParameters{"productions", "corpus", "terminals", "start"};
constexpr std::array<const char*, 3> kInduceFullParameters{"corpus_train", "corpus_test", "alphabet"};

// The last rule list parsed with and its prepared parser, as the engine module
// keeps them (parser/parse_cache.hpp), behind a lock: the parse runs with the
// interpreter lock released, so another thread may call meanwhile. That thread
// does not wait for the cache (it holds the interpreter lock, which the parsing
// thread needs back to finish) but parses with a parser of its own.
ParseCache parse_cache;
std::mutex parse_cache_lock;

PyObject* parse_cnf_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kParseCnfParameters.size()> bound{};
        if (!boundary::bind_arguments({"parse_cnf", kParseCnfParameters}, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        // The texts point into the argument objects, which the caller keeps alive.
        std::string_view text;
        if (!argument_converted("s", boundary::convert_text(bound[0], text))) return nullptr;
        std::optional<std::vector<std::int32_t>> tags;
        std::unique_lock cache(parse_cache_lock, std::try_to_lock);
        if (cache.owns_lock()) {
            if (!argument_converted("cnf_rules", engine_module::look_up_rules(parse_cache, bound[1]))) return nullptr;
            std::string_view start;
            if (!argument_converted("start", boundary::convert_text(bound[2], start))) return nullptr;
            if (!run_stoppable([&](const pcfg::StopToken&) { tags = parse_cache.parse(text, start); })) return nullptr;
        } else {
            std::vector<TaggedRule> rules;
            if (!argument_converted("cnf_rules", boundary::convert_tagged_rules(bound[1], rules))) return nullptr;
            std::string_view start;
            if (!argument_converted("start", boundary::convert_text(bound[2], start))) return nullptr;
            if (!run_stoppable([&](const pcfg::StopToken&) { tags = parse_cnf(text, rules, start); })) return nullptr;
        }
        return boundary::parse_result(tags);
    });
}

PyObject* grammar_bpc_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kGrammarBpcParameters.size()> bound{};
        if (!boundary::bind_arguments({"grammar_bpc", kGrammarBpcParameters}, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        std::vector<Production> productions;
        if (!argument_converted("productions", boundary::convert_productions(bound[0], productions))) return nullptr;
        BorrowedTexts corpus;
        if (!argument_converted("corpus", boundary::convert_texts(bound[1], corpus))) return nullptr;
        TerminalSet terminals;
        if (!argument_converted("terminals", boundary::convert_terminal_set(bound[2], terminals))) return nullptr;
        std::string_view start;
        if (!argument_converted("start", boundary::convert_text(bound[3], start))) return nullptr;

        std::optional<Outcome<ScoreMetrics>> outcome;
        if (!run_stoppable([&](const pcfg::StopToken&) {
                outcome.emplace(grammar_bpc(productions, corpus.views(), terminals, start));
            })) {
            return nullptr;
        }
        if (!outcome->ok()) {
            boundary::raise_internal_fault(outcome->fault());
            return nullptr;
        }
        return boundary::metrics_result(outcome->value());
    });
}

PyObject* induce_full_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary::guard_call([&]() -> PyObject* {
        std::array<PyObject*, kInduceFullParameters.size()> bound{};
        if (!boundary::bind_arguments({"induce_full", kInduceFullParameters}, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        BorrowedTexts corpus_train;
        if (!argument_converted("corpus_train", boundary::convert_texts(bound[0], corpus_train))) return nullptr;
        BorrowedTexts corpus_test;
        if (!argument_converted("corpus_test", boundary::convert_texts(bound[1], corpus_test))) return nullptr;
        BorrowedTexts alphabet;
        if (!argument_converted("alphabet", boundary::convert_texts(bound[2], alphabet))) return nullptr;

        std::optional<InductionResult> result;
        if (!run_stoppable([&](const pcfg::StopToken&) {
                result.emplace(induce_full(corpus_train.views(), corpus_test.views(), alphabet.views()));
            })) {
            return nullptr;
        }
        return boundary::induction_result(*result);
    });
}

PyObject* cancel_call_function(PyObject*, PyObject* thread) {
    const unsigned long ident = PyLong_AsUnsignedLong(thread);
    if (ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
    cancelled_threads.cancel(ident);
    Py_RETURN_NONE;
}

const PyMethodDef engine_table[] = {
    {"parse_cnf", as_table_entry(parse_cnf_function), kCallConvention,
     "parse_cnf(s, cnf_rules, start)\n--\n\n"
     "The tags of the derivation of `s` under tagged CNF rules, or None; the engine's\n"
     "parse_cnf, stopped by Ctrl-C."},
    {"grammar_bpc", as_table_entry(grammar_bpc_function), kCallConvention,
     "grammar_bpc(productions, corpus, terminals, start)\n--\n\n"
     "The scoring metrics dict of a grammar on a corpus; the engine's grammar_bpc,\n"
     "stopped by Ctrl-C."},
    {"induce_full", as_table_entry(induce_full_function), kCallConvention,
     "induce_full(corpus_train, corpus_test, alphabet)\n--\n\n"
     "The engine's whole induction (candidates, pruning, scoring, selection), stopped\n"
     "by Ctrl-C."},
    {"cancel_call", cancel_call_function, METH_O,
     "cancel_call(thread)\n--\n\n"
     "Stops the call of this module that the thread with this identifier (threading's\n"
     "ident) runs now, if any: it raises InterruptedError. For worker threads, which\n"
     "Ctrl-C does not reach; a thread that is between calls is not affected."},
};

}  // namespace

std::span<const PyMethodDef> engine_functions() { return engine_table; }

}  // namespace engine::toolkit_module
