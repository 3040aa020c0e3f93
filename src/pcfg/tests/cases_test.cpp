// Long lines, big counts, escapes, token units, separate weightings, stopping.
#include <atomic>
#include <cmath>
#include <thread>

#include "helpers.hpp"
#include "pcfg/stop_token.hpp"
#include "unit_test.hpp"

using namespace engine;
using namespace engine::pcfg;
using namespace engine::pcfg::testing;

namespace {

// log2 of a big number from its top bits.
double log2_of(const BigNatural& value) {
    const auto limbs = value.limbs();
    if (limbs.empty()) return -INFINITY;
    double top = static_cast<double>(limbs.back());
    if (limbs.size() > 1) top += static_cast<double>(limbs[limbs.size() - 2]) / 0x1.0p64;
    return std::log2(top) + 64.0 * static_cast<double>(limbs.size() - 1);
}

std::vector<BigNatural> catalan_numbers(std::size_t count) {
    std::vector<BigNatural> c{BigNatural(1)};
    for (std::size_t n = 1; n < count; ++n) {
        BigNatural next;
        for (std::size_t i = 0; i < n; ++i) next.add_product(c[i], c[n - 1 - i]);
        c.push_back(next);
    }
    return c;
}

}  // namespace

TEST_CASE(counts_of_an_ambiguous_grammar_are_catalan_numbers) {
    const std::vector<TaggedRule> rules{rule("S", {"S", "S"}, 0), rule("S", {"a"}, 1)};
    const WeightedGrammar grammar = build_grammar(rules, {-1.0, -1.0});
    PcfgParser parser(grammar);
    const auto catalan = catalan_numbers(80);
    CHECK_EQ(catalan[30].to_decimal(), std::string("3814986502092304"));
    CHECK_EQ(catalan[50].to_decimal(), std::string("1978261657756160653623774456"));
    for (std::size_t n = 1; n <= 80; n += 7) {
        const Line line = Line::characters(std::string(n, 'a'));
        CHECK(parser.count(line.units()) == catalan[n - 1]);
    }
    const Line line = Line::characters(std::string(101, 'a'));
    CHECK_EQ(parser.count(line.units()).to_decimal(),
             std::string("896519947090131496687170070074100632420837521538745909320"));
    // A multiplicity of 2 on the pair rule doubles each of the n - 1 pairs.
    const WeightedGrammar doubled = build_grammar(rules, {-1.0, -1.0}, "S", UnitKind::characters, std::nullopt, {}, {2, 1});
    PcfgParser doubled_parser(doubled);
    const Line twelve = Line::characters(std::string(12, 'a'));
    CHECK(doubled_parser.count(twelve.units()) == catalan[11] * BigNatural(2048));
}

TEST_CASE(long_lines_stay_in_log_space) {
    // One derivation of probability 2^-n: far below the smallest double.
    const std::vector<TaggedRule> chain{rule("S", {"A", "S"}, 0), rule("S", {"a"}, 1), rule("A", {"a"}, 2)};
    const WeightedGrammar linear = build_grammar(chain, {-1.0, -1.0, 0.0});
    PcfgParser linear_parser(linear);
    const Line long_line = Line::characters(std::string(5000, 'a'));
    CHECK_EQ(linear_parser.most_probable(long_line.units())->log2_probability, -5000.0);
    CHECK_NEAR(*linear_parser.inside(long_line.units()), -5000.0, 1e-9);
    std::vector<double> uses(3, 0.0);
    linear_parser.expected_counts(long_line.units(), uses);
    CHECK_NEAR(uses[0], 4999.0, 1e-6);
    CHECK_NEAR(uses[2], 4999.0, 1e-6);

    // Catalan(n - 1) derivations of 2n - 1 rules each, every one of weight -5.
    const std::vector<TaggedRule> pairs{rule("S", {"S", "S"}, 0), rule("S", {"a"}, 1)};
    const WeightedGrammar dense = build_grammar(pairs, {-5.0, -5.0});
    PcfgParser dense_parser(dense);
    const std::size_t n = 200;
    const Line line = Line::characters(std::string(n, 'a'));
    const double all = log2_of(catalan_numbers(n)[n - 1]);
    CHECK_NEAR(*dense_parser.inside(line.units()), all - 5.0 * (2 * n - 1), 1e-9);
    CHECK_EQ(dense_parser.most_probable(line.units())->log2_probability, -5.0 * (2 * n - 1));
    CHECK_NEAR(log2_of(dense_parser.count(line.units())), all, 1e-9);
    // Every derivation uses the pair rule n - 1 times.
    std::vector<double> dense_uses(2, 0.0);
    dense_parser.expected_counts(line.units(), dense_uses);
    CHECK_NEAR(dense_uses[0], n - 1.0, 1e-6);
    CHECK_NEAR(dense_uses[1], static_cast<double>(n), 1e-6);
}

