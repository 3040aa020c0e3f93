"""`Grammar.score`: the engine's metrics with coverage, the grammar scored as
written or normalised."""

from __future__ import annotations

import _engine
import pytest

from grammar_engine import Grammar, GrammarEngineWarning
from tests.support.warnings import quietly

ANBN = "S -> 'a' S 'b' | 'a' 'b'\n"


def test_score_fields_agree_with_the_engine(tmp_path):
    grammar = Grammar.from_string(ANBN)
    lines = ["ab", "aabb", "ba"]
    expected = _engine.grammar_bpc([("S", ["a", "S", "b"]), ("S", ["a", "b"])], lines, {"a", "b"}, "S")
    score = grammar.score(lines)
    assert score.metrics() == expected
    assert isinstance(score.parse_failures, int) and isinstance(score.total_decisions, int)
    assert (score.lines, score.lines_parsed, score.bytes) == (3, 2, 8)
    assert score.coverage == pytest.approx(2 / 3)
    assert score.warnings == ()
    # Other sources of the same lines: a generator, a path, an open file; blank lines skipped.
    path = tmp_path / "c.txt"
    path.write_text("ab\n\naabb\r\nba\n", encoding="utf-8")
    assert grammar.score(line for line in lines) == score
    assert grammar.score(path) == score
    with open(path, encoding="utf-8", newline="") as stream:
        assert grammar.score(stream) == score


def test_score_as_written_or_normalised():
    grammar = Grammar.from_string("S -> A 'b' | A\nA -> 'a'\n")  # S -> A never applies as written
    with pytest.warns(GrammarEngineWarning, match=r"can never apply.*S -> A \(unit production\).*normalize=True"):
        written = grammar.score(["ab", "a"])
    assert (written.lines_parsed, written.normalized) == (1, False)
    with pytest.warns(GrammarEngineWarning, match="normalised equivalent"):
        normalised = grammar.score(["ab", "a"], normalize=True)
    assert (normalised.lines_parsed, normalised.normalized) == (2, True)
    # Without any problem, reading as written is the engine's plain score.
    plain = Grammar.from_string(ANBN)
    assert quietly(lambda: plain.score(["ab", "ba"])).metrics() == _engine.grammar_bpc(
        [("S", ["a", "S", "b"]), ("S", ["a", "b"])], ["ab", "ba"], {"a", "b"}, "S"
    )
