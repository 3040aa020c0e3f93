"""Grammars whose start symbol concatenates pieces freely (S -> S S, S -> piece S,
S -> piece) take one pass per line instead of the chart: the counts, bits and
derivations must be exactly the chart's. The chart is reached for the same
grammar by adding a left-recursive rule over a character no line holds, which
takes the grammar out of that class without changing any derivation."""

from __future__ import annotations

import random

import pytest

from grammar_engine import Grammar, induce
from grammar_engine.grammar import weighted
from grammar_engine.scoring.honest import NativeGrammar, counts_of_lines
from tests.support.tool import needs_engine

pytestmark = [needs_engine, pytest.mark.filterwarnings("ignore")]

NEVER = "\x01"


def through_chart(source: NativeGrammar) -> NativeGrammar:
    tag = len(source.viterbi_weights)
    extra = ((source.start, (source.start, "_never"), tag), ("_never", (NEVER,), -1))
    return NativeGrammar(
        source.cnf_rules + extra,
        source.start,
        source.viterbi_weights + (-1.0,),
        source.inside_weights + ((-1.0,) if source.inside_weights else ()),
        source.multiplicities + ((1,) if source.multiplicities else ()),
        source.tokens,
    )


def assert_same_counts(source: NativeGrammar, lines: list[str]) -> None:
    fast, fast_kept = counts_of_lines(source, lines, derivations=True)
    chart, chart_kept = counts_of_lines(through_chart(source), lines, derivations=True)
    assert chart.uses[-1] == 0
    assert fast.uses == chart.uses[:-1]
    assert (fast.line_bits, fast.escaped_lines, fast.lines_without_derivation) == (
        chart.line_bits, chart.escaped_lines, chart.lines_without_derivation,
    )
    assert fast_kept == chart_kept


def random_grammar(rng: random.Random) -> str:
    letters = "abc"
    pieces = ["".join(rng.choice(letters) for _ in range(rng.randint(1, 3))) for _ in range(rng.randint(2, 6))]
    lines = []
    for piece in pieces:
        quoted = " ".join(f"'{c}'" for c in piece)
        lines.append(f"S -> {quoted} S" if rng.random() < 0.5 else f"S -> {quoted}")
    lines += ["S -> W S", "W -> 'a' 'b' | 'c'"]
    if rng.random() < 0.8:
        lines.insert(rng.randrange(len(lines) + 1), "S -> S S")
    lines += [f"S -> '{c}'" for c in letters]
    return "\n".join(lines)


def test_random_grammars_count_and_derive_as_the_chart_does():
    rng = random.Random(11)
    for _ in range(40):
        grammar = Grammar.from_string(random_grammar(rng), "S")
        # Few distinct probabilities: many derivations tie.
        grammar = grammar.with_probabilities([rng.choice([1.0, 2.0, 4.0]) for _ in grammar.productions])
        form = grammar.engine_form(True)
        source = weighted.native_source(form, weighted.log2_probabilities(grammar.probabilities))
        lines = ["".join(rng.choice("abc") for _ in range(rng.randint(1, 30))) for _ in range(30)]
        assert_same_counts(source, lines + ["abd", "ab" * 200])


def test_induced_grammars_fit_and_score_as_the_chart_does():
    rng = random.Random(3)
    words = ["def ", "return ", "self", ".", "(", ")", ":", " = ", "x", "_", "1", "    "]
    lines = ["".join(rng.choice(words) for _ in range(rng.randint(2, 14))) for _ in range(300)]
    result = induce(lines[:240], test=lines[240:])
    assert result.pcfg is not None
    source, _ = result.pcfg._native(False, coded=True)
    # The induced grammar's own lines, a line of 3,000 characters, and lines it cannot derive.
    assert_same_counts(source, lines + ["".join(lines)[:3000], "é" + lines[0]])
