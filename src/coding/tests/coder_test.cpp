// The range coder and the escape code: round trips of random operation sequences,
// and code lengths against the ideal -log2 sums.
#include <cmath>
#include <variant>

#include "coding/escape_code.hpp"
#include "coding/range_coder.hpp"
#include "core/utf8.hpp"
#include "pcfg/random.hpp"
#include "unit_test.hpp"

using namespace engine;
using namespace engine::coding;
using engine::pcfg::Random;

namespace {

// One coding step and the ideal bits it costs.
struct Table {
    // A frequency-table decision: encode on one side, peek and consume on the other.
    std::uint64_t cumulative, frequency, total;
};
// value is already masked to count bits, so decode_bits must return it unchanged.
struct Bits {
    std::uint64_t value;
    unsigned count;
};
struct Gamma {
    std::uint64_t n;
};
struct Character {
    std::uint32_t code_point;
};
using Step = std::variant<Table, Bits, Gamma, Character>;

// Only table steps cost fractional bits; bits, gamma and characters cost exact integers.
double ideal_bits(const Step& step) {
    if (const auto* t = std::get_if<Table>(&step)) return -std::log2(double(t->frequency) / double(t->total));
    if (const auto* b = std::get_if<Bits>(&step)) return b->count;
    if (const auto* g = std::get_if<Gamma>(&step)) return gamma_bits(g->n);
    return character_escape_bits(std::get<Character>(step).code_point);
}

Step random_step(Random& random) {
    switch (random.next() % 6) {
        case 0: {  // a skewed table: one frequent symbol
            // total lies in [2, 2^k] for k from 1 to 32, so it never passes kMaxTotal; k = 1 gives
            // 2 + 0 = 2.
            const std::uint64_t total = 2 + random.next() % ((std::uint64_t{1} << (1 + random.next() % 32)) - 1);
            // Seven times in eight the frequent symbol is coded, so most of these steps cost a
            // small fraction of a bit.
            const bool frequent = random.next() % 8 != 0;
            // rare is between 1 and max(1, total / 1000), so total - rare >= 1; a total of 5000
            // gives rare in 1 to 5.
            const std::uint64_t rare = 1 + random.next() % std::max<std::uint64_t>(1, total / 1000);
            return frequent ? Table{0, total - rare, total} : Table{total - rare, rare, total};
        }
        case 1: {
            const std::uint64_t total = 1 + random.next() % 1000;
            // cumulative < total, so the frequency drawn is at least 1 and the interval ends at or
            // before total.
            const std::uint64_t cumulative = random.next() % total;
            return Table{cumulative, 1 + random.next() % (total - cumulative), total};
        }
        case 2: {
            // count is 0 to 64; 64 is taken apart because shifting 1 left by 64 is undefined.
            const unsigned count = static_cast<unsigned>(random.next() % 65);
            return Bits{count == 64 ? random.next() : random.next() & ((std::uint64_t{1} << count) - 1), count};
        }
        case 3:
            // A random shift of 0 to 63 spreads n over all magnitudes instead of leaving it near
            // 2^64.
            return Gamma{1 + (random.next() >> (random.next() % 64))};
        case 4:
            // At kMaxTotal this is one 32-bit chunk per step, the least range left to a symbol.
            return Table{0, 1, std::uint64_t{1} << 32};  // the widest table
        default: {
            // The first and last code point of each length class, where the payload width changes.
            static const std::uint32_t edges[] = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
            return Character{random.next() % 2 == 0 ? edges[random.next() % 8]
                                                    : static_cast<std::uint32_t>(random.next() % 0x110000)};
        }
    }
}

}  // namespace

TEST_CASE(random_steps_round_trip_at_their_ideal_length) {
    Random random(99);
    double worst_overhead = 0.0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<Step> steps;
        // Every tenth round codes up to 4999 steps; the others code up to 59.
        const std::size_t count = random.next() % (round % 10 == 0 ? 5000 : 60);
        for (std::size_t i = 0; i < count; ++i) steps.push_back(random_step(random));
        RangeEncoder encoder;
        double ideal = 0.0;
        for (const Step& step : steps) {
            ideal += ideal_bits(step);
            if (const auto* t = std::get_if<Table>(&step)) encoder.encode(t->cumulative, t->frequency, t->total);
            if (const auto* b = std::get_if<Bits>(&step)) encoder.encode_bits(b->value, b->count);
            if (const auto* g = std::get_if<Gamma>(&step)) encoder.encode_gamma(g->n);
            if (const auto* c = std::get_if<Character>(&step)) encode_character(encoder, c->code_point);
        }
        const std::vector<std::uint8_t> code = encoder.finish();
        // The code takes its ideal length, a byte to end it, and a byte of rounding.
        CHECK(8.0 * code.size() <= ideal + 16.0 + ideal * 1e-6);
        // Measured on every round so the final check bounds the worst case, not only each round's
        // own bound.
        worst_overhead = std::max(worst_overhead, 8.0 * code.size() - ideal);
        RangeDecoder decoder(code);
        for (const Step& step : steps) {
            if (const auto* t = std::get_if<Table>(&step)) {
                const std::uint64_t offset = decoder.peek(t->total);
                // peek must land inside the coded symbol's interval before consume narrows to it.
                CHECK(offset >= t->cumulative && offset < t->cumulative + t->frequency);
                decoder.consume(t->cumulative, t->frequency, t->total);
            } else if (const auto* b = std::get_if<Bits>(&step)) {
                CHECK_EQ(decoder.decode_bits(b->count), b->value);
            } else if (const auto* g = std::get_if<Gamma>(&step)) {
                std::uint64_t n = 0;
                CHECK(decoder.decode_gamma(n));
                CHECK_EQ(n, g->n);
            } else {
                CHECK_EQ(decode_character(decoder), std::get<Character>(step).code_point);
            }
        }
        // A valid code reads 7 bytes past its end; more would mean decoding went astray.
        CHECK(decoder.overrun() <= 8);
    }
    CHECK(worst_overhead <= 16.0);
}

