"""`Grammar`: loading, writing, equality, parsing with the normalised form, and
the engine's rules of a grammar under its own names."""

from __future__ import annotations

import pickle

import _engine
import pytest

from grammar_engine import Grammar, InputError, Nonterminal
from tests.support.tool import needs_engine

ANBN = "S -> 'a' S 'b' | 'a' 'b'\n"


@pytest.mark.parametrize(
    "text",
    [
        ANBN,
        "%start B\n#%terminals 'z'\nA -> 'a' |\nB -> A A '' \"'\"\n",  # start, unused and odd terminals
        "S -> 'S' S | S 'S' | 'S'\n",  # a name both terminal and nonterminal
        "E -> E '+' T | T\nT -> '1' | _AUX1\n_AUX1 -> '2'\n",
    ],
)
def test_text_round_trip(text):
    grammar = Grammar.from_string(text)
    again = Grammar.from_string(str(grammar))
    assert again == grammar
    assert str(again) == str(grammar)
    assert hash(again) == hash(grammar)
    grammar.parse("")  # fills the grammar's cache, which pickling leaves out
    assert pickle.loads(pickle.dumps(grammar)) == grammar


def test_the_notation_keeps_a_name_and_a_terminal_apart():
    grammar = Grammar.from_string("S -> 'S' S | 'S'")
    assert grammar.productions == (("S", ("S", "S")), ("S", ("S",)))
    assert [grammar.is_terminal(0, 0), grammar.is_terminal(0, 1)] == [True, False]
    assert grammar.parse("SSS").bracketed() == "(S S (S S (S S)))"
    # The same productions built from data: a bare name needs the marker.
    built = Grammar([("S", ["S", Nonterminal("S")]), ("S", ["S"])], ["S"])
    assert built == grammar


def test_constructor_checks_and_defaults():
    grammar = Grammar([("A", ("a", "B")), ("B", ["b"])], {"a", "b"})
    assert (grammar.start, grammar.terminals, grammar.nonterminals) == ("A", {"a", "b"}, ("A", "B"))
    assert grammar.productions[1] == ("B", ("b",))
    with pytest.raises(TypeError):
        Grammar([("S", "ab")], {"a", "b"})  # one str is no sequence of symbols
    with pytest.raises(TypeError):
        Grammar([("S", ["a"])], "a")
    with pytest.raises(TypeError):
        Grammar([("S", ["a", 1])], {"a"})
    with pytest.raises(ValueError):
        Grammar([], {"a"})
    with pytest.raises(InputError, match="start symbol T"):
        Grammar.from_string(ANBN, start="T")


def test_from_file_and_errors_name_the_line(tmp_path):
    path = tmp_path / "g.cfg"
    path.write_text(ANBN, encoding="utf-8")
    assert Grammar.from_file(path) == Grammar.from_string(ANBN)
    path.write_text("S -> 'a'\nS 'b'\n", encoding="utf-8")
    with pytest.raises(InputError) as caught:
        Grammar.from_file(str(path))
    assert caught.value.line == 2


def test_from_nltk_matches_the_notation():
    nltk = pytest.importorskip("nltk")
    text = "S -> NP VP | \nNP -> 'the' N | N\nN -> 'dog'\nVP -> 'runs'\n"
    assert Grammar.from_nltk(nltk.CFG.fromstring(text)) == Grammar.from_string(text)


def test_parse_normalises_unit_and_empty_productions():
    grammar = Grammar.from_string(
        "E -> E '+' T | T\nT -> T '*' F | F\nF -> '(' E ')' | '1' | '2'\n"
    )
    tree = grammar.parse("1+2")
    assert tree.bracketed() == "(E (E (T (F 1))) + (T (F 2)))"
    assert "".join(tree.leaves()) == "1+2"
    assert grammar.parse("1+") is None
    optional = Grammar.from_string("S -> 'a' S | ")
    assert optional.parse("") is not None and optional.parse("aa") is not None
    assert Grammar.from_string(ANBN).parse("") is None


def test_a_string_too_large_to_parse_says_so(monkeypatch):
    # The engine refuses a chart it cannot hold with a bare MemoryError; the API says
    # what was too large. (Stored rows grow with what is derivable, so no string of
    # a size a test can afford is refused by the engine itself any more.)
    import _grammar_toolkit

    def refuse(*args):
        raise MemoryError()

    grammar = Grammar.from_string("S -> 'a' S | 'a'")
    monkeypatch.setattr(_grammar_toolkit, "best_derivations", refuse)
    with pytest.raises(MemoryError, match="400,000 characters is too large to parse"):
        grammar.parse("a" * 400_000)


