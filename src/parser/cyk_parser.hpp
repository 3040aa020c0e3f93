// cyk_parser.hpp — exact CYK parsing of strings against a tagged CNF rule list,
// returning the tags of the derivation the rule order selects, in pre-order.
//
// A parser prepares the rule list once (PreparedGrammar) and parses string after
// string with it, reusing its charts' memory. A string is first turned into
// character ids and refused, before any chart is built, when a character is one no
// terminal rule derives, when its length lies outside the start symbol's length
// bounds or is one the start symbol cannot derive (by its lengths modulo 64: a
// grammar of pairs derives even lengths only), or when it cannot begin or end with
// its first or last character. Otherwise the parser fills one of three charts, as
// its chart choice says (chart_choice.hpp), and reads the derivation out of it.
// Every chart gives the same derivation; only the time differs.
//
// The derivation is read out from the root without recursion: at each span the
// first rule of its symbol in list order that applies, at its smallest split,
// children left before right. Symbols with many rules have them indexed by the
// character at one end of a span (PreparedGrammar::rule_choice), so the walk tries
// only the rules whose parts can begin (or end) with the span's end characters.
// A rule whose second symbol is the empty string ends the walk below it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chart_choice.hpp"
#include "core/grammar.hpp"
#include "fill_budget.hpp"
#include "predicting_chart.hpp"

namespace engine {

class DenseRowChart;
class SpanChart;
enum class SpanPass;

// A node of the derivation still to be read out: `symbol` over span (i, j).
struct PendingNode {
    std::size_t i, j;
    std::uint32_t symbol;
};

// How far a fill of the predicting chart for a string got, for estimating what
// parsing it costs: its checkpoints (fill_budget.hpp), the last one at the end
// when the fill finished, within the time it was given, or found early that the
// string has no parse.
struct FillProbe {
    std::size_t length = 0;  // characters
    bool finished = false;
    std::vector<FillCheckpoint> checkpoints;
};

// Parses many strings against one rule list: the grammar is prepared once and the
// charts' memory is reused from string to string. Positions count code points.
// Throws std::bad_alloc when a string's chart cannot be held in memory.
class CykParser {
public:
    CykParser(std::span<const TaggedRule> rules, std::string_view start);
    ~CykParser();
    CykParser(CykParser&&) noexcept;
    CykParser& operator=(CykParser&&) noexcept;

    // On a parse, replaces `tags` with the derivation's tags and returns true;
    // otherwise returns false and leaves `tags` empty.
    bool parse(std::string_view text, std::vector<std::int32_t>& tags);

    std::optional<std::vector<std::int32_t>> parse(std::string_view text);

    // What a string of `length` characters may cost this parser at the most,
    // before any parsing: see estimate_chart.
    ChartEstimate estimate(std::size_t length) const noexcept;
    // Fills the predicting chart for `text` for at most `seconds`, recording its
    // progress. A string refused before any chart (a character no rule derives, a
    // length the start symbol cannot derive) is finished at once.
    FillProbe probe(std::string_view text, double seconds);
    // Bytes the charts hold now (after a parse: what that parse kept).
    std::size_t chart_bytes() const noexcept;
    // Lets the charts' memory go; the next parse sizes new ones.
    void release_chart();
    // Parses every string `kind` can take on it alone (for tests: normally the
    // chart choice decides string by string).
    void choose_chart(ChartKind kind) noexcept;
    // How the span chart decides a length (for tests: normally chosen per length).
    void choose_span_pass(SpanPass pass) noexcept;

private:
    // Fills the chart of `kind` for the characters and reads the derivation into
    // `tags`; false when there is none, or when `budget` (if any) runs out first.
    bool parse_on(ChartKind kind, std::vector<std::int32_t>& tags, FillBudget* budget);

    std::unique_ptr<const PreparedGrammar> grammar_;
    std::unique_ptr<PredictingChart> predicting_chart_;
    std::unique_ptr<DenseRowChart> dense_row_chart_;
    std::unique_ptr<SpanChart> span_chart_;
    ChartChoice chart_choice_;
    std::vector<std::uint32_t> characters_;  // of the string being parsed
    std::vector<PendingNode> walk_stack_;
    std::vector<std::int32_t> race_tags_;  // of a chart timed after the first
};

// The cost bounds of parsing a string of `length` characters with the rule list:
// cheap, for deciding whether to parse at all.
ChartEstimate estimate_parse(std::span<const TaggedRule> rules, std::string_view start, std::size_t length);

// One-shot form: the rule list is prepared for this one string. Strings of one or
// two characters are parsed from the rule list directly, with the same result:
// preparing the grammar would cost more than the parse.
std::optional<std::vector<std::int32_t>> parse_cnf(std::string_view text,
                                                   std::span<const TaggedRule> rules,
                                                   std::string_view start);

}  // namespace engine
