#include "parse_cache.hpp"

#include <cstddef>
#include <utility>

#include "core/utf8.hpp"

namespace engine {
namespace {

// A chart holding more than this after a parse is not kept between calls.
constexpr std::size_t kKeptChartBytes = std::size_t{1} << 20;

bool at_most_two_characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size() && count <= 2; ++count) utf8::next_code_point(text, pos);
    return count <= 2;
}

}  // namespace

void ParseCache::keep_rules(std::vector<TaggedRule> rules) {
    rules_ = std::move(rules);
    rules_used_ = false;
    parser_.reset();
}

std::optional<std::vector<std::int32_t>> ParseCache::parse(std::string_view text, std::string_view start) {
    if (!parser_.has_value() || start != start_) {
        // Strings of one or two characters need no prepared grammar, unless the
        // caller is seen to repeat its list.
        const bool repeated = rules_used_;
        rules_used_ = true;
        if (!repeated && at_most_two_characters(text)) return parse_cnf(text, rules_, start);
        parser_.reset();
        parser_.emplace(rules_, start);
        start_.assign(start);
    }
    std::optional<std::vector<std::int32_t>> tags;
    try {
        tags = parser_->parse(text);
    } catch (...) {
        parser_->release_chart();
        throw;
    }
    if (parser_->chart_bytes() > kKeptChartBytes) parser_->release_chart();
    return tags;
}

}  // namespace engine
