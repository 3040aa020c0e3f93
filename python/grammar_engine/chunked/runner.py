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
import stat
import sys
import threading
from dataclasses import dataclass
from collections.abc import Callable, Iterable, Iterator, Sized
from contextvars import ContextVar
from typing import Any, Protocol, TypedDict, TypeVar

from ..errors import ChunkError, GrammarEngineError, InputError, WorkerError, warn
from ..text.chunks import DEFAULT_CHUNK_LINES, Chunk, FileStamp, chunk_size, file_read_by_range, file_size, fitted_chunk_lines, iter_chunks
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
    stopped when the runner closes) or on a Dask cluster.

    While `shared()` lasts, a runner made with the same options (as the passes of
    a fit or a score make their own) runs its steps on this one: its worker
    processes, once started, serve every pass, and its progress setting holds."""

    def __init__(
        self, workers: int | None, chunk_lines: int | None, client: Any, progress: bool | None = None
    ):
        self._chunk_lines = chunk_size(chunk_lines)
        if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
            raise ValueError(f"workers must be a positive int, not {workers!r}")
        self._asked = workers
        self._asked_chunk_lines = chunk_lines
        self._workers = workers if workers is not None else machine_workers()
        self._client = client
        self._progress = progress
        self._pool: WorkerPool | None = None
        self._seen_files: dict[tuple[str, FileStamp], bool] = {}
        outer = _ACTIVE.get()
        same = outer is not None and (outer._asked, outer._asked_chunk_lines) == (workers, chunk_lines)
        self._outer = outer if same and outer is not None and outer._client is client else None

    def __enter__(self) -> "ChunkRunner":
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._pool is not None:
            self._pool.stop()
            self._pool = None

    @property
    def nested(self) -> bool:
        """Whether this runner runs its steps on a shared one."""
        return self._outer is not None

    @property
    def options(self) -> ChunkOptions:
        """The options this runner was made with, as a nested run passes them on."""
        return {"workers": self._asked, "chunk_lines": self._asked_chunk_lines, "client": self._client}

    @contextlib.contextmanager
    def shared(self) -> Iterator["ChunkRunner"]:
        """Runners made with this runner's options while the block lasts run on it."""
        token = _ACTIVE.set(self)
        try:
            yield self
        finally:
            _ACTIVE.reset(token)

    def map(
        self, step: Callable[..., Any], args: tuple[Any, ...], corpus: Corpus, what: str,
        total_bytes: int | None = None, *, fitted: bool = False,
    ) -> Iterator[Any]:
        """`step(*args, lines)` for the lines of each chunk of `corpus`, in chunk
        order. A file without a non-blank line is an empty corpus. `what` names
        the pass on the progress bar; `total_bytes` sizes an iterable's pass
        for it (a file's and a sequence's are known). Without `chunk_lines`,
        `fitted` sizes the chunks to the corpus (`fitted_chunk_lines`): for steps
        whose results are small (counts), not for those that return a result per
        line."""
        if self._outer is not None:
            yield from self._outer.map(step, args, corpus, what, total_bytes, fitted=fitted)
            return
        # A cluster's workers may not see this machine's files: they get lines,
        # unless each of them sees the very file this process sees.
        by_reference = self._client is None or self._cluster_sees(corpus)
        chunk_lines = self._chunk_lines
        if fitted and self._asked_chunk_lines is None:
            # Fitted to the workers that count them: a cluster's, not this machine's.
            slots = _cluster_threads(self._client) if self._client is not None else 0
            chunk_lines = fitted_chunk_lines(corpus, slots or self._workers)
        chunks = iter_chunks(corpus, chunk_lines, by_reference=by_reference)
        progress = _Progress(what, corpus, total_bytes)
        try:
            if self._client is not None:
                results = _map_dask(self._client, step, args, chunks, self._workers, chunk_lines)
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
            # The bar comes after the workers: its monitor thread would have them
            # spawned instead of forked.
            progress.show(self._progress)
            for chunk, lines, result in results:
                progress.advance(chunk, lines)
                yield result
            path = corpus_path(corpus)
            if progress.lines == 0 and path is not None:
                raise empty_corpus(path)
        except KeyboardInterrupt:
            self.__exit__()
            progress.interrupted()
            raise
        except BaseException:
            # A failed step or a chunking error: stop every worker now.
            self.__exit__()
            raise
        finally:
            progress.close()

    def _cluster_sees(self, corpus: Corpus) -> bool:
        """`_cluster_sees_file`, asked once per file (and stamp) for all the
        passes of this runner."""
        path = file_read_by_range(corpus)
        stamp = _file_stamp(path) if path is not None else None
        if path is None or stamp is None:
            return False
        key = (path, stamp)
        if key not in self._seen_files:
            self._seen_files[key] = _cluster_sees_file(self._client, corpus)
        return self._seen_files[key]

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
        for part in self.map(step, args, corpus, what, fitted=True):
            merged = part if merged is None else merge([merged, part])
        return merged if merged is not None else step(*args, [])


