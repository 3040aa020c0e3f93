"""Faults from outside the tool: FIFOs and devices as corpora, the caller killed
mid-run, output onto a full disk or onto an input, a Dask scheduler lost or
never answering, closed standard streams. Each one gives a result or one line
and exit status 2, never a hang, a traceback or a partial result."""

from __future__ import annotations

import os
import select
import signal
import socket
import subprocess
import sys
import threading

import pytest

from tests.support.tool import ENV, HANG_GUARD_SECONDS, TOOL, next_line, run_tool, tool_after, write

from .test_chunked import BRACKETS, ENDLESS_CHUNKS, LINES

# Says which worker processes the run started, once it has started them.
ANNOUNCE_WORKERS = """
import sys
from grammar_engine.chunked import workers

real_start = workers.WorkerPool.start

def start(pool):
    real_start(pool)
    pids = [str(process.pid) for process, _ in pool._workers if process is not None]
    print("workers", *pids, file=sys.stderr, flush=True)

workers.WorkerPool.start = start
"""


def _one_error_line(result: subprocess.CompletedProcess, *fragments: str) -> None:
    assert result.returncode == 2, result.stderr
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr, result.stderr
    for fragment in fragments:
        assert fragment in result.stderr


def _feed(fifo: str, text: str) -> threading.Thread:
    def write_all() -> None:
        with open(fifo, "w", encoding="utf-8") as stream:
            stream.write(text)

    writer = threading.Thread(target=write_all, daemon=True)
    writer.start()
    return writer


def test_fifos_and_devices_as_corpora_of_a_chunked_run(tmp_path):
    write(tmp_path, "b.cfg", BRACKETS)
    text = "\n".join(LINES * 3) + "\n"
    write(tmp_path, "lines.txt", text)
    plain = run_tool(tmp_path, "score", "b.cfg", "lines.txt")
    os.mkfifo(tmp_path / "fifo")
    for command in (["score", "b.cfg", "fifo"], ["induce", "--train", "fifo", "--json"]):
        # Induction reads its training corpus more than once: a FIFO only once.
        writer = _feed(str(tmp_path / "fifo"), text)
        result = run_tool(tmp_path, *command, "--workers", "2", "--chunk-lines", "4")
        writer.join()
        assert result.returncode == 0, result.stderr
        if command[0] == "score":
            assert result.stdout == plain.stdout.replace("lines.txt", "fifo")
    endless = run_tool(tmp_path, "score", "b.cfg", "/dev/zero", "--workers", "2")
    _one_error_line(endless, "/dev/zero:1: a line longer than")


