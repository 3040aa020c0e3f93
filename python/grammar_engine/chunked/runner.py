"""Runs a step over the chunks of a corpus and yields the results in chunk order:
in this process, in worker processes (see `workers`) or on a Dask cluster.
Ctrl-C stops the workers; a chunk that fails raises `ChunkError`, and no result
is ever returned in its place.

A step is a module-level function (so that a worker can unpickle it) called as
`step(*args, lines)` on the lines of each chunk; what it returns travels back to
this process, where the results are merged in chunk order. Memory stays bounded
by the chunk size times the chunks in flight, whatever the size of the corpus.
"""

from __future__ import annotations

import contextlib
import itertools
import os
import sys
import threading
from collections.abc import Callable, Iterable, Iterator
from typing import Any, TypedDict

from ..errors import GrammarEngineError, InputError, WorkerError, warn
from ..text.chunks import Chunk, chunk_size, iter_chunks
from ..text.lines import Corpus, corpus_path, empty_corpus
from .workers import WorkerPool, chunk_failed, describe, run_step

# Chunks counted or waiting to be merged, per worker, at any time.
CHUNKS_IN_FLIGHT_PER_WORKER = 4


class ChunkOptions(TypedDict, total=False):
    """The keyword arguments that choose how a chunked run counts its chunks
    (those left out take their defaults)."""

    workers: int | None
    chunk_lines: int | None
    client: Any


def chunking_requested(workers: int | None, chunk_lines: int | None, client: Any) -> bool:
    """Whether these options ask for a chunked run (giving any of them does)."""
    return workers is not None or chunk_lines is not None or client is not None


class ChunkRunner:
    """Maps steps over chunks and yields the results in chunk order: in this
    process, in worker processes (started on first need, kept for later steps,
    stopped when the runner closes) or on a Dask cluster."""

    def __init__(
        self, workers: int | None, chunk_lines: int | None, client: Any, progress: bool | None = None
    ):
        self._chunk_lines = chunk_size(chunk_lines)
        if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
            raise ValueError(f"workers must be a positive int, not {workers!r}")
        self._asked = workers
        self._workers = workers if workers is not None else machine_workers()
        self._client = client
        self._progress = progress
        self._pool: WorkerPool | None = None

    def __enter__(self) -> "ChunkRunner":
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._pool is not None:
            self._pool.stop()
            self._pool = None

    def map(
        self, step: Callable[..., Any], args: tuple[Any, ...], corpus: Corpus, what: str
    ) -> Iterator[Any]:
        """`step(*args, lines)` for the lines of each chunk of `corpus`, in chunk
        order. A file without a non-blank line is an empty corpus."""
        # A cluster's workers may not see this machine's files: they get lines.
        chunks = iter_chunks(corpus, self._chunk_lines, by_reference=self._client is None)
        bar = _progress_bar(self._progress, what)
        lines_seen = 0
        try:
            if self._client is not None:
                results = _map_dask(self._client, step, args, chunks, self._workers)
            else:
                # No more workers than chunks: a look at the first few (byte
                # ranges for a file) says how many. One chunk, or one worker: no
                # processes to start.
                head = list(itertools.islice(chunks, self._workers if self._pool is None else 0))
                chunks = itertools.chain(head, chunks)
                if self._pool is None:
                    self._workers = self._fitted(len(head))
                if self._pool is None and self._workers == 1:
                    results = _map_here(step, args, chunks)
                else:
                    if self._pool is None:
                        self._pool = WorkerPool(self._workers)
                        self._pool.start()
                    results = _map_processes(step, args, chunks, self._pool)
            for chunk, lines, result in results:
                if bar is not None:
                    bar.update(chunk.last_line - chunk.first_line + 1)
                lines_seen += lines
                yield result
            path = corpus_path(corpus)
            if lines_seen == 0 and path is not None:
                raise empty_corpus(path)
        except BaseException:
            # A failed step, Ctrl-C or a chunking error: stop every worker now.
            self.__exit__()
            raise
        finally:
            if bar is not None:
                bar.close()

    def _fitted(self, chunks: int) -> int:
        """The workers to start for a corpus of at least `chunks` chunks: no more
        than the chunks, nor than the machine runs at once (with a note when the
        machine is what holds back workers asked for)."""
        machine = machine_workers()
        fitted = max(1, min(self._workers, chunks, machine))
        if self._asked is not None and fitted < min(self._asked, chunks):
            warn([f"using {fitted} workers, not the {self._asked} asked for: this machine runs {machine} at a time"])
        return fitted

    def reduce(
        self,
        step: Callable[..., Any],
        args: tuple[Any, ...],
        corpus: Corpus,
        what: str,
        merge: Callable[[list[Any]], Any],
    ) -> Any:
        """The results of `map` merged in chunk order (`merge` takes a list of
        consecutive results, earliest first); `step(*args, [])` when the corpus
        has no chunks."""
        merged = None
        for part in self.map(step, args, corpus, what):
            merged = part if merged is None else merge([merged, part])
        return merged if merged is not None else step(*args, [])


