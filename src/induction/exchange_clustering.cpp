/*
 * Groups items into classes by their neighbours through greedy single-item moves that raise a
 * class bigram likelihood. exchange_classes turns the sequence into sorted successor and
 * predecessor rows, builds the class pair counts N and the class margins Nl and Nr from the
 * initial classes, then moves the most frequent items first. For each move it subtracts the item's
 * counts, scores every unreserved class, and adds the counts back under the winner, so N, Nl and
 * Nr always match the current classes. class_bigram_objective recomputes the same quantity from
 * scratch.
 */
#include "exchange_clustering.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace engine::induction {
namespace {

// Treats 0 log 0 as 0, so empty cells and empty classes add nothing.
double x_log_x(double v) { return v > 0 ? v * std::log(v) : 0.0; }

// Adjacency with counts, as compressed rows sorted by neighbour: the sums below then
// run in one fixed order, so the result does not depend on any hash order.
struct Rows {
    std::vector<std::size_t> start;
    std::vector<std::int32_t> neighbour;
    std::vector<double> count;
};

// Sorting groups equal pairs; each run becomes one neighbour whose count is the run's length.
// start[k + 1] first counts item k's entries, then the prefix sum makes start[k] to start[k + 1]
// its row. Example: (0,1), (0,1), (1,0) with two items give neighbour [1, 0], count [2, 1], start
// [0, 1, 2].
Rows rows_of(std::vector<std::pair<std::int32_t, std::int32_t>>& pairs, std::int32_t items) {
    std::sort(pairs.begin(), pairs.end());
    Rows rows;
    rows.start.assign(static_cast<std::size_t>(items) + 1, 0);
    for (std::size_t i = 0; i < pairs.size();) {
        std::size_t j = i;
        while (j < pairs.size() && pairs[j] == pairs[i]) ++j;
        rows.neighbour.push_back(pairs[i].second);
        rows.count.push_back(static_cast<double>(j - i));
        ++rows.start[static_cast<std::size_t>(pairs[i].first) + 1];
        i = j;
    }
    for (std::size_t k = 1; k < rows.start.size(); ++k) rows.start[k] += rows.start[k - 1];
    return rows;
}

// -1 is allowed because it ends a sequence.
void check_ids(std::span<const std::int32_t> sequence, std::int32_t items) {
    for (const std::int32_t id : sequence) {
        if (id < -1 || id >= items) throw std::invalid_argument("an item id of the sequence is out of range");
    }
}

}  // namespace