class _Indexed(Protocol):
    @property
    def index(self) -> int: ...


# What `_in_chunk_order` orders: chunks, or Dask tasks of several.
_Item = TypeVar("_Item", bound=_Indexed)

# The runner whose options nested runs share (see `ChunkRunner.shared`).
_ACTIVE: ContextVar["ChunkRunner | None"] = ContextVar("shared chunk runner", default=None)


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


class _Progress:
    """The progress of one pass: lines and bytes done, on a bar (tqdm.auto: a
    widget in a notebook) when one is wanted. The total is the file's size in
    bytes (or the size the corpus gives), else a sequence's length in lines."""

    def __init__(self, what: str, corpus: Corpus, total_bytes: int | None):
        self.what = what
        self.lines = 0
        self.bytes = 0
        self._bar: Any = None
        if total_bytes is None:
            sized = getattr(corpus, "total_bytes", None)
            total_bytes = sized() if callable(sized) else file_size(corpus)
        self.total_bytes = total_bytes
        self.total_lines: int | None = None
        if total_bytes is None:
            counted = getattr(corpus, "total_lines", None)
            self.total_lines = counted() if callable(counted) else len(corpus) if isinstance(corpus, Sized) else None
        self._name = os.fspath(corpus) if isinstance(corpus, (str, os.PathLike)) else None

    def show(self, wanted: bool | None) -> None:
        if wanted is None:
            wanted = sys.stderr.isatty()
        if not wanted:
            return
        from tqdm.auto import tqdm

        if self.total_bytes is not None:
            self._bar = tqdm(
                desc=self.what, total=self.total_bytes, unit="B", unit_scale=True, unit_divisor=1024,
                leave=False, file=sys.stderr,
            )
        else:
            self._bar = tqdm(
                desc=self.what, total=self.total_lines, unit=" lines", unit_scale=True, leave=False, file=sys.stderr
            )

    def advance(self, chunk: Chunk, lines: int) -> None:
        self.lines += lines
        self.bytes += chunk.size
        if self._bar is None:
            return
        if self.total_bytes is None:
            self._bar.update(chunk.last_line - chunk.first_line + 1)
        else:
            # A size from the lines' text (or a share of a file) is close, not exact.
            self._bar.update(max(0, min(chunk.size, self.total_bytes - self._bar.n)))

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    def interrupted(self) -> None:
        """One line on standard error saying what the pass did before Ctrl-C
        (only when the bar was shown: a quiet run stays quiet)."""
        if self._bar is None:
            return
        self.close()
        print(self.summary(), file=sys.stderr, flush=True)

    def summary(self) -> str:
        done = f"{self.lines:,}" + (f" of {self.total_lines:,}" if self.total_lines is not None else "")
        text = f"interrupted while {self.what}: {done} lines done"
        if self.total_bytes:
            of = f" of {self._name}" if self._name else ""
            text += f" ({_bytes(min(self.bytes, self.total_bytes))} of {_bytes(self.total_bytes)}{of} read)"
        return text


