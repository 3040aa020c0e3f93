// The corpus code's data part: random grammars of every shape (unit and empty
// productions, terminals of several characters, escapes), their derivations and
// escaped lines round trip, at the length the cost counts say.
#include <cmath>

#include "coding/data_code.hpp"
#include "coding/range_coder.hpp"
#include "core/utf8.hpp"
#include "pcfg/random.hpp"
#include "unit_test.hpp"

using namespace engine;
using namespace engine::coding;
using engine::pcfg::Random;

namespace {

CodingSymbol nonterminal(std::uint32_t n) {
    CodingSymbol s;
    s.kind = CodingSymbol::Kind::nonterminal;
    s.nonterminal = n;
    return s;
}
CodingSymbol terminal(std::string text) {
    CodingSymbol s;
    s.kind = CodingSymbol::Kind::terminal;
    s.text = std::move(text);
    return s;
}
CodingSymbol escape() {
    CodingSymbol s;
    s.kind = CodingSymbol::Kind::escape;
    return s;
}

// A random grammar over nonterminals 0..3 whose every nonterminal has a production
// ending the recursion (a terminal, an escape, or nothing).
std::vector<CodingProduction> random_grammar(Random& random, UnitKind units) {
    static const char* characters[] = {"a", "bc", "\xC3\xA9", "", "x\xE2\x82\xAC"};
    static const char* tokens[] = {"the", "cat", "", "\xC3\xA9t\xC3\xA9"};
    std::vector<CodingProduction> productions;
    for (std::uint32_t lhs = 0; lhs < 4; ++lhs) {
        const std::size_t count = 1 + random.next() % 4;
        for (std::size_t p = 0; p < count; ++p) {
            CodingProduction production;
            production.lhs = lhs;
            production.frequency = static_cast<std::uint32_t>(1 + random.next() % 5000);
            const std::size_t length = p == 0 ? random.next() % 2 : random.next() % 4;
            for (std::size_t s = 0; s < length; ++s) {
                const auto kind = random.next() % 5;
                if (p == 0 || kind < 2) {
                    production.rhs.push_back(random.next() % 3 == 0 ? escape()
                                             : units == UnitKind::tokens ? terminal(tokens[random.next() % 4])
                                                                         : terminal(characters[random.next() % 5]));
                } else {
                    production.rhs.push_back(nonterminal(static_cast<std::uint32_t>(random.next() % 4)));
                }
            }
            productions.push_back(std::move(production));
        }
    }
    return productions;
}

// A derivation drawn top-down (production indices in pre-order) and the line it
// spells, escapes spelling random units; false when it grows too large.
bool random_derivation(Random& random, const CodingGrammar& grammar, std::vector<std::uint32_t>& derivation,
                       std::string& text, std::vector<std::string>& tokens) {
    std::vector<const CodingSymbol*> stack;
    const CodingSymbol start = nonterminal(grammar.start());
    stack.push_back(&start);
    while (!stack.empty()) {
        if (derivation.size() > 60) return false;
        const CodingSymbol& symbol = *stack.back();
        stack.pop_back();
        if (symbol.kind == CodingSymbol::Kind::nonterminal) {
            const auto alternatives = grammar.alternatives(symbol.nonterminal);
            // Mostly the first production, which ends the recursion.
            const std::uint32_t p = alternatives[random.next() % 3 == 0 ? random.next() % alternatives.size() : 0];
            derivation.push_back(p);
            const auto& rhs = grammar.productions()[p].rhs;
            for (auto it = rhs.rbegin(); it != rhs.rend(); ++it) stack.push_back(&*it);
        } else {
            std::string unit = symbol.text;
            if (symbol.kind == CodingSymbol::Kind::escape) {
                unit.clear();
                const std::uint32_t cp = random.next() % 2 == 0 ? 'a' + random.next() % 26
                                                                : 0x80 + random.next() % (0x10FFFF - 0x80);
                utf8::append(unit, cp >= 0xD800 && cp < 0xE000 ? 0xE000 : cp);
                if (grammar.units() == UnitKind::tokens && random.next() % 2 == 0) unit += "zz";
            }
            if (grammar.units() == UnitKind::tokens) {
                tokens.push_back(unit);
            } else {
                text += unit;
            }
        }
    }
    return true;
}

}  // namespace

