"""Running steps over chunks: worker processes and a Dask cluster give the
one-call result, failures name their chunk, results come in chunk order, and
Ctrl-C stops the run."""

import gc
import multiprocessing
import os
import random
import re
import subprocess
import sys
import textwrap
from multiprocessing import connection

import pytest

import _engine
from grammar_engine.chunked.runner import CHUNKS_IN_FLIGHT_PER_WORKER, ChunkRunner, _tasks, dask_chunks_per_task
from grammar_engine.errors import ChunkError, InputError
from grammar_engine.text.chunks import Chunk
from grammar_engine.induction.engine_method import induce_in_chunks
from grammar_engine.scoring.chunked import score_in_chunks
from tests.support.chunk_cases import ANBN, BRACKETS
from tests.support.tool import interrupt_after, interruptible


def test_worker_processes_give_the_one_call_result():
    train = ["ab", "aabb", "()", "(())", "ba", "abab"] * 30 + ["é(", "a"] * 7
    test = train[::3] + ["zz"]
    alphabet = ["a", "b", "(", ")", "é"]
    assert induce_in_chunks(train, test, alphabet, workers=2, chunk_lines=7) == (
        _engine.induce_full(train, test, alphabet)
    )
    assert score_in_chunks(BRACKETS, set(alphabet), "S", test, workers=2, chunk_lines=5) == (
        _engine.grammar_bpc(BRACKETS, test, set(alphabet), "S")
    )


def dying_step(lines):
    """A chunk step whose worker process exits abruptly on the line "die"; counted
    in this process (by the runner's thread), it waits until a worker process has
    died, so that a worker's death, not this thread, decides how the run ends."""
    if "die" in lines:
        if multiprocessing.parent_process() is None:
            workers = multiprocessing.active_children()
            if workers:
                connection.wait([worker.sentinel for worker in workers])
        else:
            os._exit(3)
    return len(lines)


def failing_step(lines):
    if "fail" in lines:
        raise ValueError("no such thing")
    return len(lines)


@pytest.mark.parametrize("workers", [1, 2])
def test_a_failing_chunk_is_named_and_nothing_is_returned(workers):
    corpus = ["x"] * 9 + ["fail"] + ["x"] * 10
    runner = ChunkRunner(workers, 4, None, False)
    with pytest.raises(ChunkError, match=r"chunk 2 \(lines 9-12\) failed: ValueError: no such thing") as caught:
        list(runner.map(failing_step, (), corpus, "test"))
    assert (caught.value.index, caught.value.first_line, caught.value.last_line) == (2, 9, 12)
    assert isinstance(caught.value.__cause__, ValueError)


def test_a_dead_worker_is_named_with_its_chunk():
    # Every chunk kills a worker process: the first one a process takes is named.
    corpus = ["die", "x", "x", "x"] * 5
    runner = ChunkRunner(2, 4, None, False)
    with pytest.raises(ChunkError) as raised:
        list(runner.map(dying_step, (), corpus, "test"))
    assert re.fullmatch(r"chunk (\d+) \(lines (\d+)-(\d+)\) failed: its worker process died \(exit code 3\)",
                        str(raised.value))
    chunk = raised.value.index
    assert (raised.value.first_line, raised.value.last_line) == (4 * chunk + 1, 4 * chunk + 4)


def test_large_chunks_and_results_do_not_block_the_pipes():
    # Chunks of lines and pair counts far larger than a pipe holds, with a chunk
    # queued behind each busy worker.
    rng = random.Random(5)
    chars = [chr(0x4E00 + i) for i in range(3000)]
    train = ["".join(rng.choice(chars) for _ in range(60)) for _ in range(12000)]
    test = train[:50]
    result = induce_in_chunks(train, test, chars[:5], workers=2, chunk_lines=4000, progress=False)
    assert result == _engine.induce_full(train, test, chars[:5])


def test_results_come_in_chunk_order_from_workers():
    corpus = [str(i) for i in range(50)]
    runner = ChunkRunner(2, 3, None, False)
    assert list(runner.map(len, (), corpus, "test")) == [3] * 16 + [2]


