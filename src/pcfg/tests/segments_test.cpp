// The one-pass derivation of freely concatenating grammars against the chart:
// the same derivations (tags), to the bit the same log2 probabilities.
#include <string>
#include <vector>

#include "helpers.hpp"
#include "pcfg/segments.hpp"
#include "unit_test.hpp"

using namespace engine;
using namespace engine::pcfg;
using namespace engine::pcfg::testing;

namespace {

// A random grammar of the class: pieces P0..P3, each deriving a finite set (P_i
// only refers to P_j with j > i), and S joining, leading and closing with them,
// all in a shuffled order. Weights come from few values, so that ties abound.
std::vector<TaggedRule> random_pieces(Random& random, const std::vector<std::string>& units, std::size_t& tags) {
    static const char* pieces[] = {"P0", "P1", "P2", "P3"};
    std::vector<TaggedRule> rules;
    tags = 12;
    const auto tag = [&]() { return random.next() % 7 == 0 ? -1 : static_cast<std::int32_t>(random.next() % tags); };
    const auto unit = [&]() { return units[random.next() % units.size()]; };
    const auto piece = [&]() { return std::string(pieces[random.next() % 4]); };
    for (std::size_t p = 0; p < 4; ++p) {
        const std::size_t lexical = 1 + random.next() % 2;
        for (std::size_t r = 0; r < lexical; ++r) rules.push_back(rule(pieces[p], {unit()}, tag()));
        if (p < 2 && random.next() % 2 == 0) {
            rules.push_back(rule(pieces[p], {pieces[p + 1 + random.next() % (3 - p)], pieces[2 + random.next() % 2]},
                                 tag()));
        }
    }
    const std::size_t joins = random.next() % 3;
    for (std::size_t r = 0; r < joins; ++r) rules.push_back(rule("S", {"S", "S"}, tag()));
    const std::size_t leading = random.next() % 4;
    for (std::size_t r = 0; r < leading; ++r) rules.push_back(rule("S", {piece(), "S"}, tag()));
    const std::size_t closing = 1 + random.next() % 3;
    for (std::size_t r = 0; r < closing; ++r) rules.push_back(rule("S", {piece(), piece()}, tag()));
    for (const std::string& u : units) {
        if (random.next() % 3 != 0) rules.push_back(rule("S", {u}, tag()));
    }
    for (std::size_t i = rules.size(); i > 1; --i) std::swap(rules[i - 1], rules[random.next() % i]);
    return rules;
}

std::vector<double> few_weights(Random& random, std::size_t count) {
    std::vector<double> weights;
    for (std::size_t i = 0; i < count; ++i) weights.push_back(-static_cast<double>(random.next() % 5) / 2.0);
    return weights;
}

// Both ways on one line; whether it has a derivation.
bool check_line(const WeightedGrammar& grammar, const Line& line) {
    PcfgParser fast(grammar);
    PcfgParser chart(grammar);
    chart.use_segments(false);
    Derivation a, b;
    const bool found = fast.most_probable(line.units(), a);
    CHECK_EQ(found, chart.most_probable(line.units(), b));
    if (!found) return false;
    CHECK(a.tags == b.tags);
    CHECK_EQ(a.log2_probability, b.log2_probability);
    return true;
}

}  // namespace

