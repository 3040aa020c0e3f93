// Fuzzes the merge of counts of consecutive runs of a corpus: any cut of the
// training and the test corpus, counted piece by piece and added up in order,
// gives exactly the counts of the whole corpus in one go. No reference runs here:
// the whole corpus is the oracle. Compared, for corpora of up to 6 training and 3
// test texts of up to 12 characters, each cut once anywhere (or not at all):
// - the pair counts of the pieces merged against the whole's, entries and order;
// - per candidate grammar, the derivation counts (production uses, failures,
//   bytes) of the training pieces and of the test pieces under the pruned
//   candidate against the whole's, and so the metrics, bit for bit;
// - the floor counts of the test pieces under the whole candidate against the
//   whole's, their derivations against scoring's, and that neither the pruning nor
//   the whole candidate scores below the floor;
// - on half of the inputs, the step-by-step induction built from those counts
//   against `induce_full` (which builds its own parsers); on the others, what
//   every selection satisfies (a strategy exactly when the score is finite).
// Building a parser costs many times what parsing these texts does, so each
// distinct grammar of an input gets one parser, reused for every piece and for the
// whole; `induce_full` builds its own, with the one-call counting functions.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cnf_conversion.hpp"
#include "fuzz_input.hpp"
#include "fuzz_report.hpp"
#include "induction/candidates.hpp"
#include "induction/corpus_stats.hpp"
#include "induction/induction.hpp"
#include "induction/pruning.hpp"
#include "induction/score_floor.hpp"
#include "induction/selection.hpp"
#include "parser/cyk_parser.hpp"
#include "scoring/corpus_scoring.hpp"
#include "scoring/derivation_counts.hpp"

