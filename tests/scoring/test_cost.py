"""What one parse will cost, estimated before it starts: it grows with length
and ambiguity, and real parses stay far below the worst case."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from grammar_engine import Grammar

ANBN = "S -> 'a' S 'b' | 'a' 'b'\n"


def test_parse_costs_grow_with_length_and_ambiguity():
    anbn, dense = Grammar.from_string(ANBN), Grammar.from_string(ANBN + "S -> S S\n")
    costs = [anbn.parse_cost(n) for n in (10, 1_000, 100_000, 10**7)]
    for shorter, longer in zip(costs, costs[1:]):
        assert 0 < shorter.table_bytes < longer.table_bytes <= longer.chart_bytes
        assert shorter.chart_bytes < longer.chart_bytes and shorter.seconds < longer.seconds
    assert dense.parse_cost(100_000).seconds > anbn.parse_cost(100_000).seconds
    # At 100,000 characters the worst case takes hours but fits: noted, not refused.
    # At ten million it is beyond memory and months: refused, though the tables fit.
    assert costs[2].problem() is None and costs[2].note() is not None
    assert costs[-1].fits and costs[-1].hopeless and "days" in costs[-1].problem()
    # The tables alone (some bytes per character) pass memory only at billions.
    assert not anbn.parse_cost(10**10).fits and "before any parsing" in anbn.parse_cost(10**10).problem()


@pytest.mark.skipif("LD_PRELOAD" in os.environ, reason="a preloaded runtime distorts peak memory")
def test_a_low_ambiguity_parse_stays_far_below_its_worst_case():
    # Measured in a child, whose peak memory is the parse's own.
    child = """
import resource
import _engine
import _grammar_toolkit as _toolkit
rules = _engine.to_cnf_tagged(
    [("V", ["[", "E", "]"]), ("V", ["[", "]"]), ("V", ["n"]), ("E", ["[", "E", "]"]),
     ("E", ["[", "]"]), ("E", ["n"]), ("E", ["V", ",", "E"])],
    {"[", "]", ",", "n"},
)
text = "[" + ",".join(["[n,[n,n],[]]"] * 2000) + "]"
_engine.parse_cnf("[n]", rules, "V")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
assert _engine.parse_cnf(text, rules, "V") is not None
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
print(grown, *_toolkit.estimate_parse(rules, "V", len(text)))
"""
    run = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, check=True)
    grown, table, rows, _ = map(float, run.stdout.split())
    assert grown < (table + rows) / 10
