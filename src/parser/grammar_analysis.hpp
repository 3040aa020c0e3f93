// grammar_analysis.hpp — what a tagged rule list derives, worked out before the
// parser's tables are built: which symbols count, how long their strings are.
//
// The rules are read once into integers: symbols numbered in first-mention order,
// binary rules as triples, and rules of one single-character symbol as terminal
// rules; any other rule can never apply and is not read. Then, in this order:
// - Productive symbols, those that derive some string: a binary rule makes its
//   left-hand side productive once both its parts are. A rule with a part that
//   derives nothing can never apply.
// - Kept symbols: the productive ones the start symbol reaches through such rules.
//   No other symbol takes part in a derivation of the start symbol.
// - Length bounds: the longest string of each kept symbol (exact below any cycle,
//   unbounded through one), the shortest (a lower bound tightened by a few passes),
//   and the lengths it derives modulo 64, so that a string of a length the start
//   symbol cannot derive (a grammar of pairs derives even lengths only) is refused
//   before any chart is built. A loose bound is never wrong: it only narrows the
//   split points worth trying.
// - Identical symbols: symbols with the same terminal rules and the same binary
//   rules, in the same order with the same tags, derive the same spans by the same
//   derivations. The conversion makes many (a chain link per production); each
//   takes the id of the first of them, the only one represented in the tables. The
//   empty symbol, where the derivation walk stops, stays alone.
// - Numbering: the represented symbols get ids, the wide ones first (those that may
//   derive two or more characters), so that a chart keeps rows for ids
//   0 .. wide_count - 1 only.
// Every table lives in the caller's arena, which is on the stack for small grammars:
// a call that parses one short string pays for a whole preparation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adjacency.hpp"
#include "core/grammar.hpp"

namespace engine {

// A symbol of the prepared grammar, numbered wide symbols first.
using SymbolId = std::uint32_t;
inline constexpr SymbolId kNoSymbol = 0xFFFFFFFFu;
inline constexpr std::uint32_t kNoCharacter = 0xFFFFFFFFu;
// A length bound no string can reach.
inline constexpr std::size_t kUnboundedLength = std::size_t{1} << 62;

// A binary rule and a terminal rule as read, over the symbols' first-mention numbers.
struct RawBinary {
    std::uint32_t lhs, left, right;
    std::int32_t tag;
};

struct RawLexical {
    std::uint32_t code_point, lhs;
    std::int32_t tag;
};

// The tables the analysis leaves, indexed by first-mention number ("raw" symbols)
// unless said otherwise. Each step fills its own and reads those of the steps before.
struct GrammarAnalysis {
    explicit GrammarAnalysis(std::pmr::memory_resource* arena);

    // Whether both right-hand symbols of a rule derive some string.
    bool usable(const RawBinary& rule) const { return productive[rule.left] && productive[rule.right]; }
    // The raw symbol spelled as the empty string, kNoSymbol when unused.
    std::uint32_t raw_empty() const;

    std::pmr::memory_resource* memory;
    // The rules as read.
    std::pmr::unordered_map<std::string_view, std::uint32_t> ids;
    std::pmr::vector<std::string_view> names;
    std::pmr::vector<RawBinary> binary;
    std::pmr::vector<RawLexical> lexical;
    std::size_t count = 0;
    std::uint32_t raw_start = 0;
    // What derives what.
    std::pmr::vector<char> has_terminal, productive;
    std::pmr::vector<std::uint32_t> work;  // a stack, shared by the steps that walk
    Adjacency rules_by_lhs;                // usable rules of productive symbols
    std::pmr::vector<char> kept;
    std::pmr::vector<std::size_t> max_len, min_len;
    std::pmr::vector<std::uint64_t> length_residues;
    std::pmr::vector<std::uint32_t> same_as;  // the first symbol identical to each
    std::pmr::vector<char> represented;
    // The numbering: each kept symbol's id, the raw symbol each id stands for, and
    // the ids of the start symbol and of the empty symbol (kNoSymbol when unused).
    std::pmr::vector<SymbolId> id_of;
    std::pmr::vector<std::uint32_t> numbered;
    std::size_t wide_count = 0;
    SymbolId start = kNoSymbol;
    SymbolId empty = kNoSymbol;
};

// Works the analysis out for the rules and the start symbol. False, with the
// tables left part-filled, when the start symbol derives nothing.
bool analyse_grammar(std::span<const TaggedRule> rules, std::string_view start, GrammarAnalysis& analysis);

}  // namespace engine
