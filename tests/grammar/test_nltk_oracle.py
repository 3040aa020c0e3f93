"""The normalised engine form against NLTK's chart parser on textbook grammars.

Over a few hundred generated strings per grammar (derivations, their one-character
edits and random strings; fixed seeds), the engine accepts exactly what NLTK
accepts, with the characters as tokens, and the tree it reports is one of NLTK's.
"""

from __future__ import annotations

import itertools
import random

import pytest

nltk = pytest.importorskip("nltk")

from grammar_engine.grammar.engine_form import Nonterminal, engine_form  # noqa: E402

GRAMMARS = {
    "arithmetic": """
        E -> E '+' T | T
        T -> T '*' F | F
        F -> '(' E ')' | N
        N -> N G | G
        G -> '0' | '1' | '2'
    """,
    "english": """
        S -> NP ' ' VP
        NP -> Det ' ' Nom | Name
        Nom -> Adj ' ' Nom | N
        VP -> V | V ' ' NP | VP ' ' Adv
        Det -> 'a' | 't' 'h' 'e'
        N -> 'c' 'a' 't' | 'd' 'o' 'g'
        Adj -> 'b' 'i' 'g' | 'r' 'e' 'd'
        Name -> 'b' 'o' 'b'
        V -> 's' 'a' 'w' | 'r' 'a' 'n'
        Adv -> 'n' 'o' 'w'
    """,
    "unit cycle": """
        S -> A | S '+' A
        A -> B | 'a'
        B -> A | C | '(' S ')'
        C -> S | 'c' C
    """,
    "nullable": """
        S -> A B C 'x' | A S A
        A -> 'a' A |
        B -> 'b' | C
        C -> 'c' C B |
    """,
    "balanced, empty start": """
        S -> '(' S ')' S | '[' S ']' S |
    """,
    "many optional symbols": """
        S -> A A A A A B A 'x' A | 'y' S A
        A -> 'a' |
        B -> 'b' | A
    """,
}

# Longest derived string tried per grammar (NLTK's chart grows fast on the nullable one).
MAX_LENGTH = {"english": 20, "nullable": 8, "many optional symbols": 9}
TREE_CAP = 300
# NLTK's tree enumeration leaves out some derivations that run through a unit
# cycle, so there the tree is checked to be a derivation of the grammar instead.
INCOMPLETE_ENUMERATION = {"unit cycle"}


def to_engine_input(cfg):
    productions = []
    terminals = set()
    for production in cfg.productions():
        rhs = []
        for symbol in production.rhs():
            if isinstance(symbol, nltk.Nonterminal):
                rhs.append(Nonterminal(symbol.symbol()))
            else:
                rhs.append(symbol)
                terminals.add(symbol)
        productions.append((production.lhs().symbol(), tuple(rhs)))
    return productions, terminals, cfg.start().symbol()


def derive(cfg, rng, depth=0):
    """A random string of the grammar, preferring short productions as depth grows."""
    out = []
    stack = [(cfg.start(), 0)]
    while stack:
        symbol, level = stack.pop()
        if not isinstance(symbol, nltk.Nonterminal):
            out.append(symbol)
            continue
        options = cfg.productions(lhs=symbol)
        if level > 6:
            options = sorted(options, key=lambda p: sum(isinstance(s, nltk.Nonterminal) for s in p.rhs()))[:1]
        chosen = rng.choice(options)
        stack.extend((child, level + 1) for child in reversed(chosen.rhs()))
        if len(out) > 40:
            return None
    return "".join(out)


def sample_strings(cfg, alphabet, seed, max_length):
    rng = random.Random(seed)
    inside = set()
    for _ in range(400):
        text = derive(cfg, rng)
        if text is not None and len(text) <= max_length:
            inside.add(text)
    inside = sorted(inside)[:60]
    edits = set()
    for text in inside:
        if text:
            position = rng.randrange(len(text))
            edits.add(text[:position] + text[position + 1 :])
            edits.add(text[:position] + rng.choice(alphabet) + text[position:])
            edits.add(text[:position] + rng.choice(alphabet) + text[position + 1 :])
    longest = min(8, max_length)
    noise = {"".join(rng.choice(alphabet) for _ in range(rng.randint(1, longest))) for _ in range(50)}
    return sorted(set(inside) | edits | noise | {""})


