// The k best derivations by lazy enumeration over the Viterbi chart: an item lists
// its derivations best first only as far as a parent asks, each derivation being
// one incoming rule use (a rule at a split, or a lexical rule) with a rank of a
// derivation of each part. An item's next best is taken from a heap of
// candidates; taking one adds its two neighbours (the next left or the next right
// part). Ties: higher score, then the earlier rule use (rule list order, then the
// smaller split), then the smaller ranks, left first.
#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "weightings.hpp"

namespace engine::pcfg {
namespace {

struct Edge {
    std::uint32_t rule;   // binary rule index, or lexical rule index | kLexicalRule
    std::uint32_t split;  // the left part's end
    std::size_t left = kNoItem, right = kNoItem;
    double weight;        // the rule's rounded weight (less the escape bits)
};

struct Ranked {
    double score;
    std::uint32_t edge;
    std::uint32_t left_rank, right_rank;
};

// Whether a comes before b in the order derivations are listed.
bool before(const Ranked& a, const Ranked& b) noexcept {
    if (a.score != b.score) return a.score > b.score;
    if (a.edge != b.edge) return a.edge < b.edge;
    if (a.left_rank != b.left_rank) return a.left_rank < b.left_rank;
    return a.right_rank < b.right_rank;
}

struct HeapOrder {
    bool operator()(const Ranked& a, const Ranked& b) const noexcept { return before(b, a); }
};

struct NodeState {
    SymbolId symbol;
    std::uint32_t start, end;
    std::vector<Edge> edges;
    std::vector<Ranked> found;
    std::vector<Ranked> candidates;  // a heap: the best on top
    std::set<std::array<std::uint32_t, 3>> offered;
    std::size_t expanded = 0;  // found derivations whose neighbours were offered
};

class LazyKBest {
public:
    LazyKBest(const WeightedGrammar& grammar, const UnitInput& input, const ColumnChart<ViterbiValue>& chart,
              const StopToken* stop)
        : grammar_(grammar), input_(input), chart_(chart), stop_(stop) {}

    NodeState& node(std::size_t item, SymbolId symbol, std::uint32_t start, std::uint32_t end) {
        const auto [it, added] = nodes_.try_emplace(item);
        NodeState& state = it->second;
        if (added) {
            state.symbol = symbol;
            state.start = start;
            state.end = end;
            list_edges(state);
        }
        return state;
    }

    // Makes the item's list hold derivation `rank` if it has that many; whether it does.
    bool reach(std::size_t item, std::size_t rank);

    // Writes derivation `rank` (reached) of the item out, reaching its parts' ranks
    // on the way (a derivation taken first from the chart's values lists its parts'
    // best derivations only once asked).
    void write(std::size_t item, std::size_t rank, Derivation& out);

private:
    void list_edges(NodeState& state);
    void offer(NodeState& state, std::uint32_t edge, std::uint32_t left_rank, std::uint32_t right_rank);
    NodeState& left_node(const NodeState& state, const Edge& edge) {
        const WeightedBinary& rule = grammar_.binary_rules()[edge.rule];
        return node(edge.left, rule.left, state.start, edge.split);
    }
    NodeState& right_node(const NodeState& state, const Edge& edge) {
        const WeightedBinary& rule = grammar_.binary_rules()[edge.rule];
        return node(edge.right, rule.right, edge.split + 1, state.end);
    }

