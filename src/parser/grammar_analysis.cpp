#include "grammar_analysis.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>

#include "core/utf8.hpp"

namespace engine {
namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
    return std::min(a + b, kUnboundedLength);  // both operands are at most 2^62
}

// Interns every symbol that a usable rule mentions: binary rules and rules of one
// single-character symbol; any other rule can never apply. False when the start
// symbol is not among them.
bool intern_rules(std::span<const TaggedRule> rules, std::string_view start, GrammarAnalysis& w) {
    const auto intern = [&](std::string_view name) {
        const auto [it, added] = w.ids.try_emplace(name, static_cast<std::uint32_t>(w.names.size()));
        if (added) w.names.push_back(name);
        return it->second;
    };
    w.binary.reserve(rules.size());
    for (const TaggedRule& rule : rules) {
        if (rule.rhs.size() == 1) {
            std::uint32_t code_point = 0;
            // A symbol of any other length can never equal one character's text.
            if (utf8::single_code_point(rule.rhs[0], code_point)) {
                w.lexical.push_back({code_point, intern(rule.lhs), rule.tag});
            }
        } else if (rule.rhs.size() == 2) {
            const std::uint32_t lhs = intern(rule.lhs);
            const std::uint32_t left = intern(rule.rhs[0]);
            const std::uint32_t right = intern(rule.rhs[1]);
            w.binary.push_back({lhs, left, right, rule.tag});
        }
    }
    const auto start_found = w.ids.find(start);
    if (start_found == w.ids.end()) return false;
    w.count = w.names.size();
    w.raw_start = start_found->second;
    return true;
}

// Productive symbols: those that derive at least one string. A binary rule makes
// its left-hand side productive once both its children are.
void find_productive(GrammarAnalysis& w) {
    const std::pmr::vector<RawBinary>& binary = w.binary;
    w.has_terminal.assign(w.count, 0);
    w.productive.assign(w.count, 0);
    for (const RawLexical& entry : w.lexical) {
        w.has_terminal[entry.lhs] = 1;
        if (!w.productive[entry.lhs]) w.productive[entry.lhs] = 1, w.work.push_back(entry.lhs);
    }
    Pairs child_to_rule(w.memory);
    child_to_rule.reserve(binary.size() * 2);
    for (std::uint32_t r = 0; r < binary.size(); ++r) {
        child_to_rule.emplace_back(binary[r].left, r);
        child_to_rule.emplace_back(binary[r].right, r);
    }
    const Adjacency rules_by_child(w.count, child_to_rule, w.memory);
    std::pmr::vector<std::uint8_t> pending(binary.size(), 2, w.memory);
    while (!w.work.empty()) {
        const std::uint32_t symbol = w.work.back();
        w.work.pop_back();
        for (const std::uint32_t r : rules_by_child[symbol]) {
            if (--pending[r] == 0 && !w.productive[binary[r].lhs]) {
                w.productive[binary[r].lhs] = 1;
                w.work.push_back(binary[r].lhs);
            }
        }
    }
}

// Indexes the usable rules of productive symbols by left-hand side, then keeps the
// symbols reachable from the start through them.
void find_reachable(GrammarAnalysis& w) {
    const std::pmr::vector<RawBinary>& binary = w.binary;
    Pairs lhs_to_rule(w.memory);
    for (std::uint32_t r = 0; r < binary.size(); ++r) {
        if (w.productive[binary[r].lhs] && w.usable(binary[r])) lhs_to_rule.emplace_back(binary[r].lhs, r);
    }
    w.rules_by_lhs = Adjacency(w.count, lhs_to_rule, w.memory);
    w.kept.assign(w.count, 0);
    w.kept[w.raw_start] = 1;
    w.work.assign(1, w.raw_start);
    while (!w.work.empty()) {
        const std::uint32_t symbol = w.work.back();
        w.work.pop_back();
        for (const std::uint32_t r : w.rules_by_lhs[symbol]) {
            for (const std::uint32_t child : {binary[r].left, binary[r].right}) {
                if (!w.kept[child]) w.kept[child] = 1, w.work.push_back(child);
            }
        }
    }
}

