#include "predicting_chart.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <unistd.h>

namespace engine {

namespace {

// Rows stored before the growth of the chart is judged: enough for the rate of
// growth to show, few enough to be quick whatever the grammar.
constexpr std::size_t kRowsBeforeProjection = 1024;
// Up to this many (start, symbol) pairs, stored rows are found through a table.
constexpr std::size_t kDirectIndexEntries = std::size_t{1} << 20;

std::size_t mask_words_for(std::size_t wide) noexcept { return (wide + 63) / 64; }

double table_bytes(std::size_t length, std::size_t wide, std::size_t symbols) noexcept {
    const double n = static_cast<double>(length);
    const double words = std::floor((n + 63.0) / 64.0);
    const double mask_words = static_cast<double>(mask_words_for(wide));
    const double symbol_words = std::floor((static_cast<double>(symbols) + 63.0) / 64.0);
    return 8.0 * words * static_cast<double>(symbols + 2 * wide) + n * (12.0 * mask_words + 8.0 * symbol_words + 8.0) +
           24.0 * static_cast<double>(wide);
}

}  // namespace

std::size_t chart_memory_limit() noexcept {
    // Asked once: the query is a system call.
    static const std::size_t limit = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0) return std::size_t{1} << 32;
        return static_cast<std::size_t>(pages) / 2 * static_cast<std::size_t>(page_size);
    }();
    return limit;
}

ChartEstimate estimate_chart(const PreparedGrammar& grammar, std::size_t length) noexcept {
    ChartEstimate estimate;
    const double n = static_cast<double>(length);
    estimate.table_bytes = table_bytes(length, grammar.wide_count(), grammar.symbol_count());
    // Every span within a symbol's length bounds derivable: row i of a symbol of
    // longest length m holds min(m, n - i) ends.
    double row_words = 0.0;
    double combined_words = 0.0;
    for (SymbolId symbol = 0; symbol < grammar.wide_count(); ++symbol) {
        const double m = std::min(n, static_cast<double>(std::min(grammar.max_length(symbol), length)));
        // Sum over i of min(m, n - i) / 64, plus a partial word at each end.
        const double ends = m * (n - m) + m * (m + 1.0) / 2.0;
        row_words += ends / 64.0 + 2.0 * n;
        // Each rule of the symbol, at each start, combines a right part's row for
        // every end of its left part: about ends * (m / 3) / 64 words.
        combined_words += static_cast<double>(grammar.rules_of(symbol).size()) * ends * (m / 3.0 + 64.0) / 64.0;
    }
    estimate.worst_row_bytes = 8.0 * row_words + 16.0 * n * static_cast<double>(grammar.wide_count());
    // A combined word costs about a nanosecond with its bookkeeping.
    estimate.worst_seconds = combined_words * 1e-9;
    return estimate;
}

bool PredictingChart::fill(const PreparedGrammar& grammar, std::span<const std::uint32_t> characters,
                           FillBudget* budget) {
    reset(grammar, characters);
    return fill_rows(budget);
}

void PredictingChart::reset(const PreparedGrammar& grammar, std::span<const std::uint32_t> characters) {
    const std::size_t length = characters.size();
    const std::size_t wide = grammar.wide_count();
    const std::size_t symbols = grammar.symbol_count();
    if (table_bytes(length, wide, symbols) > static_cast<double>(chart_memory_limit())) throw std::bad_alloc();
    // Scratch rows left open by a fill that ran out of memory are cleared first.
    for (const SymbolId symbol : open_symbols_) {
        std::fill_n(scratch_.begin() + static_cast<std::ptrdiff_t>(symbol * words_), words_, 0);
        open_end_[symbol] = 0;
    }
    open_symbols_.clear();
    grammar_ = &grammar;
    characters_ = characters;
    length_ = length;
    words_ = (length + 63) / 64;
    symbol_count_ = symbols;
    wide_count_ = wide;
    mask_words_ = mask_words_for(wide);
    memory_limit_words_ = chart_memory_limit() / sizeof(std::uint64_t);
    open_start_ = length;
    stored_from_ = length;
    predicted_from_ = length;

    if (scratch_.size() < wide * words_) scratch_.resize(wide * words_, 0);
    if (open_end_.size() != wide) open_end_.assign(wide, 0);
    full_from_.assign(wide, words_);
    predicted_words_ = grammar.symbol_words();
    if (predicted_words_ > 0) {
        if (predicted_.size() < length * predicted_words_) predicted_.resize(length * predicted_words_);
        allowed_.assign(wide * words_, 0);
    } else {
        allowed_.assign(wide * words_, ~std::uint64_t{0});
    }
    // Row masks, ranks and starts are written whole when each row is stored.
    if (row_masks_.size() < length * mask_words_) {
        row_masks_.resize(length * mask_words_);
        mask_ranks_.resize(length * mask_words_);
    }
    if (row_first_.size() < length) row_first_.resize(length);
    direct_index_ = length * wide <= kDirectIndexEntries;
    if (direct_index_ && row_index_.size() < length * wide) row_index_.resize(length * wide);
    last_word_ = length % 64 == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (length % 64)) - 1;
    stored_.clear();
    pool_.clear();
}

