// Fuzzes the CYK parser differentially: every short text is parsed by one reused
// CykParser, by a second one forced onto each of the three charts in turn (the
// span chart both ways of deciding a length, and choosing), by the one-shot
// parse_cnf and, where cheap enough, by the plain reference CYK; any difference
// in the tag sequences aborts. Texts too long for the reference must agree across
// the charts, and an accepted parse must have 2n-1 tags, each the tag of some rule.
//
// Inputs are small on purpose (up to 10 productions or 20 rules, texts of up to
// 24 characters, the reference only where its plain CYK is quick): many small
// inputs a second cover more than fewer, larger ones would. A rare lone text is
// cut around the charts' length limit, where the parser switches charts: it costs
// as much as twenty short inputs, so it is parsed by the choosing parser and one
// other chart only, in about one input of two hundred, and never kept in the
// corpus.
#include <algorithm>
#include <cstdint>

#include "core/cnf_conversion.hpp"
#include "fuzz_input.hpp"
#include "fuzz_report.hpp"
#include "parser/cyk_parser.hpp"
#include "parser/span_chart.hpp"
#include "plain_engine.hpp"

namespace {

// Above this many reference look-ups a text is only checked for invariants.
constexpr double kReferenceBudget = 1.5e4;

std::size_t character_count(std::string_view text) {
    const auto chars = reference::split_characters(text);
    return chars ? chars->size() : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    std::vector<engine::TaggedRule> rules;
    if (input.flag()) {
        const std::set<std::string> terminals = input.terminals(6);
        const auto converted = engine::to_cnf_tagged(input.productions(10, false), fuzz::make_terminal_set(terminals));
        if (converted.ok()) rules = converted.value();
    } else {
        rules = input.tagged_rules(20);
    }
    const std::string start = input.head_symbol();
    const std::size_t text_count = 1 + input.below(3);

    const std::size_t binary_rules = static_cast<std::size_t>(
        std::count_if(rules.begin(), rules.end(), [](const engine::TaggedRule& rule) { return rule.rhs.size() == 2; }));
    const bool empty_second = std::any_of(rules.begin(), rules.end(), [](const engine::TaggedRule& rule) {
        return rule.rhs.size() == 2 && rule.rhs[1].empty();
    });

    // One parser left to choose its chart, and one forced onto each chart in turn
    // (which also checks that the charts of one parser do not disturb each other).
    engine::CykParser parser(rules, start);
    engine::CykParser forced(rules, start);
    const auto parse_on = [&](const std::string& text, engine::ChartKind kind, engine::SpanPass pass) {
        forced.choose_chart(kind);
        forced.choose_span_pass(pass);
        return forced.parse(text);
    };
    bool had_long_text = false;
    for (std::size_t t = 0; t < text_count; ++t) {
        // The first text may be long: it comes rarely, alone, and only with a grammar
        // of a few binary rules (the limit does not depend on the grammar).
        const bool long_text = t == 0 && text_count == 1 && binary_rules <= 6 && input.byte() >= 0xFC;
        had_long_text = had_long_text || long_text;
        const std::string text =
            long_text ? input.long_text(engine::SpanChart::kMaxLength - 2, engine::SpanChart::kMaxLength + 2)
                      : input.text();
        const auto input_text = [&] {
            return "s = " + fuzz::quoted(text) + "\ncnf_rules = " + fuzz::describe(rules) +
                   "\nstart = " + fuzz::quoted(start);
        };
        fuzz::show_input(input_text);
        const std::size_t n = character_count(text);
        using engine::ChartKind;
        using engine::SpanPass;
        // The parser left to choose races every chart that takes the text on its
        // first strings, and returns the first chart's derivation.
        const auto reused = parser.parse(text);
        if (long_text) {
            // A long text is checked against one chart more, named by the input: all
            // of them fill the chart of every span, each costing as much as a
            // hundred short texts. Past the limit only the predicting chart takes
            // it, and the parser had no choice.
            if (n <= engine::SpanChart::kMaxLength) {
                const ChartKind kind = input.flag() ? ChartKind::dense_row : ChartKind::predicting;
                const auto other = parse_on(text, kind, SpanPass::adaptive);
                if (other != reused) {
                    fuzz::mismatch("the charts differ on a long text",
                                   input_text() + "\nchosen = " + fuzz::describe(reused) + "\n" +
                                       (kind == ChartKind::dense_row ? "dense-row" : "predicting") +
                                       " = " + fuzz::describe(other));
                }
            }
        } else {
            const auto one_shot = engine::parse_cnf(text, rules, start);
            if (reused != one_shot) {
                fuzz::mismatch("reused parser differs from a fresh one",
                               input_text() + "\nreused   = " + fuzz::describe(reused) +
                                   "\none-shot = " + fuzz::describe(one_shot));
            }
            // Every chart takes a short text, and the span chart both ways of deciding a length.
            const auto predicting_chart = parse_on(text, ChartKind::predicting, SpanPass::adaptive);
            const auto span_chart = parse_on(text, ChartKind::span, SpanPass::adaptive);
            const auto span_by_starts = parse_on(text, ChartKind::span, SpanPass::by_starts);
            const auto span_by_cells = parse_on(text, ChartKind::span, SpanPass::by_cells);
            const auto dense_row_chart = parse_on(text, ChartKind::dense_row, SpanPass::adaptive);
            if (span_chart != predicting_chart || dense_row_chart != predicting_chart || reused != span_chart ||
                span_by_starts != span_chart || span_by_cells != span_chart) {
                fuzz::mismatch("the charts differ",
                               input_text() + "\nspan chart       = " + fuzz::describe(span_chart) +
                                   "\n  by starts      = " + fuzz::describe(span_by_starts) +
                                   "\n  by cells       = " + fuzz::describe(span_by_cells) +
                                   "\npredicting chart = " + fuzz::describe(predicting_chart) +
                                   "\ndense-row chart  = " + fuzz::describe(dense_row_chart));
            }
        }
        if (reference::parse_work(n, binary_rules + 1) <= kReferenceBudget) {
            const auto expected = reference::parse_cnf(text, rules, start);
            if (reused != expected) {
                fuzz::mismatch("parse differs from the reference", input_text() +
                                                                       "\nengine    = " + fuzz::describe(reused) +
                                                                       "\nreference = " + fuzz::describe(expected));
            }
        } else if (reused) {
            // Too long for the reference: check what every accepted parse satisfies.
            if (!empty_second && reused->size() != 2 * n - 1) {
                fuzz::mismatch("accepted parse has the wrong number of tags",
                               input_text() + "\nengine = " + fuzz::describe(reused));
            }
            for (const std::int32_t tag : *reused) {
                const bool known = std::any_of(rules.begin(), rules.end(),
                                               [&](const engine::TaggedRule& rule) { return rule.tag == tag; });
                if (!known) fuzz::mismatch("tag from no rule", input_text() + "\nengine = " + fuzz::describe(reused));
            }
        }
    }
    // An input with a long text is checked but never kept in the corpus: its loops'
    // counts reach new buckets again and again, so a long run would otherwise fill
    // its corpus with them (a quarter of the units, three quarters of the time, in
    // a 5-minute run), and mutating them mostly makes more of them.
    return had_long_text ? -1 : 0;
}
