// column_chart.hpp — the weighted chart: spans are kept by their end ("columns"),
// and within a column grouped by symbol, each group's starts in decreasing order.
// Columns are filled left to right; only spans whose symbol may begin where they
// begin, given the text before them, and may end where they end, given the unit
// after them, are kept: recursion on either side then keeps the chart linear in
// the line's length where the grammar's derivations are.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "parser/predicting_chart.hpp"
#include "parser/prepared_grammar.hpp"
#include "stop_token.hpp"
#include "weighted_grammar.hpp"

namespace engine::pcfg {

inline constexpr std::size_t kNoItem = static_cast<std::size_t>(-1);

// Set bits of a word, inline on any target (std::popcount may call a library
// routine where the instruction set is not known to have one).
inline std::uint32_t bit_count(std::uint64_t x) noexcept {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<std::uint32_t>((x * 0x0101010101010101ull) >> 56);
}

// A line as the charts read it: each position's unit id and, where the grammar
// has escape rules, the escape bits of the unit there.
struct UnitInput {
    std::vector<std::uint32_t> units;
    std::vector<double> escape_bits;
    std::size_t size() const noexcept { return units.size(); }
};

// The spans of a filled chart ("items"), each with a value of type Value. The open
// column is staged first and grouped when it is closed.
template <class Value>
class ColumnChart {
public:
    struct Group {
        SymbolId symbol;
        std::uint32_t begin, end;  // items, their starts decreasing
    };

    void reset(std::size_t length, std::size_t symbols) {
        // The last fill's mask words go back to zero one group at a time: a line
        // costs what its spans cost, not its length times the grammar's symbols.
        if (masked_) {
            for (std::size_t column = 0; column + 1 < column_groups_.size(); ++column) {
                for (const Group& group : groups(column)) masks_[column * mask_words_ + (group.symbol >> 6)] = 0;
            }
        }
        length_ = length;
        starts_.clear();
        values_.clear();
        groups_.clear();
        column_groups_.assign(1, 0);
        column_groups_.reserve(length + 1);
        mask_words_ = (symbols + 63) / 64;
        // Bit masks find a symbol's group in a column at once; where they would be
        // large, groups are searched for. Ranks are written where masks have bits.
        masked_ = length * mask_words_ <= (std::size_t{1} << 22);
        if (masked_ && masks_.size() < length * mask_words_) {
            masks_.resize(length * mask_words_, 0);
            ranks_.resize(length * mask_words_, 0);
        }
        if (slot_.size() < symbols) slot_.assign(symbols, 0);
        clear_staged();
    }

    std::size_t length() const noexcept { return length_; }
    std::size_t item_count() const noexcept { return starts_.size(); }
    std::uint32_t start(std::size_t item) const noexcept { return starts_[item]; }
    const Value& value(std::size_t item) const noexcept { return values_[item]; }

    // ---- The open column.
    void stage(SymbolId symbol, std::uint32_t start, Value&& value) {
        staged_symbols_.push_back(symbol);
        staged_starts_.push_back(start);
        staged_values_.push_back(std::move(value));
    }
    std::size_t staged_count() const noexcept { return staged_symbols_.size(); }
    SymbolId staged_symbol(std::size_t i) const noexcept { return staged_symbols_[i]; }
    const Value& staged_value(std::size_t i) const noexcept { return staged_values_[i]; }

    // Groups the staged items (staged in decreasing start order) into the next column.
    void close_column() {
        const std::size_t column = column_groups_.size() - 1;
        distinct_.clear();
        for (const SymbolId symbol : staged_symbols_) {
            if (slot_[symbol]++ == 0) distinct_.push_back(symbol);
        }
        std::sort(distinct_.begin(), distinct_.end());
        std::uint32_t offset = static_cast<std::uint32_t>(starts_.size());
        std::uint64_t* masks = masked_ ? masks_.data() + column * mask_words_ : nullptr;
        for (const SymbolId symbol : distinct_) {
            const std::uint32_t size = slot_[symbol];
            groups_.push_back({symbol, offset, offset + size});
            slot_[symbol] = offset;
            offset += size;
            if (masks != nullptr) masks[symbol >> 6] |= std::uint64_t{1} << (symbol & 63);
        }
        starts_.resize(offset);
        values_.resize(offset);
        for (std::size_t i = 0; i < staged_symbols_.size(); ++i) {
            const std::uint32_t at = slot_[staged_symbols_[i]]++;
            starts_[at] = staged_starts_[i];
            values_[at] = std::move(staged_values_[i]);
        }
        for (const SymbolId symbol : distinct_) slot_[symbol] = 0;
        if (masks != nullptr) {
            // A word's rank: the groups of symbols below it, the index of its first group.
            std::uint32_t* ranks = ranks_.data() + column * mask_words_;
            std::size_t last_word = static_cast<std::size_t>(-1);
            for (std::uint32_t rank = 0; rank < distinct_.size(); ++rank) {
                const std::size_t w = distinct_[rank] >> 6;
                if (w != last_word) ranks[w] = rank, last_word = w;
            }
        }
        column_groups_.push_back(groups_.size());
        clear_staged();
    }

