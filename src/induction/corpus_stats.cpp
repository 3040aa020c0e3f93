/*
 * Counts the character pairs of a training corpus and ranks them by count. PairCounts pairs a hash
 * map from key to index with a vector of entries: lookups go through the map, while every walk
 * follows the vector, in first-counted order. merge replays the later table's entries through add,
 * so that order carries over. collect_corpus_stats decodes each string, polls for a stop now and
 * then, and feeds both tables.
 */
#include "corpus_stats.hpp"

#include <algorithm>

#include "core/stop_request.hpp"
#include "core/utf8.hpp"

namespace engine {

void PairCounts::add(PairKey key, std::uint64_t times) {
    // try_emplace stores entries_.size() only for a new key, which is exactly the index the
    // push_back below gives it; for a known key the stored index is used and nothing is inserted.
    const auto [found, inserted] = positions_.try_emplace(key, entries_.size());
    if (inserted) {
        entries_.push_back(PairCount{key, times});
    } else {
        entries_[found->second].count += times;
    }
}

void PairCounts::merge(const PairCounts& later) {
    for (const PairCount& entry : later.entries_) add(entry.key, entry.count);
}

void CorpusStats::merge(const CorpusStats& later) {
    boundary_counts.merge(later.boundary_counts);
    bigram_counts.merge(later.bigram_counts);
}

std::uint64_t PairCounts::count_of(PairKey key) const {
    const auto found = positions_.find(key);
    return found == positions_.end() ? 0 : entries_[found->second].count;
}

TerminalSet prepare_alphabet(std::span<const std::string_view> alphabet) {
    TerminalSet terminals;
    for (const std::string_view entry : alphabet) terminals.insert(entry);
    return terminals;
}

CorpusStats collect_corpus_stats(std::span<const std::string_view> corpus_train) {
    CorpusStats stats;
    std::vector<std::uint32_t> chars;
    std::size_t bytes_since_poll = 0;
    for (const std::string_view text : corpus_train) {
        // About a millisecond of counting between polls.
        if ((bytes_since_poll += text.size() + 16) > (std::size_t{1} << 20)) {
            poll_stop();
            bytes_since_poll = 0;
        }
        utf8::decode(text, chars);
        // Empty and one-character strings give no pair; "ab" adds the boundary pair (a, b) and the
        // one bigram (a, b).
        if (chars.size() < 2) continue;
        stats.boundary_counts.add(make_pair_key(chars.front(), chars.back()));
        for (std::size_t i = 0; i + 1 < chars.size(); ++i) {
            stats.bigram_counts.add(make_pair_key(chars[i], chars[i + 1]));
        }
    }
    return stats;
}

std::vector<RankedPair> rank_pairs(const PairCounts& counts) {
    std::vector<RankedPair> ranked(counts.entries().begin(), counts.entries().end());
    // Stability is what keeps equal counts in their first-counted order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const RankedPair& a, const RankedPair& b) { return a.count > b.count; });
    return ranked;
}

Symbol character_symbol(std::uint32_t code_point) {
    Symbol text;
    // A value at or above kInvalidBase stands for an invalid byte, held as its offset from the
    // base.
    if (code_point >= utf8::kInvalidBase) {
        text.push_back(static_cast<char>(code_point - utf8::kInvalidBase));
    } else {
        utf8::append(text, code_point);
    }
    return text;
}

}  // namespace engine
