// pcfg_bench — times the weighted parser and the corpus coder on the workloads of
// workloads.hpp and prints a table. Timings only: nothing here checks results
// beyond what the measurements need.
//
//   pcfg_bench [SECONDS_PER_MEASUREMENT [word|large|character|long]]
//   pcfg_bench dump DIRECTORY      (the word-level workload, for nltk_compare.py)
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "coding/data_code.hpp"
#include "core/cnf_conversion.hpp"
#include "parser/cyk_parser.hpp"
#include "core/utf8.hpp"
#include "pcfg/corpus_runs.hpp"
#include "pcfg/pcfg_parser.hpp"
#include "pcfg/sampler.hpp"
#include "workloads.hpp"

namespace {

using namespace engine;
using namespace engine::pcfg;

// Measurement budget in CPU seconds for rate(). main replaces it with atof(argv[1]), so an
// argument that is not a number gives 0, and each rate() call then times a single item.
double seconds_per_measurement = 2.0;

// A workload grammar made ready: CNF rules, weights from the quantised
// probabilities (12-bit frequencies per left-hand side), the parser's grammar and
// the coder's.
struct Prepared {
    // Kept after preparation because word_sentences and dump_word_workload sample from, or print,
    // the original productions, probabilities and start symbol.
    bench::Pcfg source;
    // The CNF rules, also handed to CykParser for the boolean comparisons.
    std::vector<TaggedRule> rules;
    // One frequency per source production, in source order rather than CNF rule order.
    std::vector<std::uint32_t> frequencies;
    // log2 of each frequency's share of its left-hand side's total, indexed like frequencies.
    std::vector<double> weights;
    WeightedGrammar grammar;
    coding::CodingGrammar coding;
};

// Builds the weighted grammar from the CNF rules but the coding grammar from the source
// productions. Both grammars use nonterminal numbers taken from the order in which left-hand sides
// first appear.
Prepared prepare(bench::Pcfg source, UnitKind units) {
    auto converted = to_cnf_tagged(source.productions, source.terminals);
    std::vector<TaggedRule> rules = std::move(converted).value();
    // Frequencies per left-hand side, and the weights they make.
    std::vector<std::string> names;
    // lhs_of[p] is the index in names of production p's left-hand side, found by linear search.
    // For example, productions with left-hand sides S, NP, S give names {S, NP} and lhs_of {0, 1,
    // 0}.
    std::vector<std::uint32_t> lhs_of;
    for (const Production& p : source.productions) {
        std::size_t at = 0;
        while (at < names.size() && names[at] != p.lhs) ++at;
        if (at == names.size()) names.push_back(p.lhs);
        lhs_of.push_back(static_cast<std::uint32_t>(at));
    }
    const std::vector<std::uint32_t> frequencies = coding::quantize_frequencies(source.probabilities, 12);
    std::vector<double> totals(names.size(), 0.0);
    // Sums the quantised frequencies per left-hand side, so the weights below renormalise after
    // quantisation rather than reusing the source probabilities.
    for (std::size_t p = 0; p < frequencies.size(); ++p) totals[lhs_of[p]] += frequencies[p];
    std::vector<double> weights;
    // Example: two productions of one left-hand side with frequencies 3 and 1 give a total of 4,
    // so their weights are log2(0.75) ≈ -0.415 and log2(0.25) = -2.
    for (std::size_t p = 0; p < frequencies.size(); ++p) weights.push_back(std::log2(frequencies[p] / totals[lhs_of[p]]));
    std::vector<coding::CodingProduction> coding_productions;
    for (std::size_t p = 0; p < source.productions.size(); ++p) {
        coding::CodingProduction cp;
        cp.lhs = lhs_of[p];
        cp.frequency = frequencies[p];
        // A right-hand-side symbol in the terminal set is coded as its text; any other symbol is
        // coded by its left-hand-side index from names.
        for (const Symbol& symbol : source.productions[p].rhs) {
            coding::CodingSymbol s;
            if (source.terminals.contains(symbol)) {
                s.kind = coding::CodingSymbol::Kind::terminal;
                s.text = symbol;
            } else {
                s.kind = coding::CodingSymbol::Kind::nonterminal;
                std::size_t at = 0;
                while (at < names.size() && names[at] != symbol) ++at;
                s.nonterminal = static_cast<std::uint32_t>(at);
            }
            cp.rhs.push_back(std::move(s));
        }
        coding_productions.push_back(std::move(cp));
    }
    // The start symbol's index among the left-hand sides, which CodingGrammar::build takes as a
    // number.
    std::size_t start = 0;
    while (names[start] != source.start) ++start;
    PcfgSource weighted;
    // A copy, because rules is moved into the returned Prepared afterwards.
    weighted.rules = rules;
    weighted.start = source.start;
    weighted.viterbi_weights = weights;
    weighted.units = units;
    auto grammar = WeightedGrammar::build(weighted);
    auto coding = coding::CodingGrammar::build(std::move(coding_productions), static_cast<std::uint32_t>(names.size()),
                                               static_cast<std::uint32_t>(start), units);
    // frequencies is const, so it is copied into the result rather than moved.
    return Prepared{std::move(source), std::move(rules), frequencies, std::move(weights), std::move(grammar).value(),
                    std::move(coding).value()};
}

// The machine is shared: times are this thread's CPU time, not wall time.
double cpu_seconds() {
    // POSIX per-thread CPU clock: time the thread spends descheduled is not counted.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Runs `work` over items 0, 1, ... (cycling) until the time is up; items per second.
double rate(std::size_t items, const std::function<void(std::size_t)>& work) {
    // Always does at least one call, and cycles through the items. items must be nonzero because
    // of done % items.
    const double started = cpu_seconds();
    std::size_t done = 0;
    double elapsed = 0.0;
    do {
        work(done % items);
        ++done;
        elapsed = cpu_seconds() - started;
    } while (elapsed < seconds_per_measurement && done < 100 * items);
    // The run stops when the budget is spent or after 100 full passes over the items. Example:
    // with 500 items and 2 s, 1 ms calls stop on time after about 2000 calls (1000/s), while 10 µs
    // calls stop at 50000 calls after about 0.5 s.
    return static_cast<double>(done) / elapsed;
}

// One untimed-for-variance run, so the figure includes any first-use cost inside work.
double time_once(const std::function<void()>& work) {
    const double started = cpu_seconds();
    work();
    return cpu_seconds() - started;
}

// Deterministic: seeds 1, 2, … each draw 200 token samples of at most 40 tokens. Only samples of
// at least 10 tokens are kept, until count is reached.
std::vector<std::vector<std::string>> word_sentences(const bench::Pcfg& g, std::size_t count) {
    SamplerSource source{g.productions, g.probabilities, &g.terminals, g.start, UnitKind::tokens};
    const Sampler sampler = Sampler::build(source).value();
    SampleLimits limits;
    limits.max_length = 40;
    std::vector<std::vector<std::string>> out;
    for (std::uint64_t seed = 1; out.size() < count; ++seed) {
        auto samples = sampler.sample(200, seed, limits);
        for (Sample& s : samples.value()) {
            if (s.length >= 10 && out.size() < count) out.push_back(std::move(s.tokens));
        }
    }
    return out;
}

// Concatenates sampled pieces of up to 24 characters into lines of at most length bytes, because
// std::string::size counts bytes.
std::vector<std::string> character_lines(const bench::Pcfg& g, std::size_t count, std::size_t length) {
    SamplerSource source{g.productions, g.probabilities, &g.terminals, g.start, UnitKind::characters};
    const Sampler sampler = Sampler::build(source).value();
    SampleLimits limits;
    limits.max_length = 24;
    // One draw at seed 11 of count*length/3 pieces. For 2000 lines of 80 bytes that is 53333
    // pieces.
    const auto pieces = sampler.sample(count * length / 3, 11, limits).value();
    std::vector<std::string> out;
    std::string line;
    for (const Sample& piece : pieces) {
        // A piece that would overflow closes the current line and then starts the next one. If the
        // pieces run out first, fewer than count lines are returned, and the unfinished last line
        // is not added.
        if (line.size() + piece.text.size() > length) {
            out.push_back(line);
            line.clear();
            if (out.size() == count) break;
        }
        line += piece.text;
    }
    return out;
}

// Prints one Markdown table row. The value and unit together fill the 22-character "rate" column
// of the header.
void row(const char* what, double value, const char* unit) { std::printf("| %-58s | %12.1f %-9s |\n", what, value, unit); }

void word_benchmarks(std::size_t words_per_class, std::size_t rules_per_phrase) {
    // Grammar seed 5. With the arguments (50, 30), this matches the workload that
    // dump_word_workload writes.
    Prepared g = prepare(bench::word_grammar(5, words_per_class, rules_per_phrase), UnitKind::tokens);
    const auto sentences = word_sentences(g.source, 500);
    std::vector<std::vector<std::string_view>> views;
    std::size_t tokens = 0;
    for (const auto& s : sentences) {
        // The views point into sentences, which stays alive for the whole function.
        views.emplace_back(s.begin(), s.end());
        tokens += s.size();
    }
    std::printf("\nword-level PCFG: %zu productions, %zu CNF rules, %zu symbols; %zu sentences, %.1f tokens on average\n",
                g.source.productions.size(), g.rules.size(), g.grammar.symbol_count(), sentences.size(),
                static_cast<double>(tokens) / sentences.size());
    std::printf("| %-58s | %22s |\n", "measurement", "rate");
    std::printf("|---|---:|\n");
    PcfgParser parser(g.grammar);
    std::size_t parsed = 0, items = 0;
    for (const auto& v : views) {
        // Untimed pass that counts the sentences that parse and averages the chart size taken from
        // last_item_count after each parse.
        parsed += parser.most_probable(Units::of_tokens(v)).has_value();
        items += parser.last_item_count();
    }
    std::printf("(%zu of %zu sentences parse; %.0f chart items per sentence)\n", parsed, views.size(),
                static_cast<double>(items) / views.size());
    Derivation d;
    // One Derivation object is reused across calls, so the timed loop reuses its storage.
    row("most probable derivation", rate(views.size(), [&](std::size_t i) { parser.most_probable(Units::of_tokens(views[i]), d); }), "lines/s");
    // The filter is switched off again right after this row, so every later row measures the
    // unfiltered parser.
    parser.filter_by_boolean_chart(true);
    row("most probable derivation, boolean chart first", rate(views.size(), [&](std::size_t i) { parser.most_probable(Units::of_tokens(views[i]), d); }), "lines/s");
    parser.filter_by_boolean_chart(false);
    row("inside probability", rate(views.size(), [&](std::size_t i) { parser.inside(Units::of_tokens(views[i])); }), "lines/s");
    // One expected count per source production, sized from weights.
    std::vector<double> counts(g.weights.size());
    row("expected uses (inside-outside)", rate(views.size(), [&](std::size_t i) { parser.expected_counts(Units::of_tokens(views[i]), counts); }), "lines/s");
    row("10 best derivations", rate(views.size(), [&](std::size_t i) { parser.k_best(Units::of_tokens(views[i]), 10); }), "lines/s");
    row("number of derivations", rate(views.size(), [&](std::size_t i) { parser.count(Units::of_tokens(views[i])); }), "lines/s");
}

void character_benchmarks() {
    Prepared g = prepare(bench::character_grammar(3), UnitKind::characters);
    const auto lines = character_lines(g.source, 2000, 80);
    std::vector<std::string_view> views(lines.begin(), lines.end());
    std::size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size();
    std::printf("\ncharacter-level grammar: %zu productions, %zu CNF rules, %zu symbols; %zu lines of %.1f characters\n",
                g.source.productions.size(), g.rules.size(), g.grammar.symbol_count(), lines.size(),
                static_cast<double>(bytes) / lines.size());
    std::printf("| %-58s | %22s |\n", "measurement", "rate");
    std::printf("|---|---:|\n");
    PcfgParser parser(g.grammar);
    // UTF-8 is decoded once here, so decoding stays outside the timed loops. The boolean CykParser
    // below takes the raw lines instead.
    std::vector<std::vector<std::uint32_t>> code_points(lines.size());
    std::size_t items = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        utf8::decode(lines[i], code_points[i]);
        parser.most_probable(Units::characters(code_points[i]));
        items += parser.last_item_count();
    }
    std::printf("(%.0f chart items per line)\n", static_cast<double>(items) / lines.size());
    Derivation d;
    row("most probable derivation", rate(lines.size(), [&](std::size_t i) { parser.most_probable(Units::characters(code_points[i]), d); }), "lines/s");
    parser.filter_by_boolean_chart(true);
    row("most probable derivation, boolean chart first", rate(lines.size(), [&](std::size_t i) { parser.most_probable(Units::characters(code_points[i]), d); }), "lines/s");
    parser.filter_by_boolean_chart(false);
    // The start symbol is given as "S", which is character_grammar's start.
    CykParser boolean(g.rules, "S");
    row("(boolean parse_cnf derivation, for comparison)", rate(lines.size(), [&](std::size_t i) { boolean.parse(lines[i]); }), "lines/s");
    row("inside probability", rate(lines.size(), [&](std::size_t i) { parser.inside(Units::characters(code_points[i])); }), "lines/s");
    row("10 best derivations", rate(lines.size(), [&](std::size_t i) { parser.k_best(Units::characters(code_points[i]), 10); }), "lines/s");

    // The corpus code: parse, code, decode.
    std::vector<std::vector<std::uint32_t>> derivations(lines.size());
    // Each line's input to the coder: its text, whether it is escaped whole, and its derivation,
    // which points at the storage in derivations.
    std::vector<coding::LineToCode> to_code(lines.size());
    ViterbiTotals totals;
    const double parse_seconds = time_once([&] {
        // viterbi_corpus calls back once per line with its outcome. Escaped lines get an empty
        // derivation, and only the lines' derivation tags are coded.
        totals = viterbi_corpus(parser, views, [&](std::size_t line, const LineOutcome& outcome) {
            to_code[line].text = views[line];
            to_code[line].escaped = outcome.escaped;
            derivations[line].clear();
            if (!outcome.escaped) {
                // Negative tags are dropped; only non-negative tags become production numbers for
                // the coder.
                for (const std::int32_t tag : outcome.derivation->tags) {
                    if (tag >= 0) derivations[line].push_back(static_cast<std::uint32_t>(tag));
                }
            }
            to_code[line].derivation = derivations[line];
        });
    });
    std::vector<std::uint8_t> code;
    // Encoding and decoding are each timed once. decoded.texts is later compared with lines to
    // report whether the round trip is exact.
    const double code_seconds = time_once([&] { code = coding::encode_lines(g.coding, to_code).value(); });
    coding::DecodedLines decoded;
    const double decode_seconds = time_once([&] { decoded = coding::decode_lines(g.coding, code).value(); });
    // Overhead is the coded size against this figure. Example: 1000 code bytes is 8000 bits, and
    // with data_bits 7900 the overhead is 100·100/7900 ≈ 1.2658%.
    const double data_bits = totals.cost.data_bits();
    // Megabytes of 10^6 bytes of line text, used for all four throughput rows.
    const double mb = static_cast<double>(bytes) / 1e6;
    row("compress: parse the corpus (MB/s)", mb / parse_seconds, "MB/s");
    row("compress: code the derivations (MB/s)", mb / code_seconds, "MB/s");
    row("compress, both (MB/s)", mb / (parse_seconds + code_seconds), "MB/s");
    row("decompress (MB/s)", mb / decode_seconds, "MB/s");
    std::printf("code: %zu bytes = %.0f bits; data_bits %.1f; overhead %.4f%%; %s; %llu lines escaped whole, %.3f bits per byte\n",
                code.size(), 8.0 * code.size(), data_bits, 100.0 * (8.0 * code.size() - data_bits) / data_bits,
                decoded.texts == lines ? "round trip exact" : "ROUND TRIP DIFFERS",
                static_cast<unsigned long long>(totals.cost.escaped_lines), data_bits / static_cast<double>(bytes));
}

void long_text_benchmarks() {
    std::printf("\nlong texts: one line each\n");
    std::printf("| %-44s | %9s | %10s | %12s | %12s |\n", "text", "characters", "seconds", "chart items", "bytes held");
    std::printf("|---|---:|---:|---:|---:|\n");
    // Both grammars are prepared once and reused for the 10000- and 100000-character texts, each
    // text generated with seed 9.
    Prepared json = prepare(bench::json_grammar(), UnitKind::characters);
    Prepared arithmetic = prepare(bench::arithmetic_grammar(), UnitKind::characters);
    for (const std::size_t length : {10000, 100000}) {
        for (const bool is_json : {true, false}) {
            Prepared& g = is_json ? json : arithmetic;
            const std::string text = is_json ? bench::json_text(9, length) : bench::arithmetic_text(9, length);
            std::vector<std::uint32_t> cps;
            utf8::decode(text, cps);
            // A fresh parser for each text, so the item counts and bytes_held figures reported for
            // it come only from runs on that text.
            PcfgParser parser(g.grammar);
            bool parsed = false;
            const double seconds = time_once([&] { parsed = parser.most_probable(Units::characters(cps)).has_value(); });
            char what[64];
            std::snprintf(what, sizeof what, "%s, most probable%s", is_json ? "JSON" : "arithmetic", parsed ? "" : " (NO PARSE)");
            std::printf("| %-44s | %9zu | %10.3f | %12zu | %12zu |\n", what, cps.size(), seconds, parser.last_item_count(), parser.bytes_held());
            // release is called between runs, and each row's item count and bytes_held are read
            // right after its own parse.
            parser.release();
            parser.filter_by_boolean_chart(true);
            const double filtered_seconds = time_once([&] { parsed = parser.most_probable(Units::characters(cps)).has_value(); });
            std::snprintf(what, sizeof what, "%s, most probable, boolean chart first", is_json ? "JSON" : "arithmetic");
            std::printf("| %-44s | %9zu | %10.3f | %12zu | %12zu |\n", what, cps.size(), filtered_seconds, parser.last_item_count(), parser.bytes_held());
            parser.release();
            parser.filter_by_boolean_chart(false);
            const double inside_seconds = time_once([&] { parser.inside(Units::characters(cps)); });
            std::snprintf(what, sizeof what, "%s, inside", is_json ? "JSON" : "arithmetic");
            std::printf("| %-44s | %9zu | %10.3f | %12zu | %12zu |\n", what, cps.size(), inside_seconds, parser.last_item_count(), parser.bytes_held());
            // Parses the undecoded text and reports chart_bytes; the chart items column is left
            // blank for this row.
            CykParser boolean(g.rules, "S");
            const double boolean_seconds = time_once([&] { boolean.parse(text); });
            std::snprintf(what, sizeof what, "%s, boolean parse_cnf", is_json ? "JSON" : "arithmetic");
            std::printf("| %-44s | %9zu | %10.3f | %12s | %12zu |\n", what, cps.size(), boolean_seconds, "", boolean.chart_bytes());
        }
    }
}

}  // namespace