    // ---- Closed columns.
    std::span<const Group> groups(std::size_t column) const noexcept {
        return {groups_.data() + column_groups_[column], groups_.data() + column_groups_[column + 1]};
    }
    // The group of `symbol` in `column`, or null.
    const Group* find(SymbolId symbol, std::size_t column) const noexcept {
        if (masked_) {
            const std::size_t slot = column * mask_words_ + (symbol >> 6);
            const std::uint64_t mask = masks_[slot];
            const std::uint64_t bit = std::uint64_t{1} << (symbol & 63);
            if ((mask & bit) == 0) return nullptr;
            return groups_.data() + column_groups_[column] + ranks_[slot] + bit_count(mask & (bit - 1));
        }
        const auto all = groups(column);
        const auto found = std::lower_bound(all.begin(), all.end(), symbol,
                                            [](const Group& g, SymbolId s) { return g.symbol < s; });
        return found != all.end() && found->symbol == symbol ? &*found : nullptr;
    }
    // The item of the group with this start, or kNoItem.
    std::size_t find_item(const Group& group, std::uint32_t start) const noexcept {
        const auto first = starts_.begin() + group.begin;
        const auto last = starts_.begin() + group.end;
        const auto found = std::lower_bound(first, last, start, std::greater<>());
        return found != last && *found == start ? static_cast<std::size_t>(found - starts_.begin()) : kNoItem;
    }
    std::size_t find_item(SymbolId symbol, std::uint32_t start, std::size_t end) const noexcept {
        const Group* group = find(symbol, end);
        return group == nullptr ? kNoItem : find_item(*group, start);
    }

    std::size_t bytes_held() const noexcept {
        return starts_.capacity() * sizeof(std::uint32_t) + values_.capacity() * sizeof(Value) +
               groups_.capacity() * sizeof(Group) + (masks_.capacity() + ranks_.capacity()) * 8;
    }

private:
    void clear_staged() {
        staged_symbols_.clear();
        staged_starts_.clear();
        staged_values_.clear();
    }

    std::size_t length_ = 0;
    std::vector<std::uint32_t> starts_;
    std::vector<Value> values_;
    std::vector<Group> groups_;
    std::vector<std::size_t> column_groups_;  // per column: its first group; and one more
    bool masked_ = false;
    std::size_t mask_words_ = 0;
    std::vector<std::uint64_t> masks_;  // per column: the symbols holding a group
    std::vector<std::uint32_t> ranks_;  // per column and mask word: groups before it
    std::vector<std::uint32_t> slot_;   // per symbol, while a column is closed
    std::vector<SymbolId> distinct_;
    std::vector<SymbolId> staged_symbols_;
    std::vector<std::uint32_t> staged_starts_;
    std::vector<Value> staged_values_;
};

// Accumulators of the open column by (symbol, start), in pages of consecutive starts
// of one symbol, taken only where some span gets a value and all given back when
// the column is closed; and per start, the symbols whose accumulators are in use
// there. A default-constructed Acc is an unused one (W::empty tells).
template <class Acc>
class OpenColumn {
public:
    void reset(std::size_t length, std::size_t symbols) {
        // Pages of 64 starts, or more where the page table would grow large.
        shift_ = 6;
        while (symbols * ((length >> shift_) + 1) > (std::size_t{1} << 22)) ++shift_;
        pages_per_symbol_ = (length >> shift_) + 1;
        // Every page is given back when its column ends, so the table is all zeros
        // again after a fill; a fill that stopped part way leaves its column's.
        for (const std::size_t slot : taken_) page_of_[slot] = 0;
        if (page_of_.size() < symbols * pages_per_symbol_) page_of_.resize(symbols * pages_per_symbol_, 0);
        head_.assign(length, 0);
        pending_bits_.assign((length + 63) / 64, 0);
        links_.clear();
        taken_.clear();
        // Pages start afresh (a fill that stopped part way leaves some in use);
        // their memory is kept.
        entries_.clear();
        free_pages_.clear();
        page_count_ = 0;
    }

