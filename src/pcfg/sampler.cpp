/*
 * Turns a weighted grammar into a sampler of random strings. build interns nonterminals and
 * terminals as ids, with terminals marked by the kTerminal bit. It lays out each nonterminal's
 * positive-probability productions as a cumulative table indexed through choice_begin_, and finds
 * by relaxation the fewest units each nonterminal and production can derive. sample expands the
 * leftmost pending symbol from a stack using a seeded Random, so one seed and one set of limits
 * give the same samples. It gives up on attempts that would break the node or length limits, and
 * fails only when every attempt for some sample fails.
 */
#include "sampler.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/utf8.hpp"
#include "random.hpp"

namespace engine::pcfg {
namespace {

// Clamps at the largest size_t instead of wrapping: a = SIZE_MAX-1 and b = 5 give SIZE_MAX.
std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
    return a > static_cast<std::size_t>(-1) - b ? static_cast<std::size_t>(-1) : a + b;
}

}  // namespace

Outcome<Sampler> Sampler::build(const SamplerSource& source) {
    if (source.probabilities.size() != source.productions.size()) {
        return make_fault("sampler: one probability per production is needed");
    }
    if (source.terminals == nullptr) return make_fault("sampler: no terminal set");
    Sampler sampler;
    sampler.units_ = source.units;
    std::unordered_map<std::string_view, std::uint32_t> nonterminals;
    std::unordered_map<std::string_view, std::uint32_t> terminals;
    // Ids follow first appearance, so the start symbol, interned first, gets id 0.
    const auto nonterminal = [&](std::string_view name) {
        return nonterminals.try_emplace(name, static_cast<std::uint32_t>(nonterminals.size())).first->second;
    };
    // A terminal's length is its code point count for character grammars and 1 for token grammars.
    const auto terminal = [&](std::string_view text) {
        const auto [it, added] = terminals.try_emplace(text, static_cast<std::uint32_t>(sampler.terminals_.size()));
        if (added) {
            sampler.terminals_.emplace_back(text);
            std::size_t length = 1;
            if (source.units == coding::UnitKind::characters) {
                length = 0;
                for (std::size_t pos = 0; pos < text.size(); ++length) utf8::next_code_point(text, pos);
            }
            sampler.terminal_length_.push_back(length);
        }
        return it->second | kTerminal;
    };
    sampler.start_ = nonterminal(source.start);
    std::vector<std::uint32_t> lhs_of;
    for (std::size_t p = 0; p < source.productions.size(); ++p) {
        const double probability = source.probabilities[p];
        // The negated test also rejects NaN, which fails every comparison.
        if (!(probability >= 0) || std::isinf(probability)) {
            return make_fault("sampler: a probability is negative, infinite or NaN");
        }
        const Production& production = source.productions[p];
        lhs_of.push_back(nonterminal(production.lhs));
        std::vector<std::uint32_t> rhs;
        for (const Symbol& symbol : production.rhs) {
            // A symbol in the terminal set is a terminal and anything else a nonterminal; one with
            // no productions gets an empty choice range and ends any attempt that reaches it.
            rhs.push_back(source.terminals->contains(symbol) ? terminal(symbol) : nonterminal(symbol));
        }
        sampler.rhs_.push_back(std::move(rhs));
    }
    const std::size_t count = nonterminals.size();

    // Choices per nonterminal, in production order, with positive probability only.
    std::vector<double> totals(count, 0.0);
    for (std::size_t p = 0; p < lhs_of.size(); ++p) totals[lhs_of[p]] += source.probabilities[p];
    // Counting sort: after the prefix sums, nonterminal s owns choices from choice_begin_[s] up to
    // choice_begin_[s+1].
    sampler.choice_begin_.assign(count + 1, 0);
    for (std::size_t p = 0; p < lhs_of.size(); ++p) {
        if (source.probabilities[p] > 0) ++sampler.choice_begin_[lhs_of[p] + 1];
    }
    for (std::size_t s = 0; s < count; ++s) sampler.choice_begin_[s + 1] += sampler.choice_begin_[s];
    sampler.choices_.resize(sampler.choice_begin_[count]);
    std::vector<std::size_t> fill(sampler.choice_begin_.begin(), sampler.choice_begin_.end() - 1);
    std::vector<double> running(count, 0.0);
    for (std::uint32_t p = 0; p < lhs_of.size(); ++p) {
        if (!(source.probabilities[p] > 0)) continue;
        const std::uint32_t lhs = lhs_of[p];
        running[lhs] += source.probabilities[p];
        // Running sums are divided by the total, so probabilities need not sum to 1: weights 1 and
        // 3 give cumulatives 0.25 and 1.0.
        sampler.choices_[fill[lhs]++] = {running[lhs] / totals[lhs], p};
    }
    // The last choice takes whatever rounding left above it.
    for (std::size_t s = 0; s < count; ++s) {
        if (sampler.choice_begin_[s + 1] > sampler.choice_begin_[s]) sampler.choices_[sampler.choice_begin_[s + 1] - 1].cumulative = 1.0;
    }

    // The fewest units each nonterminal derives, by relaxation to the least fixed point.
    sampler.min_units_.assign(count, kNever);
    sampler.production_min_.assign(lhs_of.size(), kNever);
    // Repeats until a pass lowers nothing; values only ever decrease, and a production with an
    // underivable part stays kNever.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t p = 0; p < lhs_of.size(); ++p) {
            if (!(source.probabilities[p] > 0)) continue;
            std::size_t units = 0;
            for (const std::uint32_t entry : sampler.rhs_[p]) {
                const std::size_t part = (entry & kTerminal) != 0 ? sampler.terminal_length_[entry & ~kTerminal]
                                                                   : sampler.min_units_[entry];
                units = part == kNever ? kNever : saturating_add(units, part);
                if (units == kNever) break;
            }
            sampler.production_min_[p] = units;
            if (units < sampler.min_units_[lhs_of[p]]) {
                sampler.min_units_[lhs_of[p]] = units;
                changed = true;
            }
        }
    }
    // Checked last, because only the fixed point can show that the start symbol derives nothing.
    if (sampler.min_units_[sampler.start_] == kNever) return make_fault("sampler: the start symbol derives no string");
    return sampler;
}

