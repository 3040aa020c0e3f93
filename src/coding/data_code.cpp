/*
 * Range-codes lines against a grammar whose productions carry integer frequencies, and estimates
 * that cost in bits without coding. CodingGrammar::build indexes productions by left-hand side and
 * cumulates their frequencies. encode_lines writes the line and escape counts, then an escape flag
 * wherever the counts leave a choice, then each line's units or its derivation's choices in
 * pre-order. decode_lines reads the stream in the same order, replaying the walk to regenerate
 * terminals, and DataCost totals the matching costs.
 */
#include "data_code.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/utf8.hpp"

namespace engine::coding {

// Uses lgamma, so large n needs no loop. Example n=4, k=2: ln 24 - ln 2 - ln 2 = ln 6, and
// dividing by ln 2 gives about 2.585 bits.
double log2_binomial(std::uint64_t n, std::uint64_t k) noexcept {
    if (k > n) return -std::numeric_limits<double>::infinity();
    if (k == 0 || k == n) return 0.0;
    const double nats = std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(k) + 1) -
                        std::lgamma(static_cast<double>(n - k) + 1);
    return nats / std::log(2.0);
}

std::vector<std::uint32_t> quantize_frequencies(std::span<const double> probabilities, unsigned bits) {
    std::vector<std::uint32_t> out;
    out.reserve(probabilities.size());
    const double scale = std::ldexp(1.0, static_cast<int>(bits));
    for (const double p : probabilities) {
        if (!(p > 0)) {
            out.push_back(0);
            continue;
        }
        const double scaled = std::round(std::min(p, 1.0) * scale);
        out.push_back(std::max<std::uint32_t>(1, static_cast<std::uint32_t>(scaled)));
    }
    return out;
}

// Rounds to a whole multiple of 1/kScale bits, so line costs are summed as integers.
FixedBits FixedBits::of(double bits) noexcept { return FixedBits{static_cast<std::int64_t>(std::llround(bits * kScale))}; }

// A line is escaped when it has no derivation or its derivation costs strictly more; a tie keeps
// the derivation. Example: 12.5 derivation bits against 12 escape bits escapes the line and adds
// 12.
bool DataCost::add_line(std::optional<double> derivation_bits, std::uint64_t escape_bits) noexcept {
    const bool escaped = !derivation_bits || *derivation_bits > static_cast<double>(escape_bits);
    ++lines;
    if (escaped) {
        ++escaped_lines;
        line_bits += FixedBits::of(static_cast<double>(escape_bits));
    } else {
        line_bits += FixedBits::of(*derivation_bits);
    }
    return escaped;
}

// Mirrors encode_lines: the gamma-coded line and escape counts, each plus one, then log2 C(lines,
// escaped) for which lines are escaped, then the summed line costs.
double DataCost::data_bits() const noexcept {
    return gamma_bits(lines + 1) + gamma_bits(escaped_lines + 1) + log2_binomial(lines, escaped_lines) +
           line_bits.bits();
}