void PredictingChart::set_predicted(std::size_t j, std::span<const std::uint64_t> symbols) noexcept {
    ENGINE_ASSERT(symbols.size() == predicted_words_ && j + 1 == stored_from_);
    std::copy(symbols.begin(), symbols.end(), predicted_.begin() + static_cast<std::ptrdiff_t>(j * predicted_words_));
    predicted_from_ = j;
    // Wide symbols have the lowest ids.
    for (std::size_t w = 0; w < predicted_words_ && (w << 6) < wide_count_; ++w) {
        for (std::uint64_t bits = symbols[w]; bits != 0; bits &= bits - 1) {
            const std::size_t symbol = (w << 6) + static_cast<std::size_t>(std::countr_zero(bits));
            if (symbol >= wide_count_) break;
            allowed_[symbol * words_ + (j >> 6)] |= bit(j);
        }
    }
}

void PredictingChart::finish_row() {
    const std::size_t i = open_start_;
    ENGINE_ASSERT(i + 1 == stored_from_);
    // Stored in symbol order, so that a row's entries follow its mask's bits.
    std::uint64_t* mask = row_masks_.data() + i * mask_words_;
    std::fill_n(mask, mask_words_, 0);
    for (const SymbolId symbol : open_symbols_) mask[symbol >> 6] |= bit(symbol);
    row_first_[i] = stored_.size();
    const std::size_t first_word = i >> 6;
    for (std::size_t m = 0; m < mask_words_; ++m) {
        for (std::uint64_t bits = mask[m]; bits != 0; bits &= bits - 1) {
            const SymbolId symbol = static_cast<SymbolId>((m << 6) + static_cast<std::size_t>(std::countr_zero(bits)));
            std::uint64_t* words = scratch(symbol);
            std::size_t end = open_end_[symbol];
            std::size_t first = first_word;
            while (first < end && words[first] == 0) ++first;
            while (end > first && words[end - 1] == 0) --end;
            ENGINE_COUNT(row_store_words, open_end_[symbol] - first_word);
            if (first < end) {
                // A tail of words holding every predicted end is not stored; the
                // first word may gain predictions before i later, so it always is.
                const std::uint64_t* allowed = allowed_.data() + symbol * words_;
                std::size_t full = end;
                while (full > first + 1 && words[full - 1] == (full_word(full - 1) & allowed[full - 1])) --full;
                if (pool_.size() + (full - first) > memory_limit_words_) throw std::bad_alloc();
                if (direct_index_) row_index_[i * wide_count_ + symbol] = static_cast<std::uint32_t>(stored_.size());
                stored_.push_back(StoredRow{pool_.size(), static_cast<std::uint32_t>(first),
                                            static_cast<std::uint32_t>(end), static_cast<std::uint32_t>(full), symbol,
                                            static_cast<std::uint32_t>(i)});
                pool_.insert(pool_.end(), words + first, words + full);
                if (counted_items_ != nullptr) {
                    for (std::size_t w = first; w < end; ++w) *counted_items_ += static_cast<std::uint64_t>(std::popcount(words[w]));
                }
            } else {
                mask[m] &= ~bit(symbol);  // nothing set after all
            }
            std::fill(words + first_word, words + open_end_[symbol], 0);
            open_end_[symbol] = 0;
            full_from_[symbol] = words_;
        }
    }
    std::uint32_t rank = 0;
    for (std::size_t w = 0; w < mask_words_; ++w) {
        mask_ranks_[i * mask_words_ + w] = rank;
        rank += static_cast<std::uint32_t>(bit_count(mask[w]));
    }
    open_symbols_.clear();
    stored_from_ = i;

    // Rows grow at most linearly with their distance from the end of the string, so
    // the words stored so far, scaled by the square of the share of rows done,
    // bound what the rest will take in all but contrived cases. A chart set to
    // outgrow memory is given up early rather than after minutes of filling.
    const std::size_t done = length_ - i;
    if (done >= kRowsBeforeProjection && i > 0) {
        const double scale = static_cast<double>(length_) / static_cast<double>(done);
        if (static_cast<double>(pool_.size()) * scale * scale > static_cast<double>(memory_limit_words_)) {
            throw std::bad_alloc();
        }
    }
}

