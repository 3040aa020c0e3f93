// adjacency.hpp — a compressed adjacency list over small integer keys, built in one
// pass from (key, value) pairs: what the grammar's preparation walks its rules with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <utility>
#include <vector>

namespace engine {

using Pairs = std::pmr::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Compressed adjacency: for each key, the list of values pushed under it.
class Adjacency {
public:
    explicit Adjacency(std::pmr::memory_resource* memory) : begin_(memory), values_(memory) {}
    Adjacency(std::size_t keys, const Pairs& pairs, std::pmr::memory_resource* memory)
        : begin_(keys + 1, 0, memory), values_(pairs.size(), memory) {
        for (const auto& [key, value] : pairs) ++begin_[key + 1];
        for (std::size_t k = 0; k < keys; ++k) begin_[k + 1] += begin_[k];
        std::pmr::vector<std::size_t> fill(begin_.begin(), begin_.end() - 1, begin_.get_allocator());
        for (const auto& [key, value] : pairs) values_[fill[key]++] = value;
    }
    std::span<const std::uint32_t> operator[](std::size_t key) const {
        return {values_.data() + begin_[key], values_.data() + begin_[key + 1]};
    }

private:
    std::pmr::vector<std::size_t> begin_;
    std::pmr::vector<std::uint32_t> values_;
};

}  // namespace engine
