// sampler.hpp — strings drawn from a probabilistic grammar given as plain
// productions (any right-hand side, unit and empty ones included): each
// nonterminal, leftmost first, takes a production with the probability its weight
// has among its left-hand side's, until only terminals are left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coding/escape_code.hpp"
#include "core/grammar.hpp"
#include "core/outcome.hpp"
#include "stop_token.hpp"

namespace engine::pcfg {

struct SamplerSource {
    std::span<const Production> productions;
    // One per production, >= 0; divided by their left-hand side's sum.
    std::span<const double> probabilities;
    const TerminalSet* terminals = nullptr;  // a symbol is a terminal when the set holds it
    std::string_view start;
    // Characters: a terminal adds its characters (its length in code points);
    // tokens: a terminal is one token.
    coding::UnitKind units = coding::UnitKind::characters;
};

// The length rule: an attempt is abandoned as soon as the units written so far
// plus the fewest units the symbols still to expand can derive exceed
// `max_length`, or once its derivation has more than `max_nodes` nodes (a
// production with a probability but no finite derivation also ends the attempt);
// it is then drawn again, from where the generator stands. A sample abandoned
// `max_attempts` times in a row ends the call with a fault.
struct SampleLimits {
    std::size_t max_length = static_cast<std::size_t>(-1);
    std::size_t max_attempts = 1000;
    std::size_t max_nodes = 1000000;
};

struct Sample {
    std::string text;                      // characters: the string
    std::vector<std::string> tokens;       // tokens: the tokens
    std::vector<std::uint32_t> productions;  // the derivation, in pre-order
    std::size_t length = 0;                // in units
};

class Sampler {
public:
    // Faults on a negative or NaN probability, on probabilities of another count
    // than the productions, and on a start symbol that derives no string.
    static Outcome<Sampler> build(const SamplerSource& source);

    // `count` samples from a generator seeded with `seed`: the same call gives the
    // same samples everywhere.
    Outcome<std::vector<Sample>> sample(std::size_t count, std::uint64_t seed, const SampleLimits& limits = {},
                                        const StopToken* stop = nullptr) const;

private:
    static constexpr std::uint32_t kTerminal = 0x80000000u;  // marks a terminal's index
    struct Choice {
        double cumulative;  // of its left-hand side's normalised probabilities, through it
        std::uint32_t production;
    };
    coding::UnitKind units_ = coding::UnitKind::characters;
    std::uint32_t start_ = 0;
    std::vector<std::string> terminals_;
    std::vector<std::size_t> terminal_length_;
    // Per production: right-hand side entries (nonterminal index, or terminal index | kTerminal).
    std::vector<std::vector<std::uint32_t>> rhs_;
    std::vector<Choice> choices_;
    std::vector<std::size_t> choice_begin_;  // per nonterminal
    std::vector<std::size_t> min_units_;     // per nonterminal; kNever when it derives nothing
    std::vector<std::size_t> production_min_;
    static constexpr std::size_t kNever = static_cast<std::size_t>(-1);
};

}  // namespace engine::pcfg