// Checks every index against nonterminal_count, then counting-sorts productions by left-hand side,
// so that lhs_begin_[s] up to lhs_begin_[s+1] is s's slice of by_lhs_. Example: 2 symbols with
// productions of lhs 1, 0, 1 give counts [0,1,2], offsets [0,1,3] and by_lhs_ [1,0,2].
Outcome<CodingGrammar> CodingGrammar::build(std::vector<CodingProduction> productions,
                                            std::uint32_t nonterminal_count, std::uint32_t start, UnitKind units) {
    CodingGrammar grammar;
    grammar.units_ = units;
    if (start >= nonterminal_count) return make_fault("coding grammar: the start symbol is out of range");
    grammar.start_ = start;
    grammar.lhs_begin_.assign(nonterminal_count + 1, 0);
    for (const CodingProduction& production : productions) {
        if (production.lhs >= nonterminal_count) return make_fault("coding grammar: a left-hand side is out of range");
        for (const CodingSymbol& symbol : production.rhs) {
            if (symbol.kind == CodingSymbol::Kind::nonterminal && symbol.nonterminal >= nonterminal_count) {
                return make_fault("coding grammar: a right-hand nonterminal is out of range");
            }
        }
        ++grammar.lhs_begin_[production.lhs + 1];
    }
    for (std::uint32_t s = 0; s < nonterminal_count; ++s) grammar.lhs_begin_[s + 1] += grammar.lhs_begin_[s];
    grammar.by_lhs_.resize(productions.size());
    // One write cursor per symbol, starting at its slice; advancing it on each placement keeps
    // productions in their original order within a slice.
    std::vector<std::uint32_t> fill(grammar.lhs_begin_.begin(), grammar.lhs_begin_.end() - 1);
    for (std::uint32_t p = 0; p < productions.size(); ++p) grammar.by_lhs_[fill[productions[p].lhs]++] = p;
    grammar.totals_.assign(nonterminal_count, 0);
    grammar.coded_.assign(nonterminal_count, 0);
    grammar.cumulative_.assign(productions.size(), 0);
    grammar.alternative_cumulative_.assign(productions.size(), 0);
    // Each alternative's start within its symbol's total, stored by production for encoding and by
    // slot for the sorted search in production_at. Example: frequencies 3 and 5 give starts 0 and
    // 3 and a total of 8.
    for (std::uint32_t s = 0; s < nonterminal_count; ++s) {
        std::uint64_t total = 0;
        std::uint32_t codable = 0;
        for (std::uint32_t a = grammar.lhs_begin_[s]; a < grammar.lhs_begin_[s + 1]; ++a) {
            const std::uint32_t p = grammar.by_lhs_[a];
            grammar.cumulative_[p] = total;
            grammar.alternative_cumulative_[a] = total;
            total += productions[p].frequency;
            codable += productions[p].frequency > 0 ? 1 : 0;
        }
        if (total >= kMaxTotal) return make_fault("coding grammar: a left-hand side's frequencies total 2^32 or more");
        grammar.totals_[s] = total;
        // With fewer than two productions of frequency above 0, the choice is forced or
        // impossible, so no bits are written for it.
        grammar.coded_[s] = codable >= 2 ? 1 : 0;
    }
    grammar.productions_ = std::move(productions);
    return grammar;
}

// Infinite at frequency 0, nothing for an uncoded symbol, otherwise -log2(frequency/total).
// Example: 3 of 8 costs about 1.415 bits.
double CodingGrammar::decision_bits(std::uint32_t production) const noexcept {
    const CodingProduction& p = productions_[production];
    if (p.frequency == 0) return std::numeric_limits<double>::infinity();
    if (!coded_[p.lhs]) return 0.0;
    return -std::log2(static_cast<double>(p.frequency) / static_cast<double>(totals_[p.lhs]));
}

std::uint32_t CodingGrammar::production_at(std::uint32_t lhs, std::uint64_t offset) const noexcept {
    // The last alternative starting at or before the offset: one of frequency 0
    // shares its start with the next one, which comes later and is taken.
    const auto begin = alternative_cumulative_.begin() + lhs_begin_[lhs];
    const auto end = alternative_cumulative_.begin() + lhs_begin_[lhs + 1];
    // upper_bound finds the first start beyond the offset; the alternative before it holds the
    // offset. Example: with starts 0 and 3, offset 4 selects the second alternative. The first
    // start is 0, so a non-empty slice never yields an index before it.
    const auto found = std::upper_bound(begin, end, offset);
    return by_lhs_[lhs_begin_[lhs] + static_cast<std::size_t>(found - begin) - 1];
}

