/*
 * Converts natural productions into rules of at most two right-hand symbols, each tagged with the
 * index of its production. A production with one right-hand symbol passes through unchanged. In a
 * longer one, each terminal is first replaced by a pre-terminal, which is made once per terminal
 * and reused for the rest of the call; the result is then folded left into chain rules.
 * Pre-terminals and chain links share one name counter, so with terminals {a, c}, X -> a B c
 * yields _AUX1 -> a, _AUX2 -> c, _AUX3 -> _AUX1 B, then X -> _AUX3 _AUX2.
 */
#include "cnf_conversion.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace engine {
namespace {

class Converter {
public:
    Converter(const TerminalSet& terminals, std::vector<TaggedRule>& out)
        : terminals_(terminals), out_(out) {}

    // The symbol a right-hand side of two or more symbols uses in place of `symbol`.
    Symbol map_symbol(const Symbol& symbol) {
        // Nonterminals stay as they are, and so does every symbol when the terminal set is empty.
        if (terminals_.empty() || !terminals_.contains(symbol)) return symbol;
        if (const auto found = preterminals_.find(symbol); found != preterminals_.end()) {
            return found->second;
        }
        Symbol name = next_aux_name();
        preterminals_.emplace(symbol, name);
        out_.push_back(TaggedRule{name, {symbol}, kAuxiliaryTag});
        return name;
    }

    Symbol next_aux_name() {
        ++aux_counter_;
        return "_AUX" + std::to_string(aux_counter_);
    }

private:
    const TerminalSet& terminals_;
    std::vector<TaggedRule>& out_;
    std::unordered_map<Symbol, Symbol, StringHash, std::equal_to<>> preterminals_;
    std::uint64_t aux_counter_ = 0;
};

}  // namespace

Outcome<std::vector<TaggedRule>> to_cnf_tagged(std::span<const Production> productions,
                                               const TerminalSet& terminals) {
    std::vector<TaggedRule> out;
    // The reservation only sizes the vector up front; productions with long right-hand sides still
    // grow it past this.
    out.reserve(productions.size() * 2);
    Converter converter(terminals, out);
    std::vector<Symbol> mapped;

    for (std::size_t index = 0; index < productions.size(); ++index) {
        const Production& production = productions[index];
        const auto tag = static_cast<std::int32_t>(index);
        const std::size_t length = production.rhs.size();
        // An empty right-hand side ends the whole call with a fault, and rules already produced
        // for earlier productions are discarded.
        if (length == 0) return make_fault(kEmptyRhsFault);
        if (length == 1) {
            out.push_back(TaggedRule{production.lhs, {production.rhs[0]}, tag});
            continue;
        }
        mapped.clear();
        for (const Symbol& symbol : production.rhs) mapped.push_back(converter.map_symbol(symbol));
        Symbol prev = std::move(mapped[0]);
        // The loop runs length - 2 times, so a two-symbol production gets no chain rule, and only
        // the final rule carries the production's tag.
        for (std::size_t i = 1; i + 1 < length; ++i) {
            Symbol link = converter.next_aux_name();
            out.push_back(TaggedRule{link, {std::move(prev), std::move(mapped[i])}, kAuxiliaryTag});
            prev = std::move(link);
        }
        out.push_back(TaggedRule{production.lhs, {std::move(prev), std::move(mapped[length - 1])}, tag});
    }
    return out;
}

}  // namespace engine
