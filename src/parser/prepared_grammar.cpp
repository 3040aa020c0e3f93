#include "prepared_grammar.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <memory_resource>
#include <unordered_set>
#include <utility>

#include "adjacency.hpp"
#include "grammar_analysis.hpp"

namespace engine {
namespace {

// Up to this many symbols, closures are bit sets (symbols² bits); larger grammars
// (a production of thousands of symbols, a long quoted terminal) list them.
constexpr std::size_t kDenseClosureSymbols = 8192;
constexpr int kClosurePasses = 16;
// Listed closures may hold this many entries in all, and this many per symbol on
// average; past either the grammar parses without prediction.
constexpr std::size_t kMostClosureEntries = std::size_t{1} << 26;
constexpr std::size_t kClosureEntriesPerSymbol = 64;
// Symbols with at least this many rules get their rules indexed by the character
// at one end of a span.
constexpr std::size_t kChoiceRules = 8;
// Wide symbols list the characters their strings begin (end) with for rule
// choices when these are at most this many, and a quarter of all characters.
constexpr std::size_t kFewEdgeCharacters = 64;
// And only while their character sets take at most this many words.
constexpr std::size_t kEdgeSetWords = std::size_t{1} << 20;
// Corners are looked up by (symbol, character) in a table of at most this many
// entries (or four per corner).
constexpr std::size_t kCornerTableEntries = std::size_t{1} << 16;

struct TripleHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint32_t>& key) const noexcept {
        return std::hash<std::uint64_t>{}(key.first * 0x9E3779B97F4A7C15ull ^ key.second);
    }
};

}  // namespace

PreparedGrammar::PreparedGrammar(std::span<const TaggedRule> rules, std::string_view start) {
    ascii_.fill(kNoCharacter);
    rule_begin_.assign(1, 0);
    left_corner_begin_.assign(1, 0);
    lexical_begin_.assign(1, 0);

    // The analysis's tables live in one arena, mostly on the stack for small grammars.
    std::array<std::byte, 32768> stack_memory;
    std::pmr::monotonic_buffer_resource arena(stack_memory.data(), stack_memory.size());
    GrammarAnalysis analysis(&arena);
    if (!analyse_grammar(rules, start, analysis)) return;

    start_ = analysis.start;
    empty_symbol_ = analysis.empty;
    wide_count_ = analysis.wide_count;
    start_length_residues_ = analysis.length_residues[analysis.raw_start];
    for (const std::uint32_t symbol : analysis.numbered) {
        min_length_.push_back(analysis.min_len[symbol]);
        max_length_.push_back(analysis.max_len[symbol]);
    }
    group_binary_rules(analysis);
    index_left_corners(analysis.memory);
    index_terminal_rules(analysis);
    mark_edge_characters();
    index_right_contexts();
    const auto characters_of = characters_of_narrow_symbols();
    index_character_corners(characters_of);
    index_rule_choices(characters_of);
}

// Binary rules of represented symbols grouped by left-hand side, in list order; a
// rule repeating an earlier one with the same symbols can never be the first to apply.
void PreparedGrammar::group_binary_rules(const GrammarAnalysis& analysis) {
    const std::pmr::vector<RawBinary>& binary = analysis.binary;
    const std::pmr::vector<SymbolId>& id_of = analysis.id_of;
    const std::size_t next = symbol_count();
    std::pmr::unordered_set<std::pair<std::uint64_t, std::uint32_t>, TripleHash> seen(analysis.memory);
    std::vector<std::size_t> per_lhs(next + 1, 0);
    std::pmr::vector<char> keep_rule(binary.size(), 0, analysis.memory);
    for (std::uint32_t r = 0; r < binary.size(); ++r) {
        const RawBinary& rule = binary[r];
        if (!analysis.represented[rule.lhs] || !analysis.usable(rule)) continue;
        const std::uint64_t head = (std::uint64_t{id_of[rule.lhs]} << 32) | id_of[rule.left];
        if (!seen.insert({head, id_of[rule.right]}).second) continue;
        keep_rule[r] = 1;
        ++per_lhs[id_of[rule.lhs] + 1];
    }
    for (SymbolId s = 0; s < next; ++s) per_lhs[s + 1] += per_lhs[s];
    rule_begin_ = per_lhs;
    binary_rules_.resize(per_lhs[next]);
    for (std::uint32_t r = 0; r < binary.size(); ++r) {
        if (!keep_rule[r]) continue;
        const RawBinary& rule = binary[r];
        binary_rules_[per_lhs[id_of[rule.lhs]]++] = {id_of[rule.left], id_of[rule.right], rule.tag};
    }
}

