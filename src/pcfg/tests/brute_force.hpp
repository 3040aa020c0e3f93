// brute_force.hpp — every derivation of a tiny tagged CNF grammar over a short
// line, enumerated straight from the rule list: the oracle the weighted parser is
// checked against (best, k best in the documented order, sums, counts, expected
// uses).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/grammar.hpp"

namespace engine::pcfg::testing {

// One derivation over a span. Its log2 weight is the sum of its rules' weights less any escape
// costs, and its tags are in pre-order.
struct BruteDerivation {
    double log2_probability = 0.0;
    // Product of the rules' multiplicities; 1 when no multiplicities are given.
    double multiplicity = 1.0;
    std::vector<std::int32_t> tags;
    // Pre-order (rule index, split) of every node: the tie rule orders derivations
    // of equal weight by this key, lexicographically.
    std::vector<std::pair<std::size_t, std::size_t>> key;
};

// Results are memoised per (symbol, first unit, last unit), with both ends inclusive. all and
// ranked keep separate memo maps.
class BruteForce {
public:
    // `units` are the line's units as texts (a character's UTF-8, or a token);
    // `escape_bits` the escape cost of each. Rules of -infinity weight are left out.
    BruteForce(std::vector<TaggedRule> rules, std::vector<std::string> units, std::vector<double> escape_bits,
               std::vector<double> weights, std::optional<std::string> wildcard = std::nullopt,
               std::vector<double> multiplicities = {})
        : rules_(std::move(rules)), units_(std::move(units)), escape_bits_(std::move(escape_bits)),
          weights_(std::move(weights)), multiplicities_(std::move(multiplicities)), wildcard_(std::move(wildcard)) {}

    // All derivations of `symbol` over units i..j, or nothing when there are more
    // than `limit` of them at some span.
    std::optional<std::vector<BruteDerivation>> all(const std::string& symbol, std::size_t i, std::size_t j,
                                                    std::size_t limit = 20000) {
        const auto key = std::make_tuple(symbol, i, j);
        // Only complete results are memoised. An overflow returns nullopt before the emplace, so a
        // later call computes it again.
        if (const auto found = memo_.find(key); found != memo_.end()) return found->second;
        std::vector<BruteDerivation> out;
        for (std::size_t r = 0; r < rules_.size(); ++r) {
            const TaggedRule& rule = rules_[r];
            if (rule.lhs != symbol) continue;
            const double weight = weight_of(rule.tag);
            // A weight of -infinity excludes the rule entirely, as stated for the constructor.
            if (weight == -INFINITY) continue;
            const double multiplicity = multiplicity_of(rule.tag);
            // A one-symbol rule covers a single unit: either the unit's own text or the wildcard.
            // The wildcard matches any unit at that unit's escape cost. For example, weight -1
            // with 3 escape bits gives -4.
            if (rule.rhs.size() == 1 && i == j) {
                const bool escape = wildcard_ && rule.rhs[0] == *wildcard_;
                // Rules of other shapes, or one-symbol rules over spans longer than one unit,
                // produce nothing.
                if (!escape && rule.rhs[0] != units_[i]) continue;
                BruteDerivation d;
                d.log2_probability = weight - (escape ? escape_bits_[i] : 0.0);
                d.multiplicity = multiplicity;
                d.tags = {rule.tag};
                d.key = {{r, 0}};
                out.push_back(std::move(d));
            } else if (rule.rhs.size() == 2 && i < j) {
                // Split k puts units i..k on the left and k+1..j on the right. For example, span
                // 0..2 tries k = 0 and k = 1.
                for (std::size_t k = i; k < j; ++k) {
                    const auto lefts = all(rule.rhs[0], i, k, limit);
                    const auto rights = all(rule.rhs[1], k + 1, j, limit);
                    if (!lefts || !rights) return std::nullopt;
                    for (const BruteDerivation& left : *lefts) {
                        for (const BruteDerivation& right : *rights) {
                            BruteDerivation d;
                            d.log2_probability = weight + left.log2_probability + right.log2_probability;
                            d.multiplicity = multiplicity * left.multiplicity * right.multiplicity;
                            d.tags = {rule.tag};
                            d.tags.insert(d.tags.end(), left.tags.begin(), left.tags.end());
                            d.tags.insert(d.tags.end(), right.tags.begin(), right.tags.end());
                            // The key starts with (rule, split) and then appends the left and
                            // right keys. Comparing keys lexicographically therefore orders by
                            // root rule, then split, then the subtrees in pre-order.
                            d.key = {{r, k}};
                            d.key.insert(d.key.end(), left.key.begin(), left.key.end());
                            d.key.insert(d.key.end(), right.key.begin(), right.key.end());
                            out.push_back(std::move(d));
                            // The limit applies to this span's list alone; overflowing any
                            // sub-span also returns nullopt.
                            if (out.size() > limit) return std::nullopt;
                        }
                    }
                }
            }
        }
        memo_.emplace(key, out);
        return out;
    }

