// The weighted parser against enumeration of every derivation, and against the
// boolean parser's choice of derivation.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "brute_force.hpp"
#include "core/cnf_conversion.hpp"
#include "parser/cyk_parser.hpp"
#include "helpers.hpp"
#include "unit_test.hpp"

using namespace engine;
using namespace engine::pcfg;
using namespace engine::pcfg::testing;

namespace {

// A random tiny grammar over S, A, B, C: binary rules (some repeated with other
// tags, a repeated tag or two) and terminal rules over the given units, optionally
// some escape rules.
std::vector<TaggedRule> random_rules(Random& random, const std::vector<std::string>& units, std::size_t& tags,
                                     std::optional<std::string> wildcard) {
    static const char* names[] = {"S", "A", "B", "C"};
    std::vector<TaggedRule> rules;
    const std::size_t binary = 3 + random.next() % 7;
    const std::size_t lexical = 2 + random.next() % 5;
    tags = binary + lexical + 1;
    const auto tag = [&]() { return random.next() % 6 == 0 ? -1 : static_cast<std::int32_t>(random.next() % tags); };
    for (std::size_t r = 0; r < binary; ++r) {
        rules.push_back(rule(names[random.next() % 4], {names[random.next() % 4], names[random.next() % 4]}, tag()));
        if (random.next() % 5 == 0) rules.push_back(rule(rules.back().lhs, rules.back().rhs, tag()));
    }
    for (std::size_t r = 0; r < lexical; ++r) {
        std::string terminal = units[random.next() % units.size()];
        if (wildcard && random.next() % 4 == 0) terminal = *wildcard;
        rules.push_back(rule(names[random.next() % 4], {terminal}, tag()));
    }
    // Shuffled, so that terminal and binary rules interleave in the list.
    for (std::size_t i = rules.size(); i > 1; --i) std::swap(rules[i - 1], rules[random.next() % i]);
    return rules;
}

struct Case {
    std::vector<TaggedRule> rules;
    std::vector<double> weights;
    std::optional<std::string> wildcard;
    Line line;
};

Case random_case(Random& random, UnitKind kind, bool with_wildcard) {
    Case c;
    const std::vector<std::string> characters{"a", "b", "\xC3\xA9"};
    const std::vector<std::string> tokens{"the", "cat", "S"};  // "S" as a token is no nonterminal
    const auto& units = kind == UnitKind::tokens ? tokens : characters;
    if (with_wildcard) c.wildcard = "<escape>";
    std::size_t tags = 0;
    c.rules = random_rules(random, units, tags, c.wildcard);
    c.weights = dyadic_weights(random, tags);
    const std::size_t length = 1 + random.next() % 6;
    std::vector<std::string> line;
    for (std::size_t i = 0; i < length; ++i) {
        // Now and then a unit no terminal names: only escapes derive it.
        line.push_back(random.next() % 9 == 0 ? (kind == UnitKind::tokens ? "dog" : "\xE2\x82\xAC")
                                              : units[random.next() % units.size()]);
    }
    if (kind == UnitKind::tokens) {
        c.line = Line::tokens(line);
    } else {
        std::string text;
        for (const std::string& unit : line) text += unit;
        c.line = Line::characters(text);
    }
    return c;
}

// Rules S -> P_i S and P_i -> u_i for `count` new symbols P_i and units u_i, after
// the case's rules: a grammar too large for the closures as bit sets, whose extra
// rules no line of the cases can use.
std::vector<TaggedRule> padded(std::vector<TaggedRule> rules, std::size_t count, UnitKind kind) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "P" + std::to_string(i);
        rules.push_back(rule("S", {name, "S"}, -1));
        rules.push_back(rule(name, {padding_unit(kind, i)}, -1));
    }
    return rules;
}