def machine_workers() -> int:
    """How many workers this machine runs at once: the cores this process may use,
    but at least two (one worker process beside this process's counting thread),
    so that asking for workers always gives a run on worker processes."""
    return max(2, os.process_cpu_count() or 1)


# How long connecting to a Dask scheduler may take unless the caller says otherwise.
DASK_CONNECT_SECONDS = 10.0


@contextlib.contextmanager
def dask_client(address: str, timeout: float | None = None) -> Iterator[Any]:
    """A client of the Dask scheduler at `address`, while the block lasts; an
    `InputError` when Dask is not installed, the address is not one Dask can
    use, or the scheduler does not answer within `timeout` seconds (default
    `DASK_CONNECT_SECONDS`)."""
    try:
        import dask
        from distributed import Client
    except ImportError:
        raise InputError("--dask needs Dask: pip install 'grammar-engine[dask]'") from None
    seconds = DASK_CONNECT_SECONDS if timeout is None else timeout
    made: list[Any] = []

    def connect() -> None:
        try:
            # Each attempt to connect, and the whole wait for the scheduler, end in time.
            with dask.config.set({"distributed.comm.timeouts.connect": f"{seconds}s"}):
                made.append(Client(address, timeout=f"{seconds}s"))
        except BaseException as error:  # handed to the waiting thread
            made.append(error)

    # A server that takes the connection but never answers keeps Dask waiting
    # past its own timeout: the client is made in a thread that is given up on.
    connecting = threading.Thread(target=connect, name="dask connect", daemon=True)
    connecting.start()
    connecting.join(seconds + 1.0)
    if not made:
        raise InputError(f"cannot reach the Dask scheduler at {address}: no answer within {seconds:g} s")
    client = made[0]
    if isinstance(client, (OSError, TimeoutError)):
        raise InputError(f"cannot reach the Dask scheduler at {address}: {_one_line(client)}") from None
    if isinstance(client, Exception):  # a malformed or unsupported address: Dask says so in many ways
        raise InputError(f"cannot use the Dask scheduler address {address}: {_one_line(client)}") from None
    if isinstance(client, BaseException):
        raise client
    with client:
        yield client


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return text or type(error).__name__


def _progress_bar(wanted: bool | None, what: str) -> Any:
    if wanted is None:
        wanted = sys.stderr.isatty()
    if not wanted:
        return None
    from tqdm import tqdm

    return tqdm(desc=what, unit=" lines", unit_scale=True, leave=False, file=sys.stderr)


def _map_here(
    step: Callable[..., Any], args: tuple[Any, ...], chunks: Iterator[Chunk]
) -> Iterator[tuple[Chunk, int, Any]]:
    for chunk in chunks:
        try:
            lines, result = run_step(step, args, chunk)
        except InputError:
            raise
        except Exception as error:
            raise chunk_failed(chunk, describe(error)) from error
        yield chunk, lines, result


