#include "cyk_parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <stdexcept>

#include "core/stop_request.hpp"
#include "core/utf8.hpp"
#include "dense_row_chart.hpp"
#include "fill_budget.hpp"
#include "predicting_chart.hpp"
#include "prepared_grammar.hpp"
#include "span_chart.hpp"

namespace engine {
namespace {

std::int32_t single_tag(const PreparedGrammar& grammar, std::uint32_t character, SymbolId symbol) {
    for (const LexicalEntry& entry : grammar.lexical_entries(character)) {
        if (entry.symbol == symbol) return entry.tag;
    }
    // The chart said the symbol derives the character: a broken chart.
    throw std::logic_error("derivation walk reached a single position the chart does not hold");
}

// Reads the derivation out in pre-order into `tags`: at each node the first rule
// in list order that applies, at its smallest split, as `first_split(rule, i, j)`
// gives it (kNoSplit when the rule does not apply).
template <class FirstSplit>
bool read_derivation(const PreparedGrammar& grammar, std::span<const std::uint32_t> characters, SymbolId start,
                     std::vector<std::int32_t>& tags, std::vector<PendingNode>& stack, FirstSplit first_split) {
    const std::size_t n = characters.size();
    tags.reserve(2 * n - 1);
    stack.assign(1, PendingNode{0, n - 1, start});
    while (!stack.empty()) {
        const auto node = stack.back();
        stack.pop_back();
        if (node.i == node.j) {
            tags.push_back(single_tag(grammar, characters[node.i], node.symbol));
            continue;
        }
        const auto rules = grammar.rules_of(node.symbol);
        const auto applies = [&](const BinaryRule& rule) {
            const std::size_t split = first_split(rule, node.i, node.j);
            if (split == kNoSplit) return false;
            tags.push_back(rule.tag);
            if (!grammar.is_empty_symbol(rule.right)) {
                stack.push_back({split + 1, node.j, rule.right});
                stack.push_back({node.i, split, rule.left});
            }
            return true;
        };
        bool applied = false;
        if (grammar.has_rule_choice(node.symbol)) {
            // Only rules that may apply to a span with these end characters, in list
            // order: the two increasing lists merged.
            const RuleChoice choice = grammar.rule_choice(node.symbol, characters[node.i], characters[node.j]);
            auto wide = choice.wide.begin();
            auto single = choice.by_character.begin();
            while (!applied && (wide != choice.wide.end() || single != choice.by_character.end())) {
                const bool take_wide = single == choice.by_character.end() ||
                                       (wide != choice.wide.end() && *wide < *single);
                applied = applies(rules[take_wide ? *wide++ : *single++]);
            }
        } else {
            for (const BinaryRule& rule : rules) {
                if ((applied = applies(rule))) break;
            }
        }
        if (!applied) throw std::logic_error("derivation walk reached a span no rule of its symbol derives");
    }
    return true;
}

}  // namespace

CykParser::CykParser(std::span<const TaggedRule> rules, std::string_view start)
    : grammar_(std::make_unique<const PreparedGrammar>(rules, start)),
      predicting_chart_(std::make_unique<PredictingChart>()),
      dense_row_chart_(std::make_unique<DenseRowChart>()),
      span_chart_(std::make_unique<SpanChart>()) {}

CykParser::~CykParser() = default;
CykParser::CykParser(CykParser&&) noexcept = default;
CykParser& CykParser::operator=(CykParser&&) noexcept = default;

bool CykParser::parse(std::string_view text, std::vector<std::int32_t>& tags) {
    tags.clear();
    const PreparedGrammar& grammar = *grammar_;
    const SymbolId start = grammar.start();
    poll_stop();
    if (text.empty() || start == kNoSymbol) return false;

    // Characters become ids; one that no terminal rule derives rules out a parse.
    std::vector<std::uint32_t>& characters = characters_;
    characters.clear();
    for (std::size_t pos = 0; pos < text.size();) {
        const std::uint32_t character = grammar.character_id(utf8::next_code_point(text, pos));
        if (character == kNoCharacter) return false;
        characters.push_back(character);
    }
    const std::size_t n = characters.size();
    if (n < grammar.min_length(start) || n > grammar.max_length(start)) return false;
    if (!grammar.start_may_derive_length(n)) return false;

    if (!grammar.may_begin(characters.front()) || !grammar.may_end(characters.back())) return false;

    // A fill asked to stop gives up like one out of time; the parse then unwinds.
    using Clock = FillBudget::Clock;
    const std::atomic<bool>* const stop = current_stop_flag();
    FillBudget until_stopped{Clock::time_point::max(), false, stop};
    const auto stopped = [&] {
        if (stop_requested()) {
            tags.clear();
            throw WorkStopped{};
        }
    };

    const ChartChoice::Kinds kinds = chart_choice_.next(grammar, n);
    if (std::has_single_bit(kinds)) {
        const bool parsed =
            parse_on(static_cast<ChartKind>(std::countr_zero(kinds)), tags, stop != nullptr ? &until_stopped : nullptr);
        if (stop != nullptr) stopped();
        return parsed;
    }
    // Every chart still compared, timed; the derivations are the same, and the
    // first one's is returned. The span chart goes first; a later chart gives up
    // at three times the quickest one's time.
    bool parsed = false;
    bool first = true;
    Clock::duration quickest{};
    for (const ChartKind kind : {ChartKind::span, ChartKind::dense_row, ChartKind::predicting}) {
        if ((kinds & ChartChoice::of(kind)) == 0) continue;
        std::vector<std::int32_t>& out = first ? tags : race_tags_;
        out.clear();
        const auto started = Clock::now();
        FillBudget budget{started + 3 * quickest, false, stop};
        FillBudget* const limit = first ? (stop != nullptr ? &until_stopped : nullptr) : &budget;
        const bool result = parse_on(kind, out, limit);
        // Neither timings nor a dropped chart are kept from a fill cut short by a stop.
        if (stop != nullptr) stopped();
        const Clock::duration took = Clock::now() - started;
        chart_choice_.record(kind, std::chrono::duration<double>(took).count());
        if (budget.spent) chart_choice_.drop(kind);
        if (first) {
            parsed = result;
            quickest = took;
        } else {
            quickest = std::min(quickest, took);
        }
        first = false;
    }
    chart_choice_.compared();
    if (!parsed) tags.clear();
    return parsed;
}

bool CykParser::parse_on(ChartKind kind, std::vector<std::int32_t>& tags, FillBudget* budget) {
    const PreparedGrammar& grammar = *grammar_;
    const SymbolId start = grammar.start();
    const std::size_t last = characters_.size() - 1;
    const auto read_from = [&](auto& chart) {
        return chart.derives(start, 0, last) &&
               read_derivation(grammar, characters_, start, tags, walk_stack_,
                               [&](const BinaryRule& rule, std::size_t i, std::size_t j) {
                                   return chart.first_split(rule, i, j);
                               });
    };
    if (kind == ChartKind::span) {
        // The span chart is timed first in every race, so it is never given a budget.
        span_chart_->fill(grammar, characters_);
        return read_from(*span_chart_);
    }
    if (kind == ChartKind::dense_row) {
        return dense_row_chart_->fill(grammar, characters_, budget) && read_from(*dense_row_chart_);
    }
    return predicting_chart_->fill(grammar, characters_, budget) && read_from(*predicting_chart_);
}

FillProbe CykParser::probe(std::string_view text, double seconds) {
    FillProbe probe;
    const PreparedGrammar& grammar = *grammar_;
    std::vector<std::uint32_t>& characters = characters_;
    characters.clear();
    bool refused = grammar.start() == kNoSymbol;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::uint32_t character = grammar.character_id(utf8::next_code_point(text, pos));
        refused = refused || character == kNoCharacter;
        characters.push_back(character);
    }
    const std::size_t n = characters.size();
    probe.length = n;
    probe.finished = true;
    if (refused || n < 2 || n < grammar.min_length(grammar.start()) || n > grammar.max_length(grammar.start()) ||
        !grammar.start_may_derive_length(n) || !grammar.may_begin(characters.front()) ||
        !grammar.may_end(characters.back())) {
        return probe;
    }
    using Clock = FillBudget::Clock;
    FillProgress progress;
    const auto until = progress.started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    FillBudget budget{until, false, current_stop_flag(), &progress};
    predicting_chart_->fill(grammar, characters, &budget);
    if (stop_requested()) throw WorkStopped{};
    probe.finished = !budget.spent;
    if (probe.finished) progress.record(n, predicting_chart_->bytes_held());
    probe.checkpoints = std::move(progress.checkpoints);
    return probe;
}