def progress_callback(what: str) -> Callable[[int, int | None, str], None]:
    """A `progress(done, total, step)` callback that shows a bar (tqdm.auto),
    for the methods that report their own steps; the bar closes at the end."""
    from tqdm.auto import tqdm

    bar: Any = None

    def report(done: int, total: int | None, step: str) -> None:
        nonlocal bar
        if bar is None:
            bar = tqdm(desc=what, total=total, leave=False, file=sys.stderr)
        bar.set_postfix_str(step, refresh=False)
        bar.total = total
        bar.update(done - bar.n)
        if total is not None and done >= total:
            bar.close()

    return report


def _bytes(size: int) -> str:
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size:,} {unit}" if unit == "bytes" else f"{size:.1f} {unit}"
        size /= 1024  # type: ignore[assignment]
    raise AssertionError("unreachable")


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
    chunks: Iterator[_Item],
    window: int,
    submit: Callable[[_Item], None],
    collect: Callable[[], Iterable[tuple[_Item, int, Any]]],
    ready: Callable[[], bool] = lambda: True,
) -> Iterator[tuple[_Item, int, Any]]:
    """Chunks handed to `submit` while `ready()` and fewer than `window` are in
    flight or waiting; what `collect()` brings back (some finished chunks, waiting
    for at least one) is yielded in chunk order."""
    in_flight = 0
    done: dict[int, tuple[_Item, int, Any]] = {}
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


# Chunks a Dask task counts, one after the other: a task costs the scheduler, the
# worker and this process a few milliseconds whatever its size, so a task of small
# chunks takes several: byte ranges of a file up to four, chunks whose lines travel
# with them up to two (their lines in flight stay within CHUNKS_IN_FLIGHT_PER_WORKER),
# and no more than make `DASK_TASK_LINES` lines. Chunks fitted to a large corpus
# (a quarter of a worker's share each) go one a task: grouped, they would leave one
# worker counting the last task alone while the other waits, and a cluster's
# workers spend CPU time on their own upkeep for as long as the run lasts. Tasks in
# flight per worker thread: one counted, one waiting, so that none waits for the next.
DASK_CHUNKS_PER_TASK = 4
DASK_HELD_CHUNKS_PER_TASK = CHUNKS_IN_FLIGHT_PER_WORKER // 2
DASK_TASK_LINES = DASK_CHUNKS_PER_TASK * DEFAULT_CHUNK_LINES
DASK_TASKS_PER_WORKER = 2


