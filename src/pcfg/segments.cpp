/*
 * Recognises, once per grammar, a start symbol that only strings finite pieces together, and then
 * finds a line's most probable derivation without a chart. recognise lists every string that each
 * piece symbol derives, keeping one best entry per string. It turns each rule of S into leading or
 * closing edges, or the single join. It then builds a trie over the edges' strings and packs the
 * trie's child links into an open-addressed table that child probes. most_probable runs match over
 * that trie, fills the best suffix weights backwards, then walks forward along tight steps and
 * emits tags and exact log2 weights in pre-order. Scratch holds every per-line buffer and each
 * call overwrites it.
 */
#include "segments.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "column_chart.hpp"
#include "pcfg_parser.hpp"
#include "weighted_grammar.hpp"
#include "weightings.hpp"

namespace engine::pcfg {
namespace {

// Pieces are listed string by string: grammars whose pieces would take more are
// left to the chart.
constexpr std::size_t kMostEntries = std::size_t{1} << 20;
// Caps the units stored across all listed entry strings at 2^24 (16,777,216), alongside the 2^20
// cap on entries and edges; going past either makes recognise return null.
constexpr std::size_t kMostUnits = std::size_t{1} << 24;
// Recursion depth for list. A piece symbol nested deeper than this counts as not finite, so the
// grammar is left to the chart.
constexpr std::size_t kDeepest = 4096;

using UnitString = std::vector<std::uint32_t>;

// The chart's order among derivations of one span: the higher weight, then the
// earlier rule, then the smaller split.
bool better(double score, std::uint32_t rule, std::uint32_t split, double than_score, std::uint32_t than_rule,
            std::uint32_t than_split) noexcept {
    // With equal scores a lower rule index wins, then a smaller split. For example, score -3 with
    // rule 2 beats score -3 with rule 5, whatever the splits. A higher score always wins.
    return score > than_score ||
           (score == than_score && (rule < than_rule || (rule == than_rule && split < than_split)));
}

}  // namespace

// Element sizes follow the field types: 4 bytes for the uint32 vectors first_match and reached, 8
// for the doubles in best, 1 for the char vectors joins and to_end. Capacity is counted, not size,
// so memory kept from earlier, longer lines is included.
std::size_t Segments::Scratch::bytes_held() const noexcept {
    return matches.capacity() * sizeof(Match) + first_match.capacity() * 4 + best.capacity() * 8 +
           joins.capacity() + reached.capacity() * 4 + to_end.capacity();
}

std::unique_ptr<const Segments> Segments::recognise(const WeightedGrammar& grammar) {
    const SymbolId start = grammar.start();
    // Returns null when there is no start symbol or when any escape rule exists; such grammars go
    // to the chart.
    if (start == kNoSymbol || !grammar.escape_rules().empty()) return nullptr;
    const auto binary = grammar.binary_rules();
    const auto lexical = grammar.lexical_rules();
    const std::size_t count = grammar.symbol_count();
    // Before anything is listed: every rule of S joins, leads or closes.
    for (const std::uint32_t r : grammar.rules_of(Weighting::viterbi, start)) {
        // A rule S -> S Y with Y other than S fits none of the three accepted shapes (join,
        // leading, closing), so it is rejected before any listing work.
        if (binary[r].left == start && binary[r].right != start) return nullptr;
    }

    // Lexical rules that no unit lists keep kOtherUnit, so their one-unit string matches only an
    // input unit equal to kOtherUnit.
    std::vector<std::uint32_t> unit_of_rule(lexical.size(), kOtherUnit);
    for (std::uint32_t u = 0; u < grammar.unit_count(); ++u) {
        for (const std::uint32_t e : grammar.lexical_of(u)) unit_of_rule[e] = u;
    }
    std::vector<std::vector<std::uint32_t>> lexical_by_lhs(count);
    for (std::uint32_t e = 0; e < lexical.size(); ++e) {
        // Only lexical rules that ViterbiWeighting::usable accepts become pieces; the others never
        // appear in any string.
        if (ViterbiWeighting::usable(lexical[e])) lexical_by_lhs[lexical[e].lhs].push_back(e);
    }

    auto segments = std::unique_ptr<Segments>(new Segments());
    std::vector<Entry>& entries = segments->entries_;
    std::vector<UnitString> strings;  // per entry, while the pieces are listed
    std::size_t units_listed = 0;
    // Per symbol: 0 not yet seen, 1 being listed (S always), 2 listed; its entries.
    std::vector<std::uint8_t> state(count, 0);
    // Marking S as "being listed" from the start makes any piece symbol that can reach S look like
    // a cycle in list, so recursion below S yields null.
    state[start] = 1;
    std::vector<std::vector<std::uint32_t>> entries_of(count);

    // Adds or improves the entry of `symbol` for `string`; false past the limits.
    std::map<UnitString, std::uint32_t> found;  // of the symbol being listed
    // found is keyed by the unit string, and the index it records is the next free entry index. A
    // duplicate string therefore updates the kept entry in place, using the tie rule of better,
    // instead of adding a second entry.
    const auto offer = [&](std::vector<std::uint32_t>& listed, UnitString&& string, const Entry& entry) {
        const auto [it, added] = found.try_emplace(string, static_cast<std::uint32_t>(entries.size()));
        if (added) {
            // The limit test runs after try_emplace. Returning false here makes the whole
            // recognise return null, so found is never read again.
            if (entries.size() >= kMostEntries || units_listed + string.size() > kMostUnits) return false;
            units_listed += string.size();
            listed.push_back(it->second);
            entries.push_back(entry);
            strings.push_back(std::move(string));
            return true;
        }
        Entry& kept = entries[it->second];
        if (better(entry.score, entry.rule, entry.split, kept.score, kept.rule, kept.split)) kept = entry;
        return true;
    };

    // Lists a symbol's strings (parts first); false when it is not finite.
    const auto list = [&](auto& self, SymbolId symbol, std::size_t depth) -> bool {
        if (state[symbol] == 2) return true;
        if (state[symbol] == 1 || depth > kDeepest) return false;
        state[symbol] = 1;
        // Both parts of every rule are listed before found is cleared. The recursive calls reuse
        // found for their own symbols, so clearing it earlier would mix their strings with this
        // symbol's.
        for (const std::uint32_t r : grammar.rules_of(Weighting::viterbi, symbol)) {
            if (!self(self, binary[r].left, depth + 1) || !self(self, binary[r].right, depth + 1)) return false;
        }
        std::vector<std::uint32_t> listed;
        found.clear();
        for (const std::uint32_t e : lexical_by_lhs[symbol]) {
            // A lexical piece is one unit long, has split 0 and has no parts.
            if (!offer(listed, UnitString{unit_of_rule[e]}, Entry{lexical[e].viterbi, e | kLexicalRule, 0, kNone, kNone, 1})) {
                return false;
            }
        }
        for (const std::uint32_t r : grammar.rules_of(Weighting::viterbi, symbol)) {
            const WeightedBinary& rule = binary[r];
            for (const std::uint32_t left : entries_of[rule.left]) {
                for (const std::uint32_t right : entries_of[rule.right]) {
                    UnitString string = strings[left];
                    string.insert(string.end(), strings[right].begin(), strings[right].end());
                    // The concatenated string's entry adds the three weights. Its split is the
                    // left part's length less one and its length is the sum. For example, parts of
                    // lengths 2 and 3 give split 1 and length 5.
                    const Entry entry{entries[left].score + rule.viterbi + entries[right].score, r,
                                      entries[left].length - 1, left, right,
                                      entries[left].length + entries[right].length};
                    if (!offer(listed, std::move(string), entry)) return false;
                }
            }
        }
        // Only after a symbol is fully listed does entries_of hold its strings. Until then, state
        // 1 keeps other symbols from reading the partial list.
        entries_of[symbol] = std::move(listed);
        state[symbol] = 2;
        return true;
    };

    // The edges of S, each with its piece's string.
    std::vector<Edge>& edges = segments->edges_;
    std::vector<UnitString> edge_strings;
    for (const std::uint32_t e : lexical_by_lhs[start]) {
        // Each usable lexical rule of S is a one-unit closing piece with no parts.
        edges.push_back({Edge::closing, e | kLexicalRule, 0, lexical[e].viterbi, kNone, kNone});
        edge_strings.push_back(UnitString{unit_of_rule[e]});
    }
    for (const std::uint32_t r : grammar.rules_of(Weighting::viterbi, start)) {
        const WeightedBinary& rule = binary[r];
        if (rule.left == start) {  // S -> S S: the best weight, then the earliest rule
            // Strict > keeps the first join seen among equal weights; the join's right side is S
            // because of the check at the top.
            if (!segments->joins_ || rule.viterbi > segments->join_score_) {
                segments->joins_ = true;
                segments->join_score_ = rule.viterbi;
                segments->join_rule_ = r;
            }
            continue;
        }
        // A piece symbol that is not finite, or a listing that exceeds the limits, makes the
        // grammar fall back to the chart.
        if (!list(list, rule.left, 0)) return nullptr;
        if (rule.right == start) {
            for (const std::uint32_t left : entries_of[rule.left]) {
                const Entry& piece = entries[left];
                // For a leading edge the split is the piece's length less one, since the rest of
                // the line is the right child S.
                edges.push_back({Edge::leading, r, piece.length - 1, rule.viterbi + piece.score, left, kNone});
                edge_strings.push_back(strings[left]);
            }
            continue;
        }
        if (!list(list, rule.right, 0)) return nullptr;
        // One edge per string: its best split.
        std::map<UnitString, std::size_t> of_string;
        for (const std::uint32_t left : entries_of[rule.left]) {
            for (const std::uint32_t right : entries_of[rule.right]) {
                UnitString string = strings[left];
                string.insert(string.end(), strings[right].begin(), strings[right].end());
                const Edge edge{Edge::closing, r, entries[left].length - 1,
                                entries[left].score + rule.viterbi + entries[right].score, left, right};
                const auto [it, added] = of_string.try_emplace(string, edges.size());
                if (added) {
                    // The edge cap is checked only when a new string is added; improving an
                    // existing edge never grows the list.
                    if (edges.size() >= kMostEntries) return nullptr;
                    edges.push_back(edge);
                    edge_strings.push_back(std::move(string));
                } else if (better(edge.score, edge.rule, edge.split, edges[it->second].score, edges[it->second].rule,
                                  edges[it->second].split)) {
                    edges[it->second] = edge;
                }
            }
        }
    }

    // The trie of the edges' strings; edges grouped by the node their string ends at.
    std::unordered_map<std::uint64_t, std::uint32_t> children;
    std::uint32_t nodes = 1;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> at_node;  // (node, edge)
    for (std::uint32_t e = 0; e < edges.size(); ++e) {
        std::uint32_t node = 0;
        for (const std::uint32_t unit : edge_strings[e]) {
            // Child key is node << 32 | unit. A new key takes the next node number, so node 0 is
            // the root and numbers follow first insertion.
            const auto [it, added] = children.try_emplace((std::uint64_t{node} << 32) | unit, nodes);
            nodes += added ? 1 : 0;
            node = it->second;
        }
        at_node.emplace_back(node, e);
        // longest_ bounds how far match walks from each start position.
        segments->longest_ = std::max(segments->longest_, edge_strings[e].size());
    }
    // The stable sort groups edges by end node and keeps their listing order within a node, so
    // each node's edges form one contiguous range of the rebuilt edges_.
    std::stable_sort(at_node.begin(), at_node.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Edge> grouped;
    grouped.reserve(edges.size());
    segments->nodes_.assign(nodes, Node{});
    for (const auto& [node, e] : at_node) {
        // edge_end is still 0 only before the node's first edge is placed; that is when first_edge
        // is set.
        if (segments->nodes_[node].edge_end == 0) segments->nodes_[node].first_edge = static_cast<std::uint32_t>(grouped.size());
        grouped.push_back(edges[e]);
        segments->nodes_[node].edge_end = static_cast<std::uint32_t>(grouped.size());
    }
    edges = std::move(grouped);
    std::size_t slots = 16;
    while (slots < 2 * children.size()) slots *= 2;
    segments->slot_keys_.assign(slots, ~std::uint64_t{0});
    segments->slot_children_.assign(slots, kNone);
    // The multiplicative hash keeps the top log2(slots) bits. With 256 slots the shift is 56,
    // leaving 8 bits, which is a slot index in 0..255.
    segments->slot_shift_ = static_cast<unsigned>(64 - std::countr_zero(slots));
    for (const auto& [key, node] : children) {
        std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> segments->slot_shift_);
        while (segments->slot_children_[slot] != kNone) slot = (slot + 1) & (slots - 1);
        segments->slot_keys_[slot] = key;
        segments->slot_children_[slot] = node;
    }
    return segments;
}

// Mirrors the insertion probe: stop at an empty slot, which means no such child, or at the
// matching key.
std::uint32_t Segments::child(std::uint32_t node, std::uint32_t unit) const noexcept {
    const std::uint64_t key = (std::uint64_t{node} << 32) | unit;
    const std::size_t mask = slot_keys_.size() - 1;
    for (std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> slot_shift_);;
         slot = (slot + 1) & mask) {
        if (slot_children_[slot] == kNone) return kNone;
        if (slot_keys_[slot] == key) return slot_children_[slot];
    }
}