TEST_CASE(escapes_cost_the_escape_code_of_their_unit) {
    // S -> S S | x | <escape>: the escape takes what 'x' does not.
    const std::vector<TaggedRule> rules{rule("S", {"S", "S"}, 0), rule("S", {"x"}, 1), rule("S", {"<esc>"}, 2)};
    const WeightedGrammar grammar = build_grammar(rules, {-1.0, -1.0, -2.0}, "S", UnitKind::characters, "<esc>");
    PcfgParser parser(grammar);
    // One unit of each UTF-8 length: 9, 13, 18 and 23 bits.
    const Line line = Line::characters("x\x61\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E");
    const auto best = parser.most_probable(line.units());
    CHECK(best.has_value());
    CHECK_EQ(best->escape_leaves, 4u);
    CHECK_EQ(best->escape_bits, 9.0 + 13.0 + 18.0 + 23.0);
    CHECK_EQ(best->log2_probability, -4.0 /* pairs */ - 1.0 /* x */ - 4 * 2.0 - best->escape_bits);
    // 'x' itself could be escaped too, but its rule is cheaper.
    CHECK_EQ(std::count(best->tags.begin(), best->tags.end(), 1), 1);
    // The inside sum counts both ways of deriving 'x'.
    const Line x = Line::characters("x");
    CHECK_NEAR(*parser.inside(x.units()), std::log2(0.5 + 0.25 * std::exp2(-9.0)), 1e-12);

    // A grammar without escapes has no derivation of a unit it does not name.
    const WeightedGrammar strict = build_grammar(rules, {-1.0, -1.0, -2.0});
    PcfgParser strict_parser(strict);
    CHECK(!strict_parser.most_probable(line.units()).has_value());
    CHECK(strict_parser.count(line.units()).is_zero());
}

TEST_CASE(token_units_match_whole_tokens) {
    // Tokens that look like nonterminals, or like a character, are just tokens.
    const std::vector<TaggedRule> rules{rule("S", {"NP", "VP"}, 0), rule("NP", {"D", "N"}, 1),
                                        rule("VP", {"V", "NP"}, 2),  rule("D", {"the"}, 3),
                                        rule("N", {"S"}, 4),         rule("N", {"cat"}, 5),
                                        rule("V", {"a"}, 6),         rule("N", {"<unk>"}, 7)};
    const std::vector<double> weights{0, 0, 0, 0, -1, -1, 0, -3};
    const WeightedGrammar grammar = build_grammar(rules, weights, "S", UnitKind::tokens, "<unk>");
    PcfgParser parser(grammar);
    const Line line = Line::tokens({"the", "S", "a", "the", "dog"});
    const auto best = parser.most_probable(line.units());
    CHECK(best.has_value());
    CHECK((best->tags == std::vector<std::int32_t>{0, 1, 3, 4, 2, 6, 1, 3, 7}));
    // "dog": gamma(3 + 1) = 5 bits and three 9-bit characters.
    CHECK_EQ(best->escape_bits, 5.0 + 27.0);
    CHECK_EQ(best->log2_probability, -1.0 - 3.0 - 32.0);
    // A character line is no token line.
    const Line characters = Line::characters("thecat");
    CHECK(!parser.most_probable(characters.units()).has_value());
}

TEST_CASE(each_weighting_reads_its_own_weights) {
    // Two derivations of "ab": through A (tag 1) or through B (tag 2).
    const std::vector<TaggedRule> rules{rule("S", {"A", "Y"}, 0), rule("S", {"B", "Y"}, 1), rule("A", {"a"}, 2),
                                        rule("B", {"a"}, 3),      rule("Y", {"b"}, 4)};
    const double minus_inf = -INFINITY;
    const WeightedGrammar grammar = build_grammar(rules, {minus_inf, -1.0, 0, 0, 0}, "S", UnitKind::characters,
                                                  std::nullopt, {-1.0, -1.0, 0, 0, 0}, {3, 1, 1, 1, 1});
    PcfgParser parser(grammar);
    const Line line = Line::characters("ab");
    // Viterbi: the first rule is out.
    CHECK((parser.most_probable(line.units())->tags == std::vector<std::int32_t>{1, 3, 4}));
    CHECK((parser.k_best(line.units(), 5).size() == 1));
    // Inside: both, half each.
    CHECK_NEAR(*parser.inside(line.units()), 0.0, 1e-12);
    std::vector<double> uses(5, 0.0);
    parser.expected_counts(line.units(), uses);
    CHECK_NEAR(uses[0], 0.5, 1e-12);
    CHECK_NEAR(uses[1], 0.5, 1e-12);
    // Count: 3 + 1.
    CHECK_EQ(parser.count(line.units()).to_decimal(), std::string("4"));
}