    // The k best in the documented order: weight, then the earlier rule use at the
    // root (list order, then split), then the left part's rank, then the right's.
    std::optional<std::vector<BruteDerivation>> ranked(const std::string& symbol, std::size_t i, std::size_t j) {
        const auto key = std::make_tuple(symbol, i, j);
        if (const auto found = ranked_memo_.find(key); found != ranked_memo_.end()) return found->second;
        struct Entry {
            double score;
            std::size_t edge, left_rank, right_rank;
            BruteDerivation derivation;
        };
        std::vector<Entry> entries;
        // edge numbers each matched lexical rule, and each binary split that has derivations on
        // both sides, in rule-then-split order. Only this relative order matters for the sort.
        std::size_t edge = 0;
        for (std::size_t r = 0; r < rules_.size(); ++r) {
            const TaggedRule& rule = rules_[r];
            if (rule.lhs != symbol || weight_of(rule.tag) == -INFINITY) continue;
            if (rule.rhs.size() == 1 && i == j) {
                const bool escape = wildcard_ && rule.rhs[0] == *wildcard_;
                if (!escape && rule.rhs[0] != units_[i]) continue;
                BruteDerivation d;
                d.log2_probability = weight_of(rule.tag) - (escape ? escape_bits_[i] : 0.0);
                d.tags = {rule.tag};
                entries.push_back({d.log2_probability, edge++, 0, 0, d});
            } else if (rule.rhs.size() == 2 && i < j) {
                for (std::size_t k = i; k < j; ++k) {
                    const auto lefts = ranked(rule.rhs[0], i, k);
                    const auto rights = ranked(rule.rhs[1], k + 1, j);
                    if (!lefts || !rights) return std::nullopt;
                    // An empty side skips the split without using up an edge number.
                    if (lefts->empty() || rights->empty()) continue;
                    for (std::size_t a = 0; a < lefts->size(); ++a) {
                        for (std::size_t b = 0; b < rights->size(); ++b) {
                            BruteDerivation d;
                            d.log2_probability =
                                weight_of(rule.tag) + (*lefts)[a].log2_probability + (*rights)[b].log2_probability;
                            d.tags = {rule.tag};
                            d.tags.insert(d.tags.end(), (*lefts)[a].tags.begin(), (*lefts)[a].tags.end());
                            d.tags.insert(d.tags.end(), (*rights)[b].tags.begin(), (*rights)[b].tags.end());
                            entries.push_back({d.log2_probability, edge, a, b, std::move(d)});
                            // A fixed cap of 20000 entries, independent of the limit argument of
                            // all.
                            if (entries.size() > 20000) return std::nullopt;
                        }
                    }
                    ++edge;
                }
            }
        }
        // Sorting on -score puts higher weights first. Ties then go by edge, the left rank and the
        // right rank; for equal scores, edge 0 comes before edge 1 whatever the ranks.
        std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
            return std::make_tuple(-x.score, x.edge, x.left_rank, x.right_rank) <
                   std::make_tuple(-y.score, y.edge, y.left_rank, y.right_rank);
        });
        std::vector<BruteDerivation> out;
        // The derivations from ranked carry only weight and tags; their key and multiplicity stay
        // at the defaults.
        for (Entry& entry : entries) out.push_back(std::move(entry.derivation));
        ranked_memo_.emplace(key, out);
        return out;
    }

private:
    // A negative tag contributes weight 0, so its rule is free in log2 terms.
    double weight_of(std::int32_t tag) const { return tag < 0 ? 0.0 : weights_[static_cast<std::size_t>(tag)]; }
    double multiplicity_of(std::int32_t tag) const {
        // Multiplicity is 1 for negative tags, or when no multiplicities were given.
        return tag < 0 || multiplicities_.empty() ? 1.0 : multiplicities_[static_cast<std::size_t>(tag)];
    }

    std::vector<TaggedRule> rules_;
    std::vector<std::string> units_;
    std::vector<double> escape_bits_;
    std::vector<double> weights_;
    std::vector<double> multiplicities_;
    std::optional<std::string> wildcard_;
    // The maps are keyed by symbol name and inclusive span.
    std::map<std::tuple<std::string, std::size_t, std::size_t>, std::vector<BruteDerivation>> memo_;
    std::map<std::tuple<std::string, std::size_t, std::size_t>, std::vector<BruteDerivation>> ranked_memo_;
};

// The most probable derivation by the tie rule: the greatest weight, then the
// smallest key.
inline const BruteDerivation* brute_best(const std::vector<BruteDerivation>& all) {
    // Returns null for an empty list.
    const BruteDerivation* best = nullptr;
    for (const BruteDerivation& d : all) {
        if (best == nullptr || d.log2_probability > best->log2_probability ||
            (d.log2_probability == best->log2_probability && d.key < best->key)) {
            best = &d;
        }
    }
    return best;
}

inline double log2_sum(const std::vector<BruteDerivation>& all) {
    double high = -INFINITY;
    for (const BruteDerivation& d : all) high = std::max(high, d.log2_probability);
    // With no derivations, or all at -infinity, the sum's log2 is -infinity.
    if (high == -INFINITY) return high;
    double sum = 0.0;
    // Shifting by the largest weight keeps exp2 from underflowing. For example, weights -1 and -1
    // give high -1 and sum 2, so the result is 0.
    for (const BruteDerivation& d : all) sum += std::exp2(d.log2_probability - high);
    return high + std::log2(sum);
}

}  // namespace engine::pcfg::testing
