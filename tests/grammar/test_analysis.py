"""What is wrong with a grammar as written, said with its score: names never
defined, productions listed twice, productions that can never apply, and a
grammar that derives nothing."""

from __future__ import annotations

import re
import warnings

import pytest

from grammar_engine import Grammar, GrammarEngineWarning
from tests.support.tool import needs_engine
from tests.support.warnings import with_warnings


@pytest.mark.parametrize(
    "text, corpus, fragment",
    [
        ("S -> S S | S 'a'\n", ["aa"], "derives no string at all"),
        ("S -> S 'S'\n", ["SS"], "no derivation from S ends in text"),  # the user's name, not the engine's
        # Unit productions apply only once normalised: the grammar itself does derive strings.
        ("S -> A\nA -> 'a' 'b'\n", ["ab"], "normalised equivalent does derive strings"),
        ("S -> 'a' B | 'a'\n", ["a"], "nonterminal B is used but never defined"),
        ("S -> 'a' | 'b' | 'a'\n", ["a"], r"S -> 'a' is listed 2 times"),
    ],
)
def test_grammar_warnings(text, corpus, fragment):
    score, messages = with_warnings(lambda: Grammar.from_string(text).score(corpus), GrammarEngineWarning)
    assert messages == list(score.warnings)
    assert any(re.search(fragment, message) for message in messages)


@needs_engine
def test_a_large_grammar_names_some_inapplicable_productions_and_counts_the_rest():
    # A textbook chain of unit productions, 500 long: none applies as written.
    text = "".join(f"A{i} -> A{i + 1}\n" for i in range(500)) + "A500 -> 'a' 'a'\n"
    grammar = Grammar.from_string(text)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GrammarEngineWarning)
        score = grammar.score(["aa"])
        normalised = grammar.score(["aa"], normalize=True)
    (message,) = [m for m in score.warnings if "can never apply" in m]
    # A500 too, which no parse reaches as written.
    assert message.startswith("501 productions can never apply")
    assert "A0 -> A1 (unit production)" in message and "and 481 more" in message
    assert len(message) < 2_000
    assert normalised.lines_parsed == 1
