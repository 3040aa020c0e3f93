"""Scoring in chunks: exactly the one-call score, whatever the chunking, for
lists, generators and files; arguments and inputs are checked as in one call."""

from __future__ import annotations

import pytest

from grammar_engine import Grammar
from grammar_engine.errors import EngineFault, InputError
from grammar_engine.induction.engine_method import induce_in_chunks
from grammar_engine.scoring.chunked import score_in_chunks
from tests.support.chunk_cases import ANBN
from tests.support.warnings import with_warnings

BRACKET_GRAMMAR = "S -> '(' S ')' | '(' ')' | '[' S ']' | '[' ']' | S S\n"
LINES = ["()", "[]", "(())", "([])", "()[]", "(", "S()", "", "[[]]", "x)", "()()"] * 4


@pytest.mark.parametrize("workers, chunk_lines", [(1, 1), (1, 5), (2, 3)])
def test_score_in_chunks_equals_one_call(tmp_path, workers, chunk_lines):
    grammar = Grammar.from_string(BRACKET_GRAMMAR)
    whole = with_warnings(lambda: grammar.score(LINES))
    assert whole[1]  # the alphabet misses characters of the corpus
    assert with_warnings(lambda: grammar.score(iter(LINES), workers=workers, chunk_lines=chunk_lines)) == whole
    path = tmp_path / "corpus.txt"
    path.write_text("\n".join(LINES) + "\n", encoding="utf-8")
    assert with_warnings(lambda: grammar.score(path, workers=workers, chunk_lines=chunk_lines)) == whole


@pytest.mark.parametrize("workers", [1, 2])
def test_bad_and_empty_files_are_input_errors(tmp_path, workers):
    bad = tmp_path / "bad.txt"
    bad.write_bytes(b"ab\nab\n\xffab\nab\n")
    with pytest.raises(InputError, match=r"bad.txt:3: not valid UTF-8 \(byte 0xff at byte 1\)"):
        score_in_chunks(ANBN, {"a", "b"}, "S", bad, workers=workers, chunk_lines=1)
    for content in (b"", b"\n\r\n\n"):
        blank = tmp_path / "blank.txt"
        blank.write_bytes(content)
        with pytest.raises(InputError, match="empty corpus"):
            score_in_chunks(ANBN, {"a", "b"}, "S", blank, workers=workers, chunk_lines=1)
    with pytest.raises(InputError, match="no such file"):
        induce_in_chunks(tmp_path / "missing.txt", ["ab"], ["a"], workers=workers)


def test_arguments_are_checked_as_the_one_call_checks_them():
    with pytest.raises(TypeError, match="argument 'terminals'"):
        score_in_chunks(ANBN, ["a", "b"], "S", ["ab"], workers=1)
    with pytest.raises(EngineFault) as caught:
        score_in_chunks([("S", [])], {"a"}, "S", ["a"], workers=1)
    assert type(caught.value.__cause__).__name__ == "PanicException"
    with pytest.raises(TypeError, match="corpus line 2: expected str, not int"):
        score_in_chunks(ANBN, {"a", "b"}, "S", ["ab", 3], workers=1)
    with pytest.raises(ValueError, match="chunk_lines"):
        score_in_chunks(ANBN, {"a", "b"}, "S", ["ab"], chunk_lines=0)
    with pytest.raises(ValueError, match="workers"):
        score_in_chunks(ANBN, {"a", "b"}, "S", ["ab"], workers=0)