    unsigned page_shift() const noexcept { return shift_; }

    // The accumulators of `symbol` for the starts of page `page` (start >> page_shift()).
    Acc* page(SymbolId symbol, std::size_t page) {
        std::uint32_t& slot = page_of_[symbol * pages_per_symbol_ + page];
        if (slot == 0) {
            slot = new_page() + 1;
            taken_.push_back(&slot - page_of_.data());
        }
        return entries_.data() + (std::size_t{slot - 1} << shift_);
    }

    // Marks (symbol, start) pending: once, as its accumulator is first used.
    void mark(SymbolId symbol, std::uint32_t start) {
        links_.push_back({symbol, head_[start]});
        head_[start] = static_cast<std::uint32_t>(links_.size());
        pending_bits_[start >> 6] |= std::uint64_t{1} << (start & 63);
    }

    // The accumulator of (symbol, start), marked pending if `empty` says it is unused.
    template <class Empty>
    Acc& at(SymbolId symbol, std::uint32_t start, Empty empty) {
        Acc& acc = page(symbol, start >> shift_)[start & ((1u << shift_) - 1)];
        if (empty(acc)) mark(symbol, start);
        return acc;
    }

    // The highest start at most `bound` with pending accumulators, or kNoItem.
    std::size_t next_start(std::size_t bound) const noexcept {
        std::size_t w = bound >> 6;
        std::uint64_t bits = pending_bits_[w] & (~std::uint64_t{0} >> (63 - (bound & 63)));
        while (bits == 0) {
            if (w == 0) return kNoItem;
            bits = pending_bits_[--w];
        }
        return (w << 6) + 63 - static_cast<std::size_t>(std::countl_zero(bits));
    }

    // Hands each pending accumulator of `start` to take(symbol, acc), then clears it.
    template <class Take>
    void drain(std::uint32_t start, Take take) {
        for (std::uint32_t link = head_[start]; link != 0;) {
            const auto [symbol, next] = links_[link - 1];
            Acc& acc = page(symbol, start >> shift_)[start & ((1u << shift_) - 1)];
            take(symbol, acc);
            acc = Acc{};
            link = next;
        }
        head_[start] = 0;
        pending_bits_[start >> 6] &= ~(std::uint64_t{1} << (start & 63));
    }

    // After a column, every accumulator is drained: its pages are given back.
    void end_column() {
        links_.clear();
        for (const std::size_t slot : taken_) {
            free_pages_.push_back(page_of_[slot] - 1);
            page_of_[slot] = 0;
        }
        taken_.clear();
    }

    std::size_t bytes_held() const noexcept {
        return entries_.capacity() * sizeof(Acc) + page_of_.capacity() * 4 + head_.capacity() * 4 +
               links_.capacity() * sizeof(Link);
    }

private:
    std::uint32_t new_page() {
        if (!free_pages_.empty()) {
            const std::uint32_t page = free_pages_.back();
            free_pages_.pop_back();
            return page;
        }
        entries_.resize(entries_.size() + (std::size_t{1} << shift_));
        return page_count_++;
    }