// With `reweighted`, the grammar is first built with other weights (some tags left
// out by -infinity, every multiplicity 1) and then given the case's.
void check_against_enumeration(const Case& c, UnitKind kind, bool filtered, std::size_t padding = 0,
                               bool reweighted = false) {
    const std::vector<std::uint64_t> multiplicities = [&] {
        std::vector<std::uint64_t> m(c.weights.size());
        for (std::size_t t = 0; t < m.size(); ++t) m[t] = 1 + t % 3;
        return m;
    }();
    std::vector<double> first_weights(c.weights.size(), -1.0);
    for (std::size_t t = 0; t < first_weights.size(); t += 3) first_weights[t] = -INFINITY;
    const WeightedGrammar grammar = [&] {
        if (!reweighted) {
            return build_grammar(padded(c.rules, padding, kind), c.weights, "S", kind, c.wildcard, {}, multiplicities);
        }
        const WeightedGrammar first = build_grammar(padded(c.rules, padding, kind), first_weights, "S", kind, c.wildcard);
        auto again = first.with_weights(c.weights, {}, multiplicities);
        if (!again.ok()) throw std::runtime_error(again.fault().message);
        return std::move(again).value();
    }();
    if (padding > 0 && grammar.start() != kNoSymbol) CHECK(grammar.symbol_count() > padding);
    std::vector<double> multiplicity_values(multiplicities.begin(), multiplicities.end());
    BruteForce brute(c.rules, c.line.texts, c.line.escape_bits, c.weights, c.wildcard, multiplicity_values);
    const std::size_t n = c.line.texts.size();
    const auto all = brute.all("S", 0, n - 1);
    if (!all) return;  // too many to enumerate
    PcfgParser parser(grammar);
    parser.filter_by_boolean_chart(filtered);

    // The best derivation, ties broken by the rule.
    const auto best = parser.most_probable(c.line.units());
    const BruteDerivation* expected = brute_best(*all);
    CHECK_EQ(best.has_value(), expected != nullptr);
    if (best && expected) {
        CHECK_EQ(best->log2_probability, expected->log2_probability);
        CHECK(best->tags == expected->tags);
    }

    // The sum over derivations and their number.
    const auto inside = parser.inside(c.line.units());
    CHECK_EQ(inside.has_value(), !all->empty());
    if (inside) CHECK_NEAR(*inside, log2_sum(*all), 1e-9);
    double count = 0.0;
    for (const BruteDerivation& d : *all) count += d.multiplicity;
    CHECK_EQ(parser.count(c.line.units()).to_decimal(), std::to_string(static_cast<std::uint64_t>(count)));

    // Expected uses of each tag.
    std::vector<double> expected_uses(c.weights.size(), 0.0);
    if (!all->empty()) {
        const double total = log2_sum(*all);
        for (const BruteDerivation& d : *all) {
            for (const std::int32_t tag : d.tags) {
                if (tag >= 0) expected_uses[tag] += std::exp2(d.log2_probability - total);
            }
        }
    }
    std::vector<double> uses(c.weights.size(), 0.0);
    const auto counted = parser.expected_counts(c.line.units(), uses);
    CHECK_EQ(counted.has_value(), !all->empty());
    for (std::size_t t = 0; t < uses.size(); ++t) CHECK_NEAR(uses[t], expected_uses[t], 1e-9);

    // The k best, in the documented order, the first one being the best.
    const auto ranked = brute.ranked("S", 0, n - 1);
    if (!ranked) return;
    const std::size_t k = std::min<std::size_t>(ranked->size() + 2, 25);
    const auto k_best = parser.k_best(c.line.units(), k);
    CHECK_EQ(k_best.size(), std::min(k, ranked->size()));
    for (std::size_t r = 0; r < k_best.size() && r < ranked->size(); ++r) {
        CHECK_EQ(k_best[r].log2_probability, (*ranked)[r].log2_probability);
        CHECK(k_best[r].tags == (*ranked)[r].tags);
    }
    if (!k_best.empty() && best) CHECK(k_best[0].tags == best->tags);
}

}  // namespace

TEST_CASE(random_grammars_match_enumeration) {
    Random random(20240611);
    for (int round = 0; round < 1500; ++round) {
        const UnitKind kind = round % 3 == 2 ? UnitKind::tokens : UnitKind::characters;
        const Case c = random_case(random, kind, round % 2 == 1);
        // With and without the boolean chart's spans as a filter.
        check_against_enumeration(c, kind, true);
        check_against_enumeration(c, kind, false);
        check_against_enumeration(c, kind, round % 2 == 0, 0, true);
        // Grammars of more than 8192 symbols predict by walking the closures.
        if (round % 10 == 0) check_against_enumeration(c, kind, false, 8300);
    }
}