ExchangeResult exchange_classes(std::span<const std::int32_t> sequence, std::span<const std::int32_t> initial,
                                std::int32_t fixed_items, std::int32_t class_count, std::int32_t sweeps) {
    const auto items = static_cast<std::int32_t>(initial.size());
    if (class_count < 1) throw std::invalid_argument("the class count must be positive");
    if (fixed_items < 0 || fixed_items > items) throw std::invalid_argument("the fixed item count is out of range");
    for (const std::int32_t c : initial) {
        if (c < 0 || c >= class_count) throw std::invalid_argument("an initial class is out of range");
    }
    check_ids(sequence, items);

    const std::size_t K = static_cast<std::size_t>(class_count);
    std::vector<std::pair<std::int32_t, std::int32_t>> forward, backward;
    std::vector<double> as_left(static_cast<std::size_t>(items), 0.0), as_right(as_left), frequency(as_left);
    for (std::size_t i = 0; i + 1 < sequence.size(); ++i) {
        const std::int32_t a = sequence[i], b = sequence[i + 1];
        // Skipping pairs that touch -1 keeps bigrams from crossing sequence ends.
        if (a < 0 || b < 0) continue;
        forward.emplace_back(a, b);
        backward.emplace_back(b, a);
        as_left[static_cast<std::size_t>(a)] += 1;
        as_right[static_cast<std::size_t>(b)] += 1;
    }
    const Rows successors = rows_of(forward, items);
    const Rows predecessors = rows_of(backward, items);
    // An item in no pair gets frequency 0, is left out of the order below, and keeps its initial
    // class.
    for (std::size_t w = 0; w < frequency.size(); ++w) frequency[w] = as_left[w] + as_right[w];

    ExchangeResult result;
    std::vector<std::int32_t>& cls = result.classes;
    cls.assign(initial.begin(), initial.end());
    // Nl[c] sums as_left over the items of c, so it equals row c of N; Nr likewise equals column
    // c.
    std::vector<double> N(K * K, 0.0), Nl(K, 0.0), Nr(K, 0.0);
    for (std::int32_t a = 0; a < items; ++a) {
        for (std::size_t e = successors.start[a]; e < successors.start[a + 1]; ++e) {
            N[static_cast<std::size_t>(cls[a]) * K + static_cast<std::size_t>(cls[successors.neighbour[e]])] +=
                successors.count[e];
        }
        Nl[static_cast<std::size_t>(cls[a])] += as_left[static_cast<std::size_t>(a)];
        Nr[static_cast<std::size_t>(cls[a])] += as_right[static_cast<std::size_t>(a)];
    }
    std::vector<char> reserved(K, 0);
    // An item that starts in a reserved class but is not fixed still moves, since its own class is
    // skipped below, unless every class is reserved.
    for (std::int32_t w = 0; w < fixed_items; ++w) reserved[static_cast<std::size_t>(cls[w])] = 1;
    std::vector<std::int32_t> order;
    for (std::int32_t w = fixed_items; w < items; ++w) {
        if (frequency[static_cast<std::size_t>(w)] > 0) order.push_back(w);
    }
    // stable_sort keeps ascending ids among equal frequencies.
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t x, std::int32_t y) {
        return frequency[static_cast<std::size_t>(x)] > frequency[static_cast<std::size_t>(y)];
    });

    std::vector<double> right(K, 0.0), left(K, 0.0);
    std::vector<std::size_t> touched_right, touched_left;
    for (std::int32_t sweep = 0; sweep < sweeps; ++sweep) {
        std::int32_t moves = 0;
        for (const std::int32_t w : order) {
            const auto wi = static_cast<std::size_t>(w);
            const auto a = static_cast<std::size_t>(cls[wi]);
            double self = 0.0;
            touched_right.clear();
            touched_left.clear();
            for (std::size_t e = successors.start[wi]; e < successors.start[wi + 1]; ++e) {
                const std::int32_t b = successors.neighbour[e];
                // A self pair (w, w) is kept apart: after the move both of its ends lie in the new
                // class, so it goes on the diagonal.
                if (b == w) {
                    self += successors.count[e];
                    continue;
                }
                const auto c = static_cast<std::size_t>(cls[static_cast<std::size_t>(b)]);
                // Counts are positive, so a zero means class c is not yet listed; each class
                // enters touched_right once.
                if (right[c] == 0) touched_right.push_back(c);
                right[c] += successors.count[e];
            }
            for (std::size_t e = predecessors.start[wi]; e < predecessors.start[wi + 1]; ++e) {
                const std::int32_t x = predecessors.neighbour[e];
                if (x == w) continue;
                const auto c = static_cast<std::size_t>(cls[static_cast<std::size_t>(x)]);
                if (left[c] == 0) touched_left.push_back(c);
                left[c] += predecessors.count[e];
            }
            // Take w out of its class, then put it where the objective gains most
            // (its own class on a tie, so that nothing moves for nothing).
            for (const std::size_t y : touched_right) N[a * K + y] -= right[y];
            for (const std::size_t x : touched_left) N[x * K + a] -= left[x];
            // The self pairs sat on the diagonal of w's old class.
            N[a * K + a] -= self;
            Nl[a] -= as_left[wi];
            Nr[a] -= as_right[wi];
            std::size_t best = a;
            double best_gain = -1e300;
            // A class's gain is the change in the sum of x log x when w's row counts go into row b
            // and its column counts into column b, less the change in the Nl and Nr terms; y == b
            // and x == b are skipped because the diagonal takes right[b], left[b] and self
            // together.
            for (std::size_t b = 0; b < K; ++b) {
                if (reserved[b]) continue;
                double gain = 0.0;
                for (const std::size_t y : touched_right) {
                    if (y == b) continue;
                    const double v = N[b * K + y];
                    gain += x_log_x(v + right[y]) - x_log_x(v);
                }
                for (const std::size_t x : touched_left) {
                    if (x == b) continue;
                    const double v = N[x * K + b];
                    gain += x_log_x(v + left[x]) - x_log_x(v);
                }
                const double diagonal = N[b * K + b];
                gain += x_log_x(diagonal + right[b] + left[b] + self) - x_log_x(diagonal);
                gain -= x_log_x(Nl[b] + as_left[wi]) - x_log_x(Nl[b]);
                gain -= x_log_x(Nr[b] + as_right[wi]) - x_log_x(Nr[b]);
                // The 1e-9 margin stops rounding noise from moving an item; its own class wins
                // whenever it is within that margin of the best.
                if (gain > best_gain + 1e-9 || (b == a && gain >= best_gain - 1e-9)) {
                    best_gain = gain;
                    best = b;
                }
            }
            // Adding the counts back under best restores the invariant that N, Nl and Nr describe
            // the current classes.
            for (const std::size_t y : touched_right) N[best * K + y] += right[y];
            for (const std::size_t x : touched_left) N[x * K + best] += left[x];
            N[best * K + best] += self;
            Nl[best] += as_left[wi];
            Nr[best] += as_right[wi];
            if (best != a) ++moves;
            cls[wi] = static_cast<std::int32_t>(best);
            // Only the touched entries are zeroed, so each item costs time in its neighbours plus
            // K, and right and left are all zero for the next item.
            for (const std::size_t y : touched_right) right[y] = 0;
            for (const std::size_t x : touched_left) left[x] = 0;
        }
        result.sweeps = sweep + 1;
        result.last_moves = moves;
        // With no move in a sweep, no single move beats staying, so further sweeps would change
        // nothing.
        if (moves == 0) break;
    }
    return result;
}

// Counts class pairs straight from the sequence, so it shows the gain of an assignment independent
// of exchange_classes' incremental bookkeeping.
double class_bigram_objective(std::span<const std::int32_t> sequence, std::span<const std::int32_t> classes,
                              std::int32_t class_count) {
    check_ids(sequence, static_cast<std::int32_t>(classes.size()));
    const std::size_t K = static_cast<std::size_t>(class_count);
    std::vector<double> N(K * K, 0.0), Nl(K, 0.0), Nr(K, 0.0);
    for (std::size_t i = 0; i + 1 < sequence.size(); ++i) {
        if (sequence[i] < 0 || sequence[i + 1] < 0) continue;
        const auto a = static_cast<std::size_t>(classes[static_cast<std::size_t>(sequence[i])]);
        const auto b = static_cast<std::size_t>(classes[static_cast<std::size_t>(sequence[i + 1])]);
        N[a * K + b] += 1;
        Nl[a] += 1;
        Nr[b] += 1;
    }
    double total = 0.0;
    for (const double v : N) total += x_log_x(v);
    for (std::size_t c = 0; c < K; ++c) total -= x_log_x(Nl[c]) + x_log_x(Nr[c]);
    return total;
}

}  // namespace engine::induction