    struct Link {
        SymbolId symbol;
        std::uint32_t next;  // the next link of the same start, plus one; 0 ends
    };
    unsigned shift_ = 6;
    std::size_t pages_per_symbol_ = 0;
    std::vector<std::uint32_t> page_of_;  // per symbol and page of starts: page + 1, 0 for none
    std::vector<std::size_t> taken_;      // slots of page_of_ given a page in this column
    std::vector<Acc> entries_;
    std::vector<std::uint32_t> free_pages_;
    std::uint32_t page_count_ = 0;
    std::vector<std::uint32_t> head_;  // per start: its first link, plus one
    std::vector<Link> links_;
    std::vector<std::uint64_t> pending_bits_;
};

// What may begin at each position, given the text before it: at 0 the start
// symbol's left closure; after a column, the left closure of every C of a rule
// A -> B C whose B ends there on a span (s, j) at whose start s A may begin.
class Prediction {
public:
    // Off (everything may begin anywhere) for grammars without closures and where
    // the sets would take too much memory.
    void reset(const WeightedGrammar& grammar, const UnitInput& input) {
        const std::size_t length = input.size();
        // Walked sets go back to zero word by word as they were set; the others whole.
        if (grammar.dense_closures()) {
            std::fill(sets_.begin(), sets_.begin() + static_cast<std::ptrdiff_t>(used_), 0);
        } else {
            for (const std::size_t word : touched_) sets_[word] = 0;
        }
        touched_.clear();
        words_ = grammar.symbol_words();
        active_ = grammar.predicts() && length * words_ <= (std::size_t{1} << 25);
        used_ = active_ ? length * words_ : 0;
        if (active_ && sets_.size() < length * words_) sets_.resize(length * words_, 0);
        members_.assign(active_ ? length : 0, 0);
        if (active_ && length > 0) add_closure(grammar, 0, grammar.start(), input.units[0]);
    }
    bool active() const noexcept { return active_; }
    bool allows(std::size_t position, SymbolId symbol) const noexcept {
        return !active_ || ((sets_[position * words_ + (symbol >> 6)] >> (symbol & 63)) & 1) != 0;
    }
    // The word holding `symbol`'s bit in the set of position 0; the set of position
    // s has it stride() words further. Null when everything may begin anywhere.
    const std::uint64_t* sets_with(SymbolId symbol) const noexcept {
        return active_ ? sets_.data() + (symbol >> 6) : nullptr;
    }
    std::size_t stride() const noexcept { return words_; }
    bool any(std::size_t position) const noexcept {
        if (!active_ || members_[position] != 0) return true;
        for (std::size_t w = 0; w < words_; ++w) {
            if (sets_[position * words_ + w] != 0) return true;
        }
        return false;
    }
    // Adds the closure of `symbol` to the set of `position`, whose unit is `unit`.
    // Where closures are walked (large grammars), only symbols that may begin with
    // that unit are added or walked through: a span beginning there has a left
    // spine of such symbols only.
    void add_closure(const WeightedGrammar& grammar, std::size_t position, SymbolId symbol, std::uint32_t unit) {
        std::uint64_t* into = sets_.data() + position * words_;
        if (grammar.dense_closures()) {
            const auto closure = grammar.left_closure(symbol);
            for (std::size_t w = 0; w < words_; ++w) into[w] |= closure[w];
            return;
        }
        // A set only ever grows by whole walks, so a symbol already in it has
        // what its walk adds there too: the walk stops at it.
        const auto add = [&](SymbolId member) {
            if (!grammar.may_begin_with(member, unit)) return false;
            std::uint64_t& word = into[member >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (member & 63);
            if ((word & bit) != 0) return false;
            if (word == 0) touched_.push_back(static_cast<std::size_t>(&word - sets_.data()));
            word |= bit;
            members_[position] = 1;
            return true;
        };
        if (!add(symbol)) return;
        walk_.assign(1, symbol);
        while (!walk_.empty()) {
            const SymbolId next = walk_.back();
            walk_.pop_back();
            for (const SymbolId child : grammar.left_children(next)) {
                if (add(child)) walk_.push_back(child);
            }
        }
    }
    // Sets what may begin at column + 1 from the chart's closed `column`, whose
    // next unit is `unit`. A right part that cannot begin with that unit adds
    // nothing: a symbol of its closure that can is in the closure of the right
    // part that does begin there, in any derivation it takes part in.
    template <class Value>
    void advance(const WeightedGrammar& grammar, const ColumnChart<Value>& chart, std::size_t column,
                 std::uint32_t unit) {
        if (!active_) return;
        const std::size_t next = column + 1;
        for (const auto& group : chart.groups(column)) {
            // Only the left-hand sides that may begin at one of the spans' starts
            // matter: found a word at a time, by intersecting their sets.
            const auto pairs = grammar.left_pairs(group.symbol);
            std::size_t at = 0;
            for (const LhsWord& word : grammar.left_pair_lhs(group.symbol)) {
                std::uint64_t begins = 0;
                for (std::uint32_t item = group.begin; item < group.end && (word.bits & ~begins) != 0; ++item) {
                    begins |= sets_[chart.start(item) * words_ + word.word];
                }
                for (std::uint64_t bits = word.bits & begins; bits != 0; bits &= bits - 1) {
                    const SymbolId lhs = (word.word << 6) | static_cast<SymbolId>(std::countr_zero(bits));
                    while (pairs[at].lhs < lhs) ++at;
                    for (; at < pairs.size() && pairs[at].lhs == lhs; ++at) {
                        const SymbolId right = pairs[at].right;
                        if (!allows(next, right) && grammar.may_begin_with(right, unit)) {
                            add_closure(grammar, next, right, unit);
                        }
                    }
                }
            }
        }
    }
    std::size_t bytes_held() const noexcept { return sets_.capacity() * 8 + touched_.capacity() * 8 + members_.capacity(); }

private:
    bool active_ = false;
    std::size_t words_ = 0;
    std::vector<std::uint64_t> sets_;    // per position: symbols
    std::size_t used_ = 0;               // words of sets_ the current line uses
    std::vector<std::size_t> touched_;   // words of sets_ a walk made nonzero
    std::vector<std::uint8_t> members_;  // per position: whether a walk added a symbol
    std::vector<SymbolId> walk_;
};

// Fills the chart with the weighting's values: for every span (s, j) of symbol A
// that may begin at s, and end at j given the unit after it, the accumulation
// over A's rules of the values of its
// derivations. Columns are filled left to right; within a column, starts from the
// last to the first, so that every span is final before it is used as a right
// part (its left parts end in earlier columns). False when no derivation of the
// whole line can exist (some position can begin nothing).
//
// With `spans` (the boolean predicting chart of the same line), a span is kept
// only where that chart holds it too: it then may also end where it ends, given
// the text after it.
template <class W>
bool fill_chart(const WeightedGrammar& grammar, const UnitInput& input, ColumnChart<typename W::Value>& chart,
                OpenColumn<typename W::Acc>& open, Prediction& prediction, const PredictingChart* spans,
                const StopToken* stop) {
    using Value = typename W::Value;
    using Acc = typename W::Acc;
    const std::size_t n = input.size();
    chart.reset(n, grammar.symbol_count());
    open.reset(n, grammar.symbol_count());
    prediction.reset(grammar, input);
    const auto binary = grammar.binary_rules();
    const auto lexical = grammar.lexical_rules();
    const unsigned shift = open.page_shift();
    const std::uint32_t mask = (1u << shift) - 1;
    const auto has = [](const std::uint64_t* bits, SymbolId symbol) {
        return bits == nullptr || ((bits[symbol >> 6] >> (symbol & 63)) & 1) != 0;
    };
    for (std::size_t j = 0; j < n; ++j) {
        poll(stop);
        // Spans ending here must be of symbols the next unit may follow.
        const std::uint64_t* may_end = grammar.may_end_before(j + 1 < n ? input.units[j + 1] : WeightedGrammar::kLineEnd);
        const auto add_lexical = [&](std::uint32_t e) {
            const WeightedLexical& rule = lexical[e];
            if (W::usable(rule) && has(may_end, rule.lhs) && prediction.allows(j, rule.lhs)) {
                W::add_lexical(open.at(rule.lhs, static_cast<std::uint32_t>(j), W::empty), rule, e,
                               rule.escape ? input.escape_bits[j] : 0.0);
            }
        };
        if constexpr (W::kWeighting == Weighting::inside) {
            for (const std::uint32_t e : grammar.lexical_of(input.units[j])) add_lexical(e);
        } else {
            // The order of combination does not matter here: the rules whose
            // left-hand side may begin and end here, by intersecting sets.
            const std::uint32_t unit = input.units[j];
            const auto rules = grammar.lexical_by_head(unit);
            const auto heads = grammar.lexical_heads(unit);
            const std::uint64_t* may_begin = prediction.sets_with(0);
            if (may_begin != nullptr) may_begin += j * prediction.stride();
            std::size_t at = 0;
            for (const LhsWord& word : grammar.lexical_lhs(unit)) {
                std::uint64_t bits = word.bits;
                if (may_end != nullptr) bits &= may_end[word.word];
                if (may_begin != nullptr) bits &= may_begin[word.word];
                for (; bits != 0; bits &= bits - 1) {
                    const SymbolId lhs = (word.word << 6) | static_cast<SymbolId>(std::countr_zero(bits));
                    while (heads[at] < lhs) ++at;
                    for (; at < heads.size() && heads[at] == lhs; ++at) {
                        const WeightedLexical& rule = lexical[rules[at]];
                        if (W::usable(rule)) {
                            W::add_lexical(open.at(lhs, static_cast<std::uint32_t>(j), W::empty), rule, rules[at], 0.0);
                        }
                    }
                }
            }
        }
        for (const std::uint32_t e : grammar.escape_rules()) add_lexical(e);
        for (std::size_t h = j; h != kNoItem;) {
            const auto start = static_cast<std::uint32_t>(h);
            const std::size_t first = chart.staged_count();
            open.drain(start, [&](SymbolId symbol, Acc& acc) {
                if (spans == nullptr || h == j || spans->derives(symbol, start, j)) {
                    chart.stage(symbol, start, W::finish(acc));
                }
            });
            const std::size_t last = chart.staged_count();
            if (h == 0) break;
            const std::uint32_t split = start - 1;
            const auto lefts = chart.groups(split);
            for (std::size_t i = first; i < last; ++i) {
                poll(stop);
                const Value& right = chart.staged_value(i);
                const SymbolId right_symbol = chart.staged_symbol(i);
                // Every rule with this right part, at every left part ending at the split.
                const auto take = [&](const RightGroup& group, const auto& left_group) {
                    const auto heads_mask = grammar.lhs_mask(W::kWeighting, group);
                    if (!heads_mask.empty()) {
                        // Many rules: at each left part, those whose left-hand side
                        // may end here and begin at its start, by intersecting sets.
                        const auto rules = grammar.group_rules(W::kWeighting, group);
                        const auto heads = grammar.group_lhs(W::kWeighting, group);
                        const std::uint64_t* sets = prediction.sets_with(0);
                        const std::size_t stride = prediction.stride();
                        for (std::uint32_t item = left_group.begin; item < left_group.end; ++item) {
                            const std::uint32_t s = chart.start(item);
                            const std::uint64_t* may_begin = sets == nullptr ? nullptr : sets + s * stride;
                            std::size_t at = 0;
                            for (const LhsWord& word : heads_mask) {
                                std::uint64_t bits = word.bits;
                                if (may_end != nullptr) bits &= may_end[word.word];
                                if (may_begin != nullptr) bits &= may_begin[word.word];
                                for (; bits != 0; bits &= bits - 1) {
                                    const SymbolId lhs = (word.word << 6) | static_cast<SymbolId>(std::countr_zero(bits));
                                    at = static_cast<std::size_t>(
                                        std::lower_bound(heads.begin() + static_cast<std::ptrdiff_t>(at), heads.end(), lhs) -
                                        heads.begin());
                                    Acc& acc = open.at(lhs, s, W::empty);
                                    for (; at < heads.size() && heads[at] == lhs; ++at) {
                                        W::add_binary(acc, chart.value(item), binary[rules[at]], rules[at], right, split);
                                    }
                                }
                            }
                        }
                        return;
                    }
                    for (const std::uint32_t r : grammar.group_rules(W::kWeighting, group)) {
                        const WeightedBinary& rule = binary[r];
                        if (!has(may_end, rule.lhs)) continue;
                        const std::uint64_t* may_begin = prediction.sets_with(rule.lhs);
                        const std::size_t stride = prediction.stride();
                        // Left parts come in decreasing starts: a page of accumulators
                        // serves a run of them.
                        for (std::uint32_t item = left_group.begin; item < left_group.end;) {
                            const std::size_t page_index = chart.start(item) >> shift;
                            Acc* page = open.page(rule.lhs, page_index);
                            for (; item < left_group.end && (chart.start(item) >> shift) == page_index; ++item) {
                                const std::uint32_t s = chart.start(item);
                                if (may_begin != nullptr && ((may_begin[s * stride] >> (rule.lhs & 63)) & 1) == 0) continue;
                                Acc& acc = page[s & mask];
                                if (W::empty(acc)) open.mark(rule.lhs, s);
                                W::add_binary(acc, chart.value(item), rule, r, right, split);
                            }
                        }
                    }
                };
                // From whichever side has fewer: the rules' left symbols, each looked
                // up among the spans, or the spans' symbols, each looked up among the rules.
                const auto groups = grammar.right_groups(W::kWeighting, right_symbol);
                if (groups.size() <= 2 * lefts.size() + 4) {
                    for (const RightGroup& group : groups) {
                        if (const auto* left_group = chart.find(group.left, split)) take(group, *left_group);
                    }
                } else {
                    for (const auto& left_group : lefts) {
                        if (const RightGroup* group = grammar.group_of(W::kWeighting, left_group.symbol, right_symbol)) {
                            take(*group, left_group);
                        }
                    }
                }
            }
            h = open.next_start(h - 1);
        }
        open.end_column();
        chart.close_column();
        if (j + 1 < n) {
            prediction.advance(grammar, chart, j, input.units[j + 1]);
            if (!prediction.any(j + 1) || chart.groups(j).empty()) return false;
        }
    }
    return true;
}

}  // namespace engine::pcfg
