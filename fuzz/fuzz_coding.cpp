// Fuzzes the corpus code's data part: a grammar of any shape (unit and empty
// productions, terminals of several characters or none, escapes, frequencies up
// to the coder's limit), lines derived from it or escaped whole, must decode back
// to exactly those lines, at the length their cost counts say (less what the
// coder's rounding may save on tables totalling near its limit); and any byte
// string must decode within its limits or be refused, never run away. Lines are
// derived through at most 40 productions, escaped lines have up to 24 characters.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "coding/data_code.hpp"
#include "fuzz_input.hpp"
#include "fuzz_report.hpp"
#include "core/utf8.hpp"

namespace {

using namespace engine::coding;

constexpr std::uint32_t kNonterminals = 4;

std::vector<CodingProduction> read_grammar(fuzz::FuzzInput& input, UnitKind units) {
    static const char* characters[] = {"a", "bc", "\xC3\xA9", "", "\xF0\x9D\x84\x9E", "a\xE2\x82\xAC"};
    static const char* tokens[] = {"the", "", "a b", "\xC3\xA9t\xC3\xA9"};
    std::vector<CodingProduction> productions;
    const std::size_t count = 1 + input.below(10);
    for (std::size_t p = 0; p < count; ++p) {
        CodingProduction production;
        production.lhs = static_cast<std::uint32_t>(input.below(kNonterminals));
        const std::uint8_t weight = input.byte();
        production.frequency = weight >= 250 ? 0x7FFFFFFFu + weight : weight % 16;  // some at the limit, some 0
        const std::size_t length = input.below(4);
        for (std::size_t s = 0; s < length; ++s) {
            CodingSymbol symbol;
            const std::uint8_t kind = input.byte();
            if (kind % 3 == 0) {
                symbol.kind = CodingSymbol::Kind::nonterminal;
                symbol.nonterminal = static_cast<std::uint32_t>(input.below(kNonterminals));
            } else if (kind % 3 == 1) {
                symbol.kind = CodingSymbol::Kind::terminal;
                symbol.text = units == UnitKind::tokens ? tokens[input.below(4)] : characters[input.below(6)];
            } else {
                symbol.kind = CodingSymbol::Kind::escape;
            }
            production.rhs.push_back(std::move(symbol));
        }
        productions.push_back(std::move(production));
    }
    return productions;
}

struct Line {
    std::string text;
    std::vector<std::string> tokens;
    std::vector<std::string_view> token_views;
    std::vector<std::uint32_t> derivation;
    std::optional<double> bits;  // of the derivation, decisions and escapes
    double gain = 0.0;           // bits the coder may code it in below `bits`
};

// The coder gives the last production of a table the rest of its range, up to
// total - 1 units on top of f * step (step >= 2^55 / total): beside f / total,
// that is a relative gain of at most total^2 / (f * 2^55), nothing for tables of
// the usual sizes but up to 8 bits a decision for tables totalling near 2^32.
double last_symbol_gain(const CodingGrammar& grammar, std::uint32_t p) {
    const std::uint32_t lhs = grammar.productions()[p].lhs;
    const double frequency = grammar.productions()[p].frequency;
    if (!grammar.coded(lhs) || grammar.cumulative(p) + grammar.productions()[p].frequency != grammar.total(lhs)) {
        return 0.0;
    }
    const double total = static_cast<double>(grammar.total(lhs));
    return std::log2(1.0 + total * total / (frequency * std::ldexp(1.0, 55)));
}

// Derives a line top-down, choices read from the input; nothing when the choices
// run into a nonterminal without a codable production or past a size bound.
std::optional<Line> derive(fuzz::FuzzInput& input, const CodingGrammar& grammar) {
    Line line;
    double bits = 0.0;
    CodingSymbol start;
    start.kind = CodingSymbol::Kind::nonterminal;
    start.nonterminal = grammar.start();
    std::vector<const CodingSymbol*> stack{&start};
    while (!stack.empty()) {
        const CodingSymbol& symbol = *stack.back();
        stack.pop_back();
        if (symbol.kind == CodingSymbol::Kind::nonterminal) {
            std::vector<std::uint32_t> codable;
            for (const std::uint32_t p : grammar.alternatives(symbol.nonterminal)) {
                if (grammar.productions()[p].frequency > 0) codable.push_back(p);
            }
            if (codable.empty() || line.derivation.size() > 40) return std::nullopt;
            const std::uint32_t p = codable[input.below(codable.size())];
            line.derivation.push_back(p);
            bits += grammar.decision_bits(p);
            line.gain += last_symbol_gain(grammar, p);
            const auto& rhs = grammar.productions()[p].rhs;
            for (auto it = rhs.rbegin(); it != rhs.rend(); ++it) stack.push_back(&*it);
            continue;
        }
        std::string unit = symbol.text;
        if (symbol.kind == CodingSymbol::Kind::escape) {
            // A valid character (or a token of them); invalid bytes cannot be spelled.
            unit.clear();
            std::uint32_t code_point = 0;
            do {
                std::string character = input.character();
                if (!engine::utf8::single_code_point(character, code_point)) character = "?", code_point = '?';
                unit += character;
            } while (grammar.units() == UnitKind::tokens && input.flag() && unit.size() < 12);
            bits += grammar.units() == UnitKind::tokens ? static_cast<double>(token_escape_bits(unit))
                                                        : character_escape_bits(code_point);
        }
        if (grammar.units() == UnitKind::tokens) {
            line.tokens.push_back(unit);
        } else {
            line.text += unit;
        }
    }
    line.bits = bits;
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const UnitKind units = input.flag() ? UnitKind::tokens : UnitKind::characters;
    const auto built = CodingGrammar::build(read_grammar(input, units), kNonterminals, 0, units);
    if (!built.ok()) return 0;  // a table past the coder's limit is refused
    const CodingGrammar& grammar = built.value();

    std::vector<Line> lines;
    const std::size_t count = input.below(8);
    for (std::size_t l = 0; l < count; ++l) {
        std::optional<Line> line;
        if (!input.flag()) line = derive(input, grammar);
        if (!line) {
            // A line to escape whole: any text of valid characters.
            line.emplace();
            const std::string text = input.text();
            for (std::size_t pos = 0; pos < text.size();) {
                const std::uint32_t code_point = engine::utf8::next_code_point(text, pos);
                const std::uint32_t valid = code_point < engine::utf8::kInvalidBase ? code_point : '?';
                if (units == UnitKind::tokens) {
                    line->tokens.emplace_back();
                    engine::utf8::append(line->tokens.back(), valid);
                } else {
                    engine::utf8::append(line->text, valid);
                }
            }
        }
        lines.push_back(std::move(*line));
    }
    DataCost cost;
    double gain = 0.0;
    std::vector<LineToCode> to_code;
    for (Line& line : lines) {
        for (const std::string& token : line.tokens) line.token_views.push_back(token);
        LineToCode coded;
        coded.text = line.text;
        coded.tokens = line.token_views;
        coded.derivation = line.derivation;
        const std::uint64_t whole = units == UnitKind::tokens ? tokens_line_escape_bits(line.token_views)
                                                              : characters_line_escape_bits(line.text);
        coded.escaped = cost.add_line(line.bits, whole);
        if (!coded.escaped) gain += line.gain;
        to_code.push_back(coded);
    }
    const auto describe_lines = [&] {
        std::vector<std::string> shown;
        for (const Line& line : lines) {
            std::string joined = line.text;
            for (const std::string& token : line.tokens) joined += "|" + token;
            shown.push_back(joined);
        }
        return "lines = " + fuzz::describe(shown);
    };
    fuzz::show_input(describe_lines);

    const auto code = encode_lines(grammar, to_code);
    if (!code.ok()) fuzz::mismatch("a derivation the grammar made was refused", code.fault().message + "\n" + describe_lines());
    const double ideal = cost.data_bits();
    const double actual = 8.0 * static_cast<double>(code.value().size());
    if (actual > ideal * 1.0001 + 16.0 || actual < ideal - 8.0 - gain) {
        fuzz::mismatch("code length", std::to_string(actual) + " bits for " + std::to_string(ideal) + "\n" + describe_lines());
    }
    const auto decoded = decode_lines(grammar, code.value());
    if (!decoded.ok()) fuzz::mismatch("a code did not decode", decoded.fault().message + "\n" + describe_lines());
    for (std::size_t l = 0; l < lines.size(); ++l) {
        const bool same = units == UnitKind::tokens ? decoded.value().tokens[l] == lines[l].tokens
                                                    : decoded.value().texts[l] == lines[l].text;
        if (!same) fuzz::mismatch("a line decoded differently", describe_lines());
    }

    // The rest of the input as a code: decoded within the limits, or refused.
    DecodeLimits limits;
    limits.max_lines = 64;
    limits.max_units = 4096;
    limits.max_nodes = 4096;
    std::vector<std::uint8_t> rest;
    while (!input.exhausted()) rest.push_back(input.byte());
    const auto garbage = decode_lines(grammar, rest, limits);
    if (garbage.ok() && garbage.value().texts.size() + garbage.value().tokens.size() > limits.max_lines) {
        fuzz::mismatch("decoding passed its line limit", "");
    }
    return 0;
}
