// data_code.hpp — the data part of a corpus coded with a probabilistic grammar:
// the line count, how many and which lines are spelled whole by the escape code,
// and for every other line the decisions of its derivation (which production each
// nonterminal takes, coded with the integer frequencies of its left-hand side)
// and the units its escape leaves spell. Also the same in ideal bits, for scoring.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "escape_code.hpp"
#include "core/outcome.hpp"
#include "pcfg/stop_token.hpp"

namespace engine::coding {

// log2 of the binomial coefficient C(n, k).
double log2_binomial(std::uint64_t n, std::uint64_t k) noexcept;

// Frequencies from probabilities by the fixed rule f = max(1, round(p * 2^bits)),
// rounding halves away from zero. Probabilities of 0 (or less, or NaN) give 0: a
// production that can never be coded.
std::vector<std::uint32_t> quantize_frequencies(std::span<const double> probabilities, unsigned bits = 12);

// Bits of line costs: fixed point with 2^-24 bit steps (up to 2^39 bits in all),
// summed as integers so that counts of chunks add up to exactly the counts of the
// whole, in any grouping.
struct FixedBits {
    static constexpr double kScale = 16777216.0;  // 2^24
    std::int64_t units = 0;
    static FixedBits of(double bits) noexcept;
    double bits() const noexcept { return static_cast<double>(units) / kScale; }
    FixedBits& operator+=(FixedBits other) noexcept { units += other.units; return *this; }
};

// The counts the data part's length depends on; those of chunks of a corpus add up.
struct DataCost {
    std::uint64_t lines = 0;
    std::uint64_t escaped_lines = 0;   // spelled whole by the escape code
    FixedBits line_bits;               // the lines' own bits: D or W each
    void add(const DataCost& other) noexcept {
        lines += other.lines;
        escaped_lines += other.escaped_lines;
        line_bits += other.line_bits;
    }
    // Adds one line: its derivation's bits D (none when it has no derivation) and
    // its whole-line escape bits W; the line is escaped whole unless D <= W.
    // Returns whether it is escaped.
    bool add_line(std::optional<double> derivation_bits, std::uint64_t escape_bits) noexcept;
    // gamma(N + 1) + gamma(E + 1) + log2 C(N, E) + the lines' bits.
    double data_bits() const noexcept;
};

// One item of a right-hand side.
struct CodingSymbol {
    enum class Kind : std::uint8_t { nonterminal, terminal, escape };
    Kind kind = Kind::terminal;
    std::uint32_t nonterminal = 0;  // for nonterminal
    std::string text;               // for terminal: characters in sequence, or one token
};

struct CodingProduction {
    std::uint32_t lhs = 0;
    std::vector<CodingSymbol> rhs;
    std::uint32_t frequency = 1;  // 0: never coded
};

// Productions grouped by left-hand side with their frequency tables. Decisions are
// coded top-down in pre-order, the children of a node from left to right; a
// left-hand side with one codable production costs nothing.
class CodingGrammar {
public:
    // Nonterminals are 0 .. nonterminal_count - 1. Faults on a nonterminal out of
    // range or a left-hand side whose frequencies total 2^32 or more.
    static Outcome<CodingGrammar> build(std::vector<CodingProduction> productions, std::uint32_t nonterminal_count,
                                        std::uint32_t start, UnitKind units);

    UnitKind units() const noexcept { return units_; }
    std::uint32_t start() const noexcept { return start_; }
    std::span<const CodingProduction> productions() const noexcept { return productions_; }
    // The productions of a left-hand side, in list order, by index.
    std::span<const std::uint32_t> alternatives(std::uint32_t lhs) const noexcept {
        return {by_lhs_.data() + lhs_begin_[lhs], by_lhs_.data() + lhs_begin_[lhs + 1]};
    }
    std::uint64_t total(std::uint32_t lhs) const noexcept { return totals_[lhs]; }
    // Cumulative frequency of a production within its left-hand side's table.
    std::uint64_t cumulative(std::uint32_t production) const noexcept { return cumulative_[production]; }
    // -log2 of the production's coded probability; 0 for a left-hand side with one
    // codable production; infinite for frequency 0.
    double decision_bits(std::uint32_t production) const noexcept;
    // The production whose frequency range in lhs's table holds `offset` (< total).
    std::uint32_t production_at(std::uint32_t lhs, std::uint64_t offset) const noexcept;
    // Whether a use of the left-hand side is coded (it has two codable productions or more).
    bool coded(std::uint32_t lhs) const noexcept { return coded_[lhs] != 0; }

private:
    UnitKind units_ = UnitKind::characters;
    std::uint32_t start_ = 0;
    std::vector<CodingProduction> productions_;
    std::vector<std::uint32_t> by_lhs_;
    std::vector<std::uint32_t> lhs_begin_;
    std::vector<std::uint64_t> totals_;
    std::vector<std::uint64_t> cumulative_;
    std::vector<std::uint64_t> alternative_cumulative_;  // aligned with by_lhs_
    std::vector<char> coded_;
};

// A line to code. In character mode `text` is the line (UTF-8); in token mode
// `tokens` are its tokens. A derived line gives its derivation as production
// indices in pre-order; an escaped line is spelled whole.
struct LineToCode {
    std::string_view text;
    std::span<const std::string_view> tokens;
    bool escaped = false;
    std::span<const std::uint32_t> derivation;
};

// Codes the lines. Faults when a derivation does not fit the grammar or does not
// spell its line (a production whose left-hand side is not the symbol being
// expanded, a terminal that differs from the line's text there, productions left
// over or missing, a frequency 0).
// Polls `stop` once a line (throws pcfg::Stopped once it is set).
Outcome<std::vector<std::uint8_t>> encode_lines(const CodingGrammar& grammar, std::span<const LineToCode> lines,
                                                const pcfg::StopToken* stop = nullptr);

// Bounds on what decoding may produce, so that a corrupt code fails instead of
// decoding without end.
struct DecodeLimits {
    std::uint64_t max_lines = std::uint64_t{1} << 32;
    std::uint64_t max_units = std::uint64_t{1} << 32;   // over all lines
    std::uint64_t max_nodes = std::uint64_t{1} << 32;   // derivation nodes over all lines
};

// The decoded lines: texts in character mode; in token mode each line's tokens.
struct DecodedLines {
    std::vector<std::string> texts;
    std::vector<std::vector<std::string>> tokens;
};

// Faults on a code that does not decode within the limits. Polls `stop` once a line.
Outcome<DecodedLines> decode_lines(const CodingGrammar& grammar, std::span<const std::uint8_t> code,
                                   const DecodeLimits& limits = {}, const pcfg::StopToken* stop = nullptr);

}  // namespace engine::coding
