// segments.hpp — the most probable derivation, in one pass over the line, for
// grammars whose start symbol S concatenates freely: every rule of S is
//   S -> S S                  (joins two spans of S)
//   S -> X S                  (a piece, then the rest: right-linear)
//   S -> X Y, S -> 'u'        (a piece on its own)
// where X and Y derive finite sets of strings and never S (no recursion below S).
//
// Under such a grammar a derivation is a segmentation of the line into pieces,
// each piece either "leading" (S -> X S) or "closing" (S -> X Y, S -> 'u'), the
// last one closing, with as many joins as closing pieces less one, in any
// bracketing. Its weight depends on the pieces and their kinds alone, so the best
// weight of every suffix follows from the suffixes after it: linear in the line
// times the longest piece. The tree is then built as the chart would choose it
// among equally probable ones (the earliest rule, then the smallest split, then
// the same below): a step of the best-weight graph is "tight" when it keeps the
// best weight, and every choice of the chart is read off the tight steps.
//
// The class is recognised once, when the grammar is built (WeightedGrammar keeps
// the result); grammars outside it, and grammars with escape rules, use the chart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/grammar.hpp"
#include "stop_token.hpp"

namespace engine::pcfg {

class WeightedGrammar;
struct UnitInput;
struct Derivation;

class Segments {
public:
    // The pieces of a grammar of the class, or null when it is not one (or its
    // pieces would take too much memory to list).
    static std::unique_ptr<const Segments> recognise(const WeightedGrammar& grammar);

    // Scratch memory of one parser, reused from line to line.
    struct Scratch {
        struct Match {
            std::uint32_t edge;
            std::uint32_t end;  // one past the piece's last unit
        };
        std::vector<Match> matches;
        std::vector<std::uint32_t> first_match;  // per position, and one more
        std::vector<double> best;                // per position: best weight of the suffix
        std::vector<char> joins;                 // per position: a tight closing piece reachable
        std::vector<std::uint32_t> reached;      // per position: the pass that reached it
        std::vector<char> to_end;                // per position of a run: reaches the run's end
        std::uint32_t pass = 0;
        std::size_t bytes_held() const noexcept;
    };

    // The most probable derivation of the loaded line, exactly as the chart gives
    // it; false when the line has none.
    bool most_probable(const WeightedGrammar& grammar, const UnitInput& input, Derivation& out, Scratch& scratch,
                       const StopToken* stop) const;

    std::size_t longest_piece() const noexcept { return longest_; }
    std::size_t edge_count() const noexcept { return edges_.size(); }

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // A finite symbol's best derivation of one of its strings, as the chart picks it.
    struct Entry {
        double score;
        std::uint32_t rule;  // binary rule index, or lexical rule index | kLexicalRule
        std::uint32_t split;  // the left part's length less one
        std::uint32_t left, right;  // entries of the parts (kNone for a lexical rule)
        std::uint32_t length;
    };
    // One way S takes a piece: a rule of S over one string of its piece symbols.
    struct Edge {
        enum Kind : std::uint8_t { leading, closing };
        Kind kind;
        std::uint32_t rule;  // as Entry::rule
        std::uint32_t split;  // relative to the piece's start (leading: the piece's length less one)
        double score;         // the rule's and the piece's weights
        std::uint32_t left, right;  // entries (closing X Y: both; leading: left; lexical: none)
    };
    // A trie over the pieces' units; each node lists the edges of the piece ending there.
    struct Node {
        std::uint32_t first_edge = 0, edge_end = 0;
    };

    void match(const std::vector<std::uint32_t>& units, Scratch& scratch) const;
    std::uint32_t child(std::uint32_t node, std::uint32_t unit) const noexcept;

    std::vector<Entry> entries_;
    std::vector<Edge> edges_;          // grouped by trie node
    std::vector<Node> nodes_;
    std::vector<std::uint64_t> slot_keys_;  // open addressing: node << 32 | unit
    std::vector<std::uint32_t> slot_children_;
    unsigned slot_shift_ = 64;
    std::size_t longest_ = 0;
    bool joins_ = false;
    std::uint32_t join_rule_ = kNone;
    double join_score_ = 0.0;
};

}  // namespace engine::pcfg
