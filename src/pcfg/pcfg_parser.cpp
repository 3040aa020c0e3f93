/*
 * Answers one-line queries for PcfgParser. Each query first turns the line into unit ids through
 * load_units. It may then run the boolean predicting chart, whose spans filter the next step.
 * fill<W> then builds the chart of one weighting and returns the start symbol's item over the
 * whole line. most_probable walks the Viterbi chart back from that item, or takes the grammar's
 * segments pass instead. inside and count read the root's value, k_best hands the chart on, and
 * expected_counts runs an outside pass over the inside chart. All of them reuse the parser's
 * Charts between lines.
 */
#include "pcfg_parser.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "coding/escape_code.hpp"
#include "parser/cyk_parser.hpp"
#include "parser/fill_budget.hpp"
#include "column_chart.hpp"
#include "segments.hpp"
#include "weightings.hpp"

namespace engine::pcfg {

// All per-line state of one parser, kept between calls so its vectors keep their capacity; release
// swaps in a fresh one.
struct PcfgParser::Charts {
    UnitInput input;
    bool use_spans = false;
    bool use_segments = true;
    Segments::Scratch segments;
    std::vector<std::uint32_t> characters;  // the units' character ids for the boolean chart
    PredictingChart spans;
    Prediction prediction;
    ColumnChart<ViterbiValue> viterbi;
    OpenColumn<ViterbiWeighting::Acc> viterbi_open;
    ColumnChart<double> inside;
    OpenColumn<LogSum> inside_open;
    ColumnChart<BigNatural> count;
    OpenColumn<BigNatural> count_open;
    std::vector<double> outside;
    // Scratch list for expected_counts, refilled for each column; tuples sort by start first.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, SymbolId>> column_items;  // (start, item, symbol)
    // Item count of the last fill, set to 0 at the start of each query so a line that fails early
    // reports 0.
    std::size_t last_items = 0;

