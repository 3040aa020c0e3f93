// exchange_clustering.hpp — categories from contexts: items that occur between the
// same neighbours end up in one class. The structure induction uses the classes as
// the categories of its chains (digits, identifiers, keys, words of one kind).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace engine::induction {

// Exchange clustering of items into `class_count` classes, raising the likelihood of
// a class bigram model of the sequences:
//   sum N(c,d) log N(c,d) - sum_c Nl(c) log Nl(c) - sum_d Nr(d) log Nr(d)
// (N counts adjacent class pairs, Nl and Nr each class as left and right member).
// `sequence` holds the item ids of all sequences, each sequence ended by -1; items
// below `fixed_items` keep their initial class (sequence boundaries), and the
// classes they hold take no other item. Items are moved one at a time to their best
// class, most frequent first (ties by id), for up to `sweeps` sweeps or until none
// moves. The result depends only on the input. Throws std::invalid_argument for an
// id or a class out of range.
struct ExchangeResult {
    std::vector<std::int32_t> classes;  // per item
    std::int32_t sweeps = 0;            // sweeps run
    std::int32_t last_moves = 0;        // moves in the last sweep
};

ExchangeResult exchange_classes(std::span<const std::int32_t> sequence, std::span<const std::int32_t> initial,
                                std::int32_t fixed_items, std::int32_t class_count, std::int32_t sweeps);

// The objective above for a class assignment (natural logarithms); for tests and
// for comparing assignments.
double class_bigram_objective(std::span<const std::int32_t> sequence, std::span<const std::int32_t> classes,
                              std::int32_t class_count);

}  // namespace engine::induction