def nltk_parse(parser, start, text):
    """(whether NLTK accepts `text`, its trees up to the cap, or None when too many to list)."""
    try:
        parser.grammar().check_coverage(list(text))
    except ValueError:  # a character no production holds
        return False, []
    chart = parser.chart_parse(list(text))
    accepted = any(True for _ in chart.select(start=0, end=len(text), is_complete=True, lhs=start))
    if not accepted:
        return False, []
    try:
        return True, list(itertools.islice(chart.parses(start), TREE_CAP))
    except ValueError:  # NLTK refuses to read off a forest this ambiguous
        return True, None


@pytest.fixture(autouse=True)
def small_tree_budget(monkeypatch):
    # NLTK builds every tree before yielding the first; a small budget makes the
    # highly ambiguous strings give up at once instead of after seconds.
    monkeypatch.setattr(nltk.parse.chart, "MAX_PARSE_TREES", 20_000)


@pytest.mark.parametrize("name", GRAMMARS)
def test_engine_agrees_with_nltk(name):
    cfg = nltk.CFG.fromstring(GRAMMARS[name])
    parser = nltk.ChartParser(cfg)
    productions, terminals, start = to_engine_input(cfg)
    form = engine_form(productions, terminals, start, normalize=True)
    grammar_productions = set(cfg.productions())
    alphabet = sorted(terminals - {""})
    accepted = 0
    strings = sample_strings(cfg, alphabet, seed=len(name), max_length=MAX_LENGTH.get(name, 12))
    assert len(strings) > 100
    for text in strings:
        nltk_accepts, nltk_trees = nltk_parse(parser, cfg.start(), text)
        ours = form.parse(text)
        assert (ours is not None) == nltk_accepts, (name, text)
        if ours is None:
            continue
        accepted += 1
        assert "".join(ours.leaves()) == text
        converted = ours.to_nltk()
        assert converted.label() == cfg.start().symbol()
        assert set(converted.productions()) <= grammar_productions, (name, text)
        if nltk_trees is not None and len(nltk_trees) < TREE_CAP and name not in INCOMPLETE_ENUMERATION:
            assert converted in nltk_trees, (name, text, ours.bracketed())
    assert accepted > 20, name
    assert form.accepts_empty == nltk_parse(parser, cfg.start(), "")[0]


def test_normalised_trees_follow_the_authors_order():
    # The engine reports the first rule that applies: with the author's order kept,
    # a sum of products parses with '*' binding tighter, left-associated.
    cfg = nltk.CFG.fromstring(GRAMMARS["arithmetic"])
    form = engine_form(*to_engine_input(cfg), normalize=True)
    tree = form.parse("1+2*0")
    assert tree.bracketed() == "(E (E (T (F (N (G 1))))) + (T (T (F (N (G 2)))) * (F (N (G 0)))))"


def random_grammar(rng):
    """A small grammar over A, B, C and 'a', 'b' with unit, empty and cyclic productions."""
    names = ["A", "B", "C"]
    lines = []
    for name in names:
        alternatives = []
        for _ in range(rng.randint(1, 3)):
            length = rng.choice([0, 1, 1, 2, 2, 3])
            alternatives.append(" ".join(rng.choice(names + ["'a'", "'b'"]) for _ in range(length)))
        lines.append(f"{name} -> " + " | ".join(alternatives))
    return "\n".join(lines)


def test_random_small_grammars_agree_with_nltk():
    rng = random.Random(7)
    texts = ["".join(letters) for length in range(1, 5) for letters in itertools.product("ab", repeat=length)]
    for _ in range(40):
        source = random_grammar(rng)
        cfg = nltk.CFG.fromstring(source)
        parser = nltk.ChartParser(cfg)
        form = engine_form(*to_engine_input(cfg), normalize=True)
        grammar_productions = set(cfg.productions())
        assert form.accepts_empty == nltk_parse(parser, cfg.start(), "")[0], source
        for text in texts:
            ours = form.parse(text)
            assert (ours is not None) == nltk_parse(parser, cfg.start(), text)[0], (source, text)
            if ours is not None:
                converted = ours.to_nltk()
                assert converted.leaves() == list(text)
                assert set(converted.productions()) <= grammar_productions, (source, text)
