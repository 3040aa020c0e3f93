#include "weighted_grammar.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <unordered_map>

#include "core/utf8.hpp"
#include "segments.hpp"

namespace engine::pcfg {

namespace {

// Adds `symbol` to the sparse bit set that starts at `begin` in `masks` (the
// last set of `masks`; symbols come in increasing order).
void add_to_sparse_set(std::vector<LhsWord>& masks, std::size_t begin, SymbolId symbol) {
    // The set stores (word index, 64-bit mask) pairs; for example, symbols 3 then 70 give {0, bit
    // 3} and {1, bit 6}.
    const std::uint64_t bit = std::uint64_t{1} << (symbol & 63);
    // Comparing the size with `begin` keeps a new set from ORing into the previous set's last word
    // when both hold the same word index; because symbols arrive in increasing order, a new word
    // index always appends.
    if (masks.size() > begin && masks.back().word == symbol >> 6) {
        masks.back().bits |= bit;
    } else {
        masks.push_back({symbol >> 6, bit});
    }
}

// Grammars with more symbols keep the children lists their closures are walked
// from: as bit sets the closures would take symbols^2 bits.
constexpr std::size_t kDenseClosureSymbols = 8192;

// Groups of rules sharing both right-hand symbols with at least this many rules
// keep their left-hand sides as a bit set (WeightedGrammar::lhs_mask).
constexpr std::uint32_t kMaskedGroupRules = 4;

// Units reach the preparation as characters of their own: unit u as code point u,
// past the surrogates; the escape's stand-in is the code point after the last unit.
constexpr std::uint32_t kMostUnits = 0x10FFFF - 0x800;

std::string stand_in(std::uint32_t unit) {
    std::string text;
    utf8::append(text, unit < 0xD800 ? unit : unit + 0x800);
    return text;
}

// Finite weights are rounded to the nearest multiple of kViterbiStep; infinities and NaN pass
// unchanged. Build stores this rounded value as a rule's viterbi and keeps the given one as
// viterbi_exact.
double quantized(double weight) noexcept {
    if (!std::isfinite(weight)) return weight;
    return std::nearbyint(weight / kViterbiStep) * kViterbiStep;
}

// Auxiliary symbols (every rule tagged -1, so weighing 0 and counting for no tag)
// whose rules are the same, over the same symbols, derive the same strings in the
// same ways: each such class is kept as its first member. The conversion to CNF
// spells every multi-unit terminal, and every long right-hand side, as a chain of
// its own for each rule it takes part in; shared, a chain becomes one path through
// a trie of prefixes, and a position where many terminals may begin keeps one span
// per prefix rather than one per occurrence. Derivations correspond one to one and
// keep their tags, weights and order (the rules of a class's members come in the
// same order), so every weighting gives what the unshared rules give. Symbols on a
// cycle of auxiliaries stay apart. Empty when no two auxiliaries are alike.
std::vector<TaggedRule> share_auxiliaries(std::span<const TaggedRule> rules, std::string_view start) {
    // Marks a rule with no binary parts and a class not yet known.
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    std::unordered_map<std::string_view, std::uint32_t> id_of;
    id_of.reserve(rules.size());
    std::vector<std::string_view> names;
    // Interns names to ids in order of first mention; the views point into `rules`, which must
    // outlive the result.
    const auto intern = [&](std::string_view name) {
        const auto [it, added] = id_of.try_emplace(name, static_cast<std::uint32_t>(names.size()));
        if (added) names.push_back(name);
        return it->second;
    };
    // Per rule: its left-hand side and, for a binary rule, its parts.
    std::vector<std::uint32_t> lhs_of(rules.size()), parts_of(2 * rules.size(), kNone);
    for (std::size_t r = 0; r < rules.size(); ++r) {
        lhs_of[r] = intern(rules[r].lhs);
        if (rules[r].rhs.size() == 2) parts_of[2 * r] = intern(rules[r].rhs[0]), parts_of[2 * r + 1] = intern(rules[r].rhs[1]);
    }
    const std::size_t count = names.size();
    // Each symbol's rules, in list order; whether every one of them is auxiliary.
    std::vector<std::uint32_t> begin(count + 1, 0), order(rules.size());
    std::vector<char> candidate(count, 0);
    // Counts rules per left-hand side for a counting sort. Only symbols that head some rule become
    // candidates, so terminals and right-hand-only names are never merged.
    for (std::size_t r = 0; r < rules.size(); ++r) ++begin[lhs_of[r] + 1], candidate[lhs_of[r]] = 1;
    for (std::size_t s = 0; s < count; ++s) begin[s + 1] += begin[s];
    {
        std::vector<std::uint32_t> fill(begin.begin(), begin.end() - 1);
        // Stable placement: each symbol's rules in `order` keep list order, which the key and the
        // output both rely on.
        for (std::uint32_t r = 0; r < rules.size(); ++r) order[fill[lhs_of[r]]++] = r;
    }
    for (std::size_t r = 0; r < rules.size(); ++r) {
        // A symbol with any tagged rule stays apart, so merged classes never change tags or
        // weights.
        if (rules[r].tag != kAuxiliaryTag) candidate[lhs_of[r]] = 0;
    }
    // The start symbol is never merged, so its name survives in the output rules.
    if (const auto found = id_of.find(start); found != id_of.end()) candidate[found->second] = 0;

    // Classes bottom-up: a symbol's key is its rules over its parts' classes.
    std::vector<std::uint32_t> canon(count, kNone);
    for (std::uint32_t s = 0; s < count; ++s) {
        // Non-candidates are their own class from the start; their ids go into keys unchanged.
        if (!candidate[s]) canon[s] = s;
    }
    std::unordered_map<std::string, std::uint32_t> class_of;
    class_of.reserve(count);
    std::string key;
    std::vector<char> open(count, 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;  // (symbol, next rule)
    bool shared = false;
    for (std::uint32_t root = 0; root < count; ++root) {
        if (canon[root] != kNone) continue;
        stack.emplace_back(root, begin[root]);
        open[root] = 1;
        while (!stack.empty()) {
            const std::uint32_t symbol = stack.back().first;
            const std::uint32_t next = stack.back().second;
            if (next < begin[symbol + 1]) {
                // A part not yet classed is classed first; the rule is then looked at again.
                const std::uint32_t r = order[next];
                std::uint32_t pending = kNone;
                if (rules[r].rhs.size() == 2) {
                    for (const std::uint32_t p : {parts_of[2 * r], parts_of[2 * r + 1]}) {
                        // A part still on the stack (open) is skipped rather than entered again;
                        // its unset class then marks the symbol cyclic below.
                        if (canon[p] == kNone && !open[p]) {
                            pending = p;
                            break;
                        }
                    }
                }
                if (pending == kNone) {
                    // Advance to the next rule only once both parts are classed or open.
                    ++stack.back().second;
                } else {
                    open[pending] = 1;
                    stack.emplace_back(pending, begin[pending]);
                }
                continue;
            }
            const std::uint32_t done = symbol;
            stack.pop_back();
            open[done] = 0;
            key.clear();
            bool cyclic = false;
            for (std::uint32_t i = begin[done]; i < begin[done + 1] && !cyclic; ++i) {
                const std::uint32_t r = order[i];
                const TaggedRule& rule = rules[r];
                // The key lists each rule's right-hand length, then two class ids as raw bytes for
                // a binary rule, or each part's text behind its length, so that "ab","c" and
                // "a","bc" differ. Tags are left out because every candidate rule carries
                // kAuxiliaryTag.
                key += static_cast<char>(rule.rhs.size());
                if (rule.rhs.size() == 2) {
                    for (const std::uint32_t p : {parts_of[2 * r], parts_of[2 * r + 1]}) {
                        const std::uint32_t c = canon[p];
                        if (c == kNone) cyclic = true;
                        key.append(reinterpret_cast<const char*>(&c), sizeof c);
                    }
                } else {
                    for (const auto& part : rule.rhs) {
                        const auto size = static_cast<std::uint32_t>(part.size());
                        key.append(reinterpret_cast<const char*>(&size), sizeof size);
                        key += part;
                    }
                }
            }
            // A symbol on a cycle keeps its own class and is not entered in class_of, so no other
            // symbol can join it.
            if (cyclic) {
                canon[done] = done;
                continue;
            }
            // The first symbol finished with a given key becomes the class's member; a later match
            // sets `shared`.
            const auto [it, added] = class_of.try_emplace(key, done);
            canon[done] = it->second;
            shared |= !added;
        }
    }
    // Returning empty tells build to keep the given rules.
    if (!shared) return {};
    std::vector<TaggedRule> out;
    out.reserve(rules.size());
    for (std::size_t r = 0; r < rules.size(); ++r) {
        // Rules of merged-away symbols are dropped; the kept ones name their parts by class
        // member.
        if (canon[lhs_of[r]] != lhs_of[r]) continue;
        TaggedRule rule = rules[r];
        if (rule.rhs.size() == 2) {
            for (std::size_t i = 0; i < 2; ++i) rule.rhs[i] = std::string(names[canon[parts_of[2 * r + i]]]);
        }
        out.push_back(std::move(rule));
    }
    return out;
}

// The defaults are what a rule tagged -1 gets: weight 0 under both weightings and multiplicity 1.
struct TagWeights {
    double viterbi = 0.0;
    double inside = 0.0;
    std::uint64_t multiplicity = 1;
};

// The weights of a tag (tag -1: weight 0, multiplicity 1).
TagWeights tag_weights(std::int32_t tag, std::span<const double> viterbi, std::span<const double> inside,
                       std::span<const std::uint64_t> multiplicities) {
    TagWeights weights;
    if (tag < 0) return weights;
    const auto t = static_cast<std::size_t>(tag);
    weights.viterbi = viterbi[t];
    // An empty inside list reuses the Viterbi weights and an empty multiplicity list means 1 for
    // every tag.
    weights.inside = inside.empty() ? weights.viterbi : inside[t];
    weights.multiplicity = multiplicities.empty() ? 1 : multiplicities[t];
    return weights;
}

// -infinity passes the check, since index_rules leaves such rules out; NaN and +infinity are
// faults. Length mismatches are only checked for non-empty lists.
std::optional<InternalFault> check_weights(std::span<const double> viterbi, std::span<const double> inside,
                                   std::span<const std::uint64_t> multiplicities) {
    const std::size_t tags = viterbi.size();
    if (!inside.empty() && inside.size() != tags) {
        return make_fault("weighted grammar: the inside weights and the Viterbi weights differ in number");
    }
    if (!multiplicities.empty() && multiplicities.size() != tags) {
        return make_fault("weighted grammar: the multiplicities and the Viterbi weights differ in number");
    }
    for (std::size_t t = 0; t < tags; ++t) {
        for (const double weight : {viterbi[t], inside.empty() ? viterbi[t] : inside[t]}) {
            if (std::isnan(weight) || weight == std::numeric_limits<double>::infinity()) {
                return make_fault("weighted grammar: a weight is NaN or +infinity");
            }
        }
    }
    return std::nullopt;
}

}  // namespace

WeightedGrammar::WeightedGrammar() = default;
WeightedGrammar::WeightedGrammar(WeightedGrammar&&) noexcept = default;
WeightedGrammar& WeightedGrammar::operator=(WeightedGrammar&&) noexcept = default;
WeightedGrammar::~WeightedGrammar() = default;

// ASCII code points are read from a 128-entry table filled by build; others go through the map.
// Anything unmapped is kOtherUnit, which only escape rules match.
std::uint32_t WeightedGrammar::unit_of(std::uint32_t code_point) const noexcept {
    if (code_point < ascii_units_.size()) return ascii_units_[code_point];
    const auto found = unit_of_code_point_.find(code_point);
    return found == unit_of_code_point_.end() ? kOtherUnit : found->second;
}

std::uint32_t WeightedGrammar::unit_of(std::string_view token) const noexcept {
    const auto found = unit_of_token_.find(token);
    return found == unit_of_token_.end() ? kOtherUnit : found->second;
}

Outcome<WeightedGrammar> WeightedGrammar::build(const PcfgSource& given) {
    // The source is copied so that the shared rules can replace its list without touching the
    // caller's.
    PcfgSource source = given;
    const std::vector<TaggedRule> shared =
        given.share_auxiliaries ? share_auxiliaries(given.rules, given.start) : std::vector<TaggedRule>{};
    if (!shared.empty()) source.rules = shared;
    WeightedGrammar grammar;
    grammar.units_ = source.units;
    grammar.tag_count_ = source.viterbi_weights.size();
    const std::size_t tags = grammar.tag_count_;
    if (auto fault = check_weights(source.viterbi_weights, source.inside_weights, source.multiplicities)) {
        return std::move(*fault);
    }
    const auto weights_of = [&](std::int32_t tag) {
        return tag_weights(tag, source.viterbi_weights, source.inside_weights, source.multiplicities);
    };

    // Units: the distinct terminals, in first-mention order.
    const auto is_escape = [&](const TaggedRule& rule) {
        return rule.rhs.size() == 1 && source.wildcard && rule.rhs[0] == *source.wildcard;
    };
    grammar.ascii_units_.assign(128, kOtherUnit);
    std::vector<std::uint32_t> unit_of_rule(source.rules.size(), kOtherUnit);
    std::uint32_t units = 0;
    for (std::size_t r = 0; r < source.rules.size(); ++r) {
        const TaggedRule& rule = source.rules[r];
        // Tags must be -1 or an index into the Viterbi weights; any other negative tag is also
        // rejected.
        if (rule.tag < -1 || (rule.tag >= 0 && static_cast<std::size_t>(rule.tag) >= tags)) {
            return make_fault("weighted grammar: a rule's tag has no weight");
        }
        // Binary rules and escape rules get no unit.
        if (rule.rhs.size() != 1 || is_escape(rule)) continue;
        std::uint32_t unit = kOtherUnit;
        if (source.units == UnitKind::tokens) {
            const auto [it, added] = grammar.unit_of_token_.try_emplace(rule.rhs[0], units);
            unit = it->second;
            units += added ? 1 : 0;
        } else {
            std::uint32_t code_point = 0;
            // In character mode a terminal spanning several code points gets no unit; such a rule
            // then has no lexical entry below.
            if (!utf8::single_code_point(rule.rhs[0], code_point)) continue;  // never one character
            // A repeated character finds its earlier unit here, so units stay distinct.
            unit = grammar.unit_of(code_point);
            if (unit == kOtherUnit) {
                unit = units++;
                if (code_point < 128) {
                    grammar.ascii_units_[code_point] = unit;
                } else {
                    grammar.unit_of_code_point_.emplace(code_point, unit);
                }
            }
        }
        if (units > kMostUnits) return make_fault("weighted grammar: more distinct terminals than code points");
        unit_of_rule[r] = unit;
    }

    // The preparation sees each rule tagged with its own index, and each terminal as
    // its unit's stand-in character: its rules then name their rule of the list.
    // An escape rule matches every unit: for the boolean chart, which reads one
    // character per position, it stands for a rule of each unit's stand-in too.
    std::vector<TaggedRule> rewritten;
    rewritten.reserve(source.rules.size());
    const std::string escape_stand_in = stand_in(units);
    for (std::size_t r = 0; r < source.rules.size(); ++r) {
        // Tagging with the list index r lets every rule the preparation keeps name its source
        // rule, which the id recovery below depends on.
        TaggedRule rule{source.rules[r].lhs, {}, static_cast<std::int32_t>(r)};
        if (is_escape(source.rules[r])) {
            for (std::uint32_t unit = 0; unit < units; ++unit) {
                rewritten.push_back(TaggedRule{rule.lhs, {stand_in(unit)}, rule.tag});
            }
            rule.rhs.push_back(escape_stand_in);
        } else if (unit_of_rule[r] != kOtherUnit) {
            rule.rhs.push_back(stand_in(unit_of_rule[r]));
        } else if (source.rules[r].rhs.size() == 2) {
            rule.rhs = source.rules[r].rhs;
        }
        rewritten.push_back(std::move(rule));
    }
    // The preparation is shared, not copied, by every grammar with_weights derives.
    grammar.prepared_ = std::make_shared<const PreparedGrammar>(rewritten, source.start);
    const PreparedGrammar& prepared = *grammar.prepared_;

    // Kept symbols by name, read off the rules the preparation kept.
    std::unordered_map<std::string_view, SymbolId> id_of;
    const std::size_t count = prepared.symbol_count();
    for (SymbolId s = 0; s < count; ++s) {
        for (const BinaryRule& rule : prepared.rules_of(s)) {
            const TaggedRule& original = source.rules[static_cast<std::size_t>(rule.tag)];
            // emplace keeps the first id seen for a name, so later mentions cannot overwrite it.
            id_of.emplace(original.lhs, s);
            id_of.emplace(original.rhs[0], rule.left);
            id_of.emplace(original.rhs[1], rule.right);
        }
    }
    grammar.character_of_unit_.assign(units + 1, kNoCharacter);
    for (std::uint32_t unit = 0; unit <= units; ++unit) {
        std::uint32_t code_point = 0;
        utf8::single_code_point(stand_in(unit), code_point);
        const std::uint32_t character = prepared.character_id(code_point);
        grammar.character_of_unit_[unit] = character;
        if (character == kNoCharacter) continue;
        for (const LexicalEntry& entry : prepared.lexical_entries(character)) {
            id_of.emplace(source.rules[static_cast<std::size_t>(entry.tag)].lhs, entry.symbol);
        }
    }
    const auto find = [&](std::string_view name) {
        const auto found = id_of.find(name);
        return found == id_of.end() ? kNoSymbol : found->second;
    };

    // Every rule over kept symbols, in list order, duplicates included.
    std::vector<std::uint32_t> unit_of_lexical;
    for (std::size_t r = 0; r < source.rules.size(); ++r) {
        const TaggedRule& rule = source.rules[r];
        const TagWeights weights = weights_of(rule.tag);
        const SymbolId lhs = find(rule.lhs);
        // Rules whose symbols the preparation dropped are skipped; the rest, duplicates included,
        // keep list order.
        if (lhs == kNoSymbol) continue;
        if (rule.rhs.size() == 2) {
            const SymbolId left = find(rule.rhs[0]);
            const SymbolId right = find(rule.rhs[1]);
            if (left == kNoSymbol || right == kNoSymbol) continue;
            grammar.binary_.push_back({lhs, left, right, rule.tag, quantized(weights.viterbi), weights.viterbi,
                                       weights.inside, weights.multiplicity});
        } else if (rule.rhs.size() == 1 && (is_escape(rule) || unit_of_rule[r] != kOtherUnit)) {
            const bool escape = is_escape(rule);
            grammar.lexical_.push_back({lhs, rule.tag, escape, quantized(weights.viterbi), weights.viterbi,
                                        weights.inside, weights.multiplicity});
            unit_of_lexical.push_back(escape ? kOtherUnit : unit_of_rule[r]);
        }
    }
    grammar.unit_begin_.assign(units + 1, 0);
    for (std::uint32_t e = 0; e < grammar.lexical_.size(); ++e) {
        // Escape rules go to their own list; the others are counted per unit for a counting sort.
        if (unit_of_lexical[e] == kOtherUnit) {
            grammar.escape_rules_.push_back(e);
        } else {
            ++grammar.unit_begin_[unit_of_lexical[e] + 1];
        }
    }
    for (std::uint32_t u = 0; u < units; ++u) grammar.unit_begin_[u + 1] += grammar.unit_begin_[u];
    // lexical_by_unit_ holds lexical indices grouped by unit, in list order within each unit.
    grammar.lexical_by_unit_.resize(grammar.unit_begin_[units]);
    std::vector<std::size_t> fill(grammar.unit_begin_.begin(), grammar.unit_begin_.end() - 1);
    for (std::uint32_t e = 0; e < grammar.lexical_.size(); ++e) {
        if (unit_of_lexical[e] != kOtherUnit) grammar.lexical_by_unit_[fill[unit_of_lexical[e]]++] = e;
    }
    // Needs lexical_by_unit_ and unit_begin_ filled above.
    grammar.index_lexical_heads(units);

    for (const Weighting weighting : {Weighting::viterbi, Weighting::inside, Weighting::count}) {
        grammar.index_rules(weighting);
    }
    grammar.index_left_pairs();
    // build_closures sets symbol_words_, and unit_count_ is set next; build_follow_sets reads
    // both, so this order is required. Segments::recognise reads the finished grammar, so it runs
    // last.
    grammar.build_closures();
    grammar.unit_count_ = units;
    grammar.build_follow_sets();
    grammar.segments_ = Segments::recognise(grammar);
    return grammar;
}

Outcome<WeightedGrammar> WeightedGrammar::with_weights(std::span<const double> viterbi, std::span<const double> inside,
                                                       std::span<const std::uint64_t> multiplicities) const {
    // The structure is copied unchanged, so the tag count must match the one the grammar was built
    // with.
    if (viterbi.size() != tag_count_) return make_fault("weighted grammar: other weights need as many tags");
    if (auto fault = check_weights(viterbi, inside, multiplicities)) return std::move(*fault);
    WeightedGrammar grammar;
    grammar.units_ = units_;
    grammar.tag_count_ = tag_count_;
    // The preparation, left pairs, unit maps, closures and follow sets are built from rules and
    // symbols only, not weights, so they are shared or copied.
    grammar.prepared_ = prepared_;
    grammar.binary_ = binary_;
    grammar.lexical_ = lexical_;
    // Applies the same rounding and defaults as build, so a reweighted grammar matches one built
    // with these weights directly.
    const auto reweigh = [&](auto& rule) {
        const TagWeights weights = tag_weights(rule.tag, viterbi, inside, multiplicities);
        rule.viterbi = quantized(weights.viterbi);
        rule.viterbi_exact = weights.viterbi;
        rule.inside = weights.inside;
        rule.multiplicity = weights.multiplicity;
    };
    for (WeightedBinary& rule : grammar.binary_) reweigh(rule);
    for (WeightedLexical& rule : grammar.lexical_) reweigh(rule);
    // Rule indexes depend on weights, since a rule at -infinity or with multiplicity 0 leaves the
    // index, so they are rebuilt.
    for (const Weighting weighting : {Weighting::viterbi, Weighting::inside, Weighting::count}) {
        grammar.index_rules(weighting);
    }
    grammar.left_pairs_ = left_pairs_;
    grammar.left_pair_begin_ = left_pair_begin_;
    grammar.left_pair_masks_ = left_pair_masks_;
    grammar.left_pair_mask_begin_ = left_pair_mask_begin_;
    grammar.unit_of_code_point_ = unit_of_code_point_;
    grammar.ascii_units_ = ascii_units_;
    grammar.unit_of_token_ = unit_of_token_;
    grammar.lexical_by_unit_ = lexical_by_unit_;
    grammar.unit_begin_ = unit_begin_;
    grammar.lexical_by_head_ = lexical_by_head_;
    grammar.lexical_heads_ = lexical_heads_;
    grammar.lexical_masks_ = lexical_masks_;
    grammar.lexical_mask_begin_ = lexical_mask_begin_;
    grammar.escape_rules_ = escape_rules_;
    grammar.character_of_unit_ = character_of_unit_;
    grammar.symbol_words_ = symbol_words_;
    grammar.left_closure_ = left_closure_;
    grammar.children_ = children_;
    grammar.children_begin_ = children_begin_;
    grammar.unit_count_ = unit_count_;
    grammar.ends_before_ = ends_before_;
    grammar.unit_words_ = unit_words_;
    grammar.first_units_ = first_units_;
    // Segments are recognised again on the reweighted grammar rather than copied.
    grammar.segments_ = Segments::recognise(grammar);
    return grammar;
}

void WeightedGrammar::index_rules(Weighting weighting) {
    const std::size_t count = symbol_count();
    // Viterbi tests the rounded weight; count tests multiplicity; a rule unusable under one
    // weighting may still be indexed under another.
    const auto usable = [weighting](const WeightedBinary& rule) {
        switch (weighting) {
            case Weighting::viterbi: return rule.viterbi > -std::numeric_limits<double>::infinity();
            case Weighting::inside: return rule.inside > -std::numeric_limits<double>::infinity();
            case Weighting::count: return rule.multiplicity > 0;
        }
        return false;
    };
    Index& index = index_[static_cast<int>(weighting)];
    index.lhs_begin.assign(count + 1, 0);
    // Within a group, rules by left-hand side where the order of combination does
    // not matter; in list order for the inside weighting (its sums round).
    const bool order_free = weighting != Weighting::inside;
    std::vector<std::tuple<SymbolId, SymbolId, SymbolId, std::uint32_t>> by_right;  // (right, left, lhs or 0, rule)
    for (std::uint32_t r = 0; r < binary_.size(); ++r) {
        if (!usable(binary_[r])) continue;
        // lhs_begin becomes an offset table: rules_by_lhs[lhs_begin[s] .. lhs_begin[s+1]) are s's
        // usable rules in list order.
        ++index.lhs_begin[binary_[r].lhs + 1];
        // With the key 0 under inside, sorting leaves each group's rules in list order; otherwise
        // they are sorted by left-hand side, then by rule.
        by_right.emplace_back(binary_[r].right, binary_[r].left, order_free ? binary_[r].lhs : 0, r);
    }
    for (std::size_t s = 0; s < count; ++s) index.lhs_begin[s + 1] += index.lhs_begin[s];
    index.rules_by_lhs.resize(index.lhs_begin[count]);
    std::vector<std::size_t> fill(index.lhs_begin.begin(), index.lhs_begin.end() - 1);
    for (std::uint32_t r = 0; r < binary_.size(); ++r) {
        if (usable(binary_[r])) index.rules_by_lhs[fill[binary_[r].lhs]++] = r;
    }
    std::sort(by_right.begin(), by_right.end());
    index.group_begin.assign(count + 1, 0);
    for (std::size_t at = 0; at < by_right.size();) {
        const auto [right, left, key, first] = by_right[at];
        RightGroup group{left, static_cast<std::uint32_t>(at), 0};
        // A group is a run of rules with the same (right, left); since right is the first sort
        // key, each right's groups are contiguous.
        for (; at < by_right.size() && std::get<0>(by_right[at]) == right && std::get<1>(by_right[at]) == left; ++at) {
            const std::uint32_t r = std::get<3>(by_right[at]);
            index.group_rules.push_back(r);
            index.group_lhs.push_back(binary_[r].lhs);
        }
        group.end = static_cast<std::uint32_t>(at);
        index.groups.push_back(group);
        ++index.group_begin[right + 1];
    }
    if (order_free) {
        index.mask_begin.assign(1, 0);
        for (const RightGroup& group : index.groups) {
            // Only groups of at least kMaskedGroupRules rules get a bit set; smaller ones get an
            // empty range, so mask_begin always has one entry more than groups. The sort by
            // left-hand side keeps add_to_sparse_set's increasing-order rule.
            if (group.end - group.begin >= kMaskedGroupRules) {
                for (std::uint32_t i = group.begin; i < group.end; ++i) {
                    add_to_sparse_set(index.masks, index.mask_begin.back(), index.group_lhs[i]);
                }
            }
            index.mask_begin.push_back(static_cast<std::uint32_t>(index.masks.size()));
        }
    }
    for (std::size_t s = 0; s < count; ++s) index.group_begin[s + 1] += index.group_begin[s];
    // The table size is a power of two at least 16 and at least twice the group count, so it stays
    // at most half full: 5 groups give 16 slots and shift 60, 9 groups give 32 and 59.
    std::size_t slots = 16;
    while (slots < 2 * index.groups.size()) slots *= 2;
    index.pair_slots.assign(slots, PairSlot{});
    index.pair_shift = static_cast<unsigned>(64 - std::countr_zero(slots));
    for (SymbolId right = 0; right < count; ++right) {
        for (std::size_t g = index.group_begin[right]; g < index.group_begin[right + 1]; ++g) {
            // The key packs (left, right) into 64 bits; collisions probe linearly, wrapping by the
            // power-of-two mask, until a slot whose group is kNoGroup.
            const std::uint64_t key = (std::uint64_t{index.groups[g].left} << 32) | right;
            std::size_t slot = pair_hash(key, index.pair_shift);
            while (index.pair_slots[slot].group != kNoGroup) slot = (slot + 1) & (slots - 1);
            index.pair_slots[slot] = {key, static_cast<std::uint32_t>(g)};
        }
    }
}

void WeightedGrammar::index_lexical_heads(std::size_t units) {
    lexical_by_head_ = lexical_by_unit_;
    lexical_heads_.resize(lexical_by_head_.size());
    lexical_mask_begin_.assign(units + 1, 0);
    for (std::size_t u = 0; u < units; ++u) {
        const auto first = lexical_by_head_.begin() + static_cast<std::ptrdiff_t>(unit_begin_[u]);
        const auto last = lexical_by_head_.begin() + static_cast<std::ptrdiff_t>(unit_begin_[u + 1]);
        // A stable sort by left-hand side keeps list order among equal heads and gives
        // add_to_sparse_set symbols in increasing order; lexical_heads_ runs parallel to
        // lexical_by_head_.
        std::stable_sort(first, last, [&](std::uint32_t a, std::uint32_t b) { return lexical_[a].lhs < lexical_[b].lhs; });
        for (std::size_t i = unit_begin_[u]; i < unit_begin_[u + 1]; ++i) {
            const SymbolId lhs = lexical_[lexical_by_head_[i]].lhs;
            lexical_heads_[i] = lhs;
            add_to_sparse_set(lexical_masks_, lexical_mask_begin_[u], lhs);
        }
        // Escape rules are not in these per-unit sets.
        lexical_mask_begin_[u + 1] = lexical_masks_.size();
    }
}

// Lists, per left child, the distinct (lhs, right) pairs of all binary rules, whatever their
// weights, which is why with_weights can copy it.
void WeightedGrammar::index_left_pairs() {
    const std::size_t count = symbol_count();
    std::vector<std::tuple<SymbolId, SymbolId, SymbolId>> pairs;  // (left, lhs, right)
    pairs.reserve(binary_.size());
    for (const WeightedBinary& rule : binary_) pairs.emplace_back(rule.left, rule.lhs, rule.right);
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    left_pair_begin_.assign(count + 1, 0);
    for (const auto& [left, lhs, right] : pairs) {
        left_pairs_.push_back({lhs, right});
        ++left_pair_begin_[left + 1];
    }
    for (std::size_t s = 0; s < count; ++s) left_pair_begin_[s + 1] += left_pair_begin_[s];
    left_pair_mask_begin_.assign(count + 1, 0);
    for (SymbolId left = 0; left < count; ++left) {
        for (std::size_t p = left_pair_begin_[left]; p < left_pair_begin_[left + 1]; ++p) {
            // Pairs are sorted by lhs within each left, as the sparse set requires; repeated lhs
            // set the same bit.
            add_to_sparse_set(left_pair_masks_, left_pair_mask_begin_[left], left_pairs_[p].lhs);
        }
        left_pair_mask_begin_[left + 1] = left_pair_masks_.size();
    }
}

// Closures grow to the least solution of closure(A) = {A} + closure(B) for every
// rule A -> B C. Symbols are visited children first (depth-first post-order), so
// that one pass settles every closure outside cycles; passes repeat until none
// changes.
void WeightedGrammar::build_closures() {
    const std::size_t count = symbol_count();
    if (count == 0) return;
    // Set in both branches: build_follow_sets sizes its rows by symbol_words_.
    symbol_words_ = (count + 63) / 64;
    std::vector<std::vector<SymbolId>> children(count);
    for (const WeightedBinary& rule : binary_) children[rule.lhs].push_back(rule.left);
    for (auto& list : children) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    // Above the limit only the sorted, distinct children lists are kept and left_closure_ stays
    // empty. At the limit the dense form costs 8192 rows × 128 words, 8 MiB.
    if (count > kDenseClosureSymbols) {
        children_begin_.assign(count + 1, 0);
        for (SymbolId s = 0; s < count; ++s) {
            children_.insert(children_.end(), children[s].begin(), children[s].end());
            children_begin_[s + 1] = children_.size();
        }
        return;
    }
    left_closure_.assign(count * symbol_words_, 0);
    std::vector<SymbolId> order;
    order.reserve(count);
    std::vector<char> visited(count, 0);
    std::vector<std::pair<SymbolId, std::size_t>> stack;
    for (SymbolId root = 0; root < count; ++root) {
        if (visited[root]) continue;
        visited[root] = 1;
        stack.emplace_back(root, 0);
        while (!stack.empty()) {
            auto& [symbol, next] = stack.back();
            if (next < children[symbol].size()) {
                const SymbolId child = children[symbol][next++];
                // Iterative depth-first walk; `order` gets each symbol after its children, so for
                // A -> B C and B -> D E the order is D, B, A and one pass gives closure(A) = {A,
                // B, D}.
                if (!visited[child]) visited[child] = 1, stack.emplace_back(child, 0);
            } else {
                order.push_back(symbol);
                stack.pop_back();
            }
        }
    }
    // Each symbol is in its own closure.
    for (SymbolId s = 0; s < count; ++s) left_closure_[s * symbol_words_ + (s >> 6)] |= std::uint64_t{1} << (s & 63);
    // Extra passes are needed only when a cycle lets a closure grow after it was read.
    for (bool changed = true; changed;) {
        changed = false;
        for (const SymbolId symbol : order) {
            std::uint64_t* into = left_closure_.data() + symbol * symbol_words_;
            for (const SymbolId child : children[symbol]) {
                const std::uint64_t* from = left_closure_.data() + child * symbol_words_;
                for (std::size_t w = 0; w < symbol_words_; ++w) {
                    const std::uint64_t merged = into[w] | from[w];
                    if (merged != into[w]) into[w] = merged, changed = true;
                }
            }
        }
    }
}

// FIRST and FOLLOW sets over units, the escape's stand-in (for units only escapes
// match) and the line end, as the least solutions of: a terminal rule's unit is in
// FIRST of its left-hand side (an escape rule's: every unit); for A -> B C, FIRST(B)
// is in FIRST(A), FIRST(C) in FOLLOW(B) and FOLLOW(A) in FOLLOW(C); the line end is
// in FOLLOW(start). Then turned into, per unit, the symbols it may follow.
void WeightedGrammar::build_follow_sets() {
    const std::size_t count = symbol_count();
    if (count == 0) return;
    const std::size_t rows = unit_count_ + 2;  // units, the escape's stand-in, the line end
    const std::size_t unit_words = (rows + 63) / 64;
    // If either table would pass 2^23 words (64 MiB), the sets are not built and ends_before_ and
    // first_units_ stay empty.
    if (rows * symbol_words_ > (std::size_t{1} << 23) || count * unit_words > (std::size_t{1} << 23)) return;
    // a |= b, over `words` words; whether a grew.
    const auto merge = [](std::uint64_t* a, const std::uint64_t* b, std::size_t words) {
        bool grew = false;
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t merged = a[w] | b[w];
            grew |= merged != a[w];
            a[w] = merged;
        }
        return grew;
    };
    std::vector<std::uint64_t>& first = first_units_;
    first.assign(count * unit_words, 0);
    unit_words_ = unit_words;
    std::vector<std::uint64_t> every(unit_words, 0);
    for (std::size_t u = 0; u <= unit_count_; ++u) every[u >> 6] |= std::uint64_t{1} << (u & 63);
    for (std::uint32_t u = 0; u < unit_count_; ++u) {
        for (const std::uint32_t e : lexical_of(u)) {
            // Each unit's lexical rules, as lexical_of gives them, put that unit in FIRST of their
            // left-hand side.
            first[lexical_[e].lhs * unit_words + (u >> 6)] |= std::uint64_t{1} << (u & 63);
        }
    }
    for (const std::uint32_t e : escape_rules_) merge(first.data() + lexical_[e].lhs * unit_words, every.data(), unit_words);
    for (bool changed = true; changed;) {
        changed = false;
        for (const WeightedBinary& rule : binary_) {
            // Only the left part feeds FIRST(A), since these binary rules have no empty right-hand
            // symbol.
            changed |= merge(first.data() + rule.lhs * unit_words, first.data() + rule.left * unit_words, unit_words);
        }
    }
    std::vector<std::uint64_t> follow(count * unit_words, 0);
    // The line end may follow the start symbol.
    follow[start() * unit_words + ((rows - 1) >> 6)] |= std::uint64_t{1} << ((rows - 1) & 63);
    for (bool changed = true; changed;) {
        changed = false;
        for (const WeightedBinary& rule : binary_) {
            // For A -> B C, what C can begin with may follow B, and whatever follows A may follow
            // C. With S -> A B, A -> a and B -> b, FOLLOW(A) = {b} and FOLLOW(B) = {end}.
            changed |= merge(follow.data() + rule.left * unit_words, first.data() + rule.right * unit_words, unit_words);
            changed |= merge(follow.data() + rule.right * unit_words, follow.data() + rule.lhs * unit_words, unit_words);
        }
    }
    ends_before_.assign(rows * symbol_words_, 0);
    for (SymbolId symbol = 0; symbol < count; ++symbol) {
        for (std::size_t w = 0; w < unit_words; ++w) {
            for (std::uint64_t bits = follow[symbol * unit_words + w]; bits != 0; bits &= bits - 1) {
                const std::size_t row = (w << 6) + static_cast<std::size_t>(std::countr_zero(bits));
                ends_before_[row * symbol_words_ + (symbol >> 6)] |= std::uint64_t{1} << (symbol & 63);
            }
        }
    }
}

}  // namespace engine::pcfg