    // Chooses the member chart at compile time, so fill<W> writes only its own weighting's chart
    // while the other charts keep what they hold.
    template <class W>
    ColumnChart<typename W::Value>& chart_for() {
        if constexpr (W::kWeighting == Weighting::viterbi) return viterbi;
        if constexpr (W::kWeighting == Weighting::inside) return inside;
        if constexpr (W::kWeighting == Weighting::count) return count;
    }
    template <class W>
    OpenColumn<typename W::Acc>& open_for() {
        if constexpr (W::kWeighting == Weighting::viterbi) return viterbi_open;
        if constexpr (W::kWeighting == Weighting::inside) return inside_open;
        if constexpr (W::kWeighting == Weighting::count) return count_open;
    }
};

namespace {

// Reads the line into unit ids (and escape bits where the grammar has escape
// rules). False when no derivation can exist: a line of the other kind, an empty
// one, a length the start symbol cannot derive, or a unit nothing matches.
bool load_units(const WeightedGrammar& grammar, const Units& line, UnitInput& input) {
    const SymbolId start = grammar.start();
    const std::size_t n = line.size();
    // The start symbol must exist, the line must be non-empty and must have the grammar's unit
    // kind.
    if (line.kind != grammar.units() || n == 0 || start == kNoSymbol) return false;
    const PreparedGrammar& prepared = grammar.prepared();
    // Cheap length tests before any chart is built: if the start symbol derives only lengths 2 to
    // 5, a line of 7 units fails here.
    if (n < prepared.min_length(start) || n > prepared.max_length(start) || !prepared.start_may_derive_length(n)) {
        return false;
    }
    const bool escapes = !grammar.escape_rules().empty();
    input.units.resize(n);
    // Escape bits are stored only when escape rules exist, so readers index them only for escape
    // rules.
    input.escape_bits.resize(escapes ? n : 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t unit = 0;
        if (line.kind == UnitKind::tokens) {
            unit = grammar.unit_of(line.tokens[i]);
            if (escapes) input.escape_bits[i] = static_cast<double>(coding::token_escape_bits(line.tokens[i]));
        } else {
            unit = grammar.unit_of(line.code_points[i]);
            if (escapes) input.escape_bits[i] = coding::character_escape_bits(line.code_points[i]);
        }
        // A unit no symbol matches can still be derived through an escape rule; without escape
        // rules it ends the parse.
        if (unit == kOtherUnit && !escapes) return false;
        input.units[i] = unit;
    }
    return true;
}

// The item of the start symbol over the whole line, or kNoItem.
template <class Value>
std::size_t root_item(const WeightedGrammar& grammar, const ColumnChart<Value>& chart, std::size_t n) {
    // Spans are inclusive, so the whole line is 0 to n-1; every caller has already passed
    // load_units, so n is at least 1.
    return chart.find_item(grammar.start(), 0, n - 1);
}

}  // namespace

// Stores only a pointer to the grammar, not a copy.
PcfgParser::PcfgParser(const WeightedGrammar& grammar) : grammar_(&grammar), charts_(std::make_unique<Charts>()) {}
PcfgParser::~PcfgParser() = default;
PcfgParser::PcfgParser(PcfgParser&&) noexcept = default;
PcfgParser& PcfgParser::operator=(PcfgParser&&) noexcept = default;

std::size_t PcfgParser::last_item_count() const noexcept { return charts_->last_items; }

// Sums the memory of the charts, open columns, prediction and segments scratch; the outside vector
// is counted by capacity, not size.
std::size_t PcfgParser::bytes_held() const noexcept {
    const Charts& c = *charts_;
    return c.spans.bytes_held() + c.viterbi.bytes_held() + c.viterbi_open.bytes_held() + c.inside.bytes_held() + c.inside_open.bytes_held() +
           c.count.bytes_held() + c.count_open.bytes_held() + c.prediction.bytes_held() +
           c.outside.capacity() * sizeof(double) + c.segments.bytes_held();
}

// Frees all chart memory by replacing Charts, then restores the two settings so a release does not
// switch them back to their defaults.
void PcfgParser::release() {
    const bool use_spans = charts_->use_spans;
    const bool use_segments = charts_->use_segments;
    charts_ = std::make_unique<Charts>();
    charts_->use_spans = use_spans;
    charts_->use_segments = use_segments;
}

void PcfgParser::filter_by_boolean_chart(bool use) noexcept { charts_->use_spans = use; }

void PcfgParser::use_segments(bool use) noexcept { charts_->use_segments = use; }

// Fills the weighting's chart for the line; the root item, or kNoItem.
template <class W>
std::size_t PcfgParser::fill(const Units& line, const StopToken* stop) {
    Charts& c = *charts_;
    c.last_items = 0;
    // A line that cannot be derived returns before any chart is touched.
    if (!load_units(*grammar_, line, c.input)) return kNoItem;
    const PredictingChart* spans = nullptr;
    if (c.use_spans) {
        // The boolean chart first: its spans filter the weighted chart by all that
        // may follow them, not only the next unit.
        const std::size_t n = c.input.size();
        // The boolean chart works on character ids; a unit without one cannot be derived, so the
        // line fails.
        c.characters.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            c.characters[i] = grammar_->character_of(c.input.units[i]);
            if (c.characters[i] == kNoCharacter) return kNoItem;
        }
        const PreparedGrammar& prepared = grammar_->prepared();
        // No deadline is set (the latest time point); stopping comes only from the token's flag,
        // passed on when a token is given.
        FillBudget budget{FillBudget::Clock::time_point::max(), false, stop == nullptr ? nullptr : &stop->flag()};
        const bool parsed = c.spans.fill(prepared, c.characters, &budget);
        // Checks the stop token once the boolean fill returns, before its result is used.
        poll(stop);
        // The start symbol must cover the whole line in the boolean chart, or the weighted chart
        // is never filled.
        if (!parsed || !c.spans.derives(grammar_->start(), 0, n - 1)) return kNoItem;
        spans = &c.spans;
    }
    auto& chart = c.chart_for<W>();
    const bool filled = fill_chart<W>(*grammar_, c.input, chart, c.open_for<W>(), c.prediction, spans, stop);
    // Recorded even when the fill fails, so last_item_count shows what the failed attempt built.
    c.last_items = chart.item_count();
    return filled ? root_item(*grammar_, chart, c.input.size()) : kNoItem;
}

