/*
 * Runs each line of a corpus through a shared PcfgParser and sums the results: run_viterbi finds
 * each line's most probable derivation and its coding cost, and run_expected adds each line's
 * expected rule uses and likelihood. A Reader type (CharacterLines or TokenLines) says how a line
 * becomes parser units and how it is hashed, compared, sized and escaped. Block groups a span of
 * lines into distinct lines with counts, so each distinct line is parsed once and its results are
 * multiplied by its count. The parser's chart is released whenever a line leaves it above
 * kKeptChartBytes. The add methods merge totals of separate runs.
 */
#include "corpus_runs.hpp"

#include <unordered_map>

#include "coding/escape_code.hpp"
#include "core/utf8.hpp"

namespace engine::pcfg {
namespace {

// Lines repeated within a block this long are parsed once; without a visitor
// (nothing is kept per line) the whole corpus is one block.
constexpr std::size_t kBlock = 4096;
// Charts left larger than this by a line are let go, so that one long line does
// not hold its memory through the rest of the corpus.
constexpr std::size_t kKeptChartBytes = std::size_t{64} << 20;

// How each kind of corpus line is read, hashed and compared.
struct CharacterLines {
    using Line = std::string_view;
    // Scratch buffer for decoded code points; each call to units or unit_count overwrites it.
    std::vector<std::uint32_t> code_points;
    Units units(Line line) {
        utf8::decode(line, code_points);
        return Units::characters(code_points);
    }
    // Hash and equality work on the raw bytes, so two lines are merged only when they are
    // byte-identical.
    static std::size_t hash(Line line) noexcept { return std::hash<std::string_view>{}(line); }
    static bool equal(Line a, Line b) noexcept { return a == b; }
    static std::uint64_t escape_bits(Line line) noexcept { return coding::characters_line_escape_bits(line); }
    static std::uint64_t bytes(Line line) noexcept { return line.size(); }
    // Decodes the line again and returns its number of code points, not its byte length.
    std::uint64_t unit_count(Line line) {
        utf8::decode(line, code_points);
        return code_points.size();
    }
};

struct TokenLines {
    using Line = TokenLine;
    static Units units(Line line) { return Units::of_tokens(line); }
    static std::size_t hash(Line line) noexcept {
        // Seeds the hash with the token count, then folds in each token's hash in order, so the
        // same tokens in a different order or split usually hash differently.
        std::size_t h = line.size();
        for (const std::string_view token : line) h = h * 0x9E3779B97F4A7C15ull ^ std::hash<std::string_view>{}(token);
        return h;
    }
    // Lines are equal only when they have the same number of tokens and every token matches.
    static bool equal(Line a, Line b) noexcept { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
    static std::uint64_t escape_bits(Line line) noexcept { return coding::tokens_line_escape_bits(line); }
    // Sums the tokens' lengths; separators between tokens add nothing.
    static std::uint64_t bytes(Line line) noexcept {
        std::uint64_t total = 0;
        for (const std::string_view token : line) total += token.size();
        return total;
    }
    static std::uint64_t unit_count(Line line) noexcept { return line.size(); }
};

// The distinct lines of a block, each with its first position and how often it occurs.
template <class Reader>
struct Block {
    using Line = typename Reader::Line;
    struct Hash {
        std::size_t operator()(Line line) const noexcept { return Reader::hash(line); }
    };
    struct Equal {
        bool operator()(Line a, Line b) const noexcept { return Reader::equal(a, b); }
    };
    // Maps a line to its position in distinct; keys are views into the caller's lines.
    std::unordered_map<Line, std::uint32_t, Hash, Equal> index;
    std::vector<Line> distinct;
    std::vector<std::uint64_t> occurrences;
    std::vector<std::uint32_t> of_line;  // per line of the block: its distinct line

