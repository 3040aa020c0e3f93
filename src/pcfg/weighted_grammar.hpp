// weighted_grammar.hpp — a tagged CNF rule list with a weight per tag, prepared for
// weighted parsing: the existing preparation decides which symbols take part and
// numbers them; on top of it every usable rule keeps its own weights (duplicates
// included), indexed the ways the weighted charts read them. Before that, alike
// auxiliary symbols (the conversion's chains, one per rule a terminal or a long
// right-hand side appears in) are shared, which changes no derivation. Only the
// weights and the indexes that depend on them are made again for other weights
// on the same rules (with_weights).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "coding/escape_code.hpp"
#include "core/grammar.hpp"
#include "core/outcome.hpp"
#include "parser/prepared_grammar.hpp"

namespace engine::pcfg {

using coding::UnitKind;

class Segments;

// What a weighted grammar is built from. Weights are log2 probabilities (or any
// log2 weights), one per tag; rules of tag -1 (added by the conversion) weigh 0.
// A weight of -infinity takes the rule out. Each weighting has its own array:
// `inside_weights` (empty: the Viterbi weights) for sums over derivations,
// `multiplicities` (empty: 1 per tag) for counting them.
struct PcfgSource {
    std::span<const TaggedRule> rules;
    std::string_view start;
    std::span<const double> viterbi_weights;
    std::span<const double> inside_weights;
    std::span<const std::uint64_t> multiplicities;
    UnitKind units = UnitKind::characters;
    // A terminal symbol that matches any one unit (the escape). A match also costs
    // the escape code's bits of the unit it matches.
    std::optional<std::string_view> wildcard;
    // Whether alike auxiliary symbols are shared (see the top of this file). Shared,
    // every weighting's result is the same but for the inside weighting's rounding:
    // its sums may add the same terms in another order. Off where inside values
    // must be those of the rules as given to the last bit.
    bool share_auxiliaries = true;
};

// The three ways weights combine; each reads only the rules it can use (finite
// weight, positive multiplicity).
enum class Weighting { viterbi = 0, inside = 1, count = 2 };

struct WeightedBinary {
    SymbolId lhs, left, right;
    std::int32_t tag;
    double viterbi;        // rounded to a multiple of 2^-24: see kViterbiStep
    double viterbi_exact;  // as given
    double inside;
    std::uint64_t multiplicity;
};

struct WeightedLexical {
    SymbolId lhs;
    std::int32_t tag;
    bool escape;  // matches any unit, at the unit's escape bits
    double viterbi;
    double viterbi_exact;
    double inside;
    std::uint64_t multiplicity;
};

// Rules lhs -> left right sharing `right` and `left`: positions [begin, end) in the
// weighting's rule list.
struct RightGroup {
    SymbolId left;
    std::uint32_t begin, end;
};

// Of the left-hand sides of a group of rules, those in one word of a symbol bit
// set (symbols word * 64 ...): see WeightedGrammar::lhs_mask.
struct LhsWord {
    std::uint32_t word;
    std::uint64_t bits;
};

// A rule lhs -> left right seen from `left`, each (lhs, right) once: for predicting
// what may begin after a span of `left`.
struct LeftPair {
    SymbolId lhs, right;
};

// Viterbi weights are rounded to multiples of this many bits, so that derivation
// weights are sums of integers times it: exact in a double up to 2^29 bits, and
// equal derivations compare equal whatever the order of the additions.
inline constexpr double kViterbiStep = 1.0 / 16777216.0;  // 2^-24

inline constexpr std::uint32_t kOtherUnit = 0xFFFFFFFFu;

class WeightedGrammar {
public:
    // Faults on a tag below -1 or without a weight, a NaN or +infinity weight, or
    // more distinct terminals than there are code points.
    static Outcome<WeightedGrammar> build(const PcfgSource& source);

