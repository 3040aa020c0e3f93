// pcfg_parser.hpp — weighted parsing of one line against a WeightedGrammar: the
// most probable derivation, the k most probable, the inside probability (the sum
// over all derivations), each tag's expected number of uses, and the exact number
// of derivations. All weights are log2 probabilities.
//
// Ties. Derivations of equal weight are ordered by a fixed rule: at the root, the
// rule that comes first in the rule list, then the smallest split (the left part
// ending first), then, below, the same rule applied to the left part and then to
// the right part. A grammar whose weights are all 0 therefore gives exactly the
// derivation parse_cnf gives (both pick the first rule in list order that applies,
// at its smallest split; only where a rule's second symbol is named "" does
// parse_cnf leave its parts' tags out, which these derivations keep). Weights are
// compared after rounding to multiples of kViterbiStep (2^-24 bits), so that equal
// weights compare equal whatever the order they were added in; the reported log2
// probability is the exact sum. The k best list equal weights by the rule use at
// the root (list order, then split), then by the left part's rank among its own
// derivations, then the right part's: the first of them is the most probable one.
//
// Threads: a WeightedGrammar is not changed after it is built and may be read by
// any number of threads; a PcfgParser belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "big_natural.hpp"
#include "stop_token.hpp"
#include "weighted_grammar.hpp"

namespace engine::pcfg {

// A line as a sequence of units: its code points (character grammars) or its
// tokens (token grammars: a terminal rule matches a token equal to its symbol).
struct Units {
    UnitKind kind = UnitKind::characters;
    std::span<const std::uint32_t> code_points;
    std::span<const std::string_view> tokens;

    static Units characters(std::span<const std::uint32_t> code_points) noexcept {
        return {UnitKind::characters, code_points, {}};
    }
    static Units of_tokens(std::span<const std::string_view> tokens) noexcept {
        return {UnitKind::tokens, {}, tokens};
    }
    std::size_t size() const noexcept { return kind == UnitKind::tokens ? tokens.size() : code_points.size(); }
};

struct Derivation {
    // Sum of the Viterbi weights of its rules, less the escape bits of its escape
    // leaves: log2 of its probability under the code.
    double log2_probability = 0.0;
    double escape_bits = 0.0;
    std::uint32_t escape_leaves = 0;
    // Pre-order (root, left subtree, right subtree), as parse_cnf gives them.
    std::vector<std::int32_t> tags;
};

// Parses lines one after another against one grammar, reusing its charts' memory.
// Every call may be stopped through `stop` (it then throws Stopped). A line of a
// kind other than the grammar's units has no derivation.
class PcfgParser {
public:
    // The grammar must outlive the parser.
    explicit PcfgParser(const WeightedGrammar& grammar);
    ~PcfgParser();
    PcfgParser(PcfgParser&&) noexcept;
    PcfgParser& operator=(PcfgParser&&) noexcept;

    const WeightedGrammar& grammar() const noexcept { return *grammar_; }

    // The most probable derivation; false (and `out` emptied) when there is none.
    bool most_probable(Units line, Derivation& out, const StopToken* stop = nullptr);
    std::optional<Derivation> most_probable(Units line, const StopToken* stop = nullptr);

    // Up to k derivations, most probable first (ties as above); fewer when the
    // line has fewer.
    std::vector<Derivation> k_best(Units line, std::size_t k, const StopToken* stop = nullptr);

    // log2 of the sum over all derivations, with the inside weights.
    std::optional<double> inside(Units line, const StopToken* stop = nullptr);

    // Adds each tag's expected number of uses over the line's derivations (inside
    // weights), times `scale`, to counts[tag] (tag_count() entries); returns the
    // inside log2, or nothing (counts untouched) when the line has no derivation.
    std::optional<double> expected_counts(Units line, std::span<double> counts, const StopToken* stop = nullptr,
                                          double scale = 1.0);

    // The number of derivations, each weighted by the product of its rules'
    // multiplicities (1 each unless given); 0 when there is none.
    BigNatural count(Units line, const StopToken* stop = nullptr);

    // Whether a line is first parsed by the boolean predicting chart, whose spans
    // then filter the weighted chart by all that may follow them (the weighted
    // chart itself looks one unit ahead). Off by default: on the benchmark's
    // grammars the boolean chart costs more than it saves, and on left-recursive
    // grammars it grows with the square of the line's length where the weighted
    // chart does not. It pays where what may end a span depends on more than the
    // next unit and the weighted chart would keep many spans that lead nowhere.
    void filter_by_boolean_chart(bool use) noexcept;

    // Whether most_probable takes one pass over the line where the grammar's start
    // symbol concatenates pieces freely (WeightedGrammar::segments), with the same
    // result as the chart. On by default; off, every line goes through the chart.
    void use_segments(bool use) noexcept;

    // Spans the last fill kept (matches of pieces, after a pass over pieces), and
    // bytes the charts hold now.
    std::size_t last_item_count() const noexcept;
    std::size_t bytes_held() const noexcept;
    // Lets the charts' memory go.
    void release();

private:
    struct Charts;
    template <class W>
    std::size_t fill(const Units& line, const StopToken* stop);
    const WeightedGrammar* grammar_;
    std::unique_ptr<Charts> charts_;
};

}  // namespace engine::pcfg
