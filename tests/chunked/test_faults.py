"""Faults during a chunked run: a file that changes between the scan and the
reads, a worker stopped by a signal, workers that cannot be started. Each one
ends the run with an error; none gives a result from part of the corpus."""

import multiprocessing
import os
import signal
import threading
from multiprocessing.process import BaseProcess

from pathlib import Path

import pytest

from grammar_engine.chunked.runner import ChunkRunner
from grammar_engine.chunked.workers import WorkerPool
from grammar_engine.errors import ChunkError, InputError, WorkerError
from grammar_engine.text.chunks import RereadableCorpus, iter_chunks

LINES = 60


def _truncate(path):
    with open(path, "r+b") as stream:
        stream.truncate(os.path.getsize(path) // 2)


def _grow(path):
    with open(path, "ab") as stream:
        stream.write(b"more\n" * 10)


def _replace(path):
    # Another file of the same size moved over the path, as `mv` does.
    other = path.with_name("other.txt")
    other.write_bytes(path.read_bytes())
    os.replace(other, path)


@pytest.mark.parametrize("change", [_truncate, _grow, _replace])
@pytest.mark.parametrize("workers", [1, 2])
def test_a_file_changed_after_the_first_result_fails_the_run(tmp_path, change, workers):
    path = tmp_path / "corpus.txt"
    path.write_bytes(b"".join(b"line %d\n" % i for i in range(LINES)))
    # One line per chunk: far more chunks than are ever in flight, so that
    # chunks are still to be read when the file changes.
    runner = ChunkRunner(workers, 1, None, False)
    results = runner.map(len, (), path, "test")
    assert next(results) == 1
    change(path)
    with pytest.raises(InputError, match="the file changed while it was being read") as raised:
        list(results)
    assert raised.value.path == str(path)


def test_every_pass_over_a_file_reads_the_file_the_first_one_saw(tmp_path):
    path = tmp_path / "corpus.txt"
    path.write_text("a\nb\nc\n")
    corpus = RereadableCorpus(path)
    assert list(corpus) == ["a", "b", "c"]
    path.write_text("a\nb\n")
    with pytest.raises(InputError, match=r"shrank from 6 to 4 bytes"):
        list(corpus)
    with pytest.raises(InputError, match=r"shrank from 6 to 4 bytes"):
        list(iter_chunks(corpus.source, 2, by_reference=True))


def test_a_fifo_is_read_once_and_its_lines_handed_out(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = multiprocessing.get_context("spawn").Process(target=_write_lines, args=(str(fifo), 25))
    writer.start()
    try:
        chunks = list(iter_chunks(fifo, 10, by_reference=True))
    finally:
        writer.join()
    assert [(c.first_line, c.last_line, c.path) for c in chunks] == [(1, 10, None), (11, 20, None), (21, 25, None)]
    assert chunks[2].read() == [f"x{i}" for i in range(20, 25)]


def _write_lines(path, count):
    with open(path, "w") as stream:
        stream.writelines(f"x{i}\n" for i in range(count))


def _a_child_is_stopped() -> bool:
    for child in multiprocessing.active_children():
        try:
            if Path(f"/proc/{child.pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "T":
                return True
        except (OSError, IndexError):
            pass
    return False


def stopping_step(lines):
    """Stops its own worker process with SIGSTOP; in this process's counting thread
    it waits until a worker has stopped (so the workers get chunks however quick this
    thread is), then counts."""
    if multiprocessing.parent_process() is not None:
        os.kill(os.getpid(), signal.SIGSTOP)
    else:
        for _ in range(6000):  # a guard against a hang only
            if _a_child_is_stopped():
                break
            threading.Event().wait(0.01)
    return len(lines)


def test_a_stopped_worker_fails_its_chunk(monkeypatch):
    monkeypatch.setattr(WorkerPool, "STOPPED_SECONDS", 0.0)
    monkeypatch.setattr(WorkerPool, "POLL_SECONDS", 0.05)
    runner = ChunkRunner(2, 2, None, False)
    with pytest.raises(ChunkError, match=r"its worker process \(pid \d+\) was stopped by a signal"):
        list(runner.map(stopping_step, (), ["x"] * 40, "test"))
    # The stopped worker was killed with the rest.
    assert multiprocessing.active_children() == []


def test_workers_that_cannot_be_started_are_one_clear_error(monkeypatch):
    started = []

    def start(process):
        if started:
            raise BlockingIOError(11, "Resource temporarily unavailable")
        started.append(process)
        real_start(process)

    real_start = BaseProcess.start
    monkeypatch.setattr(BaseProcess, "start", start)
    monkeypatch.setattr("grammar_engine.chunked.runner.machine_workers", lambda: 8)
    runner = ChunkRunner(4, 1, None, False)
    with pytest.raises(WorkerError, match=r"cannot start worker process 2 of 3 \(Resource temporarily unavailable\)"):
        list(runner.map(len, (), ["x"] * 10, "test"))
    started[0].join()
    assert multiprocessing.active_children() == []


def test_workers_are_no_more_than_the_chunks_and_the_machine(monkeypatch, recwarn):
    monkeypatch.setattr("grammar_engine.chunked.runner.machine_workers", lambda: 3)
    sizes = []
    real_init = WorkerPool.__init__

    def recording_init(pool, size):
        sizes.append(size)
        real_init(pool, size)

    monkeypatch.setattr(WorkerPool, "__init__", recording_init)
    with ChunkRunner(1000, 5, None, False) as runner:
        assert list(runner.map(len, (), ["x"] * 8, "test")) == [5, 3]
    with ChunkRunner(1000, 5, None, False) as runner:
        assert list(runner.map(len, (), ["x"] * 100, "test")) == [5] * 20
    assert sizes == [2, 3]
    # Fewer chunks than workers needs no note; the machine's limit does.
    notes = [str(w.message) for w in recwarn]
    assert notes == ["using 3 workers, not the 1000 asked for: this machine runs 3 at a time"]