// The same rules indexed by their first right-hand symbol, for the chart fill, and
// the symbols that are some rule's first right-hand symbol.
void PreparedGrammar::index_left_corners(std::pmr::memory_resource* memory) {
    const std::size_t next = symbol_count();
    left_corner_begin_.assign(next + 1, 0);
    for (SymbolId lhs = 0; lhs < next; ++lhs) {
        for (const BinaryRule& rule : rules_of(lhs)) ++left_corner_begin_[rule.left + 1];
    }
    for (SymbolId s = 0; s < next; ++s) {
        if (left_corner_begin_[s + 1] > 0) {
            left_children_.push_back(s);
            if (is_wide(s)) ++wide_left_children_;
        }
        left_corner_begin_[s + 1] += left_corner_begin_[s];
    }
    left_corners_.resize(left_corner_begin_[next]);
    std::pmr::vector<std::size_t> corner_fill(left_corner_begin_.begin(), left_corner_begin_.end() - 1, memory);
    for (SymbolId lhs = 0; lhs < next; ++lhs) {
        for (const BinaryRule& rule : rules_of(lhs)) left_corners_[corner_fill[rule.left]++] = {lhs, rule.right, 0};
    }
    // Grouped by second symbol, so that the fill looks each right part up once.
    for (SymbolId s = 0; s < next; ++s) {
        std::stable_sort(left_corners_.begin() + static_cast<std::ptrdiff_t>(left_corner_begin_[s]),
                         left_corners_.begin() + static_cast<std::ptrdiff_t>(left_corner_begin_[s + 1]),
                         [](const LeftCorner& a, const LeftCorner& b) { return a.right < b.right; });
        const std::size_t size = left_corner_begin_[s + 1] - left_corner_begin_[s];
        LeftCorner* corners = left_corners_.data() + left_corner_begin_[s];
        for (std::size_t r = size; r-- > 0;) {
            const bool last = r + 1 == size || corners[r + 1].right != corners[r].right;
            corners[r].group_end = last ? static_cast<std::uint32_t>(r + 1) : corners[r + 1].group_end;
        }
    }
}

// Terminal rules indexed by character: characters numbered in first-mention order,
// and for each the represented symbols deriving it, with the first tag of each.
void PreparedGrammar::index_terminal_rules(const GrammarAnalysis& analysis) {
    std::pmr::vector<std::pmr::vector<LexicalEntry>> by_character(analysis.memory);
    std::pmr::unordered_set<std::uint64_t> seen_lexical(analysis.memory);
    for (const RawLexical& entry : analysis.lexical) {
        if (!analysis.represented[entry.lhs]) continue;
        std::uint32_t character = character_id(entry.code_point);
        if (character == kNoCharacter) {
            character = static_cast<std::uint32_t>(by_character.size());
            by_character.emplace_back();
            if (entry.code_point < ascii_.size()) {
                ascii_[entry.code_point] = character;
            } else {
                other_characters_.emplace(entry.code_point, character);
            }
        }
        const SymbolId symbol = analysis.id_of[entry.lhs];
        if (seen_lexical.insert((std::uint64_t{character} << 32) | symbol).second) {
            by_character[character].push_back({symbol, entry.tag});
        }
    }
    for (const auto& entries : by_character) {
        lexical_.insert(lexical_.end(), entries.begin(), entries.end());
        lexical_begin_.push_back(lexical_.size());
    }
}

