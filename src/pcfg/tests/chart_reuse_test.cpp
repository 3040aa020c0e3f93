// A parser's charts are cleared only where the last line wrote them: lines of
// every length, one after another on one parser, must parse as on a fresh one.
#include <string>
#include <vector>

#include "helpers.hpp"
#include "unit_test.hpp"

using namespace engine;
using namespace engine::pcfg;
using namespace engine::pcfg::testing;

TEST_CASE(a_reused_parser_parses_as_a_fresh_one) {
    // An ambiguous grammar kept out of the one-pass path (S -> S B), padded past
    // 8,192 symbols so that prediction walks closures, with and without masks.
    std::vector<TaggedRule> rules{rule("S", {"S", "B"}, 0), rule("S", {"A", "S"}, 1), rule("S", {"a"}, 2),
                                  rule("A", {"a"}, 3),      rule("B", {"b"}, 4),      rule("A", {"A", "B"}, 5)};
    const std::vector<double> weights{-1.0, -1.5, -2.0, -0.5, -0.25, -3.0};
    for (const std::size_t padding : {std::size_t{0}, std::size_t{8300}}) {
        std::vector<TaggedRule> all = rules;
        for (std::size_t i = 0; i < padding; ++i) {
            all.push_back(rule("S", {"P" + std::to_string(i), "S"}, -1));
            all.push_back(rule("P" + std::to_string(i), {padding_unit(UnitKind::characters, i)}, -1));
        }
        const WeightedGrammar grammar = build_grammar(all, weights);
        PcfgParser reused(grammar);
        Random random(padding + 1);
        // Short and long lines in turn; the longest (padded) has too many columns for masks.
        for (const std::size_t length : {5, 40, 3, 33000, 7, 1, 60, 2}) {
            if (length > 1000 && padding == 0) continue;
            std::string text;
            for (std::size_t i = 0; i < length; ++i) text += random.next() % 3 == 0 ? 'b' : 'a';
            if (length > 3 && random.next() % 2 == 0) text[length / 2] = 'c';  // no derivation
            const Line line = Line::characters(text);
            PcfgParser fresh(grammar);
            const auto a = reused.most_probable(line.units());
            const auto b = fresh.most_probable(line.units());
            CHECK_EQ(a.has_value(), b.has_value());
            if (a && b) {
                CHECK(a->tags == b->tags);
                CHECK_EQ(a->log2_probability, b->log2_probability);
            }
            CHECK_EQ(reused.inside(line.units()).has_value(), b.has_value());
        }
    }
}