    const WeightedGrammar& grammar_;
    const UnitInput& input_;
    const ColumnChart<ViterbiValue>& chart_;
    const StopToken* stop_;
    std::unordered_map<std::size_t, NodeState> nodes_;  // references stay valid as it grows
};

// Every rule use that derives the item, in tie order, each offered with the best
// derivations of its parts (their chart values).
void LazyKBest::list_edges(NodeState& state) {
    const auto lexical = grammar_.lexical_rules();
    const auto binary = grammar_.binary_rules();
    if (state.start == state.end) {
        std::vector<std::uint32_t> matching;
        const auto collect = [&](std::uint32_t e) {
            if (lexical[e].lhs == state.symbol && ViterbiWeighting::usable(lexical[e])) matching.push_back(e);
        };
        for (const std::uint32_t e : grammar_.lexical_of(input_.units[state.end])) collect(e);
        for (const std::uint32_t e : grammar_.escape_rules()) collect(e);
        std::sort(matching.begin(), matching.end());
        for (const std::uint32_t e : matching) {
            const double escape = lexical[e].escape ? input_.escape_bits[state.end] : 0.0;
            state.edges.push_back({e | kLexicalRule, 0, kNoItem, kNoItem, lexical[e].viterbi - escape});
        }
    } else {
        for (const std::uint32_t r : grammar_.rules_of(Weighting::viterbi, state.symbol)) {
            const WeightedBinary& rule = binary[r];
            const auto* rights = chart_.find(rule.right, state.end);
            if (rights == nullptr) continue;
            // Starts increase from the group's end backwards: splits in increasing order.
            for (std::uint32_t item = rights->end; item-- > rights->begin;) {
                const std::uint32_t right_start = chart_.start(item);
                if (right_start <= state.start) continue;
                const std::size_t left = chart_.find_item(rule.left, state.start, right_start - 1);
                if (left == kNoItem) continue;
                state.edges.push_back({r, right_start - 1, left, item, rule.viterbi});
            }
        }
    }
    for (std::uint32_t e = 0; e < state.edges.size(); ++e) {
        const Edge& edge = state.edges[e];
        double score = edge.weight;
        if (edge.left != kNoItem) score += chart_.value(edge.left).score + chart_.value(edge.right).score;
        state.candidates.push_back({score, e, 0, 0});
        state.offered.insert({e, 0, 0});
    }
    std::make_heap(state.candidates.begin(), state.candidates.end(), HeapOrder{});
}

void LazyKBest::offer(NodeState& state, std::uint32_t e, std::uint32_t left_rank, std::uint32_t right_rank) {
    if (!state.offered.insert({e, left_rank, right_rank}).second) return;
    const Edge& edge = state.edges[e];
    const NodeState& left = nodes_.at(edge.left);
    const NodeState& right = nodes_.at(edge.right);
    const double score = edge.weight + left.found[left_rank].score + right.found[right_rank].score;
    state.candidates.push_back({score, e, left_rank, right_rank});
    std::push_heap(state.candidates.begin(), state.candidates.end(), HeapOrder{});
}

// Without recursion (trees may be deep): each frame asks an item for one rank. To
// take an item's next derivation, the neighbours of its last one are offered
// first, which asks each part for one rank more.
bool LazyKBest::reach(std::size_t item, std::size_t rank) {
    struct Frame {
        std::size_t item;
        std::size_t rank;
        int stage;  // 0: take derivations; 1: the left part was asked for a rank more; 2: the right part too
    };
    std::vector<Frame> frames{{item, rank, 0}};
    while (!frames.empty()) {
        const Frame frame = frames.back();
        NodeState& state = nodes_.at(frame.item);
        if (frame.stage == 0) {
            if (state.found.size() > frame.rank) {
                frames.pop_back();
                continue;
            }
            if (state.expanded < state.found.size()) {
                const Ranked& last = state.found[state.expanded];
                const Edge& edge = state.edges[last.edge];
                if (edge.left == kNoItem) {
                    ++state.expanded;
                    continue;
                }
                left_node(state, edge);
                frames.back().stage = 1;
                frames.push_back({edge.left, last.left_rank + std::size_t{1}, 0});
                continue;
            }
            poll(stop_);
            if (state.candidates.empty()) {
                frames.pop_back();
                continue;
            }
            std::pop_heap(state.candidates.begin(), state.candidates.end(), HeapOrder{});
            state.found.push_back(state.candidates.back());
            state.candidates.pop_back();
            continue;
        }
        const Ranked last = state.found[state.expanded];
        const Edge& edge = state.edges[last.edge];
        if (frame.stage == 1) {
            right_node(state, edge);
            frames.back().stage = 2;
            frames.push_back({edge.right, last.right_rank + std::size_t{1}, 0});
            continue;
        }
        // Both parts now hold the ranks this derivation uses and the next ones, if any.
        if (nodes_.at(edge.left).found.size() > last.left_rank + std::size_t{1}) {
            offer(state, last.edge, last.left_rank + 1, last.right_rank);
        }
        if (nodes_.at(edge.right).found.size() > last.right_rank + std::size_t{1}) {
            offer(state, last.edge, last.left_rank, last.right_rank + 1);
        }
        ++state.expanded;
        frames.back().stage = 0;
    }
    return nodes_.at(item).found.size() > rank;
}

void LazyKBest::write(std::size_t item, std::size_t rank, Derivation& out) {
    const auto binary = grammar_.binary_rules();
    const auto lexical = grammar_.lexical_rules();
    std::vector<std::pair<std::size_t, std::size_t>> stack{{item, rank}};
    while (!stack.empty()) {
        const auto [at, at_rank] = stack.back();
        stack.pop_back();
        const NodeState& state = nodes_.at(at);
        const Ranked derivation = state.found[at_rank];
        const Edge& edge = state.edges[derivation.edge];
        if (edge.left == kNoItem) {
            const WeightedLexical& rule = lexical[edge.rule & ~kLexicalRule];
            out.tags.push_back(rule.tag);
            out.log2_probability += rule.viterbi_exact;
            if (rule.escape) {
                out.escape_bits += input_.escape_bits[state.end];
                ++out.escape_leaves;
            }
            continue;
        }
        const WeightedBinary& rule = binary[edge.rule];
        out.tags.push_back(rule.tag);
        out.log2_probability += rule.viterbi_exact;
        left_node(state, edge);
        right_node(state, edge);
        reach(edge.left, derivation.left_rank);
        reach(edge.right, derivation.right_rank);
        stack.emplace_back(edge.right, derivation.right_rank);
        stack.emplace_back(edge.left, derivation.left_rank);
    }
    out.log2_probability -= out.escape_bits;
}

}  // namespace

std::vector<Derivation> k_best_derivations(const WeightedGrammar& grammar, const UnitInput& input,
                                           const ColumnChart<ViterbiValue>& chart, std::size_t root, std::size_t k,
                                           const StopToken* stop) {
    LazyKBest search(grammar, input, chart, stop);
    search.node(root, grammar.start(), 0, static_cast<std::uint32_t>(input.size() - 1));
    std::vector<Derivation> out;
    for (std::size_t rank = 0; rank < k && search.reach(root, rank); ++rank) {
        Derivation& derivation = out.emplace_back();
        search.write(root, rank, derivation);
    }
    return out;
}

}  // namespace engine::pcfg