std::size_t PredictingChart::bytes_held() const noexcept {
    return sizeof(std::uint64_t) * (pool_.capacity() + scratch_.capacity() + allowed_.capacity() +
                                    row_masks_.capacity() + predicted_.capacity() + predicted_here_.capacity() +
                                    predicted_at_ends_.capacity()) +
           sizeof(StoredRow) * stored_.capacity() +
           sizeof(std::uint32_t) * (mask_ranks_.capacity() + row_index_.capacity()) +
           sizeof(std::size_t) * (row_first_.capacity() + open_end_.capacity() + full_from_.capacity()) +
           sizeof(SymbolId) * (open_symbols_.capacity() + live_.capacity());
}

// Splits are tried in increasing order, only where each part's length lies within
// its symbol's bounds; the ends of the left part's stored row i give them.
std::size_t PredictingChart::search_split(const BinaryRule& rule, std::size_t i, std::size_t j) const noexcept {
    ENGINE_ASSERT(i < j && j < length_);
    const PreparedGrammar& grammar = *grammar_;
    std::size_t lo = i + grammar.min_length(rule.left) - 1;
    const std::size_t max_right = grammar.max_length(rule.right);
    if (max_right < j && j - max_right > lo) lo = j - max_right;
    const std::size_t min_right = grammar.min_length(rule.right);
    if (min_right > j) return kNoSplit;
    std::size_t hi = std::min(j - min_right, j - 1);
    const std::size_t max_left = grammar.max_length(rule.left);
    if (max_left <= hi - i) hi = i + max_left - 1;
    if (lo > hi || hi >= j) return kNoSplit;
    if (lo == hi) {
        ENGINE_COUNT(walk_tests, 1);
        return derives(rule.left, i, lo) && derives(rule.right, lo + 1, j) ? lo : kNoSplit;
    }
    // The left symbol can derive two or more characters, so it is wide: take the
    // ends of its row i from lo on, in increasing order.
    ENGINE_ASSERT(grammar.is_wide(rule.left));
    const StoredRow* row = stored_row(rule.left, i);
    if (row == nullptr) return kNoSplit;
    const std::size_t first_word = std::max<std::size_t>(lo >> 6, row->first_word);
    const std::size_t last_word = std::min<std::size_t>(hi >> 6, row->end_word - std::size_t{1});
    for (std::size_t w = first_word; w <= last_word; ++w) {
        std::uint64_t ends = stored_word(*row, w);
        if (w == (lo >> 6)) ends &= ~std::uint64_t{0} << (lo & 63);
        if (w == (hi >> 6)) ends &= ~std::uint64_t{0} >> (63 - (hi & 63));
        while (ends) {
            const std::size_t k = (w << 6) + static_cast<std::size_t>(std::countr_zero(ends));
            ends &= ends - 1;
            ENGINE_COUNT(walk_tests, 1);
            if (derives(rule.right, k + 1, j)) return k;
        }
    }
    return kNoSplit;
}

// Every rule lhs -> left Y, once `left` derives (i, k): lhs gets each span
// (k + 1, j) that Y derives. Rules sharing a wide Y look its row up once; rules
// with a one-character Y are found by the character at k + 1.
void PredictingChart::apply_rules_from(SymbolId left, std::size_t k) {
    const PreparedGrammar& grammar = *grammar_;
    const std::size_t next = k + 1;
    const auto corners = grammar.rules_starting_with(left);
    // Wide second symbols have the lower ids, so they lead the list.
    for (std::size_t r = 0; r < corners.size() && grammar.is_wide(corners[r].right);) {
        const SymbolId right = corners[r].right;
        const std::size_t group_end = corners[r].group_end;
        const StoredRow* row = nullptr;
        for (; r < group_end; ++r) {
            if (!can_grow_from(corners[r].lhs, next)) continue;
            if (row == nullptr && (row = stored_row(right, next)) == nullptr) break;
            extend_row(corners[r].lhs, *row);
        }
        r = group_end;
    }
    ENGINE_COUNT(single_checks, 1);
    for (const CharacterCorner& corner : grammar.corners_for(left, characters_[next])) add_end(corner.lhs, next);
}