namespace {

// The pre-order walk both directions share: a stack of symbols still to expand.
class Walk {
public:
    // The start symbol is built here so the stack can point at it like any right-hand symbol.
    // Because the stack points into the grammar's productions, the grammar must stay unchanged
    // while a walk is in use.
    explicit Walk(const CodingGrammar& grammar) : grammar_(grammar) {
        start_.kind = CodingSymbol::Kind::nonterminal;
        start_.nonterminal = grammar.start();
    }
    // Clears anything left by a line that stopped early.
    void begin() { stack_.assign(1, &start_); }
    bool done() const noexcept { return stack_.empty(); }
    const CodingSymbol& pop() {
        const CodingSymbol* symbol = stack_.back();
        stack_.pop_back();
        return *symbol;
    }
    // Pushed right to left so the leftmost symbol is popped first, giving the pre-order in which
    // derivations list their productions.
    void expand(std::uint32_t production) {
        const auto& rhs = grammar_.productions()[production].rhs;
        for (auto it = rhs.rbegin(); it != rhs.rend(); ++it) stack_.push_back(&*it);
    }

private:
    const CodingGrammar& grammar_;
    CodingSymbol start_;
    std::vector<const CodingSymbol*> stack_;
};

// Where the encoder stands in the line it codes: a byte offset into the text, or
// a token index.
struct LineCursor {
    const LineToCode& line;
    UnitKind units;
    // A byte offset for text, advanced by whole code points when escaping and by raw bytes when
    // matching a terminal.
    std::size_t at = 0;

    // Counts from the start of the text, regardless of `at`: this is the length an escaped text
    // line announces.
    std::size_t unit_count() const {
        if (units == UnitKind::tokens) return line.tokens.size();
        std::size_t count = 0;
        for (std::size_t pos = 0; pos < line.text.size(); ++count) utf8::next_code_point(line.text, pos);
        return count;
    }
    bool ended() const noexcept { return at == (units == UnitKind::tokens ? line.tokens.size() : line.text.size()); }
    bool match(std::string_view terminal) {
        if (units == UnitKind::tokens) {
            if (at >= line.tokens.size() || line.tokens[at] != terminal) return false;
            ++at;
            return true;
        }
        // substr stops at the text's end, so a terminal running past the end compares unequal.
        if (line.text.substr(at, terminal.size()) != terminal) return false;
        at += terminal.size();
        return true;
    }
    // Returns false once the line is used up, which ends encode_escaped_line's loop.
    bool escape(RangeEncoder& encoder) {
        if (ended()) return false;
        if (units == UnitKind::tokens) {
            encode_token(encoder, line.tokens[at++]);
        } else {
            encode_character(encoder, utf8::next_code_point(line.text, at));
        }
        return true;
    }
};

void encode_escaped_line(RangeEncoder& encoder, const LineToCode& line, UnitKind units) {
    LineCursor cursor{line, units};
    // Plus one because a line may be empty; decode_lines subtracts it again.
    encoder.encode_gamma(cursor.unit_count() + 1);
    while (cursor.escape(encoder)) {
    }
}

// Production indices are consumed in pre-order, one per nonterminal. A coded symbol writes its
// production's range within the symbol's total. Terminals are only checked against the line, since
// the decoder regenerates them from the grammar. An escape codes one unit of the line, and any
// mismatch is a fault.
Outcome<bool> encode_derived_line(RangeEncoder& encoder, const CodingGrammar& grammar, Walk& walk,
                                  const LineToCode& line) {
    LineCursor cursor{line, grammar.units()};
    std::size_t next = 0;
    walk.begin();
    while (!walk.done()) {
        const CodingSymbol& symbol = walk.pop();
        switch (symbol.kind) {
            case CodingSymbol::Kind::nonterminal: {
                if (next == line.derivation.size()) return make_fault("coding: a derivation ends before its tree does");
                const std::uint32_t p = line.derivation[next++];
                if (p >= grammar.productions().size() || grammar.productions()[p].lhs != symbol.nonterminal) {
                    return make_fault("coding: a derivation's production does not expand the symbol in its place");
                }
                const std::uint64_t frequency = grammar.productions()[p].frequency;
                if (frequency == 0) return make_fault("coding: a derivation uses a production of frequency 0");
                // An uncoded symbol writes nothing; decode_lines picks its single production of
                // frequency above 0.
                if (grammar.coded(symbol.nonterminal)) {
                    encoder.encode(grammar.cumulative(p), frequency, grammar.total(symbol.nonterminal));
                }
                walk.expand(p);
                break;
            }
            case CodingSymbol::Kind::terminal:
                if (!cursor.match(symbol.text)) return make_fault("coding: a derivation does not spell its line");
                break;
            case CodingSymbol::Kind::escape:
                if (!cursor.escape(encoder)) return make_fault("coding: a derivation does not spell its line");
                break;
        }
    }
    if (next != line.derivation.size()) return make_fault("coding: a derivation has productions beyond its tree");
    if (!cursor.ended()) return make_fault("coding: a derivation does not spell its line");
    return true;
}

}  // namespace

