#include "chart_choice.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "dense_row_chart.hpp"
#include "span_chart.hpp"

namespace engine {

ChartChoice::Kinds ChartChoice::next(const PreparedGrammar& grammar, std::size_t length) {
    constexpr Kinds kPredicting = of(ChartKind::predicting);
    // Short strings only: the other charts hold every span of every symbol.
    const bool short_enough = SpanChart::fits(grammar, length) && DenseRowChart::fits(grammar, length);
    if (forced_) return *forced_ == ChartKind::predicting || !short_enough ? kPredicting : of(*forced_);
    if (length < kShortest || !short_enough) return kPredicting;
    if (usable_ == 0) {
        // The span chart keeps every span too, often quicker than the other two
        // charts, but not where a symbol has many rules that mostly fail, tried in
        // every cell. The dense-row chart suits sparse charts, whatever the rules.
        bool few_rules = true;
        for (SymbolId symbol = 0; symbol < grammar.wide_count(); ++symbol) {
            if (grammar.rules_of(symbol).size() > kMostRulesPerSymbol) few_rules = false;
        }
        usable_ = kPredicting | of(ChartKind::dense_row);
        if (few_rules) usable_ |= of(ChartKind::span);
    }
    const std::uint64_t since = count_++ - probe_at_;
    first_of_run_ = since == 0;
    if (since == 0) {
        racing_ = usable_;
        seconds_.fill(0.0);
    }
    if (since < kProbeRun) return racing_;
    if (since == kProbeRun) {
        // The run is over: the quickest chart that kept up, the predicting chart
        // on a tie. While the same chart keeps winning, the runs grow rarer.
        ChartKind quickest = ChartKind::predicting;
        double least = std::numeric_limits<double>::infinity();
        for (const ChartKind kind : {ChartKind::predicting, ChartKind::span, ChartKind::dense_row}) {
            const double seconds = seconds_[static_cast<std::size_t>(kind)];
            if ((racing_ & of(kind)) != 0 && seconds < least) {
                quickest = kind;
                least = seconds;
            }
        }
        probe_every_ = quickest == chosen_ ? std::min(2 * probe_every_, kProbeEveryMost) : kProbeEvery;
        chosen_ = quickest;
        probe_at_ += probe_every_;
    }
    return of(chosen_);
}

void ChartChoice::record(ChartKind kind, double seconds) noexcept {
    seconds_[static_cast<std::size_t>(kind)] += seconds;
    latest_[static_cast<std::size_t>(kind)] = seconds;
}

void ChartChoice::drop(ChartKind kind) noexcept { racing_ &= ~of(kind); }

// Out of the run: a chart three times slower than the quickest over the run, or
// twice as slow on this string (but the run's first, which pays for setting
// charts up).
void ChartChoice::compared() noexcept {
    const auto quickest = [&](const std::array<double, kKinds>& seconds) {
        double least = 0.0;
        bool any = false;
        for (Kinds kinds = racing_; kinds != 0; kinds &= kinds - 1) {
            const double value = seconds[static_cast<std::size_t>(std::countr_zero(kinds))];
            if (!any || value < least) least = value;
            any = true;
        }
        return least;
    };
    const double over_run = quickest(seconds_);
    const double on_string = quickest(latest_);
    for (Kinds kinds = racing_; kinds != 0; kinds &= kinds - 1) {
        const unsigned kind = static_cast<unsigned>(std::countr_zero(kinds));
        if (seconds_[kind] > 3 * over_run || (!first_of_run_ && latest_[kind] > 2 * on_string)) {
            racing_ &= ~(1u << kind);
        }
    }
}

}  // namespace engine
