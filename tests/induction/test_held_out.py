"""Which lines are held out for testing when no test lines are given."""

from __future__ import annotations

import warnings

import pytest

from grammar_engine import GrammarEngineWarning, induce
from grammar_engine.induction.held_out import split_lines
from tests.support.tool import needs_engine


@pytest.mark.parametrize(
    "count, share, held",
    [(2, 0.25, [1]), (3, 0.25, [2]), (8, 0.25, [3, 7]), (6, 0.5, [1, 3, 5]), (10, 0.1, [9])],
)
def test_held_out_lines(count, share, held):
    lines = [f"line {n}" for n in range(count)]
    train, test = split_lines(lines, share)
    assert test == [lines[n] for n in held]
    assert train == [line for n, line in enumerate(lines) if n not in held]



@needs_engine
def test_a_test_share_past_two_thirds_says_what_is_held_out():
    lines = ["ab", "aabb", "ba"] * 10
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always", GrammarEngineWarning)
        large = induce(lines, test_share=0.9)
        half = induce(lines, test_share=0.5)
    assert large.test_lines == half.test_lines == 15
    assert any("every second line" in m for m in large.warnings)
    assert not any("every second line" in m for m in half.warnings)
