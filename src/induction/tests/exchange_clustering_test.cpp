// Exchange clustering: items with the same neighbours share a class, fixed items
// stay put and keep their classes to themselves, no sweep lowers the objective, and
// the result depends only on the input.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "induction/exchange_clustering.hpp"
#include "unit_test.hpp"

namespace {

using engine::induction::class_bigram_objective;
using engine::induction::exchange_classes;

// Lines "<begin> det noun verb <end>" over two determiners, three nouns and two
// verbs, in a fixed varied order; ids: 0 begin, 1 end, 2-3 det, 4-6 noun, 7-8 verb.
std::vector<std::int32_t> toy_sentences() {
    std::vector<std::int32_t> out;
    for (int k = 0; k < 60; ++k) {
        out.insert(out.end(), {0, 2 + k % 2, 4 + (k * 7) % 3, 7 + (k / 3) % 2, 1, -1});
    }
    return out;
}

std::vector<std::int32_t> spread_start(std::int32_t items, std::int32_t fixed, std::int32_t classes) {
    std::vector<std::int32_t> initial(static_cast<std::size_t>(items));
    for (std::int32_t w = 0; w < items; ++w) {
        initial[static_cast<std::size_t>(w)] = w < fixed ? w : fixed + (w * 5 + 1) % (classes - fixed);
    }
    return initial;
}

TEST_CASE(items_with_the_same_neighbours_share_a_class) {
    const auto sequence = toy_sentences();
    const auto result = exchange_classes(sequence, spread_start(9, 2, 5), 2, 5, 10);
    const auto& c = result.classes;
    CHECK_EQ(c[2], c[3]);
    CHECK_EQ(c[4], c[5]);
    CHECK_EQ(c[5], c[6]);
    CHECK_EQ(c[7], c[8]);
    CHECK(c[2] != c[4] && c[4] != c[7] && c[2] != c[7]);
    CHECK_EQ(c[0], 0);  // fixed items stay, and their classes take nothing else
    CHECK_EQ(c[1], 1);
    for (int w = 2; w < 9; ++w) CHECK(c[w] >= 2);
    CHECK_EQ(result.last_moves, 0);
}

TEST_CASE(sweeps_never_lower_the_objective) {
    // A sequence with no clean classes: the objective still never falls.
    std::vector<std::int32_t> sequence;
    std::uint32_t state = 12345;
    for (int k = 0; k < 2000; ++k) {
        state = state * 1103515245u + 12345u;
        sequence.push_back(k % 17 == 16 ? -1 : static_cast<std::int32_t>((state >> 16) % 30));
    }
    const auto initial = spread_start(30, 0, 6);
    double before = class_bigram_objective(sequence, initial, 6);
    for (int sweeps = 1; sweeps <= 4; ++sweeps) {
        const auto result = exchange_classes(sequence, initial, 0, 6, sweeps);
        const double after = class_bigram_objective(sequence, result.classes, 6);
        CHECK(after >= before - 1e-6);
        before = after;
    }
    const auto again = exchange_classes(sequence, initial, 0, 6, 4);
    CHECK(again.classes == exchange_classes(sequence, initial, 0, 6, 4).classes);
}

TEST_CASE(bad_input_is_refused) {
    const std::vector<std::int32_t> sequence{0, 1, 5, -1};
    const std::vector<std::int32_t> initial{0, 1, 1};
    bool refused = false;
    try {
        exchange_classes(sequence, initial, 0, 2, 1);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
    refused = false;
    try {
        exchange_classes(std::vector<std::int32_t>{0, 1}, std::vector<std::int32_t>{0, 3}, 0, 2, 1);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
}

}  // namespace
