#include "range_coder.hpp"

#include <bit>
#include <stdexcept>

namespace engine::coding {
namespace {

constexpr std::uint64_t kBottom = std::uint64_t{1} << 56;

// The range left to the symbol at [cumulative, cumulative + frequency): the last
// symbol of a table also takes what the division by the total left over.
std::uint64_t sub_range(std::uint64_t range, std::uint64_t step, std::uint64_t cumulative, std::uint64_t frequency,
                        std::uint64_t total) noexcept {
    return cumulative + frequency == total ? range - step * cumulative : step * frequency;
}

}  // namespace

std::uint32_t gamma_bits(std::uint64_t n) noexcept {
    return 2 * static_cast<std::uint32_t>(std::bit_width(n) - 1) + 1;
}

void RangeEncoder::carry() noexcept {
    // The coded value stays below 1, so a byte that is not 0xFF is always found.
    std::size_t at = out_.size();
    while (at > 0 && out_[at - 1] == 0xFF) out_[--at] = 0;
    if (at > 0) ++out_[at - 1];
}

void RangeEncoder::normalize() {
    while (range_ < kBottom) {
        out_.push_back(static_cast<std::uint8_t>(low_ >> 56));
        low_ <<= 8;
        range_ <<= 8;
    }
}

void RangeEncoder::encode(std::uint64_t cumulative, std::uint64_t frequency, std::uint64_t total) {
    if (frequency == 0 || total > kMaxTotal || cumulative + frequency > total) {
        throw std::invalid_argument("range coder: a symbol outside its frequency table");
    }
    const std::uint64_t step = range_ / total;
    const std::uint64_t offset = step * cumulative;
    const std::uint64_t low = low_ + offset;
    if (low < low_) carry();
    low_ = low;
    range_ = sub_range(range_, step, cumulative, frequency, total);
    normalize();
}

void RangeEncoder::encode_bits(std::uint64_t value, unsigned count) {
    while (count > 0) {
        const unsigned chunk = count < 32 ? count : 32;
        count -= chunk;
        const std::uint64_t part = (value >> count) & ((std::uint64_t{1} << chunk) - 1);
        encode(part, 1, std::uint64_t{1} << chunk);
    }
}

void RangeEncoder::encode_gamma(std::uint64_t n) {
    if (n == 0) throw std::invalid_argument("range coder: Elias-gamma of 0");
    // Bit by bit up to the leading 1, as the decoder reads it; then the rest.
    const unsigned digits = static_cast<unsigned>(std::bit_width(n));
    for (unsigned zero = 1; zero < digits; ++zero) encode_bits(0, 1);
    encode_bits(1, 1);
    encode_bits(n, digits - 1);
}

std::vector<std::uint8_t> RangeEncoder::finish() {
    // low rounded up to a multiple of 2^56 lies inside [low, low + range), as the
    // range is at least 2^56: its top byte (and a carry) ends the code.
    const std::uint64_t rounded = low_ + (kBottom - 1);
    if (rounded < low_) carry();
    out_.push_back(static_cast<std::uint8_t>(rounded >> 56));
    std::vector<std::uint8_t> code = std::move(out_);
    out_.clear();
    low_ = 0;
    range_ = ~std::uint64_t{0};
    return code;
}

RangeDecoder::RangeDecoder(std::span<const std::uint8_t> code) : code_(code) {
    for (int i = 0; i < 8; ++i) value_ = (value_ << 8) | next_byte();
}

void RangeDecoder::normalize() noexcept {
    while (range_ < kBottom) {
        value_ = (value_ << 8) | next_byte();
        range_ <<= 8;
    }
}

std::uint64_t RangeDecoder::peek(std::uint64_t total) {
    if (total == 0 || total > kMaxTotal) throw std::invalid_argument("range coder: a frequency table out of bounds");
    step_ = range_ / total;
    const std::uint64_t offset = value_ / step_;
    return offset < total ? offset : total - 1;
}

void RangeDecoder::consume(std::uint64_t cumulative, std::uint64_t frequency, std::uint64_t total) {
    value_ -= step_ * cumulative;
    range_ = sub_range(range_, step_, cumulative, frequency, total);
    normalize();
}

bool RangeDecoder::decode_bit(std::uint64_t zeros, std::uint64_t ones) {
    const std::uint64_t total = zeros + ones;
    const bool bit = peek(total) >= zeros;
    if (bit) {
        consume(zeros, ones, total);
    } else {
        consume(0, zeros, total);
    }
    return bit;
}

std::uint64_t RangeDecoder::decode_bits(unsigned count) {
    std::uint64_t value = 0;
    while (count > 0) {
        const unsigned chunk = count < 32 ? count : 32;
        count -= chunk;
        const std::uint64_t total = std::uint64_t{1} << chunk;
        const std::uint64_t part = peek(total);
        consume(part, 1, total);
        value = (value << chunk) | part;
    }
    return value;
}

bool RangeDecoder::decode_gamma(std::uint64_t& n) {
    unsigned zeros = 0;
    while (decode_bits(1) == 0) {
        if (++zeros == 64) return false;
    }
    n = (std::uint64_t{1} << zeros) | decode_bits(zeros);
    return true;
}

}  // namespace engine::coding