// The header holds the line count and the escape count, each plus one. A std::invalid_argument
// thrown anywhere in the loop becomes a fault.
Outcome<std::vector<std::uint8_t>> encode_lines(const CodingGrammar& grammar, std::span<const LineToCode> lines,
                                                const pcfg::StopToken* stop) {
    RangeEncoder encoder;
    const std::uint64_t count = lines.size();
    std::uint64_t escaped = 0;
    for (const LineToCode& line : lines) escaped += line.escaped ? 1 : 0;
    encoder.encode_gamma(count + 1);
    encoder.encode_gamma(escaped + 1);
    std::uint64_t lines_left = count;
    std::uint64_t escaped_left = escaped;
    Walk walk(grammar);
    try {
        for (const LineToCode& line : lines) {
            pcfg::poll(stop);
            // Which lines are escaped: each flag with the counts still to come,
            // C(N, E) choices in all; a flag the counts decide costs nothing.
            if (escaped_left > 0 && escaped_left < lines_left) {
                // The weights are the remaining plain and escaped lines. Example: with 3 lines
                // left, 1 of them escaped, the flag is coded with weights 2 and 1.
                encoder.encode_bit(line.escaped, lines_left - escaped_left, escaped_left);
            }
            --lines_left;
            if (line.escaped) {
                --escaped_left;
                encode_escaped_line(encoder, line, grammar.units());
                continue;
            }
            const Outcome<bool> coded = encode_derived_line(encoder, grammar, walk, line);
            if (!coded.ok()) return coded.fault();
        }
    } catch (const std::invalid_argument& error) {
        return make_fault(std::string("coding: ") + error.what());
    }
    return encoder.finish();
}

namespace {

// Appends decoded units to the current line, counting them against the limits.
class LineBuilder {
public:
    // One builder serves every line of a decode, so units_seen_ and max_units bound the whole
    // output, not each line.
    LineBuilder(UnitKind units, DecodedLines& out, const DecodeLimits& limits)
        : units_(units), out_(out), limits_(limits) {}

    void begin_line() {
        if (units_ == UnitKind::tokens) {
            out_.tokens.emplace_back();
        } else {
            out_.texts.emplace_back();
        }
    }
    bool add_text(std::string_view text) {
        if (units_ == UnitKind::tokens) {
            out_.tokens.back().emplace_back(text);
            return count_units(1);
        }
        out_.texts.back().append(text);
        std::uint64_t characters = 0;
        for (std::size_t pos = 0; pos < text.size(); ++characters) utf8::next_code_point(text, pos);
        return count_units(characters);
    }
    bool add_escaped(RangeDecoder& decoder) {
        if (units_ == UnitKind::tokens) {
            std::string token;
            // The remaining budget cannot go below zero: any count over max_units returns false,
            // and decoding stops before the next call.
            if (!decode_token(decoder, token, limits_.max_units - units_seen_)) return false;
            out_.tokens.back().push_back(std::move(token));
            return count_units(1);
        }
        utf8::append(out_.texts.back(), decode_character(decoder));
        return count_units(1);
    }

private:
    bool count_units(std::uint64_t units) {
        units_seen_ += units;
        return units_seen_ <= limits_.max_units;
    }
    UnitKind units_;
    DecodedLines& out_;
    const DecodeLimits& limits_;
    std::uint64_t units_seen_ = 0;
};

// Bytes a valid code is read past its end: the decoder looks 8 bytes ahead.
constexpr std::size_t kMostOverrun = 8;

}  // namespace

