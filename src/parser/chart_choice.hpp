// chart_choice.hpp — which chart a parser fills for each string: the one that has
// lately been quickest, found by timing all that can take the string now and then.
//
// Three charts give the same derivations; only the time differs. The predicting
// chart takes strings of any length. Strings of 8 to 256 characters may also be
// parsed without the prediction from the right context: on the dense-row chart,
// and, for grammars where no symbol has more than 64 rules, on the span chart.
// Which one is quickest depends on the grammar and on the strings: grammars whose
// strings mostly fail, or whose symbols derive few spans, on the predicting chart;
// grammars of many rules with sparse charts (the induced "wrap" grammars) on the
// dense-row chart; grammars under which most symbols derive most spans on the span
// chart. So a parser races them: now and then it parses a run of 8 strings on every
// chart that can take them, timing each, and until the next run uses the one that
// took least time over the run (the predicting chart on a tie). While the same
// chart keeps winning, the runs grow rarer (every 1,024 strings at first, at most
// every 65,536). In a race, a chart timed after a quicker one gives up once it has
// taken three times as long; one three times as slow as the quickest over the run,
// or twice as slow on one string but the run's first (which pays for setting the
// charts up), is left out for the rest of the run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "prepared_grammar.hpp"

namespace engine {

// The charts a parser can fill.
enum class ChartKind : unsigned { predicting, dense_row, span };

class ChartChoice {
public:
    using Kinds = unsigned;  // a set of chart kinds, as bits
    static constexpr Kinds of(ChartKind kind) noexcept { return 1u << static_cast<unsigned>(kind); }

    // The charts to fill for a string of `length` characters: one, or during a run
    // all that are still compared, each to be timed and recorded.
    Kinds next(const PreparedGrammar& grammar, std::size_t length);
    void record(ChartKind kind, double seconds) noexcept;
    // Out of the current run (it gave up).
    void drop(ChartKind kind) noexcept;
    // After a string of a run was parsed on every chart still compared.
    void compared() noexcept;
    // From now on every string that `kind` can take is parsed on it alone, the
    // others on the predicting chart (for tests).
    void force(ChartKind kind) noexcept { forced_ = kind; }

private:
    static constexpr std::size_t kShortest = 8;
    static constexpr std::uint64_t kProbeRun = 8;
    static constexpr std::uint64_t kProbeEvery = 1024;
    static constexpr std::uint64_t kProbeEveryMost = std::uint64_t{1} << 16;
    static constexpr std::size_t kMostRulesPerSymbol = 64;
    static constexpr std::size_t kKinds = 3;

    std::optional<ChartKind> forced_;
    Kinds usable_ = 0;  // which charts suit the grammar; 0 before it is known
    ChartKind chosen_ = ChartKind::predicting;
    std::uint64_t count_ = 0;       // strings that could take more than one chart
    std::uint64_t probe_at_ = 0;    // the count at which the next run begins
    std::uint64_t probe_every_ = kProbeEvery;
    // The current run: the charts still compared, and each one's seconds.
    Kinds racing_ = 0;
    bool first_of_run_ = false;  // the string being compared began the run
    std::array<double, kKinds> seconds_{};
    std::array<double, kKinds> latest_{};  // on the string being compared
};

}  // namespace engine