// Every piece matching at every position, by position.
void Segments::match(const std::vector<std::uint32_t>& units, Scratch& scratch) const {
    const std::size_t n = units.size();
    scratch.matches.clear();
    scratch.first_match.resize(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        scratch.first_match[i] = static_cast<std::uint32_t>(scratch.matches.size());
        std::uint32_t node = 0;
        // From each start i, follows the trie for at most longest_ units. Every edge at each node
        // reached is a piece spanning i..d, recorded with end d+1.
        for (std::size_t d = i; d < n && d - i < longest_; ++d) {
            node = child(node, units[d]);
            if (node == kNone) break;
            for (std::uint32_t e = nodes_[node].first_edge; e < nodes_[node].edge_end; ++e) {
                scratch.matches.push_back({e, static_cast<std::uint32_t>(d + 1)});
            }
        }
    }
    // Matches are grouped by start position, so first_match[i]..first_match[i+1] indexes position
    // i's matches; the sentinel at n closes the last group.
    scratch.first_match[n] = static_cast<std::uint32_t>(scratch.matches.size());
}

bool Segments::most_probable(const WeightedGrammar& grammar, const UnitInput& input, Derivation& out,
                             Scratch& scratch, const StopToken* stop) const {
    out = Derivation{};
    const std::size_t n = input.size();
    const auto end_of_line = static_cast<std::uint32_t>(n);
    match(input.units, scratch);
    poll(stop);
    const auto& matches = scratch.matches;
    const auto& first = scratch.first_match;
    std::vector<double>& best = scratch.best;
    best.assign(n + 1, kNoWeight);
    // The weight a match adds to the best of the suffix after it: a leading piece
    // needs more after it; a closing one ends the line or is joined to more.
    const auto weight = [&](const Scratch::Match& m) {
        const Edge& edge = edges_[m.edge];
        // A leading piece at the line's end has nothing for its S to derive, so it scores
        // kNoWeight. A closing piece before the end costs one join, and this reproduces "joins =
        // closing pieces less one".
        if (edge.kind == Edge::leading) return m.end == end_of_line ? kNoWeight : edge.score + best[m.end];
        if (m.end == end_of_line) return edge.score;
        return joins_ ? edge.score + join_score_ + best[m.end] : kNoWeight;
    };
    const auto tight = [&](const Scratch::Match& m, std::size_t at) {
        // A tight match keeps the best weight of its start position, and the walk uses only tight
        // matches.
        return best[at] != kNoWeight && weight(m) == best[at];
    };
    const auto joined = [&](const Scratch::Match& m) {
        return edges_[m.edge].kind == Edge::closing && m.end != end_of_line;
    };
    // Best weights of the suffixes, and whether a tight closing piece that is
    // joined to more is reachable from each position by tight steps.
    scratch.joins.assign(n + 1, 0);
    for (std::size_t i = n; i-- > 0;) {
        if ((i & 1023) == 0) poll(stop);
        double top = kNoWeight;
        // best[i] is the maximum over i's matches. It depends only on best at later positions,
        // which the backward loop has already filled.
        for (std::uint32_t k = first[i]; k < first[i + 1]; ++k) top = std::max(top, weight(matches[k]));
        best[i] = top;
        if (top == kNoWeight || !joins_) continue;
        // joins[i] is set when a tight path from i, through tight leading pieces, reaches a tight
        // closing piece that needs a join.
        for (std::uint32_t k = first[i]; k < first[i + 1] && scratch.joins[i] == 0; ++k) {
            const auto& m = matches[k];
            if (tight(m, i) && (joined(m) || scratch.joins[m.end] != 0)) scratch.joins[i] = 1;
        }
    }
    // best[0] of kNoWeight means no segmentation of the whole line exists.
    if (best[0] == kNoWeight) return false;

    const auto binary = grammar.binary_rules();
    const auto lexical = grammar.lexical_rules();
    out.tags.reserve(2 * n);
    // Lexical rules carry the kLexicalRule bit. Each emitted rule adds its exact log2 weight, so
    // out.log2_probability is the sum over the tree.
    const auto emit = [&](std::uint32_t rule) {
        if ((rule & kLexicalRule) != 0) {
            const WeightedLexical& chosen = lexical[rule & ~kLexicalRule];
            out.tags.push_back(chosen.tag);
            out.log2_probability += chosen.viterbi_exact;
        } else {
            out.tags.push_back(binary[rule].tag);
            out.log2_probability += binary[rule].viterbi_exact;
        }
    };
    std::vector<std::uint32_t> stack;
    const auto emit_entry = [&](std::uint32_t root) {
        stack.assign(1, root);
        while (!stack.empty()) {
            const Entry& entry = entries_[stack.back()];
            stack.pop_back();
            emit(entry.rule);
            // Right is pushed before left, so left pops first and the entry's tree comes out in
            // pre-order, left to right.
            if (entry.right != kNone) stack.push_back(entry.right);
            if (entry.left != kNone) stack.push_back(entry.left);
        }
    };
    const auto emit_edge = [&](const Edge& edge) {
        emit(edge.rule);
        if (edge.left != kNone) emit_entry(edge.left);
        if (edge.right != kNone) emit_entry(edge.right);
    };
    // The chart's pick among the matches at `at` that `allowed` admits: the
    // earliest rule, then the smallest split.
    const auto pick = [&](std::size_t at, const auto& allowed) {
        std::uint32_t chosen = kNone;
        for (std::uint32_t k = first[at]; k < first[at + 1]; ++k) {
            if (!allowed(matches[k])) continue;
            const Edge& edge = edges_[matches[k].edge];
            // Passing equal scores of 0.0 reduces better to its rule and split comparison.
            if (chosen == kNone || better(0.0, edge.rule, edge.split, 0.0, edges_[matches[chosen].edge].rule,
                                          edges_[matches[chosen].edge].split)) {
                chosen = k;
            }
        }
        return chosen;
    };

    // Spans that end the line: a leading piece and the rest, the line's last piece,
    // or a join at its smallest split.
    scratch.reached.assign(n + 1, 0);
    scratch.pass = 0;
    for (std::size_t a = 0;;) {
        poll(stop);
        const std::uint32_t k = pick(a, [&](const Scratch::Match& m) {
            return tight(m, a) && (edges_[m.edge].kind == Edge::leading || m.end == end_of_line);
        });
        // The join is chosen when a join is reachable from a and the join rule's index is lower
        // than that of the best non-join root. This is the chart's earliest-rule choice at S over
        // a..n.
        const bool join = joins_ && scratch.joins[a] != 0 &&
                          (k == kNone || join_rule_ < edges_[matches[k].edge].rule);
        if (!join) {
            if (k == kNone) throw std::logic_error("segmentation walk found no tight piece");
            emit_edge(edges_[matches[k].edge]);
            if (matches[k].end == end_of_line) break;
            a = matches[k].end;
            continue;
        }
        // The smallest split: the first position a tight joined closing piece
        // reaches from `a` through tight leading pieces.
        const std::uint32_t pass = ++scratch.pass;
        scratch.reached[a] = pass;
        std::size_t split_end = n;
        // This is a forward sweep over tight leading steps from a. split_end shrinks to the
        // nearest end of a tight joined closing piece, so positions past it are not scanned.
        for (std::size_t i = a; i < split_end; ++i) {
            if (scratch.reached[i] != pass) continue;
            for (std::uint32_t m = first[i]; m < first[i + 1]; ++m) {
                if (!tight(matches[m], i)) continue;
                if (joined(matches[m])) {
                    split_end = std::min<std::size_t>(split_end, matches[m].end);
                } else if (edges_[matches[m].edge].kind == Edge::leading) {
                    scratch.reached[matches[m].end] = pass;
                }
            }
        }
        if (split_end == n) throw std::logic_error("segmentation walk found no join");
        // The join rule is emitted before its left part, and the right part follows through the
        // next rounds of the outer loop from split_end, giving pre-order.
        emit(join_rule_);
        // The left part: leading pieces, then one closing piece ending at the split.
        // Where it may still go: positions from which the split is reached.
        const std::size_t run = split_end - a;
        scratch.to_end.assign(run, 0);
        const auto in_run = [&](const Scratch::Match& m, std::size_t at) {
            if (!tight(m, at)) return false;
            if (edges_[m.edge].kind == Edge::closing) return m.end == split_end;
            // Because the split is the smallest, the left part holds exactly one closing piece, at
            // the end. A leading piece may be used only if the split is still reachable from where
            // it ends.
            return m.end < split_end && scratch.to_end[m.end - a] != 0;
        };
        // Filled backwards, so to_end at a piece's end is already known when its start is checked.
        for (std::size_t i = split_end; i-- > a;) {
            for (std::uint32_t m = first[i]; m < first[i + 1] && scratch.to_end[i - a] == 0; ++m) {
                if (in_run(matches[m], i)) scratch.to_end[i - a] = 1;
            }
        }
        for (std::size_t c = a;;) {
            const std::uint32_t m = pick(c, [&](const Scratch::Match& match) { return in_run(match, c); });
            if (m == kNone) throw std::logic_error("segmentation walk lost the left part");
            emit_edge(edges_[matches[m].edge]);
            if (edges_[matches[m].edge].kind == Edge::closing) break;
            c = matches[m].end;
        }
        // The rest of the line, from split_end, is the join's right S and is handled by the outer
        // loop.
        a = split_end;
    }
    return true;
}

}  // namespace engine::pcfg