// Rules lhs -> X Y with a one-character Y, found by X and the next character.
// The characters each one-character symbol derives, by symbol id - wide_count().
std::vector<std::vector<std::uint32_t>> PreparedGrammar::characters_of_narrow_symbols() const {
    const std::size_t characters = lexical_begin_.size() - 1;
    std::vector<std::vector<std::uint32_t>> characters_of(symbol_count() - wide_count_);
    for (std::uint32_t character = 0; character < characters; ++character) {
        for (const LexicalEntry& entry : lexical_entries(character)) {
            if (!is_wide(entry.symbol)) characters_of[entry.symbol - wide_count_].push_back(character);
        }
    }
    return characters_of;
}

void PreparedGrammar::index_character_corners(const std::vector<std::vector<std::uint32_t>>& characters_of) {
    const std::size_t count = symbol_count();
    character_corner_begin_.assign(count + 1, 0);
    for (SymbolId left = 0; left < count; ++left) {
        for (const LeftCorner& corner : rules_starting_with(left)) {
            if (is_wide(corner.right)) continue;
            for (const std::uint32_t character : characters_of[corner.right - wide_count_]) {
                character_corners_.push_back({character, corner.lhs});
            }
        }
        std::stable_sort(character_corners_.begin() + static_cast<std::ptrdiff_t>(character_corner_begin_[left]),
                         character_corners_.end(),
                         [](const CharacterCorner& a, const CharacterCorner& b) { return a.character < b.character; });
        character_corner_begin_[left + 1] = character_corners_.size();
    }
    // The table: for each symbol and character, where its corners for the
    // character begin; the next entry is where they end.
    const std::size_t stride = lexical_begin_.size();  // characters, and one more
    const std::size_t entries = count * stride;
    if (character_corners_.empty() || character_corners_.size() >= 0xFFFFFFFFu ||
        entries > std::max<std::size_t>(kCornerTableEntries, 4 * character_corners_.size())) {
        return;
    }
    corner_table_.resize(entries);
    for (SymbolId left = 0; left < count; ++left) {
        std::size_t at = character_corner_begin_[left];
        const std::size_t end = character_corner_begin_[left + 1];
        std::uint32_t* row = corner_table_.data() + left * stride;
        for (std::uint32_t character = 0; character < stride; ++character) {
            while (at < end && character_corners_[at].character < character) ++at;
            row[character] = static_cast<std::uint32_t>(at);
        }
    }
}