TEST_CASE(random_corpora_round_trip_at_the_length_of_their_cost) {
    Random random(2024);
    for (int round = 0; round < 400; ++round) {
        const UnitKind units = round % 2 == 0 ? UnitKind::characters : UnitKind::tokens;
        auto built = CodingGrammar::build(random_grammar(random, units), 4, 0, units);
        CHECK(built.ok());
        const CodingGrammar& grammar = built.value();
        const std::size_t line_count = round % 50 == 0 ? 0 : 1 + random.next() % 40;
        std::vector<std::vector<std::uint32_t>> derivations(line_count);
        std::vector<std::string> texts(line_count);
        std::vector<std::vector<std::string>> tokens(line_count);
        std::vector<std::vector<std::string_view>> token_views(line_count);
        std::vector<LineToCode> lines(line_count);
        DataCost cost;
        for (std::size_t l = 0; l < line_count; ++l) {
            while (!random_derivation(random, grammar, derivations[l], texts[l], tokens[l])) {
                derivations[l].clear(), texts[l].clear(), tokens[l].clear();
            }
            for (const std::string& token : tokens[l]) token_views[l].push_back(token);
            LineToCode& line = lines[l];
            line.text = texts[l];
            line.tokens = token_views[l];
            line.derivation = derivations[l];
            // The derivation's bits: its decisions and its escapes.
            double bits = 0.0;
            for (const std::uint32_t p : derivations[l]) bits += grammar.decision_bits(p);
            const std::uint64_t whole = units == UnitKind::tokens ? tokens_line_escape_bits(token_views[l])
                                                                  : characters_line_escape_bits(texts[l]);
            // Escape leaves: each derived unit no terminal spells. Count them by re-walking.
            std::size_t at = 0;
            std::vector<const CodingSymbol*> stack;
            const CodingSymbol start = nonterminal(0);
            stack.push_back(&start);
            std::size_t next = 0;
            while (!stack.empty()) {
                const CodingSymbol& s = *stack.back();
                stack.pop_back();
                if (s.kind == CodingSymbol::Kind::nonterminal) {
                    const auto& rhs = grammar.productions()[derivations[l][next++]].rhs;
                    for (auto it = rhs.rbegin(); it != rhs.rend(); ++it) stack.push_back(&*it);
                } else if (s.kind == CodingSymbol::Kind::terminal) {
                    at += units == UnitKind::tokens ? 1 : s.text.size();
                } else if (units == UnitKind::tokens) {
                    bits += token_escape_bits(token_views[l][at++]);
                } else {
                    bits += character_escape_bits(utf8::next_code_point(texts[l], at));
                }
            }
            // Some lines are escaped whole, as lines without a derivation are; and
            // so are those whose derivation costs more than their spelling.
            const bool derived = random.next() % 4 != 0;
            line.escaped = cost.add_line(derived ? std::optional<double>(bits) : std::nullopt, whole);
        }
        const auto code = encode_lines(grammar, lines);
        CHECK(code.ok());
        if (!code.ok()) continue;
        // The code's length is the cost's, within a byte or two.
        const double data_bits = cost.data_bits();
        CHECK(8.0 * code.value().size() <= data_bits * 1.0001 + 16.0);
        CHECK(8.0 * code.value().size() >= data_bits - 8.0);
        const auto decoded = decode_lines(grammar, code.value());
        CHECK(decoded.ok());
        if (!decoded.ok()) continue;
        if (units == UnitKind::tokens) {
            CHECK(decoded.value().tokens == tokens);
        } else {
            CHECK(decoded.value().texts == texts);
        }
    }
}