ChartEstimate CykParser::estimate(std::size_t length) const noexcept { return estimate_chart(*grammar_, length); }

std::size_t CykParser::chart_bytes() const noexcept {
    return predicting_chart_->bytes_held() + dense_row_chart_->bytes_held() + span_chart_->bytes_held();
}

void CykParser::choose_chart(ChartKind kind) noexcept { chart_choice_.force(kind); }

void CykParser::choose_span_pass(SpanPass pass) noexcept { span_chart_->choose_pass(pass); }

void CykParser::release_chart() {
    predicting_chart_ = std::make_unique<PredictingChart>();
    dense_row_chart_ = std::make_unique<DenseRowChart>();
    auto span_chart = std::make_unique<SpanChart>();
    span_chart->choose_pass(span_chart_->pass());
    span_chart_ = std::move(span_chart);
}

ChartEstimate estimate_parse(std::span<const TaggedRule> rules, std::string_view start, std::size_t length) {
    return CykParser(rules, start).estimate(length);
}

std::optional<std::vector<std::int32_t>> CykParser::parse(std::string_view text) {
    std::vector<std::int32_t> tags;
    if (!parse(text, tags)) return std::nullopt;
    return tags;
}

namespace {

// The symbols deriving one character, each with the tag of its first terminal rule
// for it, ordered by symbol.
using SingleCell = std::vector<std::pair<std::string_view, std::int32_t>>;

SingleCell single_cell(std::span<const TaggedRule> rules, std::uint32_t code_point) {
    SingleCell cell;
    std::uint32_t symbol_code_point = 0;
    for (const TaggedRule& rule : rules) {
        if (rule.rhs.size() == 1 && utf8::single_code_point(rule.rhs[0], symbol_code_point) &&
            symbol_code_point == code_point) {
            cell.emplace_back(rule.lhs, rule.tag);
        }
    }
    // Stable: of one symbol's rules, the first in list order stays.
    std::stable_sort(cell.begin(), cell.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    cell.erase(std::unique(cell.begin(), cell.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               cell.end());
    return cell;
}

const std::int32_t* find_tag(const SingleCell& cell, std::string_view symbol) {
    const auto found = std::lower_bound(cell.begin(), cell.end(), symbol,
                                        [](const auto& entry, std::string_view name) { return entry.first < name; });
    return found != cell.end() && found->first == symbol ? &found->second : nullptr;
}

// Strings of one or two characters read the rule list directly: preparing the
// grammar would cost more than the parse. Same choices as the chart: the first
// rule in list order that applies, a binary rule's only split being 0.
std::optional<std::vector<std::int32_t>> parse_short(std::span<const std::uint32_t> code_points,
                                                     std::span<const TaggedRule> rules, std::string_view start) {
    const SingleCell first = single_cell(rules, code_points[0]);
    if (code_points.size() == 1) {
        const std::int32_t* tag = find_tag(first, start);
        if (tag == nullptr) return std::nullopt;
        return std::vector<std::int32_t>{*tag};
    }
    const SingleCell second = single_cell(rules, code_points[1]);
    for (const TaggedRule& rule : rules) {
        if (rule.rhs.size() != 2 || rule.lhs != start) continue;
        const std::int32_t* left = find_tag(first, rule.rhs[0]);
        const std::int32_t* right = find_tag(second, rule.rhs[1]);
        if (left == nullptr || right == nullptr) continue;
        // A second symbol spelled as the empty string ends the walk at its rule.
        if (rule.rhs[1].empty()) return std::vector<std::int32_t>{rule.tag};
        return std::vector<std::int32_t>{rule.tag, *left, *right};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::int32_t>> parse_cnf(std::string_view text, std::span<const TaggedRule> rules,
                                                   std::string_view start) {
    if (text.empty()) return std::nullopt;
    std::array<std::uint32_t, 2> code_points{};
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size() && count <= 2;) {
        const std::uint32_t code_point = utf8::next_code_point(text, pos);
        if (count < 2) code_points[count] = code_point;
        ++count;
    }
    if (count <= 2) return parse_short(std::span<const std::uint32_t>(code_points).first(count), rules, start);
    CykParser parser(rules, start);
    return parser.parse(text);
}

}  // namespace engine
