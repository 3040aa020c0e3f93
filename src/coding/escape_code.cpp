/*
 * Spells characters, tokens and whole lines in the escape code and counts the exact bits that
 * spelling takes. A character is a 2-bit UTF-8 length class followed by a payload whose width that
 * class picks. A token or line is an Elias-gamma count plus one, followed by its units. The
 * counting functions follow the encoders step for step, so a counted length equals what
 * encode_bits and encode_gamma write. encode_token walks the token twice: once to count code
 * points for the gamma prefix, then again to code them.
 */
#include "escape_code.hpp"

#include <stdexcept>

#include "core/utf8.hpp"

namespace engine::coding {
namespace {

// Indexed by length class; 21 bits in class 3 is enough to hold 0x10FFFF.
constexpr std::uint32_t kPayloadBits[4] = {7, 11, 16, 21};

unsigned length_class(std::uint32_t code_point) noexcept {
    // Thresholds are UTF-8's 1-to-4-byte boundaries; every value at or above 0x10000 falls in
    // class 3, including values past 0x10FFFF. For example, 0x20AC is class 2, which costs 2 + 16
    // = 18 bits.
    if (code_point < 0x80) return 0;
    if (code_point < 0x800) return 1;
    if (code_point < 0x10000) return 2;
    return 3;
}

}  // namespace

std::uint32_t character_escape_bits(std::uint32_t code_point) noexcept {
    return 2 + kPayloadBits[length_class(code_point)];
}

std::uint64_t token_escape_bits(std::string_view token) noexcept {
    std::uint64_t bits = 0;
    std::uint64_t characters = 0;
    // next_code_point advances pos, so the count is in code points, not bytes.
    for (std::size_t pos = 0; pos < token.size(); ++characters) {
        bits += character_escape_bits(utf8::next_code_point(token, pos));
    }
    // Plus one because gamma needs n >= 1: the empty token costs gamma(1) = 1 bit.
    return bits + gamma_bits(characters + 1);
}

std::uint64_t characters_line_escape_bits(std::string_view line) noexcept {
    std::uint64_t bits = 0;
    std::uint64_t characters = 0;
    for (std::size_t pos = 0; pos < line.size(); ++characters) {
        bits += character_escape_bits(utf8::next_code_point(line, pos));
    }
    return bits + gamma_bits(characters + 1);
}

std::uint64_t tokens_line_escape_bits(std::span<const std::string_view> tokens) noexcept {
    // The token count comes first; each token then carries its own gamma length prefix.
    std::uint64_t bits = gamma_bits(tokens.size() + 1);
    for (const std::string_view token : tokens) bits += token_escape_bits(token);
    return bits;
}

void encode_character(RangeEncoder& encoder, std::uint32_t code_point) {
    // Checked before anything is written, so a throw leaves the encoder as it was.
    if (code_point > 0x10FFFF) throw std::invalid_argument("escape code: not a character");
    const unsigned kind = length_class(code_point);
    encoder.encode_bits(kind, 2);
    encoder.encode_bits(code_point, kPayloadBits[kind]);
}

std::uint32_t decode_character(RangeDecoder& decoder) {
    const auto kind = static_cast<unsigned>(decoder.decode_bits(2));
    // A 2-bit read is always 0 to 3, so it always picks one of the four payload widths.
    return static_cast<std::uint32_t>(decoder.decode_bits(kPayloadBits[kind]));
}

void encode_token(RangeEncoder& encoder, std::string_view token) {
    std::uint64_t characters = 0;
    // First pass only counts code points for the prefix.
    for (std::size_t pos = 0; pos < token.size(); ++characters) utf8::next_code_point(token, pos);
    encoder.encode_gamma(characters + 1);
    for (std::size_t pos = 0; pos < token.size();) encode_character(encoder, utf8::next_code_point(token, pos));
}

bool decode_token(RangeDecoder& decoder, std::string& out, std::uint64_t max_characters) {
    std::uint64_t count = 0;
    // Gamma gives count >= 1, and count - 1 is the character count (count 3 means 2 characters); a
    // count over the limit returns before anything is appended.
    if (!decoder.decode_gamma(count) || count - 1 > max_characters) return false;
    // Appends to out without clearing it.
    for (std::uint64_t c = 1; c < count; ++c) utf8::append(out, decode_character(decoder));
    return true;
}

}  // namespace engine::coding