bool PcfgParser::most_probable(Units line, Derivation& out, const StopToken* stop) {
    // Cleared first, so every false return leaves out empty.
    out = Derivation{};
    // The segments pass replaces the chart entirely; its item count is the number of piece
    // matches.
    if (const Segments* segments = grammar_->segments(); segments != nullptr && charts_->use_segments) {
        Charts& c = *charts_;
        c.last_items = 0;
        if (!load_units(*grammar_, line, c.input)) return false;
        const bool derived = segments->most_probable(*grammar_, c.input, out, c.segments, stop);
        c.last_items = c.segments.matches.size();
        return derived;
    }
    const std::size_t root = fill<ViterbiWeighting>(line, stop);
    if (root == kNoItem) return false;
    const Charts& c = *charts_;
    const ColumnChart<ViterbiValue>& chart = c.viterbi;
    const auto binary = grammar_->binary_rules();
    const auto lexical = grammar_->lexical_rules();
    // A chart item with its inclusive span, so each child's span can be rebuilt from the split.
    struct Node {
        std::size_t item;
        std::uint32_t start, end;
    };
    std::vector<Node> stack{{root, 0, static_cast<std::uint32_t>(c.input.size() - 1)}};
    // A binary tree over n leaves has n lexical and n-1 binary nodes. For n = 3 that is 5 tags,
    // within the 6 reserved.
    out.tags.reserve(2 * c.input.size());
    // The explicit stack yields pre-order: each node's tag is written before its children are
    // pushed.
    while (!stack.empty()) {
        const Node node = stack.back();
        stack.pop_back();
        const ViterbiValue& value = chart.value(node.item);
        // The high flag bit marks a lexical rule; masking it off gives the index into the lexical
        // rule list.
        if ((value.rule & kLexicalRule) != 0) {
            const WeightedLexical& rule = lexical[value.rule & ~kLexicalRule];
            out.tags.push_back(rule.tag);
            // The exact weight is added, not the rounded one the chart compared, so the reported
            // probability is the exact sum.
            out.log2_probability += rule.viterbi_exact;
            if (rule.escape) {
                // A leaf's span has start equal to end, so node.start is the unit it covers.
                out.escape_bits += c.input.escape_bits[node.start];
                ++out.escape_leaves;
            }
            continue;
        }
        const WeightedBinary& rule = binary[value.rule];
        out.tags.push_back(rule.tag);
        out.log2_probability += rule.viterbi_exact;
        // The left part covers start to split and the right part covers split+1 to end.
        const std::uint32_t split = value.split;
        const std::size_t right = chart.find_item(rule.right, split + 1, node.end);
        const std::size_t left = chart.find_item(rule.left, node.start, split);
        // Both parts must be in the chart, because the winning value was built from them.
        if (left == kNoItem || right == kNoItem) throw std::logic_error("Viterbi walk reached a part the chart lacks");
        // The right part is pushed before the left so the left pops first, giving root, left
        // subtree, right subtree.
        stack.push_back({right, split + 1, node.end});
        stack.push_back({left, node.start, split});
    }
    // Escape bits were counted separately at each escape leaf; taking them off here matches the
    // definition of log2_probability.
    out.log2_probability -= out.escape_bits;
    return true;
}

std::optional<Derivation> PcfgParser::most_probable(Units line, const StopToken* stop) {
    Derivation derivation;
    if (!most_probable(line, derivation, stop)) return std::nullopt;
    return derivation;
}

std::vector<Derivation> PcfgParser::k_best(Units line, std::size_t k, const StopToken* stop) {
    // Returns before any fill, so last_item_count keeps the previous line's value.
    if (k == 0) return {};
    const std::size_t root = fill<ViterbiWeighting>(line, stop);
    if (root == kNoItem) return {};
    // Reuses the Viterbi chart and units just filled, with the root found by fill.
    return k_best_derivations(*grammar_, charts_->input, charts_->viterbi, root, k, stop);
}

std::optional<double> PcfgParser::inside(Units line, const StopToken* stop) {
    const std::size_t root = fill<InsideWeighting>(line, stop);
    if (root == kNoItem) return std::nullopt;
    return charts_->inside.value(root);
}

BigNatural PcfgParser::count(Units line, const StopToken* stop) {
    const std::size_t root = fill<CountWeighting>(line, stop);
    // A default BigNatural stands for zero derivations.
    if (root == kNoItem) return BigNatural{};
    return charts_->count.value(root);
}