// Fills the chart one start position at a time from the last: once X derives
// (i, k), each rule lhs -> X Y adds to lhs's row i every span (k + 1, j) that Y
// derives. Rows of later starts are stored by then, and the ends k of row i are
// taken in increasing order, so every end is final before it is taken; taking
// one only adds ends beyond it. Only symbols that derive something from i are
// visited.
bool PredictingChart::fill_rows(FillBudget* budget) {
    const PreparedGrammar& grammar = *grammar_;
    const std::size_t n = length_;
    std::vector<SymbolId>& live = live_;
    // A left child whose every rule targets a row already full beyond word w
    // can add nothing from an end in word w.
    const auto collect_live = [&](std::size_t w) {
        live.clear();
        for (const SymbolId left : open_symbols()) {
            for (const LeftCorner& rule : grammar.rules_starting_with(left)) {
                if (full_from(rule.lhs) > w) {
                    live.push_back(left);
                    break;
                }
            }
        }
    };
    const auto ends_of_live = [&](std::size_t w) {
        std::uint64_t ends = 0;
        for (const SymbolId left : live) ends |= open_word(left, w);
        ENGINE_COUNT(end_scan_words, live.size());
        return ends;
    };
    // Ends lie before the furthest end of the open rows; taking an end may push
    // it further, so it is read again for every word.
    const auto furthest_end = [&] {
        std::size_t end = 0;
        for (const SymbolId symbol : open_symbols()) end = std::max(end, open_end(symbol));
        return end;
    };
    counted_items_ = budget != nullptr && budget->progress != nullptr ? &budget->progress->items : nullptr;
    for (std::size_t i = n; i-- > 0;) {
        if (budget != nullptr) {
            if (budget->progress != nullptr && budget->progress->due(n - 1 - i)) {
                budget->progress->record(n - 1 - i, bytes_held());
            }
            if (budget->over()) return false;
        }
        const auto singles = grammar.lexical_entries(characters_[i]);
        if (predicts()) {
            predict_ends(i);
            set_predicted(i, predicted_here_);
            // Every position ends a leaf of the parse: without one, there is none.
            const bool any = std::any_of(singles.begin(), singles.end(),
                                         [&](const LexicalEntry& entry) { return predicted(entry.symbol, i); });
            if (!any) return false;
        }
        open_row(i);
        for (const LexicalEntry& entry : singles) {
            if (grammar.is_wide(entry.symbol)) add_end(entry.symbol, i);
        }
        if (i + 1 < n) {
            // Left parts of one character: the symbols deriving the character at i.
            for (const LexicalEntry& entry : singles) {
                if (predicted(entry.symbol, i)) apply_rules_from(entry.symbol, i);
            }
            // Longer left parts (i, k), i < k < n - 1, come from wide symbols only.
            for (std::size_t w = i >> 6; w < furthest_end(); ++w) {
                const std::size_t last = n - 1 - (w << 6);
                std::uint64_t open = last >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << last) - 1;
                if (w == (i >> 6)) open &= ~std::uint64_t{0} << (i & 63) << 1;
                std::size_t collected_for = static_cast<std::size_t>(-1);
                for (;;) {
                    // A symbol that got its first end since joins the live ones.
                    if (collected_for != open_symbols().size()) {
                        collected_for = open_symbols().size();
                        collect_live(w);
                    }
                    const std::uint64_t ends = ends_of_live(w) & open;
                    if (ends == 0) break;
                    const std::uint64_t lowest = ends & (~ends + 1);
                    open &= ~lowest;
                    const std::size_t k = (w << 6) + static_cast<std::size_t>(std::countr_zero(ends));
                    for (std::size_t l = 0; l < live.size(); ++l) {
                        const SymbolId left = live[l];
                        if (open_word(left, w) & lowest) apply_rules_from(left, k);
                    }
                }
            }
        }
        finish_row();
    }
    return true;
}