def test_cnf_and_the_names_back():
    grammar = Grammar.from_string("S -> 'S' S | 'S'\n")
    rules = grammar.cnf()
    names, terminals = grammar.cnf_names(), grammar.cnf_terminals()
    assert terminals == {"S"}
    (inner,) = names  # the engine's name for the nonterminal S
    assert names == {inner: "S"} and inner not in terminals
    assert (inner, (rules[0][0], inner), 0) in rules
    assert Grammar.from_string(ANBN).cnf() == [
        (lhs, tuple(rhs), tag)
        for lhs, rhs, tag in _engine.to_cnf_tagged([("S", ["a", "S", "b"]), ("S", ["a", "b"])], {"a", "b"})
    ]


# Derivation trees over the grammar's own productions

MIXED = """
S -> A B | 'x'
A -> 'a' | 'a' A
B -> 'b' 'c' 'd' 'e'
"""


@needs_engine
def test_tree_over_natural_productions():
    # One-symbol productions are leaves, pre-terminals and chain links vanish.
    grammar = Grammar.from_string(MIXED)
    assert grammar.parse("aabcde").pretty() == (
        "S\n"
        "├── A\n"
        "│   ├── 'a'\n"
        "│   └── A\n"
        "│       └── 'a'\n"
        "└── B\n"
        "    ├── 'b'\n"
        "    ├── 'c'\n"
        "    ├── 'd'\n"
        "    └── 'e'\n"
    )
    assert grammar.parse("x").pretty() == "S\n└── 'x'\n"


@needs_engine
def test_tree_of_a_deep_derivation():
    # Nesting deeper than the interpreter's recursion limit.
    depth = 2000
    grammar = Grammar.from_string("S -> '(' S ')' | '(' ')'")
    tree = grammar.parse("(" * depth + ")" * depth)
    lines = tree.pretty().splitlines()
    assert len(lines) == 3 * depth
    assert lines[-1] == "└── ')'"


@needs_engine
def test_dot_keeps_child_order_and_escapes_labels():
    dot = Grammar.from_string("S -> '\"' '\\'\n").parse('"\\').to_dot()
    assert "ordering=out;" in dot
    assert dot.count("->") == 2


def test_parse_many_streams_every_line_in_order():
    grammar = Grammar.from_string("S -> 'a' S 'b' | 'a' 'b' |\n")
    lines = ["ab\n", "", "aabb\r\n", "ba", "a\nb"] * 7
    expected = [grammar.parse(line) for line in ["ab", "", "aabb", "ba", "a\nb"] * 7]
    assert expected[1] == grammar.parse("") and expected[3] is None and expected[4] is None
    stream = grammar.parse_many(iter(lines))
    assert next(stream) == expected[0]  # a generator: the first tree before the rest are read
    assert [expected[0], *stream] == expected
    in_chunks = list(grammar.parse_many(lines, workers=2, chunk_lines=3))
    assert in_chunks == expected
    assert [tree.span for tree in in_chunks if tree is not None] == [
        tree.span for tree in expected if tree is not None
    ]
    with pytest.raises(TypeError):
        list(grammar.parse_many("ab"))
    with pytest.raises(TypeError, match="line 2"):
        list(grammar.parse_many(["ab", 3]))


def test_a_string_is_parsed_as_given_and_a_line_without_its_end():
    # Grammar.parse and the command line's STRING take the text exactly; what is read
    # as lines (parse_many, --file, standard input, --lines) loses each line's end.
    grammar = Grammar.from_string("S -> 'a' S 'b' | 'a' 'b'\n")
    assert grammar.parse("aabb\n") is None
    assert list(grammar.parse_many(["aabb\n"])) == [grammar.parse("aabb")]


def test_cnf_as_written_warns_of_rules_that_can_never_apply():
    import warnings

    from grammar_engine import GrammarEngineWarning

    grammar = Grammar.from_string("S -> A 'x' | 'y'\nA -> 'a'\nA -> B\nB -> 'b'\n")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rules = grammar.cnf()
        normalized = grammar.cnf(normalize=True)
    assert [tag for _, _, tag in rules] == [-1, 0, 1, 2, 3, 4]  # the unit production keeps its rule
    assert all(len(rhs) == 2 or rhs[0] in grammar.cnf_terminals(True) for _, rhs, _ in normalized)
    assert len(caught) == 1 and issubclass(caught[0].category, GrammarEngineWarning)
    assert "A -> B (unit production)" in str(caught[0].message)
