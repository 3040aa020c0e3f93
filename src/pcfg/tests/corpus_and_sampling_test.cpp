// Whole corpora in one call, and sampling.
#include <cmath>
#include <map>

#include "helpers.hpp"
#include "pcfg/corpus_runs.hpp"
#include "pcfg/sampler.hpp"
#include "unit_test.hpp"

using namespace engine;
using namespace engine::pcfg;
using namespace engine::pcfg::testing;

namespace {

// S -> S S | 'a' | 'b' | <escape>, with 'c' reachable only through the escape.
struct Letters {
    std::vector<TaggedRule> rules{rule("S", {"S", "S"}, 0), rule("S", {"a"}, 1), rule("S", {"b"}, 2),
                                  rule("S", {"<e>"}, 3)};
    std::vector<double> weights{-1.0, -1.5, -2.0, -6.0};
    WeightedGrammar grammar = build_grammar(rules, weights, "S", UnitKind::characters, "<e>");
};

}  // namespace

TEST_CASE(corpus_totals_are_the_sums_of_their_lines_and_chunks_add_up) {
    Letters letters;
    PcfgParser parser(letters.grammar);
    std::vector<std::string> texts{"ab", "ab", "c", "aaaa", "", "ab", "cccccccccccccccc", "ba", "b\xC3\xA9"};
    std::vector<std::string_view> lines(texts.begin(), texts.end());
    std::vector<std::size_t> visited;
    const ViterbiTotals totals = viterbi_corpus(parser, lines, [&](std::size_t line, const LineOutcome& outcome) {
        visited.push_back(line);
        // Each outcome is the line's own.
        const Line units = Line::characters(texts[line]);
        const auto best = PcfgParser(letters.grammar).most_probable(units.units());
        CHECK_EQ(outcome.derived, best.has_value());
        if (best) CHECK_EQ(outcome.derivation_bits, -best->log2_probability);
        CHECK_EQ(outcome.escaped, !best || -best->log2_probability > outcome.escape_bits);
    });
    CHECK_EQ(visited.size(), lines.size());
    CHECK(std::is_sorted(visited.begin(), visited.end()));
    CHECK_EQ(totals.cost.lines, std::uint64_t{9});
    CHECK_EQ(totals.lines_without_derivation, std::uint64_t{1});  // the empty line
    // "c" through the escape costs 6 + 9 bits, its spelling gamma(2) + 9 = 12:
    // escaped whole, as is "cccc..." and the empty line, which has no derivation.
    CHECK_EQ(totals.cost.escaped_lines, std::uint64_t{3});
    CHECK_EQ(totals.utf8_bytes, std::uint64_t{2 + 2 + 1 + 4 + 0 + 2 + 16 + 2 + 3});
    CHECK_EQ(totals.units, std::uint64_t{2 + 2 + 1 + 4 + 0 + 2 + 16 + 2 + 2});
    // "ab" three times: S S a b each time; "é" through the escape (22 bits
    // against 25 for its line's spelling). Escaped lines count no uses.
    CHECK_EQ(totals.uses[0], std::uint64_t{3 + 3 + 1 + 1});
    CHECK_EQ(totals.uses[1], std::uint64_t{3 + 4 + 1});
    CHECK_EQ(totals.uses[3], std::uint64_t{1});
    CHECK_EQ(totals.escape_leaves, std::uint64_t{1});

    // Any split into chunks adds up to the same totals, bits included.
    ViterbiTotals merged;
    for (std::size_t first = 0; first < lines.size(); first += 4) {
        const auto chunk = std::span<const std::string_view>(lines).subspan(first, std::min<std::size_t>(4, lines.size() - first));
        merged.add(viterbi_corpus(parser, chunk));
    }
    CHECK(merged.uses == totals.uses);
    CHECK_EQ(merged.cost.line_bits.units, totals.cost.line_bits.units);
    CHECK_EQ(merged.cost.escaped_lines, totals.cost.escaped_lines);
    CHECK_EQ(merged.cost.data_bits(), totals.cost.data_bits());

    // Expected uses: the per-line sums, repeated lines counted as often as they occur.
    const ExpectedTotals expected = expected_corpus(parser, lines);
    std::vector<double> sums(letters.weights.size(), 0.0);
    double likelihood = 0.0;
    for (const std::string& text : texts) {
        const Line units = Line::characters(text);
        if (const auto inside = parser.expected_counts(units.units(), sums)) likelihood += *inside;
    }
    CHECK_EQ(expected.lines, std::uint64_t{9});
    CHECK_EQ(expected.lines_without_derivation, std::uint64_t{1});
    CHECK_NEAR(expected.log2_likelihood, likelihood, 1e-9);
    for (std::size_t t = 0; t < sums.size(); ++t) CHECK_NEAR(expected.expected_uses[t], sums[t], 1e-9);
}

