"""Measuring in a child process (bench.common.child): a measurement must tell a
finished call from one stopped by its cap, one out of memory and one that failed,
and pass back the call's result, its CPU time and the memory of the child and of
the processes it started. Nothing here depends on how long anything takes."""

import os
import signal
import subprocess
import sys

import pytest

from bench.common.child import measure_in_child

# The sanitizer run of the suite preloads its runtime; a child that imports the
# native modules built with it needs that runtime too.
PRELOAD = os.environ.get("LD_PRELOAD")


@pytest.fixture(autouse=True)
def plain_children(monkeypatch):
    # The children run plain: a sanitizer runtime preloaded into them (as the
    # sanitizer run of the suite does) cannot live under an address-space limit.
    monkeypatch.delenv("LD_PRELOAD", raising=False)


def test_a_finished_call_passes_back_its_result_runs_and_memory():
    done = measure_in_child("functools:partial", (len, "abcd"), cap=60.0, repeats=2)
    assert (done.status, done.result, done.runs) == ("ok", 4, 2)
    assert done.seconds is not None and done.cpu_seconds is not None
    assert done.peak_rss_mb >= done.setup_rss_mb > 0

    tags = measure_in_child("functools:partial", (list, (0, -1, 2)), cap=60.0, summarize=True)
    none = measure_in_child("functools:partial", (type(None),), cap=60.0, summarize=True)
    assert tags.result["accepted"] and not none.result["accepted"]
    assert tags.result["digest"] != none.result["digest"]


def test_the_processes_a_call_starts_are_counted_as_its_children():
    command = [sys.executable, "-c", "data = bytearray(64 << 20); print(len(data))"]
    done = measure_in_child("functools:partial", (subprocess.run, command), cap=120.0, repeats=1)
    assert done.status == "ok" and done.result.returncode == 0
    # The grandchild held 64 MB; the child itself never did.
    assert done.children_peak_rss_mb >= 64
    assert done.children_cpu_seconds > 0


def test_a_call_past_its_cap_is_stopped_by_the_cap():
    # The call waits for a signal that only the cap's timer sends.
    stopped = measure_in_child("functools:partial", (signal.pause,), cap=0.2)
    assert stopped.status == "stopped" and stopped.result is None


def test_memory_errors_failures_and_crashes_are_told_apart():
    memory = measure_in_child("functools:partial", (bytearray, 1 << 31), cap=60.0, memory_limit_mb=1024)
    assert memory.status == "memory" and memory.peak_rss_mb < 1024

    failed = measure_in_child("functools:partial", (int, "not a number"), cap=60.0)
    assert failed.status == "error" and "ValueError" in failed.error

    crashed = measure_in_child("functools:partial", (os.abort,), cap=60.0)
    assert crashed.status == "error" and crashed.seconds is None


def test_a_setup_of_the_benchmarks_runs_in_the_child(monkeypatch):
    if PRELOAD is not None:
        monkeypatch.setenv("LD_PRELOAD", PRELOAD)
    # The chunked-run harness's workloads: streamed on two workers and in one call,
    # the same result.
    import tempfile
    from pathlib import Path

    from bench.common.corpora import write_bracket_lines

    with tempfile.TemporaryDirectory() as folder:
        train, test = Path(folder) / "train.txt", Path(folder) / "test.txt"
        write_bracket_lines(train, 3000, seed=1)
        write_bracket_lines(test, 300, seed=2)
        runs = {kind: measure_in_child("bench.sharding:workload", (kind, 2, str(train), str(test)),
                                       cap=300.0, repeats=1)
                for kind in ("score-stream", "score-list", "induce-stream", "induce-list")}
    assert {kind: run.status for kind, run in runs.items()} == dict.fromkeys(runs, "ok")
    assert runs["score-stream"].result == runs["score-list"].result
    assert runs["induce-stream"].result == runs["induce-list"].result