@interruptible
def test_ctrl_c_stops_a_chunked_run(tmp_path):
    script = tmp_path / "long_run.py"
    script.write_text(textwrap.dedent("""
        import sys
        from grammar_engine.scoring.chunked import score_in_chunks

        def lines():
            # Endless: only Ctrl-C ends the run. Once far more lines are read than
            # the chunks in flight hold, chunks have been counted and merged.
            count = 0
            while True:
                yield "ab" * 200
                count += 1
                if count == 5_000:
                    print("counting", file=sys.stderr, flush=True)

        if __name__ == "__main__":
            result = score_in_chunks(
                [("S", ["a", "S", "b"]), ("S", ["a", "b"]), ("S", ["S", "S"])],
                {"a", "b"}, "S", lines(), workers=2, chunk_lines=50)
            print("result", result, flush=True)
    """))
    process = subprocess.Popen(
        [sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, text=True,
    )
    code, out, err = interrupt_after(process, "counting\n")
    assert code != 0
    assert "result" not in out
    assert "KeyboardInterrupt" in err


def test_dask_cluster_gives_the_one_call_result(tmp_path):
    distributed = pytest.importorskip("distributed")
    train = ["ab", "aabb", "()", "(())", "ba", "abab"] * 10
    test = train[::2] + ["zz"]
    alphabet = ["a", "b", "(", ")"]
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        assert induce_in_chunks(train, test, alphabet, client=client, chunk_lines=4) == (
            _engine.induce_full(train, test, alphabet)
        )
        assert score_in_chunks(BRACKETS, set(alphabet), "S", test, client=client, chunk_lines=3) == (
            _engine.grammar_bpc(BRACKETS, test, set(alphabet), "S")
        )
        with pytest.raises(ChunkError, match=r"chunk 1 \(lines 2-2\)"):
            score_in_chunks(ANBN, {"a", "b"}, "S", ["ab", "\ud800"], client=client, chunk_lines=1)
        # A file the workers see as this process does goes as byte ranges, which
        # they read themselves; a line that is not UTF-8 is still named by file and line.
        corpus = tmp_path / "corpus.txt"
        corpus.write_bytes("\n".join(test).encode() + b"\r\n\n()\n")
        assert score_in_chunks(BRACKETS, set(alphabet), "S", str(corpus), client=client, chunk_lines=3) == (
            _engine.grammar_bpc(BRACKETS, test + ["()"], set(alphabet), "S")
        )
        corpus.write_bytes(b"ab\nab\n\xff\n")
        with pytest.raises(InputError, match=r"corpus.txt:3: not valid UTF-8"):
            score_in_chunks(ANBN, {"a", "b"}, "S", str(corpus), client=client, chunk_lines=1)
        # The lines of chunks counted are let go: the client's and the scheduler's
        # logs of recent messages must not hold them (memory bounded by the chunks
        # in flight, not by the corpus).
        # (The cluster lets go of the last few in its own time; tasks in flight
        # follow its threads, two here.)
        runner = ChunkRunner(1, 1, client, False)
        assert sum(runner.map(len, (), [str(n) for n in range(60)], "counting")) == 60
        gc.collect()
        held = [chunk for chunk in gc.get_objects() if isinstance(chunk, Chunk) and chunk.lines is not None]
        assert len(held) <= CHUNKS_IN_FLIGHT_PER_WORKER * 2


def tagged_lines(tag, lines):
    """A chunk step with an argument: the chunk's lines tagged, failing on "bad"."""
    if "bad" in lines:
        raise ValueError("a bad line")
    return [f"{tag}:{line}" for line in lines]


def test_dask_tasks_group_small_chunks_only():
    # Small chunks share a task (four byte ranges, two chunks holding lines); chunks
    # of a large corpus go one a task, so that no worker is left with a long last task.
    def grouped(chunk_lines, held):
        chunks = (Chunk(n, n + 1, n + 1, ["x"] if held else None) for n in range(9))
        return [[chunk.index for chunk in task.chunks] for task in _tasks(chunks, dask_chunks_per_task(chunk_lines))]

    assert grouped(10_000, False) == [[0, 1, 2, 3], [4, 5, 6, 7], [8]]
    assert grouped(10_000, True) == [[0, 1], [2, 3], [4, 5], [6, 7], [8]]
    assert grouped(20_000, False) == [[0, 1], [2, 3], [4, 5], [6, 7], [8]]
    assert grouped(125_000, False) == grouped(125_000, True) == [[n] for n in range(9)]


def test_dask_tasks_of_several_chunks_keep_chunk_order_and_name_a_failed_chunk(tmp_path):
    # A Dask task counts several consecutive chunks (byte ranges of a file four, held
    # lines two): results still come chunk by chunk in order, whatever the last
    # task's size, and a failure names its own chunk, not the first of its task.
    distributed = pytest.importorskip("distributed")
    corpus = tmp_path / "corpus.txt"
    lines = [f"line {n}" for n in range(23)]
    corpus.write_text("\n".join(lines) + "\n", encoding="utf-8")
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        runner = ChunkRunner(1, 2, client, False)
        for source in (str(corpus), lines):
            chunks = list(runner.map(tagged_lines, ("t",), source, "tagging"))
            assert [line for chunk in chunks for line in chunk] == [f"t:{line}" for line in lines]
            assert [len(chunk) for chunk in chunks] == [2] * 11 + [1]
        corpus.write_text("\n".join(lines[:13] + ["bad"] + lines[13:]) + "\n", encoding="utf-8")
        with pytest.raises(ChunkError, match=r"^chunk 6 \(lines 13-14\) failed: ValueError: a bad line"):
            list(runner.map(tagged_lines, ("t",), str(corpus), "tagging"))
        with pytest.raises(ChunkError, match=r"^chunk 3 \(lines 7-8\) failed"):
            list(runner.map(tagged_lines, ("t",), lines[:7] + ["bad"] + lines[7:], "tagging"))


def test_chunks_fitted_for_a_dask_cluster_are_sized_to_its_threads():
    # A client's cluster, not this machine, says how many tasks run at once: a
    # corpus is cut into about four chunks a thread of the cluster.
    distributed = pytest.importorskip("distributed")
    lines = ["ab"] * 240_000
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=3, processes=False, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        with ChunkRunner(None, None, client, False) as runner:
            sizes = list(runner.map(len, (), lines, "counting", fitted=True))
    assert sizes == [20_000] * 12