namespace {

using engine::CorpusStats;
using engine::DerivationCounts;

// Bit-for-bit equality: the merge promises the very same doubles.
bool identical(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_counts(const engine::PairCounts& a, const engine::PairCounts& b) {
    return std::ranges::equal(a.entries(), b.entries());
}

// The corpus whole or cut once anywhere (an end included, which leaves an empty
// piece): the merge of two pieces is the step every longer chain of merges repeats.
std::vector<std::span<const std::string_view>> split(fuzz::FuzzInput& input,
                                                     std::span<const std::string_view> corpus) {
    std::vector<std::span<const std::string_view>> pieces;
    const std::size_t count = 1 + input.below(2);
    std::size_t at = 0;
    for (std::size_t p = 0; p + 1 < count; ++p) {
        const std::size_t length = input.below(corpus.size() - at + 1);
        pieces.push_back(corpus.subspan(at, length));
        at += length;
    }
    pieces.push_back(corpus.subspan(at));
    return pieces;
}

std::vector<std::string> corpus_with_repeats(fuzz::FuzzInput& input, std::size_t max_count) {
    std::vector<std::string> out;
    const std::size_t count = input.below(max_count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t choice = input.byte();
        out.push_back(!out.empty() && choice % 3 == 0 ? out[choice % out.size()] : input.text(12));
    }
    return out;
}

// One grammar's parser, counting the pieces in order and the whole run with it.
struct PieceCounts {
    DerivationCounts merged;
    DerivationCounts whole;
};

PieceCounts count_pieces(engine::CykParser& parser, std::size_t production_count,
                         std::span<const std::span<const std::string_view>> pieces,
                         std::span<const std::string_view> whole) {
    PieceCounts counts;
    counts.merged.uses.assign(production_count, 0);
    for (const auto piece : pieces) counts.merged.add(engine::count_derivations(parser, production_count, piece));
    counts.whole = engine::count_derivations(parser, production_count, whole);
    return counts;
}

std::string describe(const DerivationCounts& counts) {
    std::string out = "uses [";
    for (std::size_t i = 0; i < counts.uses.size(); ++i) out += (i ? ", " : "") + std::to_string(counts.uses[i]);
    return out + "], failures " + std::to_string(counts.parse_failures) + ", failed bytes " +
           std::to_string(counts.failed_bytes) + ", bytes " + std::to_string(counts.corpus_bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::vector<std::string> train = corpus_with_repeats(input, 6);
    const std::vector<std::string> test = corpus_with_repeats(input, 3);
    std::vector<std::string> alphabet;
    const std::size_t alphabet_size = input.below(6);
    for (std::size_t i = 0; i < alphabet_size; ++i) alphabet.push_back(input.character());
    const auto train_views = fuzz::views(train);
    const auto test_views = fuzz::views(test);
    const auto alphabet_views = fuzz::views(alphabet);
    const auto train_pieces = split(input, train_views);
    const auto test_pieces = split(input, test_views);
    // A used-up input reads zeros, so saved findings replay with every check.
    const bool check_induction = input.below(2) == 0;
    const auto input_text = [&] {
        return "corpus_train = " + fuzz::describe(train) + "\ncorpus_test = " + fuzz::describe(test) +
               "\nalphabet = " + fuzz::describe(alphabet) + "\npieces = " + std::to_string(train_pieces.size()) +
               " and " + std::to_string(test_pieces.size());
    };
    fuzz::show_input(input_text);

    // Pair counts: same entries in the same first-counted order.
    const CorpusStats whole = engine::collect_corpus_stats(train_views);
    CorpusStats merged;
    for (const auto piece : train_pieces) merged.merge(engine::collect_corpus_stats(piece));
    if (!same_counts(whole.boundary_counts, merged.boundary_counts) ||
        !same_counts(whole.bigram_counts, merged.bigram_counts)) {
        fuzz::mismatch("merged pair counts differ from the whole", input_text());
    }

    const engine::TerminalSet terminals = engine::prepare_alphabet(alphabet_views);
    const auto parser_for = [&](std::span<const engine::Production> productions, std::string_view start) {
        const auto rules = engine::to_cnf_tagged(productions, terminals);
        if (!rules.ok()) fuzz::mismatch("a candidate failed to convert", input_text());
        return engine::CykParser(rules.value(), start);
    };
    std::vector<engine::ScoredCandidate> scored;
    for (const engine::CandidateGrammar& candidate : engine::build_candidates(merged, alphabet_views)) {
        const std::size_t size = candidate.productions.size();
        engine::CykParser parser = parser_for(candidate.productions, candidate.start);
        const PieceCounts uses = count_pieces(parser, size, train_pieces, train_views);
        if (!(uses.merged == uses.whole)) {
            fuzz::mismatch("merged training counts differ from the whole",
                           input_text() + "\nstrategy = " + candidate.strategy + "\nmerged: " +
                               describe(uses.merged) + "\nwhole:  " + describe(uses.whole));
        }
        std::vector<engine::Production> pruned = engine::prune_with_uses(candidate.productions, uses.merged.uses);
        // Pruning keeps the order, so a pruning as long as the candidate is the candidate.
        std::optional<engine::CykParser> pruned_parser;
        if (pruned.size() != size) pruned_parser.emplace(parser_for(pruned, candidate.start));
        engine::CykParser& test_parser = pruned_parser ? *pruned_parser : parser;
        const PieceCounts test_counts = count_pieces(test_parser, pruned.size(), test_pieces, test_views);
        if (!(test_counts.merged == test_counts.whole)) {
            fuzz::mismatch("merged test counts differ from the whole",
                           input_text() + "\nstrategy = " + candidate.strategy + "\nmerged: " +
                               describe(test_counts.merged) + "\nwhole:  " + describe(test_counts.whole));
        }
        const engine::ScoreMetrics metrics = engine::metrics_from_counts(pruned, terminals.size(), test_counts.merged);
        // The floor under the candidate's prunings: its counts add up like the others,
        // its derivations are the whole candidate's, and neither this pruning nor the
        // whole candidate scores below it.
        engine::FloorCounts floor_counts;
        for (const auto piece : test_pieces) {
            floor_counts.add(engine::count_for_floor(parser, candidate.productions, piece, terminals, candidate.start));
        }
        const engine::FloorCounts whole_floor =
            engine::count_for_floor(parser, candidate.productions, test_views, terminals, candidate.start);
        if (!(floor_counts == whole_floor)) {
            fuzz::mismatch("merged floor counts differ from the whole", input_text());
        }
        const DerivationCounts unpruned_counts =
            pruned_parser ? engine::count_derivations(parser, size, test_views) : test_counts.whole;
        if (!(whole_floor.derivations == unpruned_counts)) {
            fuzz::mismatch("the floor's derivation counts differ from scoring's",
                           input_text() + "\nfloor:   " + describe(whole_floor.derivations) +
                               "\nscoring: " + describe(unpruned_counts));
        }
        const double floor = engine::pruning_floor(candidate.productions, terminals, candidate.start, whole_floor);
        const double unpruned =
            engine::metrics_from_counts(candidate.productions, terminals.size(), unpruned_counts).bpc_with_lib;
        if (engine::cannot_beat(floor, metrics.bpc_with_lib) || engine::cannot_beat(floor, unpruned)) {
            fuzz::mismatch("a score below the floor of the candidate's prunings",
                           input_text() + "\nfloor = " + std::to_string(floor));
        }
        scored.push_back({candidate.strategy, std::move(pruned), metrics.bpc_with_lib});
    }
    const engine::InductionResult stepwise = engine::select_best(std::move(scored));
    if (stepwise.strategy.empty() != !std::isfinite(stepwise.bpc) ||
        stepwise.strategy.empty() != stepwise.productions.empty()) {
        fuzz::mismatch("a selection with a strategy but no finite score, or the other way round", input_text());
    }
    if (!check_induction) return 0;
    const engine::InductionResult whole_run = engine::induce_full(train_views, test_views, alphabet_views);
    if (stepwise.strategy != whole_run.strategy || !identical(stepwise.bpc, whole_run.bpc) ||
        stepwise.productions != whole_run.productions) {
        fuzz::mismatch("step-by-step induction differs from the one call", input_text());
    }
    return 0;
}
