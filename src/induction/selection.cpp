/*
 * Scores a candidate on the test corpus, decides whether a score floor rules a candidate out, and
 * keeps the lowest-scoring candidate.
 */
#include "selection.hpp"

#include <limits>
#include <utility>

#include "scoring/corpus_scoring.hpp"

namespace engine {

double score_candidate(std::span<const Production> productions,
                       std::span<const std::string_view> corpus_test,
                       const TerminalSet& terminals, std::string_view start) {
    const Outcome<ScoreMetrics> metrics = grammar_bpc(productions, corpus_test, terminals, start);
    if (!metrics.ok()) return std::numeric_limits<double>::infinity();
    return metrics.value().bpc_with_lib;
}

bool cannot_beat(double floor, double best) {
    constexpr double kSlack = 1e-9;
    // Lowering the floor before rounding keeps a floor that lies just above a rounding boundary
    // from being taken as beaten.
    return round_to(floor * (1.0 - kSlack), 4) > best;
}

InductionResult select_best(std::vector<ScoredCandidate> scored) {
    InductionResult best;
    for (ScoredCandidate& candidate : scored) {
        // Since best starts at +infinity, this test also skips infinite and NaN scores.
        if (candidate.productions.empty() || !(candidate.bpc < best.bpc)) continue;
        best.strategy = std::move(candidate.strategy);
        best.bpc = candidate.bpc;
        best.productions = std::move(candidate.productions);
    }
    return best;
}

}  // namespace engine