// Writes the word-level workload for nltk_compare.py: the grammar with the
// probabilities the weights come from (quantised), in NLTK's notation; the
// sentences, one a line; and each sentence's most probable log2 probability.
void dump_word_workload(const std::string& directory) {
    // word_grammar(5) with its defaults (50, 30) and 500 sentences is the same workload as
    // word_benchmarks(50, 30).
    Prepared g = prepare(bench::word_grammar(5), UnitKind::tokens);
    const auto sentences = word_sentences(g.source, 500);
    std::FILE* grammar = std::fopen((directory + "/grammar.pcfg").c_str(), "w");
    // The start symbol's productions first: NLTK takes the first left-hand side as the start.
    for (const bool start : {true, false}) {
        // This loop runs twice, first writing only the start symbol's productions and then all the
        // others, keeping their source order within each pass.
        for (std::size_t p = 0; p < g.source.productions.size(); ++p) {
            const Production& production = g.source.productions[p];
            if ((production.lhs == g.source.start) != start) continue;
            std::fprintf(grammar, "%s ->", production.lhs.c_str());
            for (const Symbol& symbol : production.rhs) {
                std::fprintf(grammar, g.source.terminals.contains(symbol) ? " '%s'" : " %s", symbol.c_str());
            }
            // Writes exp2 of the weight, that is the quantised, renormalised probability the
            // parser uses, with 17 significant digits so the double can be read back.
            std::fprintf(grammar, " [%.17g]\n", std::exp2(g.weights[p]));
        }
    }
    std::fclose(grammar);
    std::FILE* lines = std::fopen((directory + "/sentences.txt").c_str(), "w");
    std::FILE* best = std::fopen((directory + "/log2_probabilities.txt").c_str(), "w");
    PcfgParser parser(g.grammar);
    for (const auto& sentence : sentences) {
        std::vector<std::string_view> views(sentence.begin(), sentence.end());
        // Tokens are written separated by single spaces, one sentence per line.
        for (std::size_t t = 0; t < sentence.size(); ++t) std::fprintf(lines, t ? " %s" : "%s", sentence[t].c_str());
        std::fprintf(lines, "\n");
        // Each line of log2_probabilities.txt holds the most probable derivation's log2
        // probability and then the inside value, with -inf for a sentence that does not parse.
        const auto derivation = parser.most_probable(Units::of_tokens(views));
        const auto inside = parser.inside(Units::of_tokens(views));
        std::fprintf(best, "%.17g %.17g\n", derivation ? derivation->log2_probability : -INFINITY,
                     inside ? *inside : -INFINITY);
    }
    std::fclose(lines);
    std::fclose(best);
}

int main(int argc, char** argv) {
    // "dump" needs a directory argument; a bare "dump" falls through and is read as a time of 0
    // seconds.
    if (argc > 2 && std::string(argv[1]) == "dump") {
        dump_word_workload(argv[2]);
        return 0;
    }
    if (argc > 1) seconds_per_measurement = std::atof(argv[1]);
    // "word" runs both word-level sizes, "large" runs only the larger one, and any other value
    // runs nothing.
    const std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "word") word_benchmarks(50, 30);
    if (only.empty() || only == "word" || only == "large") word_benchmarks(300, 120);
    if (only.empty() || only == "character") character_benchmarks();
    if (only.empty() || only == "long") long_text_benchmarks();
    return 0;
}
