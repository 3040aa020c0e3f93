"""Every benchmark harness is a module of the `bench` package that imports from the
top of the repository, without touching the import path; and the piece of the
side-by-side report that runs in a child does so."""

import importlib
import sys

import pytest

from bench.common.child import measure_in_child

HARNESSES = [
    "bench.run",
    "bench.sharding",
    "bench.chunked",
    "bench.peers.run",
    "bench.scale.corpus",
    "bench.scale.dense",
    "bench.scale.long_texts",
    "bench.scale.short_strings",
    "bench.induction_quality.run",
    "bench.pcfg.viterbi_speed",
]


@pytest.mark.parametrize("name", HARNESSES)
def test_harness_imports_without_changing_the_path(name):
    path = list(sys.path)
    module = importlib.import_module(name)
    assert callable(module.main)
    assert sys.path == path


def test_a_peer_times_a_string_in_a_child():
    # The child imports the native module: under the sanitizer run it keeps the
    # preloaded runtime the module was built against.
    done = measure_in_child("bench.peers.measure:timed_string", ("parse_cnf", "brackets", "(()())"),
                            cap=60.0, repeats=1)
    assert done.status == "ok"
    seconds, runs, accepted = done.result
    assert accepted and runs >= 1 and seconds > 0
    rejected = measure_in_child("bench.peers.measure:timed_string", ("parse_cnf", "anbn", "abab"),
                                cap=60.0, repeats=1)
    assert rejected.status == "ok" and rejected.result[2] is False


def test_the_chunked_harness_runs_each_way_in_a_child(tmp_path):
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("".join(f"def f{n}(x): return x + {n}\n" for n in range(40)), encoding="utf-8")
    grammar = tmp_path / "grammar.cfg"
    grammar.write_text("S -> S S | C\nC -> " + " | ".join(repr(c) for c in sorted(set(corpus.read_text()) - {"\n"})) + "\n")
    results = {}
    for how in ("one call", "workers 2"):
        done = measure_in_child("bench.chunked:workload", ("honest score", how, str(corpus), str(grammar), 10),
                                cap=120.0, repeats=1)
        assert done.status == "ok", done.error
        results[how], workers = done.result
        assert workers == {}
    assert results["workers 2"] == results["one call"]
    assert results["one call"][2] == 40  # every line derived
