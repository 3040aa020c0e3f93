// workloads.hpp — the grammars and corpora the weighted-parsing benchmark runs:
// a word-level PCFG of about 1,000 rules with sentences sampled from it, a
// character-level grammar of about 2,000 rules in the shape induced grammars take
// (a lexicon of phrases, digits, brackets, S -> S S), and long JSON and arithmetic
// texts.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/grammar.hpp"
#include "pcfg/random.hpp"

namespace bench {

using engine::Production;
using engine::TerminalSet;

struct Pcfg {
    std::vector<Production> productions;
    std::vector<double> probabilities;  // per production, normalised per left-hand side
    TerminalSet terminals;
    std::string start = "S";
};

inline void normalise(Pcfg& g) {
    std::vector<double> totals;
    std::vector<std::string> names;
    for (std::size_t p = 0; p < g.productions.size(); ++p) {
        std::size_t at = 0;
        while (at < names.size() && names[at] != g.productions[p].lhs) ++at;
        if (at == names.size()) names.push_back(g.productions[p].lhs), totals.push_back(0.0);
        totals[at] += g.probabilities[p];
    }
    for (std::size_t p = 0; p < g.productions.size(); ++p) {
        std::size_t at = 0;
        while (names[at] != g.productions[p].lhs) ++at;
        g.probabilities[p] /= totals[at];
    }
}

// The engine form has no unit productions: A -> B is replaced by A -> x for every
// B -> x, with the product of the probabilities (the grammars here have no unit
// cycles).
inline void eliminate_units(Pcfg& g) {
    for (bool changed = true; changed;) {
        changed = false;
        Pcfg out;
        out.terminals = g.terminals;
        out.start = g.start;
        for (std::size_t p = 0; p < g.productions.size(); ++p) {
            const Production& production = g.productions[p];
            const bool unit = production.rhs.size() == 1 && !g.terminals.contains(production.rhs[0]);
            if (!unit) {
                out.productions.push_back(production);
                out.probabilities.push_back(g.probabilities[p]);
                continue;
            }
            changed = true;
            for (std::size_t q = 0; q < g.productions.size(); ++q) {
                if (g.productions[q].lhs != production.rhs[0]) continue;
                out.productions.push_back({production.lhs, g.productions[q].rhs});
                out.probabilities.push_back(g.probabilities[p] * g.probabilities[q]);
            }
        }
        g = std::move(out);
    }
}

// Twelve word classes of about `words_per_class` words each and twelve phrase
// types of about `rules_per_phrase` productions each over them (2 to 4 symbols, mostly word classes), every phrase
// type with a production of word classes only. Zipf-like word probabilities.
inline Pcfg word_grammar(std::uint64_t seed, std::size_t words_per_class = 50, std::size_t rules_per_phrase = 30) {
    engine::pcfg::Random random(seed);
    Pcfg g;
    const std::vector<std::string> classes{"Det", "N", "V", "Adj", "Adv", "P", "Pron", "Conj", "Num", "Aux", "Neg", "Wh"};
    const std::vector<std::string> phrases{"S", "NP", "VP", "PP", "AP", "SBAR", "NOM", "ADVP", "QP", "CP", "IP", "XP"};
    for (std::size_t c = 0; c < classes.size(); ++c) {
        const std::size_t words = words_per_class - words_per_class / 5 + random.next() % (2 * (words_per_class / 5) + 1);
        for (std::size_t w = 0; w < words; ++w) {
            const std::string word = classes[c].substr(0, 2) + std::to_string(w);
            g.terminals.insert(word);
            g.productions.push_back({classes[c], {word}});
            g.probabilities.push_back(1.0 / static_cast<double>(w + 1));
        }
    }
    for (std::size_t p = 0; p < phrases.size(); ++p) {
        const std::size_t rules = rules_per_phrase - rules_per_phrase / 6 + random.next() % (2 * (rules_per_phrase / 6) + 1);
        for (std::size_t r = 0; r < rules; ++r) {
            Production production{phrases[p], {}};
            const std::size_t length = 2 + random.next() % 3;
            for (std::size_t s = 0; s < length; ++s) {
                const bool phrase = r > 0 && random.next() % 3 == 0;
                production.rhs.push_back(phrase ? phrases[random.next() % phrases.size()]
                                                : classes[random.next() % classes.size()]);
            }
            g.productions.push_back(production);
            g.probabilities.push_back(r == 0 ? 3.0 : 0.2 + random.uniform());
        }
    }
    normalise(g);
    return g;
}

// Lines of words, numbers and bracketed groups: S -> S S | WORD | NUMBER | ' ' |
// '(' S ')' | punctuation; WORD -> one of ~1,800 letter strings (spelled character
// by character); NUMBER -> DIGIT NUMBER | DIGIT. Unit productions are then
// eliminated, as the engine form has none (S takes WORD's strings itself).
inline Pcfg character_grammar(std::uint64_t seed, std::size_t words = 1800) {
    engine::pcfg::Random random(seed);
    Pcfg g;
    const auto terminal = [&](std::string t) {
        g.terminals.insert(t);
        return t;
    };
    const auto add = [&](std::string lhs, std::vector<std::string> rhs, double p) {
        g.productions.push_back({std::move(lhs), std::move(rhs)});
        g.probabilities.push_back(p);
    };
    add("S", {"S", "S"}, 0.45);
    add("S", {"WORD"}, 0.3);
    add("S", {"NUMBER"}, 0.08);
    add("S", {terminal(" ")}, 0.12);
    add("S", {terminal("("), "S", terminal(")")}, 0.02);
    for (const char* p : {",", ".", ";", ":", "-", "'", "\"", "!", "?"}) add("S", {terminal(p)}, 0.03 / 9);
    add("NUMBER", {"DIGIT", "NUMBER"}, 0.4);
    for (int d = 0; d < 10; ++d) add("DIGIT", {terminal(std::string(1, static_cast<char>('0' + d)))}, 0.1);
    add("NUMBER", {"DIGIT"}, 0.6);
    for (char c = 'a'; c <= 'z'; ++c) terminal(std::string(1, c));
    for (std::size_t w = 0; w < words; ++w) {
        const std::size_t length = 2 + random.next() % 7;
        std::vector<std::string> rhs;
        for (std::size_t i = 0; i < length; ++i) rhs.push_back(std::string(1, static_cast<char>('a' + random.next() % 26)));
        add("WORD", rhs, 1.0 / static_cast<double>(w + 1));
    }
    for (char c = 'a'; c <= 'z'; ++c) add("WORD", {std::string(1, c)}, 0.0005);
    normalise(g);
    eliminate_units(g);
    return g;
}

// A JSON value of about `length` characters, written without spaces.
inline std::string json_text(std::uint64_t seed, std::size_t length) {
    engine::pcfg::Random random(seed);
    std::string out;
    std::vector<char> open;
    const auto value = [&](auto&& self, int depth) -> void {
        const auto kind = random.next() % 10;
        if (depth < 6 && kind < 3 && out.size() < length) {
            const bool object = kind == 0;
            out += object ? '{' : '[';
            const std::size_t items = 1 + random.next() % 12;
            for (std::size_t i = 0; i < items && out.size() < length; ++i) {
                if (i > 0) out += ',';
                if (object) out += "\"k" + std::to_string(random.next() % 100) + "\":";
                self(self, depth + 1);
            }
            out += object ? '}' : ']';
        } else if (kind < 6) {
            out += std::to_string(random.next() % 100000);
        } else if (kind < 9) {
            out += "\"s" + std::to_string(random.next() % 1000) + "\"";
        } else {
            out += random.next() % 2 == 0 ? "true" : "null";
        }
    };
    out += '[';
    while (out.size() < length) {
        if (out.size() > 1) out += ',';
        value(value, 0);
    }
    out += ']';
    return out;
}

inline Pcfg json_grammar() {
    Pcfg g;
    const auto t = [&](std::string s) {
        g.terminals.insert(s);
        return s;
    };
    const auto add = [&](std::string lhs, std::vector<std::string> rhs) {
        g.productions.push_back({std::move(lhs), std::move(rhs)});
        g.probabilities.push_back(1.0);
    };
    add("S", {t("["), "ELEMENTS", t("]")});
    add("VALUE", {t("["), "ELEMENTS", t("]")});
    add("VALUE", {t("{"), "MEMBERS", t("}")});
    add("VALUE", {"NUMBER"});
    add("VALUE", {t("\""), "CHARS", t("\"")});
    add("VALUE", {t("t"), t("r"), t("u"), t("e")});
    add("VALUE", {t("n"), t("u"), t("l"), t("l")});
    add("ELEMENTS", {"VALUE", "MORE"});
    add("ELEMENTS", {"VALUE"});
    add("MORE", {t(","), "ELEMENTS"});
    add("MEMBERS", {"PAIR", "MOREPAIRS"});
    add("MEMBERS", {"PAIR"});
    add("MOREPAIRS", {t(","), "MEMBERS"});
    add("PAIR", {t("\""), "CHARS", t("\""), t(":"), "VALUE"});
    add("NUMBER", {"DIGIT", "NUMBER"});
    add("NUMBER", {"DIGIT"});
    add("CHARS", {"CHAR", "CHARS"});
    add("CHARS", {"CHAR"});
    for (char c = '0'; c <= '9'; ++c) add("DIGIT", {t(std::string(1, c))});
    for (char c = '0'; c <= '9'; ++c) add("CHAR", {t(std::string(1, c))});
    for (const char c : {'k', 's'}) add("CHAR", {t(std::string(1, c))});
    normalise(g);
    eliminate_units(g);
    return g;
}

// Left-recursive arithmetic: E -> E '+' T | T ; T -> T '*' F | F ; F -> '(' E ')' | N.
inline Pcfg arithmetic_grammar() {
    Pcfg g;
    const auto t = [&](std::string s) {
        g.terminals.insert(s);
        return s;
    };
    const auto add = [&](std::string lhs, std::vector<std::string> rhs) {
        g.productions.push_back({std::move(lhs), std::move(rhs)});
        g.probabilities.push_back(1.0);
    };
    add("S", {"E"});
    add("E", {"E", t("+"), "T"});
    add("E", {"T"});
    add("T", {"T", t("*"), "F"});
    add("T", {"F"});
    add("F", {t("("), "E", t(")")});
    add("F", {"N"});
    for (char c = '0'; c <= '9'; ++c) add("N", {t(std::string(1, c)), "N"});
    for (char c = '0'; c <= '9'; ++c) add("N", {t(std::string(1, c))});
    normalise(g);
    eliminate_units(g);
    return g;
}

inline std::string arithmetic_text(std::uint64_t seed, std::size_t length) {
    engine::pcfg::Random random(seed);
    std::string out;
    const auto expression = [&](auto&& self, int depth) -> void {
        const std::size_t terms = 1 + random.next() % 6;
        for (std::size_t i = 0; i < terms; ++i) {
            if (i > 0) out += random.next() % 2 == 0 ? '+' : '*';
            if (depth < 4 && random.next() % 5 == 0) {
                out += '(';
                self(self, depth + 1);
                out += ')';
            } else {
                out += std::to_string(random.next() % 1000);
            }
        }
    };
    while (out.size() < length) {
        if (!out.empty()) out += '+';
        expression(expression, 0);
    }
    return out;
}

}  // namespace bench