TEST_CASE(a_long_run_of_near_certain_decisions_costs_what_it_should) {
    // 10^6 decisions of probability 1 - 2^-20 each: 1.4 bits in all, ideally.
    RangeEncoder encoder;
    const std::uint64_t total = std::uint64_t{1} << 20;
    // Each decision costs about 1.4e-6 bits, so the range shrinks slowly and leaves no byte for a
    // long while.
    for (int i = 0; i < 1000000; ++i) encoder.encode(0, total - 1, total);
    encoder.encode(total - 1, 1, total);  // and one rare one: 20 bits
    const auto code = encoder.finish();
    // About 1.4 + 20 bits, plus the ending byte and rounding, fit in 40 bits.
    CHECK(code.size() <= 5);
    RangeDecoder decoder(code);
    for (int i = 0; i < 1000000; ++i) {
        // A peek on the rare slot means decoding has diverged; the break stops a million repeated
        // failures.
        if (decoder.peek(total) >= total - 1) {
            CHECK(false);
            break;
        }
        decoder.consume(0, total - 1, total);
    }
    CHECK_EQ(decoder.peek(total), total - 1);
}

TEST_CASE(escape_code_lengths_follow_the_text) {
    // Characters by UTF-8 length class, at the edges of each class.
    CHECK_EQ(character_escape_bits(0x00), 9u);
    CHECK_EQ(character_escape_bits(0x7F), 9u);
    CHECK_EQ(character_escape_bits(0x80), 13u);
    CHECK_EQ(character_escape_bits(0x7FF), 13u);
    CHECK_EQ(character_escape_bits(0x800), 18u);
    CHECK_EQ(character_escape_bits(0xFFFF), 18u);
    CHECK_EQ(character_escape_bits(0x10000), 23u);
    CHECK_EQ(character_escape_bits(0x10FFFF), 23u);
    // Elias-gamma: 2 floor(log2 n) + 1.
    CHECK_EQ(gamma_bits(1), 1u);
    CHECK_EQ(gamma_bits(2), 3u);
    CHECK_EQ(gamma_bits(3), 3u);
    CHECK_EQ(gamma_bits(4), 5u);
    // bit_width(2^63) is 64, so 2 * 63 + 1 = 127.
    CHECK_EQ(gamma_bits(std::uint64_t{1} << 63), 127u);
    // A token: gamma(characters + 1) and its characters; the empty token is gamma(1).
    CHECK_EQ(token_escape_bits(""), 1u);
    // Three code points give gamma(3) = 3 bits; each ASCII letter costs 9.
    CHECK_EQ(token_escape_bits("ab"), 3u + 18u);
    // Three code points give gamma(4) = 5 bits; the two-byte characters cost 13 bits each and the
    // ASCII one 9.
    CHECK_EQ(token_escape_bits("\xC3\xA9t\xC3\xA9"), 5u + 13u + 9u + 13u);
    // A line: gamma(units + 1) and its units.
    CHECK_EQ(characters_line_escape_bits(""), 1u);
    // Two code points give gamma(3) = 3 bits; then 9 bits for the ASCII character and 18 for the
    // three-byte one.
    CHECK_EQ(characters_line_escape_bits("a\xE2\x82\xAC"), 3u + 9u + 18u);
    const std::vector<std::string_view> tokens{"a", "", "bc"};
    // Three tokens give gamma(4) = 5 bits; then each token's own prefix and characters, with the
    // empty token at 1 bit.
    CHECK_EQ(tokens_line_escape_bits(tokens), 5u + (3u + 9u) + 1u + (3u + 18u));
    // Tokens round trip through the coder at exactly that length.
    RangeEncoder encoder;
    for (const std::string_view token : tokens) encode_token(encoder, token);
    const auto code = encoder.finish();
    RangeDecoder decoder(code);
    for (const std::string_view token : tokens) {
        std::string decoded;
        // 100 is far above these tokens' lengths, so the limit never rejects them here.
        CHECK(decode_token(decoder, decoded, 100));
        CHECK_EQ(decoded, std::string(token));
    }
}