TEST_CASE(bad_weights_and_tags_are_refused) {
    const std::vector<TaggedRule> rules{rule("S", {"a"}, 0)};
    const auto built = [&](std::vector<TaggedRule> r, std::vector<double> w, std::vector<double> inside = {}) {
        PcfgSource source;
        source.rules = r;
        source.start = "S";
        source.viterbi_weights = w;
        source.inside_weights = inside;
        return WeightedGrammar::build(source).ok();
    };
    CHECK(built(rules, {-1.0}));
    CHECK(!built(rules, {}));                              // tag 0 has no weight
    CHECK(!built({rule("S", {"a"}, -2)}, {-1.0}));         // no such tag
    CHECK(!built(rules, {std::nan("")}));
    CHECK(!built(rules, {INFINITY}));
    CHECK(!built(rules, {-1.0}, {-1.0, -2.0}));            // weightings of different sizes
    CHECK(built({rule("S", {"a"}, -1)}, {}));              // auxiliary rules weigh 0
    // Other weights for a built grammar are checked the same way, and need as many tags.
    const WeightedGrammar one = build_grammar(rules, {-1.0});
    CHECK(one.with_weights(std::vector<double>{-2.0}, {}, {}).ok());
    CHECK(!one.with_weights(std::vector<double>{-2.0, -1.0}, {}, {}).ok());
    CHECK(!one.with_weights(std::vector<double>{std::nan("")}, {}, {}).ok());
    CHECK(!one.with_weights(std::vector<double>{-1.0}, std::vector<double>{-1.0, -2.0}, {}).ok());
    // A start symbol that derives nothing: nothing parses, nothing faults.
    const WeightedGrammar empty = build_grammar({rule("S", {"S", "S"}, 0)}, {0.0});
    PcfgParser parser(empty);
    const Line line = Line::characters("aa");
    CHECK(!parser.most_probable(line.units()).has_value());
    CHECK(!parser.inside(line.units()).has_value());
    CHECK(parser.k_best(line.units(), 3).empty());
}

TEST_CASE(a_stop_request_ends_the_work) {
    const std::vector<TaggedRule> rules{rule("S", {"S", "S"}, 0), rule("S", {"a"}, 1)};
    const WeightedGrammar grammar = build_grammar(rules, {-1.0, -1.0});
    PcfgParser parser(grammar);
    const Line small = Line::characters("aaaa");
    StopToken stop;
    stop.request_stop();
    bool stopped = false;
    try {
        parser.most_probable(small.units(), &stop);
    } catch (const Stopped&) {
        stopped = true;
    }
    CHECK(stopped);
    // The parser is left usable.
    stop.reset();
    CHECK_EQ(parser.count(small.units(), &stop).to_decimal(), std::string("5"));

    // Asked from another thread while counting a line that would take hours.
    const Line huge = Line::characters(std::string(20000, 'a'));
    std::atomic<bool> started{false};
    stopped = false;
    std::thread worker([&] {
        started = true;
        try {
            parser.count(huge.units(), &stop);
        } catch (const Stopped&) {
            stopped = true;
        }
    });
    while (!started) std::this_thread::yield();
    stop.request_stop();
    worker.join();
    CHECK(stopped);
}

// Spans that cannot lead to a parse of the whole line are not kept: recursion on
// either side keeps the chart linear in the line's length.
TEST_CASE(long_lines_keep_few_spans) {
    // Right recursion: S -> A S | a. Only suffixes of S end where the line ends.
    const std::vector<TaggedRule> right{rule("S", {"A", "S"}, 0), rule("S", {"a"}, 1), rule("A", {"a"}, 2)};
    // Left recursion: E -> E P | d, P -> O D, O -> '+', D -> d. Only prefixes of E begin at 0.
    const std::vector<TaggedRule> left{rule("E", {"E", "P"}, 0), rule("E", {"d"}, 1), rule("P", {"O", "D"}, 2),
                                       rule("O", {"+"}, 3), rule("D", {"d"}, 4)};
    const WeightedGrammar right_grammar = build_grammar(right, {-1.0, -1.0, 0.0});
    const WeightedGrammar left_grammar = build_grammar(left, {-1.0, -1.0, 0.0, 0.0, 0.0}, "E");
    PcfgParser right_parser(right_grammar);
    PcfgParser left_parser(left_grammar);
    const std::size_t n = 20001;
    const Line a_line = Line::characters(std::string(n, 'a'));
    std::string sum = "d";
    while (sum.size() < n) sum += "+d";
    const Line d_line = Line::characters(sum);
    CHECK(right_parser.most_probable(a_line.units()).has_value());
    CHECK(right_parser.last_item_count() <= 3 * n);
    CHECK(right_parser.inside(a_line.units()).has_value());
    CHECK(right_parser.last_item_count() <= 3 * n);
    CHECK(left_parser.most_probable(d_line.units()).has_value());
    CHECK(left_parser.last_item_count() <= 3 * n);
}

