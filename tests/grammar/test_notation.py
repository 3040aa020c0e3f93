"""Grammar files in NLTK's notation: reading, errors by line, and writing a
grammar so that it reads back the same."""

from __future__ import annotations

import warnings

import pytest

from grammar_engine import Grammar, GrammarEngineWarning, induce
from grammar_engine.errors import InputError
from grammar_engine.grammar.notation import format_grammar, parse_grammar
from tests.support.tool import needs_engine


@pytest.mark.parametrize(
    "text, productions, terminals, start",
    [
        (
            "S -> 'a' S 'b' | 'a' 'b'\n",
            [("S", ("a", "S", "b")), ("S", ("a", "b"))],
            ("a", "b"),
            "S",
        ),
        (  # both quote kinds, empty and multi-character terminals, spaces kept
            """S -> "it's" '' ' x y ' 'say "hi"'\n""",
            [("S", ("it's", "", " x y ", 'say "hi"'))],
            ("it's", "", " x y ", 'say "hi"'),
            "S",
        ),
        (  # no escape sequences: a backslash is an ordinary character
            r"S -> '\n' '\'" + "\n",
            [("S", ("\\n", "\\"))],
            ("\\n", "\\"),
            "S",
        ),
        (  # comments, blank lines, a continued line, no space around the arrow
            "# header\n\n  A->'a'B # trailing\nB -> 'b' \\\n   | 'c'\n",
            [("A", ("a", "B")), ("B", ("b",)), ("B", ("c",))],
            ("a", "b", "c"),
            "A",
        ),
        (  # %start names the start symbol; #%terminals adds unused terminals
            "%start B  # the pair\n#%terminals 'z' \"'\"\nA -> 'a'\nB -> A A\n",
            [("A", ("a",)), ("B", ("A", "A"))],
            ("z", "'", "a"),
            "B",
        ),
        (  # empty right-hand sides, as NLTK writes them: empty productions
            "S -> 'a' |\nA ->\n",
            [("S", ("a",)), ("S", ()), ("A", ())],
            ("a",),
            "S",
        ),
        (  # names as NLTK allows them, non-ASCII terminals
            "NP/x -> Det^1 N<2> 'é' '𝔸'\n",
            [("NP/x", ("Det^1", "N<2>", "é", "𝔸"))],
            ("é", "𝔸"),
            "NP/x",
        ),
    ],
)
def test_grammar_file_reading(text, productions, terminals, start):
    grammar = parse_grammar(text.splitlines(), "g.cfg")
    assert list(grammar.productions) == productions
    assert grammar.terminals == terminals
    assert grammar.start == start


@pytest.mark.parametrize(
    "text, line, message",
    [
        ("S -> 'a'\nS 'a'\n", 2, "malformed production: expected '->' after S, found \"'a'\""),
        ("S -> 'a\n", 1, "malformed production: unterminated terminal at \"'a\""),
        ("S -> 'a' [0.5] | 'b' [0.25]\n", None, "the probabilities of S add up to 0.75, not 1"),
        ("S -> 'a' [0.5] | 'b'\nA -> 'c'\n", 1, "a production without a probability"),
        ("S -> 'a' [x]\n", 1, "malformed probability [x]: expected a number"),
        ("S -> 'a' [1.5]\n", 1, "the probability [1.5] is not between 0 and 1"),
        ("S -> 'a' [0.5] 'b'\n", 1, "malformed production: 'b' after the probability"),
        ("S -> 'a' [0.5\n", 1, "malformed production: unexpected '['"),
        ("'a' -> 'b'\n", 1, "malformed production: expected a nonterminal name"),
        ("\n%start X\nS -> 'a'\n", 2, "no production has the start symbol X on its left"),
        ("%begin S\nS -> 'a'\n", 1, "unknown directive %begin"),
        ("#%terminals 'a' B\nS -> 'a'\n", 1, "#%terminals takes quoted terminals only"),
        ("# nothing\n", None, "no productions"),
    ],
)
def test_grammar_file_errors(text, line, message):
    with pytest.raises(InputError) as caught:
        parse_grammar(text.splitlines(), "g.cfg")
    assert (caught.value.path, caught.value.line) == ("g.cfg", line)
    assert caught.value.message.startswith(message)


@pytest.mark.parametrize(
    "productions, terminals, start",
    [
        ([("S", ("a", "S", "b")), ("S", ("S", "S"))], ["a", "b", "x"], "S"),
        ([("A", ("'", '"', "")), ("S", ("A", "#", " "))], ["'", '"', "", "#", " "], "S"),
        ([("S", ("S", "S")), ("S", ("S",))], ["S"], "S"),
    ],
)
def test_written_grammar_reads_back_the_same(productions, terminals, start):
    text = format_grammar(productions, terminals, start, ["a comment"])
    grammar = parse_grammar(text.splitlines(), "out.cfg")
    assert (list(grammar.productions), set(grammar.terminals), grammar.start) == (
        productions,
        set(terminals),
        start,
    )


@pytest.mark.parametrize(
    "productions, terminals",
    [([("S", ("a'\"b",))], ["a'\"b"]), ([("S", ("(",))], []), ([("S", ("a\nb",))], ["a\nb"])],
)
def test_unwritable_grammars_are_refused(productions, terminals):
    # Both quote kinds, a line break, or a nonterminal that is no valid name
    # would read back as something else.
    with pytest.raises(ValueError):
        format_grammar(productions, terminals, "S")



@needs_engine
def test_a_grammar_with_any_character_reads_back_from_its_text():
    # A form feed, U+2028 and the like end a line for str.splitlines, not in a file.
    lines = ["ab\x0cab", "a\u2028b", "a\x85b", "a\x1cb", "abab"] * 4
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GrammarEngineWarning)
        grammar = induce(lines).grammar
    assert grammar is not None and "\u2028" in grammar.terminals
    assert Grammar.from_string(str(grammar)) == grammar
    assert Grammar.from_string(str(grammar).replace("\n", "\r\n")) == grammar
