"""Productions with counts, as the structure induction builds them.

Nonterminals are numbers while the grammar is built; `finish` drops what
derives nothing or cannot be reached, and `named` gives the rest readable
names from what they derive and orders the productions top-down from the
start symbol.
"""

from __future__ import annotations

import re
from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass

from ...grammar.engine_form import Nonterminal
from ...grammar.model import Grammar

Symbol = int | str  # a nonterminal number, or a terminal string


@dataclass(frozen=True)
class CountedRule:
    lhs: int
    rhs: tuple[Symbol, ...]
    count: int


class RuleBuilder:
    def __init__(self) -> None:
        self.hints: list[str] = []
        self.rules: list[CountedRule] = []

    def nonterminal(self, hint: str) -> int:
        """A new nonterminal; `hint` is a name to fall back on."""
        self.hints.append(hint)
        return len(self.hints) - 1

    def add(self, lhs: int, rhs: Sequence[Symbol], count: int = 1) -> None:
        """A production used `count` times in the training lines; one never used
        is left out (the fallback writes what no production here can)."""
        if count > 0:
            self.rules.append(CountedRule(lhs, tuple(rhs), int(count)))


@dataclass(frozen=True)
class CountedGrammar:
    """Productions with their counts over named nonterminals, start first,
    listed top-down (breadth first from the start symbol)."""

    start: str
    rules: tuple[tuple[str, tuple[tuple[str, bool], ...], int], ...]  # lhs, (symbol, is terminal)..., count

    @property
    def nonterminals(self) -> tuple[str, ...]:
        return tuple(dict.fromkeys(lhs for lhs, _, _ in self.rules))


def finish(builder: RuleBuilder, start: int, last: Sequence[int] = ()) -> list[CountedRule]:
    """The rules that derive something and are reachable from `start`, merged
    where a production was added twice, listed breadth first from `start`; the
    nonterminals in `last` (a fallback) and what only they reach come after the
    rest, so that a reader meets the structure first."""
    productive: set[int] = set()
    changed = True
    while changed:
        changed = False
        for rule in builder.rules:
            if rule.lhs not in productive and all(not isinstance(x, int) or x in productive for x in rule.rhs):
                productive.add(rule.lhs)
                changed = True
    by_lhs: dict[int, Counter[tuple[Symbol, ...]]] = {}
    for rule in builder.rules:
        if all(not isinstance(x, int) or x in productive for x in rule.rhs):
            by_lhs.setdefault(rule.lhs, Counter())[rule.rhs] += rule.count
    order = [start]
    seen = {start} | set(last)
    deferred = list(last)
    k = 0
    while k < len(order) or deferred:
        if k == len(order):
            order.append(deferred.pop(0))
        for rhs in by_lhs.get(order[k], Counter()):
            for x in rhs:
                if isinstance(x, int) and x not in seen:
                    seen.add(x)
                    order.append(x)
        k += 1
    # A deferred nonterminal nothing reaches is left out, as any other.
    reached = {x for rhs in (r for lhs in order for r in by_lhs.get(lhs, Counter())) for x in rhs}
    order = [x for x in order if x == start or x in reached]
    return [CountedRule(lhs, rhs, n) for lhs in order for rhs, n in by_lhs.get(lhs, Counter()).items()]


def normal_form_size(rules: Sequence[CountedRule]) -> int:
    """At most how many productions the grammar's normal form has: a unit
    production A -> B stands there for every production B has, its own unit
    productions replaced in turn (a unit cycle adds nothing more)."""
    by_lhs: dict[int, list[tuple[Symbol, ...]]] = {}
    for rule in rules:
        by_lhs.setdefault(rule.lhs, []).append(rule.rhs)
    sizes: dict[int, int] = {}

    def size(symbol: int, on_way: set[int]) -> int:
        if symbol in sizes:
            return sizes[symbol]
        on_way.add(symbol)
        total = 0
        for rhs in by_lhs.get(symbol, ()):
            if len(rhs) == 1 and isinstance(rhs[0], int):
                total += 0 if rhs[0] in on_way else size(rhs[0], on_way)
            else:
                total += 1
        on_way.discard(symbol)
        sizes[symbol] = total
        return total

    return sum(size(symbol, set()) for symbol in by_lhs)