TEST_CASE(alike_auxiliary_chains_are_shared_without_changing_results) {
    // As the conversion to CNF writes them: each rule spells "ab" with chains of
    // its own (A1, A2; their letters Ca1, Cb1, Ca2, Cb2), all tagged -1; L1 and L2
    // are alike but recursive through each other, so they stay apart.
    const auto rules_with = [](bool tagged) {
        std::int32_t next = 6;
        const auto aux = [&]() { return tagged ? next++ : std::int32_t{-1}; };
        return std::vector<TaggedRule>{
            rule("S", {"A1", "S"}, 0), rule("S", {"A2", "S"}, 1), rule("S", {"A1"}, 2), rule("S", {"A2", "B"}, 3),
            rule("S", {"L1", "S"}, 4), rule("B", {"b"}, 5),
            rule("A1", {"Ca1", "Cb1"}, aux()), rule("Ca1", {"a"}, aux()), rule("Cb1", {"b"}, aux()),
            rule("A2", {"Ca2", "Cb2"}, aux()), rule("Ca2", {"a"}, aux()), rule("Cb2", {"b"}, aux()),
            rule("L1", {"L2", "Ca1"}, aux()), rule("L1", {"c"}, aux()),
            rule("L2", {"L1", "Ca2"}, aux()), rule("L2", {"c"}, aux())};
    };
    const std::vector<double> weights{-1.0, -1.0, -2.0, -1.5, -0.5, -0.25};
    std::vector<double> tagged_weights = weights;
    tagged_weights.resize(16, 0.0);
    const WeightedGrammar shared = build_grammar(rules_with(false), weights);
    const WeightedGrammar apart = build_grammar(rules_with(true), tagged_weights);
    // S, B, A1, Ca1, Cb1, L1, L2.
    CHECK_EQ(shared.symbol_count(), std::size_t{7});
    CHECK_EQ(apart.symbol_count(), std::size_t{10});
    // Asked not to share, the rules stay as given.
    const std::vector<TaggedRule> untagged = rules_with(false);
    PcfgSource as_given;
    as_given.rules = untagged;
    as_given.start = "S";
    as_given.viterbi_weights = weights;
    as_given.share_auxiliaries = false;
    CHECK_EQ(WeightedGrammar::build(as_given).value().symbol_count(), std::size_t{10});
    PcfgParser a(shared);
    PcfgParser b(apart);
    for (const char* text : {"ab", "abab", "ababb", "caab", "cacaab", "cabababb", "ba", "acab"}) {
        const Line line = Line::characters(text);
        const auto best_a = a.most_probable(line.units());
        const auto best_b = b.most_probable(line.units());
        CHECK_EQ(best_a.has_value(), best_b.has_value());
        if (best_a && best_b) {
            CHECK_EQ(best_a->log2_probability, best_b->log2_probability);
            std::vector<std::int32_t> untagged = best_b->tags;
            for (auto& tag : untagged) tag = tag >= 6 ? -1 : tag;
            CHECK(best_a->tags == untagged);
        }
        CHECK(a.count(line.units()) == b.count(line.units()));
        const auto inside_a = a.inside(line.units());
        const auto inside_b = b.inside(line.units());
        CHECK_EQ(inside_a.has_value(), inside_b.has_value());
        if (inside_a && inside_b) CHECK_NEAR(*inside_a, *inside_b, 1e-12);
        std::vector<double> uses_a(16, 0.0), uses_b(16, 0.0);
        a.expected_counts(line.units(), uses_a);
        b.expected_counts(line.units(), uses_b);
        for (std::size_t t = 0; t < 6; ++t) CHECK_NEAR(uses_a[t], uses_b[t], 1e-12);
    }
}
