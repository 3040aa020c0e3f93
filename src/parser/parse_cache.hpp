// parse_cache.hpp — the parse cache of `_engine.parse_cnf`: the last rule list a call
// handed in and the parser prepared for it, so that calls repeating a list skip both.
//
// What is kept between calls, and nothing else: a copy of the last rule list
// (symbols and tags only, no reference to the caller's objects), the start symbol
// of the last parse, and the CykParser prepared for both, with its charts' memory
// when it holds at most 1 MB after a parse and its chart choice's timings. A list
// seen for the first time is not prepared for a string of one or two characters:
// parse_cnf reads such a string off the list directly, and the list is prepared
// once a second call uses it.
//
// Why no result depends on it: a parse's result is a function of the text, the
// rule list and the start symbol alone. The kept parser serves a call only when its
// list is the kept one, symbol for symbol and tag for tag (the Python half of the
// cache, engine_module/parse_cache_lookup.hpp, compares the caller's list in place
// and hands in any list it cannot tell is equal as a new one), and its start symbol
// is the same. A prepared parser gives each string the derivation a fresh one gives,
// whatever it parsed before: its chart choice decides only which chart is filled,
// and every chart gives the same derivation. A parse that throws lets the charts go.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/grammar.hpp"
#include "cyk_parser.hpp"

namespace engine {

class ParseCache {
public:
    // The rule list kept; empty before any is kept.
    std::span<const TaggedRule> rules() const noexcept { return rules_; }
    // Keeps `rules` in place of the list kept so far: the next parse takes it as a
    // new list, even when it equals the old one.
    void keep_rules(std::vector<TaggedRule> rules);

    // parse_cnf(text, rules(), start), call for call.
    std::optional<std::vector<std::int32_t>> parse(std::string_view text, std::string_view start);

private:
    std::vector<TaggedRule> rules_;
    bool rules_used_ = false;  // a parse has used the kept list already
    std::string start_;
    std::optional<CykParser> parser_;  // prepared for rules_ and start_, when present
};

}  // namespace engine