// Longest derivable length of each kept symbol: exact below any cycle, unbounded
// through one. A symbol is finished once all its rules' children are.
void bound_longest(GrammarAnalysis& w) {
    const std::pmr::vector<RawBinary>& binary = w.binary;
    w.max_len.assign(w.count, kUnboundedLength);
    std::pmr::vector<std::size_t> unfinished(w.count, 0, w.memory);
    Pairs child_to_parent(w.memory);
    for (std::uint32_t symbol = 0; symbol < w.count; ++symbol) {
        if (!w.kept[symbol]) continue;
        for (const std::uint32_t r : w.rules_by_lhs[symbol]) {
            child_to_parent.emplace_back(binary[r].left, symbol);
            child_to_parent.emplace_back(binary[r].right, symbol);
            unfinished[symbol] += 2;
        }
    }
    const Adjacency parents(w.count, child_to_parent, w.memory);
    const auto finish = [&](std::uint32_t symbol) {
        std::size_t longest = w.has_terminal[symbol] ? 1 : 0;
        for (const std::uint32_t r : w.rules_by_lhs[symbol]) {
            longest = std::max(longest, saturating_add(w.max_len[binary[r].left], w.max_len[binary[r].right]));
        }
        w.max_len[symbol] = longest;
        w.work.push_back(symbol);
    };
    for (std::uint32_t symbol = 0; symbol < w.count; ++symbol) {
        if (w.kept[symbol] && unfinished[symbol] == 0) finish(symbol);
    }
    while (!w.work.empty()) {
        const std::uint32_t symbol = w.work.back();
        w.work.pop_back();
        for (const std::uint32_t parent : parents[symbol]) {
            if (--unfinished[parent] == 0) finish(parent);
        }
    }
}

// Shortest derivable length of each kept symbol, as a lower bound (1 to begin
// with) tightened by a few passes.
void bound_shortest(GrammarAnalysis& w) {
    const std::pmr::vector<RawBinary>& binary = w.binary;
    w.min_len.assign(w.count, 1);
    for (int pass = 0; pass < 32; ++pass) {
        bool changed = false;
        for (std::uint32_t symbol = 0; symbol < w.count; ++symbol) {
            if (!w.kept[symbol] || w.has_terminal[symbol]) continue;
            std::size_t shortest = kUnboundedLength;
            for (const std::uint32_t r : w.rules_by_lhs[symbol]) {
                shortest = std::min(shortest, saturating_add(w.min_len[binary[r].left], w.min_len[binary[r].right]));
            }
            if (shortest > w.min_len[symbol]) w.min_len[symbol] = shortest, changed = true;
        }
        if (!changed) break;
    }
}

// Lengths modulo 64 as bit masks (bit r: some length is r mod 64): those of a
// concatenation, each sum of one length of each part.
std::uint64_t add_lengths(std::uint64_t a, std::uint64_t b) noexcept {
    constexpr std::uint64_t kEvery = ~std::uint64_t{0};
    if (a == 0 || b == 0) return 0;
    if (a == kEvery || b == kEvery) return kEvery;
    if (std::popcount(a) > std::popcount(b)) std::swap(a, b);
    std::uint64_t sums = 0;
    for (; a != 0 && sums != kEvery; a &= a - 1) sums |= std::rotl(b, std::countr_zero(a));
    return sums;
}

// The lengths each kept symbol can derive, modulo 64: the least solution of "a
// terminal rule gives length 1, a binary rule the sums of its parts' lengths",
// found by a work list (a mask only grows, 64 times at most).
void find_length_residues(GrammarAnalysis& w) {
    const std::pmr::vector<RawBinary>& binary = w.binary;
    w.length_residues.assign(w.count, 0);
    Pairs part_to_rule(w.memory);
    for (std::uint32_t symbol = 0; symbol < w.count; ++symbol) {
        if (!w.kept[symbol]) continue;
        for (const std::uint32_t r : w.rules_by_lhs[symbol]) {
            part_to_rule.emplace_back(binary[r].left, r);
            if (binary[r].right != binary[r].left) part_to_rule.emplace_back(binary[r].right, r);
        }
    }
    const Adjacency rules_with_part(w.count, part_to_rule, w.memory);
    w.work.clear();
    for (std::uint32_t symbol = 0; symbol < w.count; ++symbol) {
        if (w.kept[symbol] && w.has_terminal[symbol]) {
            w.length_residues[symbol] = 2;  // length 1
            w.work.push_back(symbol);
        }
    }
    while (!w.work.empty()) {
        const std::uint32_t part = w.work.back();
        w.work.pop_back();
        for (const std::uint32_t r : rules_with_part[part]) {
            const RawBinary& rule = binary[r];
            const std::uint64_t sums = add_lengths(w.length_residues[rule.left], w.length_residues[rule.right]);
            if ((sums & ~w.length_residues[rule.lhs]) == 0) continue;
            w.length_residues[rule.lhs] |= sums;
            w.work.push_back(rule.lhs);
        }
    }
}

