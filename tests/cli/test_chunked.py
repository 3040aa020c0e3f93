"""The chunk options on the command line: the same output as one call, Ctrl-C
stops the workers, and a Dask cluster counts the chunks."""

from __future__ import annotations

import subprocess

import pytest

from tests.support.tool import ENV, HANG_GUARD_SECONDS, TOOL, interrupt_after, interruptible, run_tool, tool_after, write

BRACKETS = "S -> '(' S ')' | '(' ')' | '[' S ']' | '[' ']' | S S\n"
LINES = ["()", "[]", "(())", "([])", "()[]", "(", "S()", "", "[[]]", "x)", "()()"] * 4

# The file's chunks handed out again and again, so that only Ctrl-C ends the run;
# once far more chunks are out than are ever in flight, chunks have been counted.
ENDLESS_CHUNKS = """
import dataclasses, itertools, sys
from grammar_engine.chunked import runner

chunks_of = runner.iter_chunks

def endless(corpus, chunk_lines, **options):
    for index in itertools.count():
        if index == 4:
            print("counting", file=sys.stderr, flush=True)
        chunk = next(chunks_of(corpus, chunk_lines, **options))
        yield dataclasses.replace(chunk, index=index)

runner.iter_chunks = endless
"""


def test_cli_options_give_the_same_output(tmp_path):
    write(tmp_path, "b.cfg", BRACKETS)
    write(tmp_path, "lines.txt", "\n".join(LINES * 3) + "\n")
    for command in (["score", "b.cfg", "lines.txt"], ["induce", "--train", "lines.txt", "--json"]):
        plain = run_tool(tmp_path, *command)
        chunked = run_tool(tmp_path, *command, "--workers", "2", "--chunk-lines", "4")
        assert (chunked.returncode, chunked.stdout, chunked.stderr) == (plain.returncode, plain.stdout, plain.stderr)


@interruptible
def test_cli_ctrl_c_stops_a_chunked_run(tmp_path):
    write(tmp_path, "b.cfg", BRACKETS)
    # Distinct lines: a repeated one is parsed once per chunk.
    write(tmp_path, "many.txt", "".join("(()[])" * (5 + i % 17) + "[]" * (i % 13) + "\n" for i in range(2_000)))
    process = subprocess.Popen(
        tool_after(ENDLESS_CHUNKS, "score", "b.cfg", "many.txt", "--workers", "2", "--chunk-lines", "500"),
        cwd=tmp_path, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    code, out, err = interrupt_after(process, b"counting\n")
    assert code == 130
    assert out == b""
    assert b"Traceback" not in err


def test_cli_on_a_dask_cluster(tmp_path):
    distributed = pytest.importorskip("distributed")
    write(tmp_path, "b.cfg", BRACKETS)
    write(tmp_path, "lines.txt", "\n".join(LINES * 3) + "\n")
    plain = run_tool(tmp_path, "score", "b.cfg", "lines.txt")
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None,
        protocol="tcp://", host="127.0.0.1", scheduler_port=0
    ) as cluster:
        on_cluster = run_tool(tmp_path, "score", "b.cfg", "lines.txt", "--dask", cluster.scheduler_address)
    assert (on_cluster.returncode, on_cluster.stdout) == (0, plain.stdout)
    unreachable = subprocess.run(
        [*TOOL, "score", "b.cfg", "lines.txt", "--dask", "tcp://127.0.0.1:9"],
        cwd=tmp_path, capture_output=True, text=True, timeout=HANG_GUARD_SECONDS,
        env={**ENV, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "1s"},
    )
    assert unreachable.returncode == 2
    assert "cannot reach the Dask scheduler" in unreachable.stderr