    // This grammar with other weights (as many tags; checked as build checks them):
    // what the weights do not decide (the preparation, symbols, units, closures,
    // FIRST and FOLLOW sets) is taken over rather than built again. The result is
    // the grammar build gives for the same rules with those weights.
    Outcome<WeightedGrammar> with_weights(std::span<const double> viterbi_weights, std::span<const double> inside_weights,
                                          std::span<const std::uint64_t> multiplicities) const;

    WeightedGrammar(WeightedGrammar&&) noexcept;
    WeightedGrammar& operator=(WeightedGrammar&&) noexcept;
    ~WeightedGrammar();

    UnitKind units() const noexcept { return units_; }
    // kNoSymbol when the start symbol derives nothing.
    SymbolId start() const noexcept { return prepared_->start(); }
    std::size_t symbol_count() const noexcept { return prepared_->symbol_count(); }
    std::size_t tag_count() const noexcept { return tag_count_; }
    const PreparedGrammar& prepared() const noexcept { return *prepared_; }

    std::span<const WeightedBinary> binary_rules() const noexcept { return binary_; }
    std::span<const WeightedLexical> lexical_rules() const noexcept { return lexical_; }
    // Binary rules of `lhs` usable under the weighting, in list order (indices).
    std::span<const std::uint32_t> rules_of(Weighting weighting, SymbolId lhs) const noexcept {
        const Index& index = index_[static_cast<int>(weighting)];
        return {index.rules_by_lhs.data() + index.lhs_begin[lhs], index.rules_by_lhs.data() + index.lhs_begin[lhs + 1]};
    }
    std::span<const RightGroup> right_groups(Weighting weighting, SymbolId right) const noexcept {
        const Index& index = index_[static_cast<int>(weighting)];
        return {index.groups.data() + index.group_begin[right], index.groups.data() + index.group_begin[right + 1]};
    }
    // The group of rules A -> left right, or null: looked up by hash, for right
    // symbols with more groups than there are spans to try them against.
    const RightGroup* group_of(Weighting weighting, SymbolId left, SymbolId right) const noexcept {
        const Index& index = index_[static_cast<int>(weighting)];
        if (index.pair_slots.empty()) return nullptr;
        const std::uint64_t key = (std::uint64_t{left} << 32) | right;
        const std::size_t mask = index.pair_slots.size() - 1;
        for (std::size_t slot = pair_hash(key, index.pair_shift);; slot = (slot + 1) & mask) {
            const PairSlot& entry = index.pair_slots[slot];
            if (entry.group == kNoGroup) return nullptr;
            if (entry.key == key) return index.groups.data() + entry.group;
        }
    }
    std::span<const std::uint32_t> group_rules(Weighting weighting, const RightGroup& group) const noexcept {
        const Index& index = index_[static_cast<int>(weighting)];
        return {index.group_rules.data() + group.begin, index.group_rules.data() + group.end};
    }
    // For groups of many rules, under the weightings whose values do not depend on
    // the order they are combined in (Viterbi, count): the group's left-hand sides
    // as the nonzero words of a symbol bit set, and the group's rules ordered by
    // left-hand side (then list order) with each one's left-hand side beside it,
    // so that the rules a span may use are found by intersecting sets. Empty for
    // other groups and for the inside weighting (its rules stay in list order).
    std::span<const LhsWord> lhs_mask(Weighting weighting, const RightGroup& group) const noexcept {
        const Index& index = index_[static_cast<int>(weighting)];
        if (index.mask_begin.empty()) return {};
        const std::size_t g = static_cast<std::size_t>(&group - index.groups.data());
        return {index.masks.data() + index.mask_begin[g], index.masks.data() + index.mask_begin[g + 1]};
    }
    std::span<const SymbolId> group_lhs(Weighting weighting, const RightGroup& group) const noexcept {
        const Index& index = index_[static_cast<int>(weighting)];
        return {index.group_lhs.data() + group.begin, index.group_lhs.data() + group.end};
    }
    std::span<const LeftPair> left_pairs(SymbolId left) const noexcept {
        return {left_pairs_.data() + left_pair_begin_[left], left_pairs_.data() + left_pair_begin_[left + 1]};
    }
    // The left-hand sides of left_pairs(left) (which come ordered by them) as the
    // nonzero words of a symbol bit set.
    std::span<const LhsWord> left_pair_lhs(SymbolId left) const noexcept {
        return {left_pair_masks_.data() + left_pair_mask_begin_[left],
                left_pair_masks_.data() + left_pair_mask_begin_[left + 1]};
    }

