// escape_code.hpp — the code that spells units a grammar does not derive: a
// character by its UTF-8 length class and code point, a token by its length and
// characters, a whole line by its unit count and units. It depends on the text
// alone, never on the alphabet or the grammar.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "range_coder.hpp"

namespace engine::coding {

// What a line is a sequence of: its characters (code points), or its tokens.
enum class UnitKind { characters, tokens };

// A character: 2 bits for its UTF-8 length class (1 to 4 bytes) and a payload of
// 7, 11, 16 or 21 bits holding the code point: 9, 13, 18 or 23 bits in all.
// Values past Unicode's range (undecodable bytes) take the longest class.
std::uint32_t character_escape_bits(std::uint32_t code_point) noexcept;
// A token: Elias-gamma(its character count + 1), then its characters.
std::uint64_t token_escape_bits(std::string_view token) noexcept;
// A whole line: Elias-gamma(its unit count + 1), then its units.
std::uint64_t characters_line_escape_bits(std::string_view line) noexcept;
std::uint64_t tokens_line_escape_bits(std::span<const std::string_view> tokens) noexcept;

// Coding the same. Code points past 0x10FFFF cannot be spelled: encoding one
// throws std::invalid_argument.
void encode_character(RangeEncoder& encoder, std::uint32_t code_point);
std::uint32_t decode_character(RangeDecoder& decoder);
// A token's characters are read as UTF-8 (lenient: see utf8.hpp).
void encode_token(RangeEncoder& encoder, std::string_view token);
// Appends the token's UTF-8 text to `out`; false when its length is no valid code.
bool decode_token(RangeDecoder& decoder, std::string& out, std::uint64_t max_characters);

}  // namespace engine::coding