TEST_CASE(one_pass_matches_the_chart_on_random_grammars) {
    Random random(20261213);
    int recognised = 0, derived = 0;
    for (int round = 0; round < 1200; ++round) {
        const UnitKind kind = round % 4 == 3 ? UnitKind::tokens : UnitKind::characters;
        const std::vector<std::string> units =
            kind == UnitKind::tokens ? std::vector<std::string>{"the", "cat", "S"} : std::vector<std::string>{"a", "b", "c"};
        std::size_t tags = 0;
        const std::vector<TaggedRule> rules = random_pieces(random, units, tags);
        // Weights of few values (ties everywhere) or of many (rounded: close calls).
        std::vector<double> weights = round % 2 == 0 ? few_weights(random, tags) : dyadic_weights(random, tags);
        if (round % 5 == 0) weights[random.next() % tags] = -1.0 / 3.0;
        const WeightedGrammar grammar = build_grammar(rules, weights, "S", kind);
        if (grammar.segments() == nullptr) continue;
        ++recognised;
        for (int l = 0; l < 8; ++l) {
            const std::size_t length = 1 + random.next() % 14;
            std::vector<std::string> chosen;
            for (std::size_t i = 0; i < length; ++i) {
                chosen.push_back(random.next() % 29 == 0 ? std::string("z") : units[random.next() % units.size()]);
            }
            std::string text;
            for (const std::string& u : chosen) text += u;
            derived += check_line(grammar, kind == UnitKind::tokens ? Line::tokens(chosen) : Line::characters(text));
        }
    }
    CHECK(recognised > 1000);
    CHECK(derived > 3000);
}

TEST_CASE(other_grammars_are_left_to_the_chart) {
    const std::vector<double> weights{-1.0, -1.0, -1.0};
    // Left-recursive pieces, a piece deriving S, and a recursive piece.
    CHECK(build_grammar({rule("S", {"S", "A"}, 0), rule("S", {"a"}, 1), rule("A", {"a"}, 2)}, weights).segments() ==
          nullptr);
    CHECK(build_grammar({rule("S", {"A", "S"}, 0), rule("S", {"a"}, 1), rule("A", {"S", "S"}, 2)}, weights).segments() ==
          nullptr);
    CHECK(build_grammar({rule("S", {"A", "S"}, 0), rule("S", {"a"}, 1), rule("A", {"A", "A"}, 2), rule("A", {"a"}, 2)},
                        weights)
              .segments() == nullptr);
    // Escape rules are the chart's too.
    CHECK(build_grammar({rule("S", {"S", "S"}, 0), rule("S", {"<escape>"}, 1), rule("S", {"a"}, 2)}, weights, "S",
                        UnitKind::characters, std::string_view("<escape>"))
              .segments() == nullptr);
    CHECK(build_grammar({rule("S", {"S", "S"}, 0), rule("S", {"a"}, 1)}, weights).segments() != nullptr);
}

// The grammars induction gives: pieces of up to three characters, leading and
// closing, and S -> S S last.
TEST_CASE(long_lines_take_one_pass) {
    const std::vector<TaggedRule> rules{
        rule("X1", {"a"}, -1),       rule("X2", {"b"}, -1),       rule("X3", {"X1", "X2"}, -1),
        rule("S", {"X3", "S"}, 0),   rule("X4", {"X3", "X1"}, -1), rule("S", {"X4", "X2"}, 1),
        rule("S", {"X1", "X1"}, 2),  rule("S", {"a"}, 3),          rule("S", {"b"}, 4),
        rule("S", {"c"}, 5),         rule("S", {"S", "S"}, 6)};
    const std::vector<double> weights{-2.25, -3.5, -3.0, -2.0, -2.5, -5.0, -0.5};
    const WeightedGrammar grammar = build_grammar(rules, weights);
    CHECK(grammar.segments() != nullptr);
    Random random(5);
    std::string text;
    while (text.size() < 700) text += std::string("ab", 2).substr(0, 1 + random.next() % 2) + (random.next() % 4 ? "a" : "c");
    CHECK(check_line(grammar, Line::characters(text)));
    // Far past what the chart does in a second: every unit is in the derivation,
    // and its weight is the sum of its rules' weights.
    while (text.size() < 400000) text += text;
    const Line line = Line::characters(text);
    PcfgParser parser(grammar);
    const auto best = parser.most_probable(line.units());
    CHECK(best.has_value());
    if (!best) return;
    double sum = 0.0;
    std::size_t leaves = 0;
    for (const std::int32_t tag : best->tags) {
        if (tag >= 0) sum += weights[static_cast<std::size_t>(tag)];
        leaves += tag == 3 || tag == 4 || tag == 5;
    }
    CHECK(leaves > 0);
    CHECK_NEAR(best->log2_probability, sum, 1e-6 * -sum);
}