TEST_CASE(derivations_that_do_not_spell_their_line_are_refused) {
    // S -> A 'b' | 'c' ; A -> 'a' | <escape>
    std::vector<CodingProduction> productions(4);
    productions[0] = {0, {nonterminal(1), terminal("b")}, 3};
    productions[1] = {0, {terminal("c")}, 1};
    productions[2] = {1, {terminal("a")}, 1};
    productions[3] = {1, {escape()}, 1};
    const auto built = CodingGrammar::build(productions, 2, 0, UnitKind::characters);
    CHECK(built.ok());
    const CodingGrammar& grammar = built.value();
    const auto encoded = [&](std::string_view text, std::vector<std::uint32_t> derivation) {
        LineToCode line;
        line.text = text;
        line.derivation = derivation;
        return encode_lines(grammar, std::span<const LineToCode>(&line, 1)).ok();
    };
    CHECK(encoded("ab", {0, 2}));
    CHECK(encoded("\xE2\x82\xAC" "b", {0, 3}));
    CHECK(!encoded("ab", {0, 3, 2}));  // productions left over
    CHECK(!encoded("ab", {0}));        // too few
    CHECK(!encoded("ab", {2, 0}));     // wrong left-hand side
    CHECK(!encoded("xb", {0, 2}));     // the terminal differs from the text
    CHECK(!encoded("abc", {0, 2}));    // text left over
    CHECK(!encoded("b", {0, 3}));      // an escape with nothing to spell
    CHECK(!encoded("ab", {0, 9}));     // no such production
    // A frequency table that does not fit the coder.
    std::vector<CodingProduction> wide{{0, {terminal("a")}, 0xFFFFFFFFu}, {0, {terminal("b")}, 2}};
    CHECK(!CodingGrammar::build(wide, 1, 0, UnitKind::characters).ok());
}

TEST_CASE(corrupt_codes_fail_without_running_away) {
    // S -> S | 'a' : decisions that never end are possible in a corrupt code.
    std::vector<CodingProduction> productions{{0, {nonterminal(0)}, 1}, {0, {terminal("a")}, 1},
                                              {0, {escape()}, 1}};
    const auto grammar = CodingGrammar::build(productions, 1, 0, UnitKind::characters);
    CHECK(grammar.ok());
    Random random(5);
    DecodeLimits limits;
    limits.max_lines = 1000;
    limits.max_units = 10000;
    limits.max_nodes = 100000;
    int decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> bytes(random.next() % 12);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random.next());
        const auto result = decode_lines(grammar.value(), bytes, limits);
        decoded += result.ok() ? 1 : 0;
        if (result.ok()) CHECK(result.value().texts.size() <= limits.max_lines);
    }
    CHECK(decoded > 0);
}

TEST_CASE(costs_of_chunks_add_up_to_the_cost_of_the_whole) {
    // log2 C(N, E), gamma terms, and fixed-point line bits that add exactly.
    CHECK_NEAR(log2_binomial(10, 3), std::log2(120.0), 1e-12);
    CHECK_EQ(log2_binomial(5, 0), 0.0);
    CHECK_EQ(log2_binomial(5, 5), 0.0);
    Random random(3);
    DataCost whole;
    std::vector<DataCost> chunks(7);
    for (int l = 0; l < 5000; ++l) {
        const std::optional<double> bits =
            random.next() % 5 == 0 ? std::nullopt : std::optional<double>(random.uniform() * 200.0);
        const std::uint64_t escape = 20 + random.next() % 150;
        whole.add_line(bits, escape);
        chunks[random.next() % 7].add_line(bits, escape);
    }
    DataCost merged;
    for (const DataCost& chunk : chunks) merged.add(chunk);
    CHECK_EQ(merged.lines, whole.lines);
    CHECK_EQ(merged.escaped_lines, whole.escaped_lines);
    CHECK_EQ(merged.line_bits.units, whole.line_bits.units);
    CHECK_EQ(merged.data_bits(), whole.data_bits());
    // A line is escaped whole when it has no derivation or costs more than its spelling.
    DataCost one;
    CHECK(one.add_line(std::nullopt, 30));
    CHECK(one.add_line(30.5, 30));
    CHECK(!one.add_line(30.0, 30));
    // Frequencies: max(1, round(p * 2^bits)), 0 for impossible productions.
    const std::vector<double> probabilities{0.5, 0.25, 1e-9, 0.0, 0.2500001};
    const auto frequencies = quantize_frequencies(probabilities, 12);
    CHECK((frequencies == std::vector<std::uint32_t>{2048, 1024, 1, 0, 1024}));
}