    // Rebuilds all four vectors from scratch. For example, lines a, b, a give distinct [a, b],
    // occurrences [2, 1] and of_line [0, 1, 0].
    void read(std::span<const Line> lines) {
        index.clear();
        distinct.clear();
        occurrences.clear();
        of_line.clear();
        for (const Line line : lines) {
            // The new id is distinct.size() taken before the push, so it matches the index the
            // line gets in distinct and occurrences.
            const auto [it, added] = index.try_emplace(line, static_cast<std::uint32_t>(distinct.size()));
            if (added) {
                distinct.push_back(line);
                occurrences.push_back(0);
            }
            ++occurrences[it->second];
            of_line.push_back(it->second);
        }
    }
};

template <class Reader>
ViterbiTotals run_viterbi(PcfgParser& parser, std::span<const typename Reader::Line> lines, const LineVisitor& visit,
                          const StopToken* stop) {
    Reader reader;
    ViterbiTotals totals;
    totals.uses.assign(parser.grammar().tag_count(), 0);
    Block<Reader> block;
    // Per distinct line of the block when they are visited; else one, reused.
    std::vector<Derivation> derivations;
    std::vector<LineOutcome> outcomes;
    // With a visitor, 10000 lines run as blocks of 4096, 4096 and 1808. Without one, the whole
    // corpus is a single block; the max with 1 keeps the step from being zero.
    const std::size_t block_size = visit ? kBlock : std::max<std::size_t>(lines.size(), 1);
    for (std::size_t first = 0; first < lines.size(); first += block_size) {
        const auto part = lines.subspan(first, std::min(block_size, lines.size() - first));
        block.read(part);
        // Each outcome points into derivations, so both are sized once per block, before any
        // pointer is taken. With a visitor every distinct line keeps its own slot until the block
        // is visited; otherwise slot 0 is reused.
        derivations.resize(visit ? block.distinct.size() : 1);
        outcomes.assign(visit ? block.distinct.size() : 1, LineOutcome{});
        for (std::size_t d = 0; d < block.distinct.size(); ++d) {
            poll(stop);
            const auto line = block.distinct[d];
            const std::uint64_t times = block.occurrences[d];
            const std::size_t kept = visit ? d : 0;
            LineOutcome& outcome = outcomes[kept];
            // Cleared because the slot may hold the previous line's outcome.
            outcome = LineOutcome{};
            Derivation& derivation = derivations[kept];
            outcome.escape_bits = Reader::escape_bits(line);
            outcome.derived = parser.most_probable(reader.units(line), derivation, stop);
            // Checked after every parse, so the chart grown by one long line is not kept for the
            // rest of the corpus.
            if (parser.bytes_held() > kKeptChartBytes) parser.release();
            if (outcome.derived) {
                outcome.derivation = &derivation;
                // For example, a derivation with probability 1/8 costs 3 bits.
                outcome.derivation_bits = -derivation.log2_probability;
            } else {
                totals.lines_without_derivation += times;
            }
            const std::optional<double> bits =
                outcome.derived ? std::optional<double>(outcome.derivation_bits) : std::nullopt;
            // The cost is added once per occurrence; escaped keeps the answer from the last call.
            for (std::uint64_t t = 0; t < times; ++t) outcome.escaped = totals.cost.add_line(bits, outcome.escape_bits);
            // Tag uses and escape leaves count only lines coded by their derivation, each weighted
            // by its number of occurrences; negative tags are skipped.
            if (outcome.derived && !outcome.escaped) {
                for (const std::int32_t tag : derivation.tags) {
                    if (tag >= 0) totals.uses[static_cast<std::size_t>(tag)] += times;
                }
                totals.escape_leaves += times * derivation.escape_leaves;
            }
            // Units and bytes count every line, whether escaped or not.
            totals.units += times * reader.unit_count(line);
            totals.utf8_bytes += times * Reader::bytes(line);
        }
        if (visit) {
            // Visits the block's lines in corpus order. first + i is the index in the whole
            // corpus, and of_line picks the shared outcome of that line's distinct line.
            for (std::size_t i = 0; i < part.size(); ++i) visit(first + i, outcomes[block.of_line[i]]);
        }
    }
    return totals;
}

template <class Reader>
ExpectedTotals run_expected(PcfgParser& parser, std::span<const typename Reader::Line> lines, const StopToken* stop) {
    Reader reader;
    ExpectedTotals totals;
    totals.expected_uses.assign(parser.grammar().tag_count(), 0.0);
    Block<Reader> block;
    for (std::size_t first = 0; first < lines.size(); first += kBlock) {
        block.read(lines.subspan(first, std::min(kBlock, lines.size() - first)));
        for (std::size_t d = 0; d < block.distinct.size(); ++d) {
            poll(stop);
            const auto times = static_cast<double>(block.occurrences[d]);
            const std::optional<double> inside =
                parser.expected_counts(reader.units(block.distinct[d]), totals.expected_uses, stop, times);
            if (parser.bytes_held() > kKeptChartBytes) parser.release();
            totals.lines += block.occurrences[d];
            if (inside) {
                // Each occurrence contributes its log2 likelihood once.
                totals.log2_likelihood += times * *inside;
            } else {
                totals.lines_without_derivation += block.occurrences[d];
            }
        }
    }
    return totals;
}

}  // namespace

void ViterbiTotals::add(const ViterbiTotals& other) {
    // Grows to the larger tag count so totals of different sizes merge. Entries past other's size
    // are left unchanged.
    if (uses.size() < other.uses.size()) uses.resize(other.uses.size(), 0);
    for (std::size_t t = 0; t < other.uses.size(); ++t) uses[t] += other.uses[t];
    cost.add(other.cost);
    lines_without_derivation += other.lines_without_derivation;
    escape_leaves += other.escape_leaves;
    units += other.units;
    utf8_bytes += other.utf8_bytes;
}

void ExpectedTotals::add(const ExpectedTotals& other) {
    // Same merge as ViterbiTotals::add: the per-tag vector grows to the larger size, then entries
    // are summed.
    if (expected_uses.size() < other.expected_uses.size()) expected_uses.resize(other.expected_uses.size(), 0.0);
    for (std::size_t t = 0; t < other.expected_uses.size(); ++t) expected_uses[t] += other.expected_uses[t];
    log2_likelihood += other.log2_likelihood;
    lines += other.lines;
    lines_without_derivation += other.lines_without_derivation;
}

ViterbiTotals viterbi_corpus(PcfgParser& parser, std::span<const std::string_view> lines, const LineVisitor& visit,
                             const StopToken* stop) {
    return run_viterbi<CharacterLines>(parser, lines, visit, stop);
}

ViterbiTotals viterbi_corpus(PcfgParser& parser, std::span<const TokenLine> lines, const LineVisitor& visit,
                             const StopToken* stop) {
    return run_viterbi<TokenLines>(parser, lines, visit, stop);
}

ExpectedTotals expected_corpus(PcfgParser& parser, std::span<const std::string_view> lines, const StopToken* stop) {
    return run_expected<CharacterLines>(parser, lines, stop);
}

ExpectedTotals expected_corpus(PcfgParser& parser, std::span<const TokenLine> lines, const StopToken* stop) {
    return run_expected<TokenLines>(parser, lines, stop);
}

}  // namespace engine::pcfg
