"""The warnings about how much of a corpus a grammar covers: no line parses, or
the terminals miss characters of the lines."""

from __future__ import annotations

import re

import pytest

from grammar_engine import Grammar, GrammarEngineWarning
from tests.support.warnings import with_warnings

ANBN = "S -> 'a' S 'b' | 'a' 'b'\n"


@pytest.mark.parametrize(
    "text, corpus, fragment",
    [
        (ANBN, ["ba", "bb"], "none of the 2 corpus lines parses"),
        (ANBN, ["abc", "ab"], r"misses 1 character of the corpus \('c'\): 1 byte in 1 line"),
    ],
)
def test_corpus_warnings(text, corpus, fragment):
    score, messages = with_warnings(lambda: Grammar.from_string(text).score(corpus), GrammarEngineWarning)
    assert messages == list(score.warnings)
    assert any(re.search(fragment, message) for message in messages)