@pytest.mark.parametrize("kill", [signal.SIGKILL, signal.SIGTERM, signal.SIGHUP])
def test_no_worker_outlives_a_killed_caller(tmp_path, kill):
    write(tmp_path, "b.cfg", BRACKETS)
    write(tmp_path, "many.txt", "".join("(()[])" * (5 + i % 37) + "\n" for i in range(2_000)))
    caller = subprocess.Popen(
        tool_after(ANNOUNCE_WORKERS + ENDLESS_CHUNKS, "score", "b.cfg", "many.txt", "--workers", "3",
                   "--chunk-lines", "100"),
        cwd=tmp_path, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        announced = next_line(caller.stderr).split()
        assert announced[0] == "workers" and len(announced) > 1
        pids = [int(pid) for pid in announced[1:]]
        caller.send_signal(kill)
        # Standard error ends only once no process holds it: every worker is gone.
        rest: list[str] = []
        reader = threading.Thread(target=lambda: rest.append(caller.stderr.read()), daemon=True)
        reader.start()
        reader.join(HANG_GUARD_SECONDS)
        assert rest, "a worker still holds the caller's standard error"
        caller.wait(HANG_GUARD_SECONDS)
    finally:
        caller.kill()
        caller.wait()
    for pid in pids:
        assert _gone(pid), f"worker {pid} outlived its caller"


def _gone(pid: int) -> bool:
    """Whether the process ends, waiting for it (a process that closed its files
    may still be on its way out)."""
    try:
        handle = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        ready, _, _ = select.select([handle], [], [], HANG_GUARD_SECONDS)
    finally:
        os.close(handle)
    return bool(ready)


# Runs the tool with writes limited to a few hundred bytes per file, as on a disk
# that fills up: a larger write fails with "File too large".
SMALL_DISK = """
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (300, 300))
"""


def test_grammar_out_is_written_whole_or_not_at_all(tmp_path):
    corpus = "".join(f"{'ab' * (1 + i % 9)}{'cd' * (i % 5)}x{i % 13}\n" for i in range(300))
    write(tmp_path, "train.txt", corpus)
    write(tmp_path, "g.cfg", "S -> 'old'\n")
    full = subprocess.run(
        tool_after(SMALL_DISK, "induce", "--train", "train.txt", "--grammar-out", "g.cfg"),
        cwd=tmp_path, env=ENV, capture_output=True, text=True, timeout=HANG_GUARD_SECONDS,
    )
    assert full.returncode == 2
    assert "g.cfg: cannot write: File too large (the file is left as it was)" in full.stderr
    assert (tmp_path / "g.cfg").read_text() == "S -> 'old'\n"
    assert sorted(os.listdir(tmp_path)) == ["g.cfg", "train.txt"]
    onto_input = run_tool(tmp_path, "induce", "--train", "train.txt", "--grammar-out", "./train.txt")
    _one_error_line(onto_input, "--grammar-out would overwrite the input file train.txt")
    assert (tmp_path / "train.txt").read_text() == corpus
    device = run_tool(tmp_path, "induce", "--train", "train.txt", "--grammar-out", "/dev/full")
    assert device.returncode == 2
    assert "/dev/full: cannot write: No space left on device\n" in device.stderr
    written = run_tool(tmp_path, "induce", "--train", "train.txt", "--grammar-out", "g.cfg")
    assert written.returncode == 0
    assert (tmp_path / "g.cfg").read_text().startswith("# Induced by")


# A cluster of its own process, which the test kills.
CLUSTER = """
import sys, time
from distributed import LocalCluster
cluster = LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=None,
                       protocol="tcp://", host="127.0.0.1", scheduler_port=0)
print(cluster.scheduler_address, flush=True)
time.sleep(3600)
"""


def test_dask_faults_are_one_line(tmp_path):
    pytest.importorskip("distributed")
    write(tmp_path, "b.cfg", BRACKETS)
    write(tmp_path, "lines.txt", "\n".join(LINES * 3) + "\n")
    unsupported = run_tool(tmp_path, "score", "b.cfg", "lines.txt", "--dask", "tls://127.0.0.1:9")
    _one_error_line(unsupported, "tls://127.0.0.1:9")
    # A scheduler that takes the connection and never answers.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        address = "tcp://127.0.0.1:%d" % silent.getsockname()[1]
        mute = run_tool(tmp_path, "score", "b.cfg", "lines.txt", "--dask", address, "--dask-timeout", "0.5")
    _one_error_line(mute, f"cannot reach the Dask scheduler at {address}")

    cluster = subprocess.Popen([sys.executable, "-c", CLUSTER], env=ENV, stdout=subprocess.PIPE, text=True)
    try:
        address = next_line(cluster.stdout).strip()
        run = subprocess.Popen(
            tool_after(ENDLESS_CHUNKS, "score", "b.cfg", "lines.txt", "--chunk-lines", "2", "--dask", address),
            cwd=tmp_path, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        try:
            assert next_line(run.stderr) == "counting\n"
            cluster.kill()
            out, err = run.communicate(timeout=HANG_GUARD_SECONDS)
        finally:
            run.kill()
            run.wait()
    finally:
        cluster.kill()
        cluster.wait()
    lost = subprocess.CompletedProcess(run.args, run.returncode, out, err)
    _one_error_line(lost, "lost the Dask scheduler")
    assert out == ""


def test_closed_standard_streams(tmp_path):
    write(tmp_path, "b.cfg", BRACKETS)
    write(tmp_path, "lines.txt", "()\n")
    no_stdout = subprocess.run(
        [*TOOL, "score", "b.cfg", "lines.txt"], cwd=tmp_path, env=ENV, capture_output=False,
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=HANG_GUARD_SECONDS,
        preexec_fn=lambda: os.close(1),
    )
    _one_error_line(no_stdout, "standard output is closed")
    no_stdin = subprocess.run(
        [*TOOL, "score", "b.cfg", "-"], cwd=tmp_path, env=ENV, capture_output=True, text=True,
        timeout=HANG_GUARD_SECONDS, preexec_fn=lambda: os.close(0),
    )
    _one_error_line(no_stdin, "standard input: is closed")