Outcome<std::vector<Sample>> Sampler::sample(std::size_t count, std::uint64_t seed, const SampleLimits& limits,
                                             const StopToken* stop) const {
    Random random(seed);
    std::vector<Sample> samples;
    samples.reserve(count);
    std::vector<std::uint32_t> stack;
    for (std::size_t s = 0; s < count; ++s) {
        bool done = false;
        // Each attempt starts from a fresh Sample while the random stream continues, so a retry
        // draws new numbers.
        for (std::size_t attempt = 0; attempt < limits.max_attempts && !done; ++attempt) {
            poll(stop);
            Sample sample;
            stack.assign(1, start_);
            // Holds the sum of the fewest units the symbols on the stack can still derive, so
            // length plus pending is a lower bound on the finished length.
            std::size_t pending = min_units_[start_];  // fewest units the stack can still derive
            std::size_t nodes = 0;
            bool abandoned = false;
            while (!stack.empty() && !abandoned) {
                const std::uint32_t entry = stack.back();
                stack.pop_back();
                if ((entry & kTerminal) != 0) {
                    const std::uint32_t t = entry & ~kTerminal;
                    pending -= terminal_length_[t];
                    sample.length += terminal_length_[t];
                    if (units_ == coding::UnitKind::tokens) {
                        sample.tokens.push_back(terminals_[t]);
                    } else {
                        sample.text += terminals_[t];
                    }
                    continue;
                }
                const std::size_t first = choice_begin_[entry];
                const std::size_t last = choice_begin_[entry + 1];
                // A nonterminal with no choices, or one expansion past max_nodes, ends the
                // attempt.
                if (first == last || ++nodes > limits.max_nodes) {
                    abandoned = true;
                    break;
                }
                const double u = random.uniform();
                // The first choice whose cumulative probability passes u (the last one's is 1).
                const auto chosen = std::upper_bound(choices_.begin() + first, choices_.begin() + last - 1, u,
                                                     [](double value, const Choice& c) { return value < c.cumulative; });
                const std::uint32_t production = chosen->production;
                sample.productions.push_back(production);
                if (production_min_[production] == kNever) {
                    abandoned = true;
                    break;
                }
                // Swaps the nonterminal's minimum for the chosen production's minimum, so an
                // attempt stops as soon as it cannot fit max_length.
                pending = saturating_add(pending - min_units_[entry], production_min_[production]);
                if (saturating_add(sample.length, pending) > limits.max_length) {
                    abandoned = true;
                    break;
                }
                const auto& rhs = rhs_[production];
                // The right side is pushed in reverse so its leftmost symbol pops first; text
                // comes out left to right and productions in pre-order.
                for (auto it = rhs.rbegin(); it != rhs.rend(); ++it) stack.push_back(*it);
            }
            if (abandoned) continue;
            samples.push_back(std::move(sample));
            done = true;
        }
        // One sample that fails all its attempts fails the whole call, discarding the samples
        // already made.
        if (!done) return make_fault("sampler: no string within the limits in the attempts allowed");
    }
    return samples;
}

}  // namespace engine::pcfg