// The symbols that can end at position i in a parse of the whole string, from the
// rows stored after it: the left symbol of every rule lhs -> left Y whose Y derives
// some (i + 1, j) at whose end j lhs can end, closed under taking second symbols.
// Rows hold only such ends, so the sets only ever shrink what the fill visits.
void PredictingChart::predict_ends(std::size_t i) {
    const PreparedGrammar& grammar = *grammar_;
    const std::size_t words = grammar.symbol_words();
    auto& set = predicted_here_;
    set.assign(words, 0);
    const auto has = [](std::span<const std::uint64_t> bits, SymbolId symbol) {
        return ((bits[symbol >> 6] >> (symbol & 63)) & 1) != 0;
    };
    const bool dense = grammar.dense_closures();
    const auto add_closure = [&](SymbolId symbol) {
        if (has(set, symbol)) return;  // the set is closed already
        if (!dense) {
            for (const SymbolId member : grammar.right_closure_list(symbol)) {
                set[member >> 6] |= std::uint64_t{1} << (member & 63);
            }
            return;
        }
        const auto closure = grammar.right_closure(symbol);
        for (std::size_t w = 0; w < words; ++w) set[w] |= closure[w];
    };
    if (i + 1 == length_) {
        add_closure(grammar.start());
        return;
    }
    const std::size_t next = i + 1;
    const auto masks = row_symbols(next);
    for (std::size_t m = 0; m < masks.size(); ++m) {
        for (std::uint64_t bits = masks[m]; bits != 0; bits &= bits - 1) {
            const SymbolId right = static_cast<SymbolId>((m << 6) + static_cast<std::size_t>(std::countr_zero(bits)));
            const auto parents = grammar.rules_ending_with(right);
            if (parents.empty()) continue;
            const StoredRow& row = *stored_row(right, next);
            const std::size_t row_words = row.end_word - row.first_word;
            const auto row_word = [&](std::size_t w) { return stored_word(row, row.first_word + w); };
            std::size_t ends = 0;
            for (std::size_t w = 0; w < row_words; ++w) ends += static_cast<std::size_t>(std::popcount(row_word(w)));
            if (ends * words <= grammar.parents_ending_with(right) * row_words) {
                // Few ends: gather the symbols predicted at any of them.
                auto& at_ends = predicted_at_ends_;
                at_ends.assign(words, 0);
                for (std::size_t w = 0; w < row_words; ++w) {
                    for (std::uint64_t end_bits = row_word(w); end_bits != 0; end_bits &= end_bits - 1) {
                        const std::size_t j = ((row.first_word + w) << 6) + static_cast<std::size_t>(std::countr_zero(end_bits));
                        const auto there = predicted_at(j);
                        for (std::size_t x = 0; x < words; ++x) at_ends[x] |= there[x];
                    }
                }
                if (!dense) {
                    // Each rule's left-hand side looked up in the set.
                    for (const RightParent& parent : parents) {
                        if (has(at_ends, parent.lhs)) add_closure(parent.left);
                    }
                    continue;
                }
                // Only left-hand sides predicted there: found by search in the
                // rules, which are ordered by left-hand side.
                const auto lhs_set = grammar.parent_set_ending_with(right);
                for (std::size_t x = 0; x < words; ++x) {
                    for (std::uint64_t both = at_ends[x] & lhs_set[x]; both != 0; both &= both - 1) {
                        const SymbolId lhs = static_cast<SymbolId>((x << 6) + static_cast<std::size_t>(std::countr_zero(both)));
                        auto parent = std::lower_bound(parents.begin(), parents.end(), lhs,
                                                       [](const RightParent& p, SymbolId s) { return p.lhs < s; });
                        for (; parent != parents.end() && parent->lhs == lhs; ++parent) add_closure(parent->left);
                    }
                }
            } else {
                // Many ends: test each left-hand side's predicted ends against the row.
                for (std::size_t r = 0; r < parents.size();) {
                    const SymbolId lhs = parents[r].lhs;
                    std::size_t group_end = r + 1;
                    while (group_end < parents.size() && parents[group_end].lhs == lhs) ++group_end;
                    bool meets = false;
                    for (std::size_t w = 0; w < row_words && !meets; ++w) {
                        meets = (row_word(w) & allowed_word(lhs, row.first_word + w)) != 0;
                    }
                    if (meets) {
                        for (; r < group_end; ++r) add_closure(parents[r].left);
                    }
                    r = group_end;
                }
            }
        }
    }
    // Narrow right parts: symbols of the character at i + 1 that are predicted there.
    for (const LexicalEntry& entry : grammar.lexical_entries(characters_[next])) {
        if (grammar.is_wide(entry.symbol) || !predicted(entry.symbol, next)) continue;
        for (const RightParent& parent : grammar.rules_ending_with(entry.symbol)) {
            if (predicted(parent.lhs, next)) add_closure(parent.left);
        }
    }
}

}  // namespace engine