// The characters each wide symbol's strings can begin (`last`: end) with, listed
// only where they are few; an empty list where they are many, or where the sets
// would take too much memory to work out.
std::vector<std::vector<std::uint32_t>> PreparedGrammar::edge_characters_of_wide_symbols(
    bool last, const std::vector<std::vector<std::uint32_t>>& characters_of) const {
    const std::size_t characters = lexical_begin_.size() - 1;
    const std::size_t words = (characters + 63) / 64;
    std::vector<std::vector<std::uint32_t>> listed(wide_count_);
    if (wide_count_ * words > kEdgeSetWords) return listed;
    // Sets grow to the least solution of: a symbol's own characters, and each of
    // its rules' first (last) symbol's, by a work list over "is the edge symbol of".
    std::vector<std::uint64_t> sets(wide_count_ * words, 0);
    const auto add = [&](SymbolId symbol, std::uint32_t character) {
        sets[symbol * words + (character >> 6)] |= std::uint64_t{1} << (character & 63);
    };
    for (std::uint32_t character = 0; character < characters; ++character) {
        for (const LexicalEntry& entry : lexical_entries(character)) {
            if (is_wide(entry.symbol)) add(entry.symbol, character);
        }
    }
    // A one-character edge symbol adds its characters now; a wide one links.
    Pairs edge_to_parent(std::pmr::get_default_resource());
    for (SymbolId lhs = 0; lhs < wide_count_; ++lhs) {
        for (const BinaryRule& rule : rules_of(lhs)) {
            const SymbolId edge = last ? rule.right : rule.left;
            if (is_wide(edge)) {
                edge_to_parent.emplace_back(edge, lhs);
            } else {
                for (const std::uint32_t character : characters_of[edge - wide_count_]) add(lhs, character);
            }
        }
    }
    const Adjacency parents(wide_count_, edge_to_parent, std::pmr::get_default_resource());
    std::vector<SymbolId> work(wide_count_);
    for (SymbolId s = 0; s < wide_count_; ++s) work[s] = s;
    while (!work.empty()) {
        const SymbolId edge = work.back();
        work.pop_back();
        for (const SymbolId lhs : parents[edge]) {
            bool grew = false;
            for (std::size_t w = 0; w < words; ++w) {
                const std::uint64_t merged = sets[lhs * words + w] | sets[edge * words + w];
                grew |= merged != sets[lhs * words + w];
                sets[lhs * words + w] = merged;
            }
            if (grew) work.push_back(lhs);
        }
    }
    const std::size_t few = std::min<std::size_t>(kFewEdgeCharacters, characters / 4);
    for (SymbolId symbol = 0; symbol < wide_count_; ++symbol) {
        std::size_t count = 0;
        for (std::size_t w = 0; w < words; ++w) count += static_cast<std::size_t>(std::popcount(sets[symbol * words + w]));
        if (count > few) continue;
        for (std::size_t w = 0; w < words; ++w) {
            for (std::uint64_t bits = sets[symbol * words + w]; bits != 0; bits &= bits - 1) {
                listed[symbol].push_back(static_cast<std::uint32_t>((w << 6) + static_cast<std::size_t>(std::countr_zero(bits))));
            }
        }
    }
    return listed;
}

