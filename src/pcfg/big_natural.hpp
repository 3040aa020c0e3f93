// big_natural.hpp — exact natural numbers of any size, for counting derivations.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace engine::pcfg {

// Little-endian 64-bit limbs without leading zero limbs; zero has none.
class BigNatural {
public:
    BigNatural() = default;
    BigNatural(std::uint64_t value) {  // NOLINT: implicit, as a number
        if (value != 0) limbs_.push_back(value);
    }

    bool is_zero() const noexcept { return limbs_.empty(); }
    std::span<const std::uint64_t> limbs() const noexcept { return limbs_; }
    std::size_t bit_length() const noexcept;

    BigNatural& operator+=(const BigNatural& other);
    friend BigNatural operator*(const BigNatural& a, const BigNatural& b);
    friend BigNatural operator+(BigNatural a, const BigNatural& b) { return a += b; }
    // this += a * b, without a temporary when either factor fits in one limb.
    void add_product(const BigNatural& a, const BigNatural& b);

    friend bool operator==(const BigNatural&, const BigNatural&) = default;
    friend std::strong_ordering operator<=>(const BigNatural& a, const BigNatural& b) noexcept;

    std::string to_decimal() const;

private:
    void add_scaled(const BigNatural& a, std::uint64_t factor, std::size_t shift);
    std::vector<std::uint64_t> limbs_;
};

}  // namespace engine::pcfg
