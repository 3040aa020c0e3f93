// corpus_runs.hpp — whole corpora through a weighted grammar in one call: the most
// probable derivation of every line with the counts the corpus code and Viterbi
// re-estimation need, or every line's expected rule uses for inside-outside
// re-estimation. Results of chunks of a corpus add up to the result of the whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "coding/data_code.hpp"
#include "pcfg_parser.hpp"
#include "stop_token.hpp"

namespace engine::pcfg {

// A line of a token corpus: its tokens.
using TokenLine = std::span<const std::string_view>;

struct ViterbiTotals {
    // Per tag: uses in the derivations of the lines coded by their derivation.
    std::vector<std::uint64_t> uses;
    // Lines, lines escaped whole and the lines' own bits: the data part's length.
    coding::DataCost cost;
    std::uint64_t lines_without_derivation = 0;
    std::uint64_t escape_leaves = 0;  // in the lines coded by their derivation
    std::uint64_t units = 0;
    std::uint64_t utf8_bytes = 0;     // of the lines (line breaks not counted)

    void add(const ViterbiTotals& other);
};

// What happened to one line. A line is escaped whole when it has no derivation or
// its derivation costs more bits than spelling it out.
struct LineOutcome {
    bool derived = false;
    bool escaped = false;
    double derivation_bits = 0.0;  // -log2 probability of the derivation, when derived
    std::uint64_t escape_bits = 0;  // of the whole line
    const Derivation* derivation = nullptr;  // when derived
};

// Called for every line in order (repeated lines share one parse).
using LineVisitor = std::function<void(std::size_t line, const LineOutcome& outcome)>;

// Character corpora (lines in UTF-8) and token corpora. Repeated lines are
// parsed once: anywhere in the corpus without a visitor, within a block of a few
// thousand lines with one (whose outcomes are kept until the block is visited).
ViterbiTotals viterbi_corpus(PcfgParser& parser, std::span<const std::string_view> lines,
                             const LineVisitor& visit = {}, const StopToken* stop = nullptr);
ViterbiTotals viterbi_corpus(PcfgParser& parser, std::span<const TokenLine> lines, const LineVisitor& visit = {},
                             const StopToken* stop = nullptr);

struct ExpectedTotals {
    std::vector<double> expected_uses;  // per tag
    double log2_likelihood = 0.0;       // over the lines with a derivation
    std::uint64_t lines = 0;
    std::uint64_t lines_without_derivation = 0;

    void add(const ExpectedTotals& other);
};

ExpectedTotals expected_corpus(PcfgParser& parser, std::span<const std::string_view> lines,
                               const StopToken* stop = nullptr);
ExpectedTotals expected_corpus(PcfgParser& parser, std::span<const TokenLine> lines, const StopToken* stop = nullptr);

}  // namespace engine::pcfg