// Symbols with the same terminal rules and the same binary rules, in the same
// order with the same tags, derive the same spans by the same derivations: each
// takes the id of the first of them (conversions make many such links, one per
// production), and only that first one is represented. The empty symbol, where
// the walk stops, stays alone.
void share_identical_symbols(GrammarAnalysis& w) {
    const std::pmr::vector<RawBinary>& binary = w.binary;
    const std::pmr::vector<RawLexical>& lexical = w.lexical;
    w.same_as.assign(w.count, 0);
    Pairs lhs_to_lexical(w.memory);
    for (std::uint32_t e = 0; e < lexical.size(); ++e) lhs_to_lexical.emplace_back(lexical[e].lhs, e);
    const Adjacency lexical_by_lhs(w.count, lhs_to_lexical, w.memory);
    const std::uint32_t raw_empty = w.raw_empty();
    std::pmr::unordered_map<std::string_view, std::uint32_t> first_with(w.memory);
    std::pmr::vector<std::uint32_t> signatures(w.memory);  // one after another
    std::pmr::vector<std::size_t> signature_at(w.count + 1, 0, w.memory);
    for (std::uint32_t symbol = 0; symbol < w.count; ++symbol) {
        w.same_as[symbol] = symbol;
        if (!w.kept[symbol] || symbol == raw_empty) continue;
        const std::size_t at = signatures.size();
        for (const std::uint32_t e : lexical_by_lhs[symbol]) {
            signatures.insert(signatures.end(), {0u, lexical[e].code_point, static_cast<std::uint32_t>(lexical[e].tag)});
        }
        for (const std::uint32_t r : w.rules_by_lhs[symbol]) {
            signatures.insert(signatures.end(),
                              {1u, binary[r].left, binary[r].right, static_cast<std::uint32_t>(binary[r].tag)});
        }
        signature_at[symbol] = at;
        signature_at[symbol + 1] = signatures.size();
    }
    for (std::uint32_t symbol = 0; symbol < w.count; ++symbol) {
        if (!w.kept[symbol] || symbol == raw_empty) continue;
        // Views into `signatures`, which no longer grows.
        const std::size_t at = signature_at[symbol];
        const std::string_view key(reinterpret_cast<const char*>(signatures.data() + at),
                                   (signature_at[symbol + 1] - at) * sizeof(std::uint32_t));
        const auto [found, added] = first_with.try_emplace(key, symbol);
        if (!added) w.same_as[symbol] = found->second;
    }
    w.represented.assign(w.kept.begin(), w.kept.end());
    for (std::uint32_t symbol = 0; symbol < w.count; ++symbol) {
        if (w.same_as[symbol] != symbol) w.represented[symbol] = 0;
    }
}

// Numbers the represented symbols, wide ones first, each group in first-mention
// order; every kept symbol takes its representative's id.
void number_symbols(GrammarAnalysis& w) {
    w.id_of.assign(w.count, kNoSymbol);
    SymbolId next = 0;
    for (const bool wide_pass : {true, false}) {
        for (std::uint32_t symbol = 0; symbol < w.count; ++symbol) {
            if (w.represented[symbol] && (w.max_len[symbol] >= 2) == wide_pass) {
                w.id_of[symbol] = next++;
                w.numbered.push_back(symbol);
            }
        }
        if (wide_pass) w.wide_count = next;
    }
    for (std::uint32_t symbol = 0; symbol < w.count; ++symbol) w.id_of[symbol] = w.id_of[w.same_as[symbol]];
    w.start = w.id_of[w.raw_start];
    if (const std::uint32_t raw_empty = w.raw_empty(); raw_empty != kNoSymbol) w.empty = w.id_of[raw_empty];
}

}  // namespace

GrammarAnalysis::GrammarAnalysis(std::pmr::memory_resource* arena)
    : memory(arena), ids(arena), names(arena), binary(arena), lexical(arena), has_terminal(arena),
      productive(arena), work(arena), rules_by_lhs(arena), kept(arena), max_len(arena), min_len(arena),
      length_residues(arena), same_as(arena), represented(arena), id_of(arena), numbered(arena) {}

std::uint32_t GrammarAnalysis::raw_empty() const {
    const auto empty = ids.find(std::string_view{});
    return empty == ids.end() ? kNoSymbol : empty->second;
}

bool analyse_grammar(std::span<const TaggedRule> rules, std::string_view start, GrammarAnalysis& analysis) {
    if (!intern_rules(rules, start, analysis)) return false;
    find_productive(analysis);
    if (!analysis.productive[analysis.raw_start]) return false;
    find_reachable(analysis);
    bound_longest(analysis);
    bound_shortest(analysis);
    find_length_residues(analysis);
    share_identical_symbols(analysis);
    number_symbols(analysis);
    return true;
}

}  // namespace engine