    // The unit id of a character or token, kOtherUnit when no terminal rule
    // matches it (only escape rules can).
    std::uint32_t unit_of(std::uint32_t code_point) const noexcept;
    std::uint32_t unit_of(std::string_view token) const noexcept;
    // Lexical rules (indices, list order) matching a unit other than by escape;
    // none for kOtherUnit.
    std::span<const std::uint32_t> lexical_of(std::uint32_t unit) const noexcept {
        if (unit == kOtherUnit) return {};
        return {lexical_by_unit_.data() + unit_begin_[unit], lexical_by_unit_.data() + unit_begin_[unit + 1]};
    }
    std::span<const std::uint32_t> escape_rules() const noexcept { return escape_rules_; }
    // The rules of lexical_of(unit) ordered by left-hand side (then list order),
    // each one's left-hand side beside it, and those as the nonzero words of a
    // symbol bit set: for the weightings that may combine in any order.
    std::span<const std::uint32_t> lexical_by_head(std::uint32_t unit) const noexcept {
        if (unit == kOtherUnit) return {};
        return {lexical_by_head_.data() + unit_begin_[unit], lexical_by_head_.data() + unit_begin_[unit + 1]};
    }
    std::span<const SymbolId> lexical_heads(std::uint32_t unit) const noexcept {
        if (unit == kOtherUnit) return {};
        return {lexical_heads_.data() + unit_begin_[unit], lexical_heads_.data() + unit_begin_[unit + 1]};
    }
    std::span<const LhsWord> lexical_lhs(std::uint32_t unit) const noexcept {
        if (unit == kOtherUnit) return {};
        return {lexical_masks_.data() + lexical_mask_begin_[unit], lexical_masks_.data() + lexical_mask_begin_[unit + 1]};
    }

    // The character id of a unit in prepared() (kOtherUnit: the escape's stand-in),
    // for the boolean chart; kNoCharacter when no kept rule matches it there.
    std::uint32_t character_of(std::uint32_t unit) const noexcept {
        return character_of_unit_[unit == kOtherUnit ? character_of_unit_.size() - 1 : unit];
    }

    // The number of distinct terminals (unit ids 0 .. unit_count() - 1).
    std::size_t unit_count() const noexcept { return unit_count_; }

    // For grammars whose start symbol concatenates pieces freely (see segments.hpp):
    // the pieces, from which the most probable derivation takes one pass over a
    // line; null for every other grammar.
    const Segments* segments() const noexcept { return segments_.get(); }

    // Prediction of what may begin where: each symbol's left closure (itself, the
    // first right-hand symbols of its rules, theirs, ...). Grammars of up to
    // 8192 symbols hold the closures as bit sets of symbol_words() words
    // (left_closure); larger ones, where those would take symbols^2 bits, hold
    // each symbol's distinct first right-hand symbols (left_children), from which
    // a closure is walked as it is needed.
    bool predicts() const noexcept { return symbol_words_ > 0; }
    bool dense_closures() const noexcept { return !left_closure_.empty(); }
    std::size_t symbol_words() const noexcept { return symbol_words_; }
    std::span<const std::uint64_t> left_closure(SymbolId symbol) const noexcept {
        return {left_closure_.data() + symbol * symbol_words_, symbol_words_};
    }
    std::span<const SymbolId> left_children(SymbolId symbol) const noexcept {
        return {children_.data() + children_begin_[symbol], children_.data() + children_begin_[symbol + 1]};
    }

