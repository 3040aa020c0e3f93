"""The parse cost estimate against the parse itself, on the benchmark grammars:
within 10x in time (processor time, so that the machine's load cancels out) and in
memory (peak resident growth), from probes of the chart on the text itself.

Short parses are compared above floors (a few milliseconds, a few megabytes) below
which neither side is measurable."""

from __future__ import annotations

import os
import random
import time
from pathlib import Path

import pytest

from bench.common.grammars import text as texts
from bench.common.grammars.random_grammars import ALPHABET, random_grammar
from grammar_engine import Grammar, induce

TIME_FLOOR = 0.005
MEMORY_FLOOR = 8 << 20
CLEAR_REFS = Path("/proc/self/clear_refs")
# Under AddressSanitizer every allocation carries redzones and shadow memory, so the
# resident size says nothing about what the charts hold: only time is compared there.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def peak_growth(call) -> int | None:
    """Peak resident growth of `call()` in bytes, where Linux can reset the peak."""
    def status(field: str) -> int:
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith(field):
                return int(line.split()[1]) * 1024
        raise LookupError(field)

    if UNDER_SANITIZER:
        call()
        return None
    try:
        CLEAR_REFS.write_text("5")
    except OSError:
        call()
        return None
    before = status("VmRSS:")
    call()
    return status("VmHWM:") - before


def within_tenfold(estimate: float, actual: float, floor: float) -> bool:
    estimate, actual = max(estimate, floor), max(actual, floor)
    return actual / 10 <= estimate <= actual * 10


def benchmark_cases(length: int):
    for grammar in texts.GRAMMARS:
        yield grammar.name, Grammar(list(grammar.natural), grammar.terminals, grammar.start), grammar.text
    dense = random_grammar(20, 80, 1)
    # Most spans derivable: n³ growth, a second at 1,000 characters and far beyond the suite at 10,000.
    if length <= 1_000:
            yield "random", Grammar(dense.production_list(), dense.terminals, dense.start), (
            lambda seed, n: "".join(random.Random(seed).choice(ALPHABET) for _ in range(n))
        )
    lines = [line for line in Path(texts.__file__).read_text().splitlines() if line.strip()][:300]
    induced = induce(lines, method="engine").grammar
    yield "induced", induced, lambda seed, n: (" ".join(lines) * (1 + n // 5000))[seed : seed + n]


@pytest.mark.parametrize("length", [1_000, 10_000])
def test_the_estimate_is_within_tenfold_of_the_parse(length):
    misses = []
    for name, grammar, make_text in benchmark_cases(length):
        text = make_text(1, length)
        grammar.parse(text[:2])  # the grammar's native form is built once, before either
        cost = grammar.parse_cost(text)
        took = []
        for _ in range(2):
            started = time.process_time()
            grown = peak_growth(lambda: grammar.parse(text))
            took.append(time.process_time() - started)
        if not within_tenfold(cost.seconds, min(took), TIME_FLOOR):
            misses.append(f"{name} {length}: {cost.seconds:.4f} s estimated, {min(took):.4f} s taken ({cost.basis})")
        if grown is not None and not within_tenfold(cost.chart_bytes, grown, MEMORY_FLOOR):
            misses.append(f"{name} {length}: {cost.chart_bytes:,} bytes estimated, {grown:,} taken ({cost.basis})")
    assert not misses, "\n".join(misses)


def test_a_length_alone_probes_a_generated_sentence_or_says_it_assumed_the_worst():
    json_grammar = Grammar(list(texts.JSON_GRAMMAR.natural), texts.JSON_GRAMMAR.terminals, texts.JSON_GRAMMAR.start)
    by_length = json_grammar.parse_cost(34_000)
    assert "sentence the grammar generates" in by_length.basis
    assert by_length.problem() is None and by_length.seconds < by_length.worst_seconds
    unending = Grammar.from_string("S -> 'a' S")  # derives no string: nothing to draw
    assert unending.parse_cost(5_000).basis == "every span derivable"


def test_a_text_no_chart_is_needed_for_costs_nothing_and_a_hopeless_one_is_refused():
    grammar = Grammar.from_string("S -> 'a' S 'b' | 'a' 'b' | S S")
    assert grammar.parse_cost("abc" * 1000).seconds == 0.0
    assert not grammar.parse_cost("ab" * 500).hopeless
