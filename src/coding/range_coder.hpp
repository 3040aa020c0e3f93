// range_coder.hpp — a byte-oriented range coder over integer frequencies with a
// 64-bit range: decisions out of frequency tables, binary decisions, raw bits and
// Elias-gamma numbers, with a decoder that reads back exactly what was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace engine::coding {

// The most a frequency table may total: every decision keeps at least 2^24 of the
// coder's range per unit of frequency, so the loss against -log2(f / total) stays
// below 2^-24 relative (a few millionths of a bit per decision).
inline constexpr std::uint64_t kMaxTotal = std::uint64_t{1} << 32;

// Elias-gamma length of n >= 1: 2 * floor(log2 n) + 1 bits.
std::uint32_t gamma_bits(std::uint64_t n) noexcept;

// Writes into a growing byte buffer. The interval [low, low + range) is scaled to
// 64 bits; bytes leave from the top once the range drops below 2^56, and a carry
// out of `low` ripples into the bytes already written (they are in memory).
class RangeEncoder {
public:
    // Codes the symbol whose frequencies occupy [cumulative, cumulative + frequency)
    // of `total`; 0 < frequency, cumulative + frequency <= total <= kMaxTotal.
    void encode(std::uint64_t cumulative, std::uint64_t frequency, std::uint64_t total);
    // `bit` with frequencies (zeros, ones), both positive.
    void encode_bit(bool bit, std::uint64_t zeros, std::uint64_t ones) {
        encode(bit ? zeros : 0, bit ? ones : zeros, zeros + ones);
    }
    // The low `count` bits of `value`, most significant first (count <= 64), in
    // pieces of up to 32 bits: decode_bits must read the same counts.
    void encode_bits(std::uint64_t value, unsigned count);
    // n >= 1 as Elias-gamma: floor(log2 n) zeros, then n's binary digits.
    void encode_gamma(std::uint64_t n);

    // Ends the code and returns it: one byte more pins a value inside the last
    // interval (the decoder reads zeros past the end). The encoder is left empty
    // for a new code.
    std::vector<std::uint8_t> finish();

    // Bytes written so far (before finish: not counting the byte that ends the code).
    std::size_t bytes_written() const noexcept { return out_.size(); }

private:
    void carry() noexcept;
    void normalize();

    std::vector<std::uint8_t> out_;
    std::uint64_t low_ = 0;
    std::uint64_t range_ = ~std::uint64_t{0};
};

// Reads a code written by RangeEncoder. Each decode takes the same table (or bit
// count) the encoder used for that position.
class RangeDecoder {
public:
    explicit RangeDecoder(std::span<const std::uint8_t> code);

    // The frequency offset of the next symbol in a table of `total`: the caller
    // finds the symbol whose [cumulative, cumulative + frequency) holds it and
    // then calls consume() with those numbers.
    std::uint64_t peek(std::uint64_t total);
    void consume(std::uint64_t cumulative, std::uint64_t frequency, std::uint64_t total);

    bool decode_bit(std::uint64_t zeros, std::uint64_t ones);
    std::uint64_t decode_bits(unsigned count);
    // False when the number would need 64 or more leading zeros (not a code this
    // encoder writes): `n` is then unchanged.
    bool decode_gamma(std::uint64_t& n);

    // Bytes read beyond the end of the code (read as zeros). Decoding a valid code
    // reads 7 past its end (the decoder looks 8 bytes ahead); a corrupt one may
    // read on forever.
    std::size_t overrun() const noexcept { return position_ > code_.size() ? position_ - code_.size() : 0; }

private:
    std::uint8_t next_byte() noexcept { return position_ < code_.size() ? code_[position_++] : (++position_, 0); }
    void normalize() noexcept;

    std::span<const std::uint8_t> code_;
    std::size_t position_ = 0;
    std::uint64_t value_ = 0;  // the code's offset inside the current interval
    std::uint64_t range_ = ~std::uint64_t{0};
    std::uint64_t step_ = 0;   // range / total of the last peek
};

}  // namespace engine::coding