    // One unit of lookahead: whether a span of `symbol` may end right before a unit
    // (kOtherUnit for one only escapes match) or at the end of the line (kLineEnd),
    // by the symbol's FOLLOW set. The symbols that may, as a bit set of
    // symbol_words() words; null when not built (very large grammars: all may).
    static constexpr std::uint32_t kLineEnd = 0xFFFFFFFEu;
    const std::uint64_t* may_end_before(std::uint32_t unit) const noexcept {
        if (ends_before_.empty()) return nullptr;
        const std::size_t row = unit == kLineEnd ? unit_count_ + 1 : unit == kOtherUnit ? unit_count_ : unit;
        return ends_before_.data() + row * symbol_words_;
    }

    // Whether a span of `symbol` may begin with a unit (kOtherUnit for one only
    // escapes match), by the symbol's FIRST set; true where that is not built.
    bool may_begin_with(SymbolId symbol, std::uint32_t unit) const noexcept {
        if (first_units_.empty()) return true;
        const std::size_t row = unit == kOtherUnit ? unit_count_ : unit;
        return ((first_units_[symbol * unit_words_ + (row >> 6)] >> (row & 63)) & 1) != 0;
    }

private:
    WeightedGrammar();

    static constexpr std::uint32_t kNoGroup = 0xFFFFFFFFu;
    struct PairSlot {
        std::uint64_t key = 0;  // left << 32 | right
        std::uint32_t group = kNoGroup;
    };
    // The top bits of a multiplicative hash: they depend on every bit of the key.
    static std::size_t pair_hash(std::uint64_t key, unsigned shift) noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
    }
    struct Index {
        std::vector<std::uint32_t> rules_by_lhs;
        std::vector<std::size_t> lhs_begin;
        std::vector<RightGroup> groups;
        std::vector<std::size_t> group_begin;
        std::vector<std::uint32_t> group_rules;
        std::vector<SymbolId> group_lhs;          // beside group_rules
        std::vector<std::uint32_t> mask_begin;    // per group, and one more: into masks
        std::vector<LhsWord> masks;
        std::vector<PairSlot> pair_slots;  // open addressing, a power of two, at most half full
        unsigned pair_shift = 64;          // 64 - log2(slots)
    };
    void index_rules(Weighting weighting);
    void index_left_pairs();
    void index_lexical_heads(std::size_t units);
    void build_closures();
    void build_follow_sets();

    UnitKind units_ = UnitKind::characters;
    std::size_t tag_count_ = 0;
    std::shared_ptr<const PreparedGrammar> prepared_;  // shared by the grammar's reweightings
    std::vector<WeightedBinary> binary_;
    std::vector<WeightedLexical> lexical_;
    Index index_[3];
    std::vector<LeftPair> left_pairs_;
    std::vector<std::size_t> left_pair_begin_;
    std::vector<LhsWord> left_pair_masks_;
    std::vector<std::size_t> left_pair_mask_begin_;
    std::unordered_map<std::uint32_t, std::uint32_t> unit_of_code_point_;
    std::vector<std::uint32_t> ascii_units_;
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> unit_of_token_;
    std::vector<std::uint32_t> lexical_by_unit_;
    std::vector<std::size_t> unit_begin_;
    std::vector<std::uint32_t> escape_rules_;
    std::vector<std::uint32_t> lexical_by_head_;  // lexical_by_unit_, each unit's by left-hand side
    std::vector<SymbolId> lexical_heads_;
    std::vector<LhsWord> lexical_masks_;
    std::vector<std::size_t> lexical_mask_begin_;
    std::vector<std::uint32_t> character_of_unit_;  // per unit, and the escape's stand-in last
    std::size_t symbol_words_ = 0;
    std::vector<std::uint64_t> left_closure_;  // small grammars: per symbol, symbol_words_ words
    std::vector<SymbolId> children_;           // large ones: per symbol, its left children
    std::vector<std::size_t> children_begin_;
    std::size_t unit_count_ = 0;
    std::vector<std::uint64_t> ends_before_;  // per unit, the escape's stand-in and the line end: symbols
    std::size_t unit_words_ = 0;
    std::vector<std::uint64_t> first_units_;  // per symbol: the units it may begin with
    std::unique_ptr<const Segments> segments_;
};

}  // namespace engine::pcfg
