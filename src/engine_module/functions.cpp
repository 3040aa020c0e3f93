/*
 * Defines the four Python-callable functions and the table that registers them. Each one binds its
 * vectorcall arguments to the names in its parameter array and converts them, in that order, into
 * core types. It stops with null at the first argument that fails to convert. Otherwise it runs
 * one core operation and turns the value into a Python result, while a core fault is passed to
 * raise_internal_fault and null is returned. guard_call wraps every body, and only parse_cnf keeps
 * state between calls, in its function-local static cache.
 */
#include "functions.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "boundary/binding.hpp"
#include "boundary/conversion.hpp"
#include "boundary/fault_reporting.hpp"
#include "boundary/results.hpp"
#include "core/cnf_conversion.hpp"
#include "induction/induction.hpp"
#include "parse_cache_lookup.hpp"
#include "parser/parse_cache.hpp"
#include "scoring/corpus_scoring.hpp"

namespace engine::engine_module {

using namespace boundary;

namespace {

using Arguments = PyObject* const*;

// The order of each array fixes the bound slots: bound[i] holds the argument for the i-th name, so
// the start symbol of grammar_bpc is bound[3] and that of parse_cnf is bound[2].
constexpr std::array<const char*, 2> kToCnfTaggedParameters{"productions", "terminals"};
constexpr std::array<const char*, 3> kParseCnfParameters{"s", "cnf_rules", "start"};
constexpr std::array<const char*, 4> kGrammarBpcParameters{"productions", "corpus", "terminals", "start"};
constexpr std::array<const char*, 3> kInduceFullParameters{"corpus_train", "corpus_test", "alphabet"};

PyObject* to_cnf_tagged_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_call([&]() -> PyObject* {
        std::array<PyObject*, kToCnfTaggedParameters.size()> bound{};
        if (!bind_arguments({"to_cnf_tagged", kToCnfTaggedParameters}, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        std::vector<Production> productions;
        if (!argument_converted("productions", convert_productions(bound[0], productions))) return nullptr;
        TerminalSet terminals;
        if (!argument_converted("terminals", convert_terminal_set(bound[1], terminals))) return nullptr;

        // The conversion faults on an empty right-hand side; that fault goes to
        // raise_internal_fault and the function returns null instead of a rule list.
        const auto outcome = to_cnf_tagged(productions, terminals);
        if (!outcome.ok()) {
            raise_internal_fault(outcome.fault());
            return nullptr;
        }
        return tagged_rules_result(outcome.value());
    });
}

PyObject* parse_cnf_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_call([&]() -> PyObject* {
        std::array<PyObject*, kParseCnfParameters.size()> bound{};
        if (!bind_arguments({"parse_cnf", kParseCnfParameters}, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        // The texts point into the argument objects, which the caller keeps alive.
        std::string_view text;
        if (!argument_converted("s", convert_text(bound[0], text))) return nullptr;
        // Calls repeating a rule list reuse its conversion and its prepared parser
        // (parser/parse_cache.hpp). The module lives in one interpreter, whose lock
        // every call holds.
        static ParseCache cache;
        // The cache is built on the first call and shared by every later one. A failed lookup
        // stops the call before the start symbol is converted or any parse runs.
        if (!argument_converted("cnf_rules", look_up_rules(cache, bound[1]))) return nullptr;
        // Runs none of the caller's code, so the cache's rules stay as they are.
        std::string_view start;
        if (!argument_converted("start", convert_text(bound[2], start))) return nullptr;
        // parse_result turns the cache's answer into the Python value, which the docstring gives
        // as the tag sequence or None.
        return parse_result(cache.parse(text, start));
    });
}

PyObject* grammar_bpc_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_call([&]() -> PyObject* {
        std::array<PyObject*, kGrammarBpcParameters.size()> bound{};
        if (!bind_arguments({"grammar_bpc", kGrammarBpcParameters}, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        std::vector<Production> productions;
        if (!argument_converted("productions", convert_productions(bound[0], productions))) return nullptr;
        // The corpus views are used only inside this lambda, while corpus is still in scope.
        BorrowedTexts corpus;
        if (!argument_converted("corpus", convert_texts(bound[1], corpus))) return nullptr;
        TerminalSet terminals;
        if (!argument_converted("terminals", convert_terminal_set(bound[2], terminals))) return nullptr;
        std::string_view start;
        if (!argument_converted("start", convert_text(bound[3], start))) return nullptr;

        // Scoring faults take the same path as those of to_cnf_tagged: they are raised and the
        // function returns null.
        const auto outcome = grammar_bpc(productions, corpus.views(), terminals, start);
        if (!outcome.ok()) {
            raise_internal_fault(outcome.fault());
            return nullptr;
        }
        return metrics_result(outcome.value());
    });
}

PyObject* induce_full_function(PyObject*, Arguments args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_call([&]() -> PyObject* {
        std::array<PyObject*, kInduceFullParameters.size()> bound{};
        if (!bind_arguments({"induce_full", kInduceFullParameters}, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        BorrowedTexts corpus_train;
        if (!argument_converted("corpus_train", convert_texts(bound[0], corpus_train))) return nullptr;
        BorrowedTexts corpus_test;
        if (!argument_converted("corpus_test", convert_texts(bound[1], corpus_test))) return nullptr;
        BorrowedTexts alphabet;
        if (!argument_converted("alphabet", convert_texts(bound[2], alphabet))) return nullptr;

        // The three text lists are converted in parameter order. The induction result then goes
        // straight to induction_result, with no fault branch in this function.
        return induction_result(induce_full(corpus_train.views(), corpus_test.views(), alphabet.views()));
    });
}

// The docstrings are kept word for word on purpose: callers match on them.
// The first line of each docstring is the signature the interpreter exposes as
// __text_signature__; "--" and a blank line separate it from __doc__.
PyMethodDef function_table[] = {
    {"to_cnf_tagged", as_table_entry(to_cnf_tagged_function), kCallConvention,
     "to_cnf_tagged(productions, terminals)\n--\n\n"
     "Convertit des productions naturelles en CNF tagu\u00e9e."},
    {"parse_cnf", as_table_entry(parse_cnf_function), kCallConvention,
     "parse_cnf(s, cnf_rules, start)\n--\n\n"
     "Parse a string against CNF productions; returns the tag sequence or None."},
    {"grammar_bpc", as_table_entry(grammar_bpc_function), kCallConvention,
     "grammar_bpc(productions, corpus, terminals, start)\n--\n\n"
     "Score grammars on a corpus using the native fast path (avoids Python round-trips)."},
    {"induce_full", as_table_entry(induce_full_function), kCallConvention,
     "induce_full(corpus_train, corpus_test, alphabet)\n--\n\n"
     "Pipeline complet Quill : build 3 strategies + prune + score + retourne la meilleure."},
};

}  // namespace

// Returns a span over the static table, so it stays valid for as long as the module is loaded; the
// span covers the four entries above in registration order.
std::span<PyMethodDef> module_functions() { return function_table; }

}  // namespace engine::engine_module
