/*
 * Arithmetic on natural numbers kept as little-endian 64-bit limbs with no leading zero limb.
 * Addition and multiplication both go through add_scaled, which adds one operand times a single
 * limb at a limb offset, carries in 128 bits and trims leading zero limbs afterwards. Comparison
 * and decimal output rely on that trimmed form.
 */
#include "big_natural.hpp"

#include <algorithm>
#include <bit>

namespace engine::pcfg {

std::size_t BigNatural::bit_length() const noexcept {
    if (limbs_.empty()) return 0;
    return 64 * (limbs_.size() - 1) + static_cast<std::size_t>(std::bit_width(limbs_.back()));
}

BigNatural& BigNatural::operator+=(const BigNatural& other) {
    add_scaled(other, 1, 0);
    return *this;
}

// this += a * factor * 2^(64 * shift).
void BigNatural::add_scaled(const BigNatural& a, std::uint64_t factor, std::size_t shift) {
    if (a.is_zero() || factor == 0) return;
    // Room for a's limbs shifted, one limb for the factor's high part and one for a last carry;
    // the trim at the end drops any that stay zero.
    const std::size_t size = std::max(limbs_.size(), a.limbs_.size() + shift + 1) + 1;
    limbs_.resize(size, 0);
    unsigned __int128 carry = 0;
    std::size_t i = shift;
    for (std::size_t k = 0; k < a.limbs_.size(); ++k, ++i) {
        // Cannot overflow: (2^64 - 1)^2 plus two limbs of at most 2^64 - 1 is exactly 2^128 - 1.
        carry += static_cast<unsigned __int128>(a.limbs_[k]) * factor + limbs_[i];
        limbs_[i] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
    }
    for (; carry != 0; ++i) {
        carry += limbs_[i];
        limbs_[i] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
    }
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
}

void BigNatural::add_product(const BigNatural& a, const BigNatural& b) {
    if (a.is_zero() || b.is_zero()) return;
    const BigNatural& longer = a.limbs_.size() >= b.limbs_.size() ? a : b;
    const BigNatural& shorter = a.limbs_.size() >= b.limbs_.size() ? b : a;
    // One add_scaled per limb of the shorter factor, shifted by its index, so a one-limb factor
    // costs a single pass over the longer one.
    for (std::size_t k = 0; k < shorter.limbs_.size(); ++k) add_scaled(longer, shorter.limbs_[k], k);
}

BigNatural operator*(const BigNatural& a, const BigNatural& b) {
    BigNatural product;
    product.add_product(a, b);
    return product;
}

std::strong_ordering operator<=>(const BigNatural& a, const BigNatural& b) noexcept {
    // With no leading zero limbs, more limbs always means a larger number.
    if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() <=> b.limbs_.size();
    for (std::size_t i = a.limbs_.size(); i-- > 0;) {
        if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    }
    return std::strong_ordering::equal;
}

std::string BigNatural::to_decimal() const {
    if (is_zero()) return "0";
    // Repeated division by 10^19, the largest power of ten in a limb.
    constexpr std::uint64_t kChunk = 10000000000000000000ull;
    std::vector<std::uint64_t> rest = limbs_;
    std::vector<std::uint64_t> chunks;
    while (!rest.empty()) {
        unsigned __int128 remainder = 0;
        for (std::size_t i = rest.size(); i-- > 0;) {
            // The remainder is below 10^19 < 2^64, so this fits in 128 bits.
            const unsigned __int128 value = (remainder << 64) | rest[i];
            rest[i] = static_cast<std::uint64_t>(value / kChunk);
            remainder = value % kChunk;
        }
        chunks.push_back(static_cast<std::uint64_t>(remainder));
        while (!rest.empty() && rest.back() == 0) rest.pop_back();
    }
    std::string out = std::to_string(chunks.back());
    // Chunks below the leading one are zero-padded to 19 digits: a chunk 5 becomes eighteen zeros
    // then 5.
    for (std::size_t i = chunks.size() - 1; i-- > 0;) {
        const std::string part = std::to_string(chunks[i]);
        out.append(19 - part.size(), '0');
        out += part;
    }
    return out;
}

}  // namespace engine::pcfg