TEST_CASE(token_corpora_count_tokens) {
    const std::vector<TaggedRule> rules{rule("S", {"W", "S"}, 0), rule("S", {"the"}, 1), rule("W", {"the"}, 2),
                                        rule("W", {"cat"}, 3)};
    const WeightedGrammar grammar = build_grammar(rules, {-1.0, -1.0, -1.0, -1.0}, "S", UnitKind::tokens);
    PcfgParser parser(grammar);
    const std::vector<std::string_view> first{"cat", "the"};
    const std::vector<std::string_view> second{"the", "dog"};
    const std::vector<TokenLine> lines{first, second, first};
    const ViterbiTotals totals = viterbi_corpus(parser, lines);
    CHECK_EQ(totals.cost.lines, std::uint64_t{3});
    CHECK_EQ(totals.lines_without_derivation, std::uint64_t{1});
    CHECK_EQ(totals.units, std::uint64_t{6});
    CHECK_EQ(totals.utf8_bytes, std::uint64_t{18});
    CHECK((totals.uses == std::vector<std::uint64_t>{2, 2, 0, 2}));
}

TEST_CASE(samples_follow_the_probabilities_and_the_length_rule) {
    // S -> 'a' S (0.5) | 'b' (0.25) | '' (0.25): lengths are geometric.
    TerminalSet terminals;
    for (const char* t : {"a", "b", "", "\xC3\xA9"}) terminals.insert(t);
    const std::vector<Production> productions{{"S", {"a", "S"}}, {"S", {"b"}}, {"S", {}}, {"T", {"\xC3\xA9"}}};
    const std::vector<double> probabilities{2.0, 1.0, 1.0, 1.0};  // normalised per left-hand side
    SamplerSource source;
    source.productions = productions;
    source.probabilities = probabilities;
    source.terminals = &terminals;
    source.start = "S";
    const auto sampler = Sampler::build(source);
    CHECK(sampler.ok());
    const auto samples = sampler.value().sample(20000, 42);
    CHECK(samples.ok());
    std::map<std::size_t, int> lengths;
    int ends_in_b = 0;
    for (const Sample& sample : samples.value()) {
        ++lengths[sample.length];
        ends_in_b += !sample.text.empty() && sample.text.back() == 'b';
        CHECK_EQ(sample.productions.size(), sample.text.size() + (sample.text.empty() || sample.text.back() != 'b'));
    }
    // P(length 0) = 1/4, P(ends in b) = 1/2: within five standard deviations.
    CHECK(std::abs(lengths[0] - 5000) < 5 * 62);
    CHECK(std::abs(ends_in_b - 10000) < 5 * 71);
    // The same seed gives the same samples; another seed others.
    const auto again = sampler.value().sample(20000, 42);
    const auto other = sampler.value().sample(20000, 43);
    bool same = true;
    bool differs = false;
    for (std::size_t i = 0; i < 20000; ++i) {
        same &= again.value()[i].text == samples.value()[i].text;
        differs |= other.value()[i].text != samples.value()[i].text;
    }
    CHECK(same);
    CHECK(differs);
    // At most 3 units: longer draws are abandoned and drawn again.
    SampleLimits limits;
    limits.max_length = 3;
    const auto short_ones = sampler.value().sample(2000, 7, limits);
    CHECK(short_ones.ok());
    for (const Sample& sample : short_ones.value()) CHECK(sample.length <= 3);
    // A bound no string meets ends the call after the attempts allowed.
    const std::vector<Production> long_only{{"S", {"a", "a", "S"}}, {"S", {"a", "a"}}};
    const std::vector<double> even{1.0, 1.0};
    source.productions = long_only;
    source.probabilities = even;
    const auto never = Sampler::build(source);
    limits.max_length = 1;
    limits.max_attempts = 50;
    CHECK(!never.value().sample(1, 1, limits).ok());
}

TEST_CASE(sampling_counts_tokens_and_refuses_what_cannot_be_sampled) {
    TerminalSet terminals;
    for (const char* t : {"the", "cat"}) terminals.insert(t);
    const std::vector<Production> productions{{"S", {"the", "N"}}, {"N", {"cat"}}, {"N", {"X"}}};
    SamplerSource source;
    source.productions = productions;
    const std::vector<double> probabilities{1.0, 1.0, 1.0};
    source.probabilities = probabilities;
    source.terminals = &terminals;
    source.start = "S";
    source.units = UnitKind::tokens;
    // N -> X derives nothing: drawing it abandons the attempt.
    const auto sampler = Sampler::build(source);
    const auto samples = sampler.value().sample(100, 1);
    CHECK(samples.ok());
    for (const Sample& sample : samples.value()) {
        CHECK((sample.tokens == std::vector<std::string>{"the", "cat"}));
        CHECK_EQ(sample.length, std::size_t{2});
    }
    const std::vector<double> negative{1.0, -1.0, 1.0};
    source.probabilities = negative;
    CHECK(!Sampler::build(source).ok());
    source.probabilities = probabilities;
    source.start = "X";
    CHECK(!Sampler::build(source).ok());
}