def dask_chunks_per_task(chunk_lines: int) -> int:
    """How many chunks of `chunk_lines` lines a Dask task counts (chunks whose lines
    travel with them: at most `DASK_HELD_CHUNKS_PER_TASK` of these)."""
    return max(1, min(DASK_CHUNKS_PER_TASK, DASK_TASK_LINES // chunk_lines))


def run_steps(step: Callable[..., Any], args: tuple[Any, ...], chunks: list[Chunk]) -> list[tuple[int, Any]]:
    """`run_step` for consecutive chunks, in order (one Dask task); a chunk that
    fails is a `ChunkError` naming it (an `InputError` from the file stays one)."""
    results = []
    for chunk in chunks:
        try:
            results.append(run_step(step, args, chunk))
        except InputError:
            raise
        except Exception as error:
            raise chunk_failed(chunk, describe(error)) from error
    return results


def _map_dask(
    client: Any, step: Callable[..., Any], args: tuple[Any, ...], chunks: Iterator[Chunk], workers: int,
    chunk_lines: int,
) -> Iterator[tuple[Chunk, int, Any]]:
    """The chunks as tasks of a Dask cluster, a few consecutive ones a task and a
    bounded number of tasks submitted at a time. The step's arguments (a grammar)
    go to the workers once, not with every task."""
    from distributed import wait

    try:
        known = _cluster_threads(client)
        # One list of one item: the tuple goes as one piece of data.
        [shared_args] = client.scatter([args], broadcast=True, hash=False)
    except Exception as error:
        raise _scheduler_lost(client, error) from None
    window = max(workers, known or 1) * DASK_TASKS_PER_WORKER
    pending: dict[Any, tuple[Task, Any]] = {}

    def submit(task: Task) -> None:
        # The lines go to the cluster as data of their own, released with the task,
        # not inside the task: the client and the scheduler keep a log of the last
        # messages they sent (a thousand by default), which would otherwise hold the
        # lines of as many chunks in this process.
        # (Byte ranges are small: they travel inside their task.)
        held = any(chunk.lines is not None for chunk in task.chunks)
        data = client.scatter(task.chunks, hash=False) if held else task.chunks
        pending[client.submit(run_steps, step, shared_args, data, pure=False)] = (task, data)

    def collect() -> Iterator[tuple[Task, int, Any]]:
        for future in wait(list(pending), return_when="FIRST_COMPLETED").done:
            task, _ = pending.pop(future)
            if future.status != "finished":
                error = _dask_failure(future)
                if client.status != "running":
                    raise _scheduler_lost(client)
                if isinstance(error, (InputError, ChunkError)):
                    raise error  # a line of the file itself, as in one call; a step that failed
                raise chunk_failed(task.chunks[0], describe(error)) from error
            yield task, 0, future.result()

    try:
        for task, _, results in _in_chunk_order(_tasks(chunks, dask_chunks_per_task(chunk_lines)), window, submit, collect):
            for chunk, (lines, result) in zip(task.chunks, results):
                yield chunk, lines, result
    except GrammarEngineError:
        raise
    except Exception as error:
        # Anything else Dask raises mid-run means the cluster is gone or unusable.
        raise _scheduler_lost(client, error) from None
    finally:
        leftover = [f for future, (task, data) in pending.items() for f in [future, *_futures(data)]]
        with contextlib.suppress(Exception):
            client.cancel(leftover + [shared_args])


@dataclass(frozen=True)
class Task:
    """Consecutive chunks counted by one Dask task; `index` orders the tasks."""

    index: int
    chunks: list[Chunk]


def _tasks(chunks: Iterator[Chunk], size: int) -> Iterator[Task]:
    held = min(size, DASK_HELD_CHUNKS_PER_TASK)
    for index in itertools.count():
        batch = list(itertools.islice(chunks, size))
        if not batch:
            return
        if index == 0 and batch[0].lines is not None and size > held:
            # Chunks that hold their lines: fewer a task, and the rest of the batch later.
            chunks = itertools.chain(batch[held:], chunks)
            size, batch = held, batch[:held]
        yield Task(index, batch)


def _futures(data: Any) -> list[Any]:
    """The Dask futures among the data of a task (scattered lines)."""
    return [item for item in (data if isinstance(data, list) else [data]) if not isinstance(item, Chunk)]


def _cluster_threads(client: Any) -> int:
    """How many tasks the cluster's workers run at once (their threads, all
    told); 0 when the scheduler does not say."""
    try:
        threads = client.nthreads()
    except Exception:
        return 0
    return sum(count for count in threads.values() if isinstance(count, int) and count > 0)


def _cluster_sees_file(client: Any, corpus: Corpus) -> bool:
    """Whether every worker of the cluster sees the regular file `corpus` names
    as this process does (same device, inode, size and modification time), so
    that its chunks can go as byte ranges: the workers then read and decode them,
    and this process only finds the line ends. (A worker that joins during the
    run must see it too; each reader checks the file against the stamp.)"""
    path = file_read_by_range(corpus)
    if path is None:
        return False
    here = _file_stamp(path)
    if here is None:
        return False
    try:
        seen = client.run(_file_stamp, path)
    except Exception:
        return False
    return bool(seen) and all(stamp == here for stamp in seen.values())


def _file_stamp(path: str) -> FileStamp | None:
    """The stamp of the regular file at `path` as this process sees it (None for
    anything else); run on the workers of a cluster as well."""
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return None
    return FileStamp.of(status) if stat.S_ISREG(status.st_mode) else None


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