def _map_processes(
    step: Callable[..., Any], args: tuple[Any, ...], chunks: Iterator[Chunk], pool: WorkerPool
) -> Iterator[tuple[Chunk, int, Any]]:
    """Each worker process counts one chunk at a time; results are held back until
    all earlier chunks are in, and no chunk is sent more than a small window ahead
    of the next one to merge."""

    def collect() -> Iterator[tuple[Chunk, int, Any]]:
        for chunk, (lines, result) in pool.receive():
            yield chunk, lines, result

    return _in_chunk_order(
        chunks,
        pool.size * CHUNKS_IN_FLIGHT_PER_WORKER,
        lambda chunk: pool.send(chunk, step, args),
        collect,
        ready=pool.has_room,
    )


def _in_chunk_order(
    chunks: Iterator[Chunk],
    window: int,
    submit: Callable[[Chunk], None],
    collect: Callable[[], Iterable[tuple[Chunk, int, Any]]],
    ready: Callable[[], bool] = lambda: True,
) -> Iterator[tuple[Chunk, int, Any]]:
    """Chunks handed to `submit` while `ready()` and fewer than `window` are in
    flight or waiting; what `collect()` brings back (some finished chunks, waiting
    for at least one) is yielded in chunk order."""
    in_flight = 0
    done: dict[int, tuple[Chunk, int, Any]] = {}
    next_to_yield = 0
    chunks_left = True
    while True:
        while chunks_left and ready() and in_flight + len(done) < window:
            chunk = next(chunks, None)
            if chunk is None:
                chunks_left = False
                break
            submit(chunk)
            in_flight += 1
        while next_to_yield in done:
            yield done.pop(next_to_yield)
            next_to_yield += 1
        if not in_flight:
            if not chunks_left:
                return
            continue
        for finished in collect():
            in_flight -= 1
            done[finished[0].index] = finished


def _map_dask(
    client: Any, step: Callable[..., Any], args: tuple[Any, ...], chunks: Iterator[Chunk], workers: int
) -> Iterator[tuple[Chunk, int, Any]]:
    """The chunks as tasks of a Dask cluster, a bounded number submitted at a time."""
    from distributed import wait

    try:
        known = len(client.scheduler_info().get("workers", {}))
    except Exception as error:
        raise _scheduler_lost(client, error) from None
    window = max(workers, known or 1) * CHUNKS_IN_FLIGHT_PER_WORKER
    pending: dict[Any, Chunk] = {}

    def submit(chunk: Chunk) -> None:
        pending[client.submit(run_step, step, args, chunk, pure=False)] = chunk

    def collect() -> Iterator[tuple[Chunk, int, Any]]:
        for future in wait(list(pending), return_when="FIRST_COMPLETED").done:
            chunk = pending.pop(future)
            if future.status != "finished":
                error = _dask_failure(future)
                if client.status != "running":
                    raise _scheduler_lost(client)
                raise chunk_failed(chunk, describe(error)) from error
            lines, result = future.result()
            yield chunk, lines, result

    try:
        yield from _in_chunk_order(chunks, window, submit, collect)
    except GrammarEngineError:
        raise
    except Exception as error:
        # Anything else Dask raises mid-run means the cluster is gone or unusable.
        raise _scheduler_lost(client, error) from None
    finally:
        if pending:
            with contextlib.suppress(Exception):
                client.cancel(list(pending))


def _scheduler_lost(client: Any, error: BaseException | None = None) -> WorkerError:
    # Dask's own texts run over several lines (a cancelled future lists every
    # other); the first says what happened.
    detail = f": {describe(error).splitlines()[0]}" if error is not None else ""
    address = getattr(getattr(client, "scheduler", None), "address", None)
    at = f" at {address}" if address else ""
    return WorkerError(f"lost the Dask scheduler{at} during the run{detail}")


def _dask_failure(future: Any) -> BaseException:
    """What went wrong with a Dask task that did not finish."""
    try:
        error = future.exception()
    except BaseException as cancelled:  # a cancelled task has no exception to give
        return cancelled
    return error if error is not None else RuntimeError(f"task {future.status}")