def example_yield(rules: Sequence[CountedRule], limit: int = 12) -> dict[int, str]:
    """A short string each nonterminal derives: its most used production, with
    the examples of the nonterminals in it (cycles cut short)."""
    best: dict[int, CountedRule] = {}
    for rule in rules:
        if rule.lhs not in best or rule.count > best[rule.lhs].count:
            best[rule.lhs] = rule
    # The examples are built bottom-up: a nonterminal gets one once every
    # nonterminal of some production of it has one, preferring its most used.
    done: dict[int, str] = {}
    changed = True
    while changed:
        changed = False
        for rule in sorted(rules, key=lambda r: -r.count):
            if rule.lhs in done:
                continue
            if all(not isinstance(x, int) or x in done for x in rule.rhs):
                text = "".join(done[x] if isinstance(x, int) else x for x in rule.rhs)
                done[rule.lhs] = text[:limit]
                changed = True
    return done


_PUNCTUATION = {
    "+": "PLUS", "-": "MINUS", "*": "STAR", "/": "SLASH", "%": "PERCENT", "^": "CARET", ",": "COMMA",
    ";": "SEMI", ":": "COLON", ".": "DOT", "=": "EQ", "|": "BAR", "&": "AMP", "@": "AT", "~": "TILDE",
    "#": "HASH", "!": "BANG", "?": "QUERY", "\\": "BACKSLASH", "$": "DOLLAR", "(": "LP", ")": "RP",
    "[": "LB", "]": "RB", "{": "LC", "}": "RC", "<": "LT", ">": "GT", '"': "DQ", "'": "Q", "`": "BQ",
    " ": "_", "\t": "TAB",
}


def identifier(text: str, limit: int = 20) -> str:
    """`text` as part of a nonterminal name: word characters kept, others named."""
    out: list[str] = []
    for ch in text:
        if ch.isalnum() or ch == "_":
            out.append(ch)
        else:
            out.append(f"_{_PUNCTUATION.get(ch, f'U{ord(ch):04X}')}_")
    return re.sub("_+", "_", "".join(out)).strip("_")[:limit].rstrip("_")


def named(rules: Sequence[CountedRule], hints: Sequence[str], start: int) -> CountedGrammar:
    """Readable unique names: the hint the builder gave, where it ends in "?"
    followed by what the nonterminal derives (`CAT_def`); the start symbol is `S`."""
    examples = example_yield(rules)
    names: dict[int, str] = {}
    used: Counter[str] = Counter()
    for rule in rules:
        if rule.lhs in names:
            continue
        base = "S" if rule.lhs == start else hints[rule.lhs]
        if base.endswith("?"):
            shown = identifier(examples.get(rule.lhs, ""))
            base = f"{base[:-1]}_{shown}" if shown else base[:-1]
        used[base] += 1
        names[rule.lhs] = base if used[base] == 1 else f"{base}_{used[base]}"
    return CountedGrammar(
        names[start],
        tuple(
            (names[r.lhs], tuple((names[x], False) if isinstance(x, int) else (x, True) for x in r.rhs), r.count)
            for r in rules
        ),
    )


def as_grammar(counted: CountedGrammar) -> Grammar:
    """The productions as a `Grammar` with the probabilities of their counts."""
    productions = [
        (lhs, [symbol if terminal else Nonterminal(symbol) for symbol, terminal in rhs]) for lhs, rhs, _ in counted.rules
    ]
    terminals = dict.fromkeys(symbol for _, rhs, _ in counted.rules for symbol, terminal in rhs if terminal)
    totals: Counter[str] = Counter()
    for lhs, _, count in counted.rules:
        totals[lhs] += count
    probabilities = [count / totals[lhs] for lhs, _, count in counted.rules]
    return Grammar(productions, list(terminals), counted.start, probabilities=probabilities)