Outcome<DecodedLines> decode_lines(const CodingGrammar& grammar, std::span<const std::uint8_t> code,
                                   const DecodeLimits& limits, const pcfg::StopToken* stop) {
    const auto corrupt = [] { return make_fault("decoding: the code is corrupt or was made with another grammar"); };
    RangeDecoder decoder(code);
    DecodedLines out;
    std::uint64_t count = 0;
    std::uint64_t escaped = 0;
    // Both counts are stored plus one. The next check rejects more escaped lines than lines, and
    // any count above the line limit, before anything else is read.
    if (!decoder.decode_gamma(count) || !decoder.decode_gamma(escaped)) return corrupt();
    --count;
    --escaped;
    if (escaped > count || count > limits.max_lines) return corrupt();
    LineBuilder builder(grammar.units(), out, limits);
    Walk walk(grammar);
    std::uint64_t nodes = 0;
    std::uint64_t escaped_left = escaped;
    for (std::uint64_t lines_left = count; lines_left > 0; --lines_left) {
        pcfg::poll(stop);
        // When all remaining lines are escaped, or none are, the flag is implied as in
        // encode_lines; a bit is read only in between.
        bool line_escaped = escaped_left == lines_left;
        if (escaped_left > 0 && escaped_left < lines_left) {
            line_escaped = decoder.decode_bit(lines_left - escaped_left, escaped_left);
        }
        builder.begin_line();
        if (line_escaped) {
            --escaped_left;
            std::uint64_t units = 0;
            // A decoded 0 wraps to the largest value under unsigned subtraction and is rejected;
            // otherwise the loop reads units - 1 units.
            if (!decoder.decode_gamma(units) || units - 1 > limits.max_units) return corrupt();
            for (std::uint64_t u = 1; u < units; ++u) {
                if (!builder.add_escaped(decoder) || decoder.overrun() > kMostOverrun) return corrupt();
            }
            continue;
        }
        walk.begin();
        while (!walk.done()) {
            const CodingSymbol& symbol = walk.pop();
            if (symbol.kind == CodingSymbol::Kind::terminal) {
                if (!builder.add_text(symbol.text)) return corrupt();
                continue;
            }
            if (symbol.kind == CodingSymbol::Kind::escape) {
                if (!builder.add_escaped(decoder)) return corrupt();
                continue;
            }
            const std::uint32_t lhs = symbol.nonterminal;
            // nodes counts expansions over all lines, so a recursive grammar fed corrupt bits
            // stops at max_nodes instead of expanding without bound.
            if (grammar.alternatives(lhs).empty() || ++nodes > limits.max_nodes) return corrupt();
            std::uint32_t production = 0;
            if (grammar.coded(lhs)) {
                const std::uint64_t total = grammar.total(lhs);
                // The offset read against the total selects the alternative whose range holds it;
                // consume then removes exactly the range the encoder wrote.
                production = grammar.production_at(lhs, decoder.peek(total));
                decoder.consume(grammar.cumulative(production), grammar.productions()[production].frequency, total);
            } else {
                // The one codable production (frequency > 0), if any.
                const auto alternatives = grammar.alternatives(lhs);
                const auto found = std::find_if(alternatives.begin(), alternatives.end(), [&](std::uint32_t p) {
                    return grammar.productions()[p].frequency > 0;
                });
                if (found == alternatives.end()) return corrupt();
                production = *found;
            }
            walk.expand(production);
            if (decoder.overrun() > kMostOverrun) return corrupt();
        }
    }
    // This also covers the header, and escaped lines of no units, which the loop reads without an
    // overrun check.
    if (decoder.overrun() > kMostOverrun) return corrupt();
    return out;
}

}  // namespace engine::coding