// The outside pass over the inside chart, columns from the last to the first and
// in each column starts from the first to the last: an item's parents come before
// it (a parent where it is the right part ends in the same column and starts
// earlier; one where it is the left part ends in a later column). At each item R
// every rule A -> B C with R as C is taken at every left part (B, s, split) whose
// parent (A, s, end) is in the chart: the parent's outside passes to both parts,
// and the use adds outside * weight * inside(B) * inside(C) / total to the rule's
// tag.
std::optional<double> PcfgParser::expected_counts(Units line, std::span<double> counts, const StopToken* stop,
                                                  double scale) {
    // Checked before any fill, so a short counts span throws without parsing.
    if (counts.size() < grammar_->tag_count()) throw std::invalid_argument("expected_counts: too few counts");
    const std::size_t root = fill<InsideWeighting>(line, stop);
    if (root == kNoItem) return std::nullopt;
    Charts& c = *charts_;
    const ColumnChart<double>& chart = c.inside;
    // The log2 inside weight of the whole line; every expected count is divided by it.
    const double total = chart.value(root);
    std::vector<double>& outside = c.outside;
    // Outside weights are log2 values, and kNoWeight marks items no parent has reached. The root's
    // outside is 0, that is log2 of 1.
    outside.assign(chart.item_count(), kNoWeight);
    outside[root] = 0.0;
    const auto binary = grammar_->binary_rules();
    const auto lexical = grammar_->lexical_rules();
    // Adds two log2 values in place and ignores kNoWeight. For into = -1 and term = -1 it gives -1
    // + log2(2) = 0, since 0.5 + 0.5 = 1.
    const auto log_add = [](double& into, double term) {
        if (term == kNoWeight) return;
        if (into == kNoWeight) {
            into = term;
            return;
        }
        const double high = std::max(into, term);
        into = high + std::log2(1.0 + std::exp2(std::min(into, term) - high));
    };
    const std::size_t n = c.input.size();
    // Runs end from n-1 down to 0, so every parent in a later column is done before its left
    // parts.
    for (std::size_t end = n; end-- > 0;) {
        poll(stop);
        auto& items = c.column_items;
        items.clear();
        for (const auto& group : chart.groups(end)) {
            for (std::uint32_t item = group.begin; item < group.end; ++item) {
                items.emplace_back(chart.start(item), item, group.symbol);
            }
        }
        // Sorting by start puts an item's parents in this column, which start earlier, before the
        // item itself.
        std::sort(items.begin(), items.end());
        for (const auto& [start, item, symbol] : items) {
            poll(stop);
            const double inside_right = chart.value(item);
            // Only an item that starts after 0 can be a right part; its left sibling must end at
            // start-1.
            if (start > 0) {
                LogSum from_parents;
                const std::uint32_t split = start - 1;
                // The rules with this symbol on the right, grouped by left symbol, so a left
                // symbol with no item ending at split skips the whole group.
                for (const RightGroup& group : grammar_->right_groups(Weighting::inside, symbol)) {
                    const auto* lefts = chart.find(group.left, split);
                    if (lefts == nullptr) continue;
                    for (const std::uint32_t r : grammar_->group_rules(Weighting::inside, group)) {
                        const WeightedBinary& rule = binary[r];
                        // Parents of this rule end in the same column as the right part.
                        const auto* parents = chart.find(rule.lhs, end);
                        if (parents == nullptr) continue;
                        // Both lists hold starts in decreasing order: walk them together.
                        std::uint32_t l = lefts->begin;
                        std::uint32_t p = parents->begin;
                        while (l < lefts->end && p < parents->end) {
                            const std::uint32_t left_start = chart.start(l);
                            const std::uint32_t parent_start = chart.start(p);
                            if (left_start != parent_start) {
                                (left_start > parent_start ? l : p) += 1;
                                continue;
                            }
                            // A parent that no derivation of the root reaches adds nothing.
                            if (outside[p] != kNoWeight) {
                                const double base = outside[p] + rule.inside;
                                const double inside_left = chart.value(l);
                                // The left part's outside gets parent outside times rule weight
                                // times the right part's inside, all in log2.
                                log_add(outside[l], base + inside_right);
                                from_parents.add(base + inside_left);
                                if (rule.tag >= 0) {
                                    // This is the expected use of the rule at this parent and
                                    // split. A negative tag means the rule counts toward no tag.
                                    counts[rule.tag] += scale * std::exp2(base + inside_left + inside_right - total);
                                }
                            }
                            ++l;
                            ++p;
                        }
                    }
                }
                // Added, not assigned, because the item may already have outside weight as a left
                // part from later columns.
                log_add(outside[item], from_parents.value());
            }
            // A one-unit item may be a leaf; its lexical and escape rules are credited here with
            // the item's full outside weight.
            if (start == end && outside[item] != kNoWeight) {
                // Named copies: lambdas may not capture structured bindings before C++20.
                const SymbolId head = symbol;
                const double outside_item = outside[item];
                const auto add_lexical = [&](std::uint32_t e) {
                    const WeightedLexical& rule = lexical[e];
                    if (rule.lhs != head || !InsideWeighting::usable(rule) || rule.tag < 0) return;
                    // An escape rule's weight includes the escape bits of the unit it covers, as
                    // in the inside fill.
                    const double weight = rule.inside - (rule.escape ? c.input.escape_bits[end] : 0.0);
                    counts[rule.tag] += scale * std::exp2(outside_item + weight - total);
                };
                // Rules for the unit itself and then every escape rule; add_lexical drops those
                // with another head or unusable ones.
                for (const std::uint32_t e : grammar_->lexical_of(c.input.units[end])) add_lexical(e);
                for (const std::uint32_t e : grammar_->escape_rules()) add_lexical(e);
            }
        }
    }
    return total;
}

}  // namespace engine::pcfg
