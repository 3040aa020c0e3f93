// helpers.hpp — building weighted grammars and lines for the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding/escape_code.hpp"
#include "core/grammar.hpp"
#include "core/utf8.hpp"
#include "pcfg/pcfg_parser.hpp"
#include "pcfg/random.hpp"
#include "pcfg/weighted_grammar.hpp"

namespace engine::pcfg::testing {

// The i-th of a run of units that no case's line holds. Rules padding a grammar
// name one each: alike auxiliary symbols would be shared, and the padding gone.
inline std::string padding_unit(UnitKind kind, std::size_t i) {
    if (kind == UnitKind::tokens) return "z" + std::to_string(i);
    std::string text;
    utf8::append(text, static_cast<std::uint32_t>(0x4E00 + i));
    return text;
}

inline TaggedRule rule(std::string lhs, std::vector<std::string> rhs, std::int32_t tag) {
    return TaggedRule{std::move(lhs), std::move(rhs), tag};
}

// A grammar over owned rules and weights (the grammar keeps no reference to them).
struct Built {
    std::vector<TaggedRule> rules;
    std::vector<double> weights;
    WeightedGrammar grammar;
};

inline WeightedGrammar build_grammar(const std::vector<TaggedRule>& rules, const std::vector<double>& weights,
                                     std::string_view start = "S", UnitKind units = UnitKind::characters,
                                     std::optional<std::string_view> wildcard = std::nullopt,
                                     const std::vector<double>& inside = {},
                                     const std::vector<std::uint64_t>& multiplicities = {}) {
    PcfgSource source;
    source.rules = rules;
    source.start = start;
    source.viterbi_weights = weights;
    source.inside_weights = inside;
    source.multiplicities = multiplicities;
    source.units = units;
    source.wildcard = wildcard;
    auto built = WeightedGrammar::build(source);
    if (!built.ok()) throw std::runtime_error(built.fault().message);
    return std::move(built).value();
}

// A line in both forms the parser and the oracle read.
struct Line {
    std::vector<std::uint32_t> code_points;
    std::vector<std::string> texts;  // each unit's text
    std::vector<std::string_view> token_views;
    std::vector<double> escape_bits;
    UnitKind kind = UnitKind::characters;

    static Line characters(std::string_view text) {
        Line line;
        utf8::decode(text, line.code_points);
        for (const std::uint32_t cp : line.code_points) {
            std::string unit;
            utf8::append(unit, cp);
            line.texts.push_back(unit);
            line.escape_bits.push_back(coding::character_escape_bits(cp));
        }
        return line;
    }
    static Line tokens(std::vector<std::string> tokens) {
        Line line;
        line.kind = UnitKind::tokens;
        line.texts = std::move(tokens);
        for (const std::string& token : line.texts) {
            line.token_views.push_back(token);
            line.escape_bits.push_back(static_cast<double>(coding::token_escape_bits(token)));
        }
        return line;
    }
    // Views into this line: it must not move while they are used.
    Units units() const {
        return kind == UnitKind::tokens ? Units::of_tokens(token_views) : Units::characters(code_points);
    }
};

// Weights that are multiples of 1/64 between -6 and 0: sums are exact, so ties are
// real ties on both sides of a comparison.
inline std::vector<double> dyadic_weights(Random& random, std::size_t count) {
    std::vector<double> weights;
    for (std::size_t i = 0; i < count; ++i) weights.push_back(-static_cast<double>(random.next() % 385) / 64.0);
    return weights;
}

}  // namespace engine::pcfg::testing
