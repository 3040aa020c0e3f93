// weightings.hpp — the three ways the weighted chart combines values: the best
// derivation (Viterbi, with the tie rule), the log2 sum over derivations (inside),
// and the exact number of derivations (count).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "big_natural.hpp"
#include "column_chart.hpp"
#include "pcfg_parser.hpp"
#include "weighted_grammar.hpp"

namespace engine::pcfg {

// Marks a lexical rule's index where a binary rule's could stand.
inline constexpr std::uint32_t kLexicalRule = 0x80000000u;
inline constexpr double kNoWeight = -std::numeric_limits<double>::infinity();

struct ViterbiValue {
    double score;
    std::uint32_t rule;   // binary rule index, or lexical rule index | kLexicalRule
    std::uint32_t split;  // the left part's end
};

struct ViterbiWeighting {
    static constexpr Weighting kWeighting = Weighting::viterbi;
    using Value = ViterbiValue;
    struct Acc {
        double score = kNoWeight;
        std::uint32_t rule = 0xFFFFFFFFu;
        std::uint32_t split = 0xFFFFFFFFu;
    };
    static bool usable(const WeightedLexical& rule) noexcept { return rule.viterbi > kNoWeight; }
    static bool empty(const Acc& acc) noexcept { return acc.score == kNoWeight; }
    // The better of the two; on equal scores the earlier rule, then the smaller split.
    static void offer(Acc& acc, double score, std::uint32_t rule, std::uint32_t split) noexcept {
        if (score > acc.score || (score == acc.score && (rule < acc.rule || (rule == acc.rule && split < acc.split)))) {
            acc = {score, rule, split};
        }
    }
    static void add_lexical(Acc& acc, const WeightedLexical& rule, std::uint32_t index, double escape_bits) noexcept {
        offer(acc, rule.viterbi - escape_bits, index | kLexicalRule, 0);
    }
    static void add_binary(Acc& acc, const Value& left, const WeightedBinary& rule, std::uint32_t index,
                           const Value& right, std::uint32_t split) noexcept {
        offer(acc, left.score + rule.viterbi + right.score, index, split);
    }
    static Value finish(Acc& acc) noexcept { return {acc.score, acc.rule, acc.split}; }
};

// A log2 sum kept as the largest term and the sum of the terms scaled by it.
struct LogSum {
    double max = kNoWeight;
    double sum = 0.0;
    void add(double term) noexcept {
        if (term <= max) {
            sum += std::exp2(term - max);
        } else {
            sum = sum * std::exp2(max - term) + 1.0;
            max = term;
        }
    }
    double value() const noexcept { return max == kNoWeight ? kNoWeight : max + std::log2(sum); }
};

struct InsideWeighting {
    static constexpr Weighting kWeighting = Weighting::inside;
    using Value = double;
    using Acc = LogSum;
    static bool usable(const WeightedLexical& rule) noexcept { return rule.inside > kNoWeight; }
    static bool empty(const Acc& acc) noexcept { return acc.max == kNoWeight; }
    static void add_lexical(Acc& acc, const WeightedLexical& rule, std::uint32_t, double escape_bits) noexcept {
        acc.add(rule.inside - escape_bits);
    }
    static void add_binary(Acc& acc, const Value& left, const WeightedBinary& rule, std::uint32_t, const Value& right,
                           std::uint32_t) noexcept {
        acc.add(left + rule.inside + right);
    }
    static Value finish(Acc& acc) noexcept { return acc.value(); }
};

struct CountWeighting {
    static constexpr Weighting kWeighting = Weighting::count;
    using Value = BigNatural;
    using Acc = BigNatural;
    static bool usable(const WeightedLexical& rule) noexcept { return rule.multiplicity > 0; }
    static bool empty(const Acc& acc) noexcept { return acc.is_zero(); }
    static void add_lexical(Acc& acc, const WeightedLexical& rule, std::uint32_t, double) {
        acc += BigNatural(rule.multiplicity);
    }
    static void add_binary(Acc& acc, const Value& left, const WeightedBinary& rule, std::uint32_t, const Value& right,
                           std::uint32_t) {
        if (rule.multiplicity == 1) {
            acc.add_product(left, right);
        } else {
            acc.add_product(left * right, BigNatural(rule.multiplicity));
        }
    }
    static Value finish(Acc& acc) { return std::move(acc); }
};

// The k best derivations of the chart's item `root` (the whole line), lazily: each
// item enumerates its derivations best first only as far as its parents ask.
std::vector<Derivation> k_best_derivations(const WeightedGrammar& grammar, const UnitInput& input,
                                           const ColumnChart<ViterbiValue>& chart, std::size_t root, std::size_t k,
                                           const StopToken* stop);

}  // namespace engine::pcfg