// With every weight 0 all derivations tie, and the tie rule picks what the boolean
// parser's walk picks: the first rule in list order that applies, at its smallest split.
TEST_CASE(equal_weights_give_the_boolean_parsers_derivation) {
    Random random(7);
    int parsed = 0;
    for (int round = 0; round < 400; ++round) {
        // Natural productions through the existing conversion, as the toolkit sends them.
        static const char* nonterminals[] = {"S", "A", "B"};
        static const char* terminals[] = {"a", "b", "c"};
        std::vector<Production> productions;
        TerminalSet terminal_set;
        for (const char* t : terminals) terminal_set.insert(t);
        const std::size_t count = 3 + random.next() % 8;
        for (std::size_t p = 0; p < count; ++p) {
            Production production{nonterminals[random.next() % 3], {}};
            const std::size_t length = 1 + random.next() % 4;
            for (std::size_t s = 0; s < length; ++s) {
                production.rhs.push_back(random.next() % 2 == 0 ? terminals[random.next() % 3]
                                                                : nonterminals[random.next() % 3]);
            }
            if (length == 1) production.rhs[0] = terminals[random.next() % 3];
            productions.push_back(production);
        }
        // Half of the grammars can spell anything, so that many lines parse.
        if (round % 2 == 0) {
            productions.insert(productions.begin() + random.next() % productions.size(), {"S", {"S", "S"}});
            for (const char* t : terminals) productions.push_back({"S", {t}});
        }
        const auto converted = to_cnf_tagged(productions, terminal_set);
        CHECK(converted.ok());
        const std::vector<TaggedRule>& rules = converted.value();
        const WeightedGrammar grammar = build_grammar(rules, std::vector<double>(productions.size(), 0.0));
        PcfgParser parser(grammar);
        for (int l = 0; l < 10; ++l) {
            std::string text;
            const std::size_t length = 1 + random.next() % 24;
            for (std::size_t i = 0; i < length; ++i) text += terminals[random.next() % 3];
            const Line line = Line::characters(text);
            const auto expected = parse_cnf(text, rules, "S");
            const auto best = parser.most_probable(line.units());
            CHECK_EQ(best.has_value(), expected.has_value());
            if (best && expected) {
                CHECK(best->tags == *expected);
                CHECK_EQ(best->log2_probability, 0.0);
                ++parsed;
            }
        }
    }
    CHECK(parsed > 1500);
}

TEST_CASE(ties_prefer_the_earlier_rule_then_the_smaller_split) {
    // S -> S S at any split, and two rules of equal weight for S -> A A.
    const std::vector<TaggedRule> rules{rule("S", {"S", "S"}, 0), rule("S", {"A", "A"}, 1),
                                        rule("S", {"A", "A"}, 2), rule("S", {"a"}, 3), rule("A", {"a"}, 4)};
    const WeightedGrammar grammar = build_grammar(rules, {-1.0, -2.0, -2.0, -1.0, 0.0});
    PcfgParser parser(grammar);
    // "aa": S -> S S (-1 -1 -1 = -3) against S -> A A (-2): the pair wins, tag 1 before tag 2.
    const Line two = Line::characters("aa");
    CHECK((parser.most_probable(two.units())->tags == std::vector<std::int32_t>{1, 4, 4}));
    // "aaa": S S at split 0 (a | aa) costs -1 -1 -2 = -4, as does split 1 (aa | a): split 0 first.
    const Line three = Line::characters("aaa");
    const auto best = parser.most_probable(three.units());
    CHECK_EQ(best->log2_probability, -4.0);
    CHECK((best->tags == std::vector<std::int32_t>{0, 3, 1, 4, 4}));
    // The k best list the tie in the same order: split 0 with its right part's
    // tag 1 before tag 2, then split 1.
    const auto k_best = parser.k_best(three.units(), 4);
    CHECK_EQ(k_best.size(), std::size_t{4});
    CHECK((k_best[1].tags == std::vector<std::int32_t>{0, 3, 2, 4, 4}));
    CHECK((k_best[2].tags == std::vector<std::int32_t>{0, 1, 4, 4, 3}));
    CHECK((k_best[3].tags == std::vector<std::int32_t>{0, 2, 4, 4, 3}));
}

TEST_CASE(rounded_weights_still_tie_exactly) {
    // log2(1/3) added in different orders: both splits must tie, and split 0 wins.
    const double third = std::log2(1.0 / 3.0);
    const std::vector<TaggedRule> rules{rule("S", {"S", "S"}, 0), rule("S", {"a"}, 1)};
    const WeightedGrammar grammar = build_grammar(rules, {third, third * 7});
    PcfgParser parser(grammar);
    for (const char* text : {"aaa", "aaaaaaa", "aaaaaaaaaaaaaaaa"}) {
        const Line line = Line::characters(text);
        const auto best = parser.most_probable(line.units());
        // Every derivation is the same sequence of weights: the leftmost-split chain.
        const std::size_t n = line.code_points.size();
        std::vector<std::int32_t> expected;
        for (std::size_t i = 0; i + 1 < n; ++i) expected.insert(expected.end(), {0, 1});
        expected.push_back(1);
        CHECK(best->tags == expected);
        CHECK_NEAR(best->log2_probability, third * (n - 1) + third * 7 * n, 1e-9);
    }
}