// A symbol whose many rules mostly begin (or end) with a symbol of few characters
// there (one-character symbols, and wide ones whose strings begin (end) with few):
// the rules that may apply to a span beginning (ending) with each character, so
// that a walk through a span tries only those (and the rules with other wide
// symbols there). The tables are kept within a few times the rule count.
void PreparedGrammar::index_rule_choices(const std::vector<std::vector<std::uint32_t>>& characters_of) {
    const std::size_t count = symbol_count();
    const std::size_t characters = lexical_begin_.size() - 1;
    std::size_t budget = 2 * binary_rules_.size() + 4096;
    std::vector<std::uint32_t> per_character;
    std::array<std::vector<std::vector<std::uint32_t>>, 2> wide_edges;  // by_last: first and last characters
    bool edges_known = false;
    for (SymbolId symbol = 0; symbol < count; ++symbol) {
        const auto rules = rules_of(symbol);
        if (rules.size() < kChoiceRules) continue;
        if (!edges_known) {
            edges_known = true;
            wide_edges[0] = edge_characters_of_wide_symbols(false, characters_of);
            wide_edges[1] = edge_characters_of_wide_symbols(true, characters_of);
        }
        // The characters a rule's symbol at that end may show there; empty for any.
        const auto edge_characters = [&](SymbolId edge, bool by_last) -> const std::vector<std::uint32_t>& {
            return is_wide(edge) ? wide_edges[by_last][edge] : characters_of[edge - wide_count_];
        };
        const auto always_tried = [&](const BinaryRule& rule, bool last) {
            return edge_characters(last ? rule.right : rule.left, last).empty();
        };
        // The most rules a span could have to try, keyed by either end: the
        // rules always tried and the longest list of one character.
        std::array<std::size_t, 2> always{};
        std::array<std::size_t, 2> most{};
        for (const bool last : {false, true}) {
            per_character.assign(characters, 0);
            for (const BinaryRule& rule : rules) {
                if (always_tried(rule, last)) ++always[last];
                for (const std::uint32_t character : edge_characters(last ? rule.right : rule.left, last)) {
                    most[last] = std::max<std::size_t>(most[last], ++per_character[character]);
                }
            }
        }
        const bool by_last = always[1] + most[1] < always[0] + most[0];
        const std::size_t wide = always[by_last];
        if (2 * wide > rules.size() || characters + 1 > budget) continue;
        const auto keyed = [by_last](const BinaryRule& rule) { return by_last ? rule.right : rule.left; };
        const auto listed = [&](const BinaryRule& rule) -> const std::vector<std::uint32_t>& {
            return edge_characters(keyed(rule), by_last);
        };
        std::size_t size = characters + 1 + wide;
        for (const BinaryRule& rule : rules) size += listed(rule).size();
        if (size > budget) continue;
        budget -= size;
        if (choice_of_.empty()) choice_of_.resize(count);
        ChoiceIndex& index = choice_of_[symbol];
        index.by_last = by_last;
        index.wide_begin = static_cast<std::uint32_t>(choice_positions_.size());
        for (std::uint32_t p = 0; p < rules.size(); ++p) {
            if (listed(rules[p]).empty()) choice_positions_.push_back(p);
        }
        index.wide_end = static_cast<std::uint32_t>(choice_positions_.size());
        // Counted per character, then placed in rule order.
        per_character.assign(characters + 1, 0);
        for (const BinaryRule& rule : rules) {
            for (const std::uint32_t character : listed(rule)) ++per_character[character + 1];
        }
        index.offsets = static_cast<std::uint32_t>(choice_offsets_.size());
        auto offset = static_cast<std::uint32_t>(choice_positions_.size());
        for (std::size_t c = 0; c <= characters; ++c) {
            offset += per_character[c];
            choice_offsets_.push_back(offset);
            per_character[c] = offset;  // from here on: the next free place of character c
        }
        choice_positions_.resize(offset);
        for (std::uint32_t p = 0; p < rules.size(); ++p) {
            for (const std::uint32_t character : listed(rules[p])) choice_positions_[per_character[character]++] = p;
        }
    }
}

// For the fill's prediction of which symbols can end where: rules by their second
// symbol, and each symbol's closure under "second right-hand symbol of".
void PreparedGrammar::index_right_contexts() {
    const std::size_t count = symbol_count();
    right_parent_begin_.assign(count + 1, 0);
    for (SymbolId lhs = 0; lhs < count; ++lhs) {
        for (const BinaryRule& rule : rules_of(lhs)) ++right_parent_begin_[rule.right + 1];
    }
    for (std::size_t s = 0; s < count; ++s) right_parent_begin_[s + 1] += right_parent_begin_[s];
    right_parents_.resize(right_parent_begin_[count]);
    std::vector<std::size_t> fill(right_parent_begin_.begin(), right_parent_begin_.end() - 1);
    // Left-hand sides in increasing order, so each symbol's entries come grouped.
    for (SymbolId lhs = 0; lhs < count; ++lhs) {
        for (const BinaryRule& rule : rules_of(lhs)) right_parents_[fill[rule.right]++] = {lhs, rule.left};
    }
    right_parent_lhs_count_.assign(count, 0);
    for (SymbolId s = 0; s < count; ++s) {
        const auto parents = rules_ending_with(s);
        for (std::size_t r = 0; r < parents.size(); ++r) {
            if (r == 0 || parents[r].lhs != parents[r - 1].lhs) ++right_parent_lhs_count_[s];
        }
    }

    // Closures as bit sets take count^2 bits: large grammars list them instead.
    // Grammars whose closures do not settle in a few passes, or whose lists grow
    // too long, parse without prediction.
    if (count > kDenseClosureSymbols) {
        if (list_right_closures()) symbol_words_ = (count + 63) / 64;
        return;
    }
    symbol_words_ = (count + 63) / 64;
    right_closure_.assign(count * symbol_words_, 0);
    for (SymbolId s = 0; s < count; ++s) right_closure_[s * symbol_words_ + (s >> 6)] |= std::uint64_t{1} << (s & 63);
    right_parent_set_.assign(count * symbol_words_, 0);
    for (SymbolId s = 0; s < count; ++s) {
        for (const RightParent& parent : rules_ending_with(s)) {
            right_parent_set_[s * symbol_words_ + (parent.lhs >> 6)] |= std::uint64_t{1} << (parent.lhs & 63);
        }
    }
    int passes = 0;
    for (bool changed = true; changed; ++passes) {
        if (passes == kClosurePasses) {
            right_closure_.clear();
            right_parent_set_.clear();
            symbol_words_ = 0;
            return;
        }
        changed = false;
        for (SymbolId s = count; s-- > 0;) {
            std::uint64_t* into = right_closure_.data() + s * symbol_words_;
            for (const BinaryRule& rule : rules_of(s)) {
                const std::uint64_t* from = right_closure_.data() + rule.right * symbol_words_;
                for (std::size_t w = 0; w < symbol_words_; ++w) {
                    const std::uint64_t merged = into[w] | from[w];
                    if (merged != into[w]) into[w] = merged, changed = true;
                }
            }
        }
    }
}

