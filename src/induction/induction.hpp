// induction.hpp — the whole induction pipeline in one call: pair statistics,
// "wrap" and "chain" candidates, usage-based pruning, scoring and selection.
//
// Candidates that cannot win. The candidates are pruned and scored smallest first
// (the cheapest to parse with). Once one has a score, each further one is first
// parsed on the test strings whole, and the floor under any pruning's score
// (score_floor.hpp) decides: a candidate whose floor rounds above the best score so
// far is not pruned at all, as a higher score is never chosen; otherwise only the
// test strings its whole grammar parsed are parsed again after pruning, since the
// others fail with the pruning too. That floor pass stops early once even every
// remaining string failing could not lift the floor above the best score. The
// result is exactly the one pruning every candidate gives; on 100,000 lines of
// source the larger candidate's pass over the training strings is skipped.
// The chunked induction of the Python package prunes every candidate instead: there
// every pass is another read of the corpus, and the passes a floor that falls short
// adds cost more than skipping the pruning saves.
#pragma once

#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/grammar.hpp"

namespace engine {

// The chosen candidate. With no finite score the strategy is empty, bpc is
// +infinity and there are no productions.
struct InductionResult {
    std::string strategy;
    double bpc = std::numeric_limits<double>::infinity();
    std::vector<Production> productions;
};

InductionResult induce_full(std::span<const std::string_view> corpus_train,
                            std::span<const std::string_view> corpus_test,
                            std::span<const std::string_view> alphabet);

// "lhs->" followed by the right-hand symbols with nothing between them.
std::string render_production(const Production& production);

}  // namespace engine
