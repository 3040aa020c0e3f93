"""What one parse will cost, estimated before it starts: it grows with length
and ambiguity, and real parses stay far below the worst case."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from grammar_engine import Grammar

ANBN = "S -> 'a' S 'b' | 'a' 'b'\n"


def test_worst_case_bounds_grow_with_length_and_ambiguity():
    anbn, dense = Grammar.from_string(ANBN), Grammar.from_string(ANBN + "S -> S S\n")
    costs = [anbn.parse_cost(n) for n in (10, 1_000, 100_000, 10**7)]
    for shorter, longer in zip(costs, costs[1:]):
        assert 0 < shorter.table_bytes < longer.table_bytes <= longer.worst_bytes
        assert shorter.worst_bytes < longer.worst_bytes and shorter.worst_seconds < longer.worst_seconds
    assert dense.parse_cost(100_000).worst_seconds > anbn.parse_cost(100_000).worst_seconds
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