// Each symbol's right closure as a sorted list: the symbols reached from it
// through second right-hand symbols (itself included), found by a walk per
// symbol. False, with nothing kept, when the lists pass the budget.
bool PreparedGrammar::list_right_closures() {
    const std::size_t count = symbol_count();
    const std::size_t budget = std::min(kMostClosureEntries, count * kClosureEntriesPerSymbol);
    closure_begin_.assign(count + 1, 0);
    closure_members_.clear();
    std::vector<SymbolId> seen_by(count, static_cast<SymbolId>(-1));
    std::vector<SymbolId> work;
    for (SymbolId s = 0; s < count; ++s) {
        const std::size_t begin = closure_members_.size();
        seen_by[s] = s;
        work.assign(1, s);
        while (!work.empty()) {
            const SymbolId symbol = work.back();
            work.pop_back();
            closure_members_.push_back(symbol);
            if (closure_members_.size() > budget) {
                closure_begin_.clear();
                closure_members_.clear();
                closure_members_.shrink_to_fit();
                return false;
            }
            for (const BinaryRule& rule : rules_of(symbol)) {
                if (seen_by[rule.right] != s) seen_by[rule.right] = s, work.push_back(rule.right);
            }
        }
        std::sort(closure_members_.begin() + static_cast<std::ptrdiff_t>(begin), closure_members_.end());
        closure_begin_[s + 1] = closure_members_.size();
    }
    return true;
}

// The characters that begin (end) a string of the start symbol are those of the
// symbols reachable from it through first (second) right-hand symbols.
void PreparedGrammar::mark_edge_characters() {
    const std::size_t characters = lexical_begin_.size() - 1;
    for (const bool first : {true, false}) {
        std::vector<char> reached(symbol_count(), 0);
        std::vector<SymbolId> work{start_};
        reached[start_] = 1;
        while (!work.empty()) {
            const SymbolId symbol = work.back();
            work.pop_back();
            for (const BinaryRule& rule : rules_of(symbol)) {
                const SymbolId corner = first ? rule.left : rule.right;
                if (!reached[corner]) reached[corner] = 1, work.push_back(corner);
            }
        }
        std::vector<char>& marks = first ? begins_ : ends_;
        marks.assign(characters, 0);
        for (std::uint32_t character = 0; character < characters; ++character) {
            for (const LexicalEntry& entry : lexical_entries(character)) {
                if (reached[entry.symbol]) marks[character] = 1;
            }
        }
    }
}

}  // namespace engine
