"""Workers that count chunks: worker processes fed over a pipe each, and one
thread of this process, so that a worker that dies is known together with the
chunk it was counting.

With N workers, N - 1 are processes and one is a thread of this process: the
counting steps release the interpreter lock, so the thread counts in parallel
with this process's own reading and merging, and starts at once instead of
waiting for an interpreter to start.

Worker processes are forked on Linux when this process runs no other thread, and
started with "spawn" otherwise: a script using them keeps its top-level work under
`if __name__ == "__main__":`.

A worker never outlives this process: a forked one closes the ends of the pipes
it inherited (its own pipe's other end among them), so that it reads end of file
once this process is gone, and on Linux it also asks to be killed when its
parent dies. A worker stopped by a signal (SIGSTOP) that stays stopped fails its
chunk instead of leaving this process waiting forever.
"""

from __future__ import annotations

import ctypes
import os
import pickle
import signal
import sys
import threading
import time
from collections import deque
from collections.abc import Callable, Iterator
from multiprocessing import connection, get_context
from multiprocessing.connection import Connection
from typing import Any

from .. import _native
from ..errors import ChunkError, InputError, WorkerError
from ..text.chunks import Chunk


def run_step(step: Callable[..., Any], args: tuple[Any, ...], chunk: Chunk) -> tuple[int, Any]:
    """Reads the chunk's lines and runs the step on them: (number of lines, result)."""
    lines = chunk.read()
    return len(lines), step(*args, lines)


def chunk_failed(chunk: Chunk, reason: str) -> ChunkError:
    return ChunkError(chunk.index, chunk.first_line, chunk.last_line, reason)


def describe(error: BaseException) -> str:
    return f"{type(error).__name__}: {str(error) or repr(error)}"


class WorkerPool:
    """Workers fed chunks over a pipe each, at most `QUEUED_PER_WORKER` at a time
    (the next one waits in the pipe while the current one is counted), so that a
    worker process that dies is known together with the chunk it was counting.
    The last slot is a thread of this process, the others are processes."""

    QUEUED_PER_WORKER = 2
    # A chunk queued behind a busy worker is written to its pipe only if this small
    # (a file chunk always is), so that the write never waits for the worker: a
    # larger one waits here until the worker is idle again.
    QUEUED_BYTES = 1 << 16
    # How long a worker process may stay stopped by a signal while this process
    # waits for it, before its chunk fails; and how often waiting looks.
    STOPPED_SECONDS = 30.0
    POLL_SECONDS = 1.0

    def __init__(self, size: int):
        self.size = size
        self._workers: list[tuple[Any, Any]] = []  # (process, or None for the thread; connection)
        self._sent: dict[int, deque[Chunk]] = {}  # ready worker slot -> its chunks, oldest first
        self._starting: set[int] = set()  # processes not yet ready
        self._held: dict[int, bytes] = {}  # worker slot -> the next task, to send once it is idle
        self._thread: threading.Thread | None = None
        self._stopped_since: dict[int, float] = {}  # worker slot -> when it was first seen stopped

    def start(self) -> None:
        # A process with no other thread is forked: its worker is ready at once.
        # Otherwise a fork could copy a lock another thread holds, and workers are
        # spawned: a fresh interpreter, ready in a few hundredths of a second. The
        # processes come first, so that none is forked with the counting thread or
        # a copy of its pipe (which would keep the pipe open when this process
        # closes it).
        fork = sys.platform == "linux" and threading.active_count() == 1
        context = get_context("fork") if fork else get_context("spawn")
        parent = os.getpid()
        # Ctrl-C goes to the whole process group; the workers ignore it (a child
        # keeps an ignored signal) and this process stops them instead.
        with _sigint_ignored():
            for slot in range(self.size - 1):
                ours, theirs = context.Pipe()
                # A forked child holds copies of this process's ends of every pipe
                # made so far; it closes them, or it would never see end of file.
                inherited = [conn for _, conn in self._workers] + [ours] if fork else []
                process = context.Process(target=_worker_main, args=(theirs, False, parent, inherited), daemon=True)
                try:
                    process.start()
                except OSError as error:
                    ours.close()
                    theirs.close()
                    self.stop()
                    raise WorkerError(
                        f"cannot start worker process {slot + 1} of {self.size - 1} "
                        f"({error.strerror or error}); try fewer workers"
                    ) from None
                theirs.close()
                self._workers.append((process, ours))
                self._starting.add(slot)
        # The thread counts at once; a process takes chunks once it says it is
        # ready, so that no chunk waits for an interpreter to start.
        ours, theirs = context.Pipe()
        self._thread = threading.Thread(target=_worker_main, args=(theirs, True), name="chunk counter", daemon=True)
        self._thread.start()
        self._workers.append((None, ours))
        self._sent[self.size - 1] = deque()

    def has_room(self) -> bool:
        return any(len(sent) < self.QUEUED_PER_WORKER for sent in self._sent.values())

    def send(self, chunk: Chunk, step: Callable[..., Any], args: tuple[Any, ...]) -> None:
        # The least loaded worker; of equals, a process before the thread.
        slot = min(self._sent, key=lambda s: (len(self._sent[s]), s))
        task = pickle.dumps((step, args, chunk), protocol=pickle.HIGHEST_PROTOCOL)
        self._sent[slot].append(chunk)
        if len(self._sent[slot]) > 1 and len(task) > self.QUEUED_BYTES:
            self._held[slot] = task
        else:
            self._write(slot, task)

    def _write(self, slot: int, task: bytes) -> None:
        _, conn = self._workers[slot]
        try:
            conn.send_bytes(task)
        except (BrokenPipeError, ConnectionResetError):
            raise chunk_failed(self._sent[slot][0], self._death_reason(slot)) from None

    def receive(self) -> Iterator[tuple[Chunk, Any]]:
        """Waits until at least one worker answers, or a starting one is ready;
        yields (chunk, result) for the chunks answered."""
        slots = [slot for slot, sent in self._sent.items() if sent] + sorted(self._starting)
        waitables: dict[Any, int] = {}
        for slot in slots:
            process, conn = self._workers[slot]
            waitables[conn] = slot
            if process is not None:
                waitables[process.sentinel] = slot
        ready = connection.wait(list(waitables), timeout=self.POLL_SECONDS)
        while not ready:
            self._check_stopped(slots)
            ready = connection.wait(list(waitables), timeout=self.POLL_SECONDS)
        self._stopped_since.clear()
        answered = sorted({waitables[item] for item in ready})
        for slot in answered:
            process, conn = self._workers[slot]
            status: str | None
            value: Any
            try:
                status, value = conn.recv() if conn.poll() else (None, None)
            except (EOFError, OSError):
                status, value = None, None
            if slot in self._starting:
                if status != "ready":
                    raise WorkerError(f"a worker process failed to start: {self._death_reason(slot)}")
                self._starting.discard(slot)
                self._sent[slot] = deque()
                continue
            sent = self._sent[slot]
            if status is None:
                raise chunk_failed(sent[0], self._death_reason(slot))
            chunk = sent.popleft()
            held = self._held.pop(slot, None)
            if held is not None:
                self._write(slot, held)
            if status == "error":
                if isinstance(value[1], InputError):
                    raise value[1]
                raise chunk_failed(chunk, value[0]) from value[1]
            yield chunk, value

    def _check_stopped(self, slots: list[int]) -> None:
        """Fails the chunk of a busy worker process that has stayed stopped by a
        signal for `STOPPED_SECONDS` while this process waited for it."""
        now = time.monotonic()
        for slot in slots:
            process, _ = self._workers[slot]
            if process is None or slot in self._starting or not _is_stopped(process.pid):
                self._stopped_since.pop(slot, None)
                continue
            since = self._stopped_since.setdefault(slot, now)
            if now - since >= self.STOPPED_SECONDS:
                raise chunk_failed(
                    self._sent[slot][0],
                    f"its worker process (pid {process.pid}) was stopped by a signal and did not continue",
                )

    def _death_reason(self, slot: int) -> str:
        process, _ = self._workers[slot]
        if process is None:
            return "its worker thread stopped"
        process.join(timeout=1.0)
        return f"its worker process died (exit code {process.exitcode})"

    # How often stopping asks the counting thread's native call to stop, until it has.
    CANCEL_SECONDS = 0.01

    def stop(self) -> None:
        # The thread ends when it next reads from its closed pipe; one in the
        # middle of a chunk has its native call cancelled (Ctrl-C reaches only the
        # main thread), and drops the chunk. It is waited for: a thread still
        # running at interpreter exit may hold a lock the exit needs.
        for process, conn in self._workers:
            conn.close()
            if process is not None and process.is_alive():
                # Killed rather than asked: a worker holds nothing to clean up,
                # and a stopped one would never act on a request.
                process.kill()
        for process, _ in self._workers:
            if process is not None:
                process.join()
        self._workers.clear()
        if self._thread is not None:
            # Asked again until the thread ends: a call it starts just after one
            # cancellation is stopped by the next.
            while self._thread.is_alive() and self._thread.ident is not None:
                _native.cancel_call(self._thread.ident)
                self._thread.join(self.CANCEL_SECONDS)
            self._thread.join()
            self._thread = None


class _sigint_ignored:
    """Ignores SIGINT in this process while worker processes are started (only
    possible in the main thread; elsewhere the workers ignore it themselves)."""

    def __enter__(self) -> None:
        self._previous = None
        if threading.current_thread() is threading.main_thread():
            self._previous = signal.signal(signal.SIGINT, signal.SIG_IGN)

    def __exit__(self, *exc_info: object) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)


def _worker_main(
    conn: Connection, in_thread: bool = False, parent: int = 0, inherited: list[Connection] | None = None
) -> None:
    """A worker: runs (step, args, chunk) tasks until the pipe closes."""
    if in_thread:
        try:
            _serve(conn)
        finally:
            conn.close()
        return
    for other in inherited or ():
        other.close()
    _die_with_parent(parent)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        conn.send(("ready", None))
    except (BrokenPipeError, OSError):
        return
    _serve(conn)


def _die_with_parent(parent: int) -> None:
    """Has the kernel kill this process when its parent dies (Linux), and exits
    at once if the parent is already gone (it may have died before the request)."""
    if sys.platform.startswith("linux"):
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        except (OSError, AttributeError):
            pass
    if os.getppid() != parent:
        os._exit(0)


_PR_SET_PDEATHSIG = 1


def _is_stopped(pid: int | None) -> bool:
    """Whether the process `pid` is stopped by a signal (Linux; elsewhere never known)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stream:
            status = stream.read()
    except OSError:
        return False
    # The state follows the command name, which is in parentheses and may hold any byte.
    state = status[status.rfind(b")") + 2 : status.rfind(b")") + 3]
    return state in (b"T", b"t")


def _serve(conn: Connection) -> None:
    while True:
        try:
            step, args, chunk = conn.recv()
        except (EOFError, OSError):
            return
        answer: tuple[str, tuple[int, Any] | tuple[str, Exception]]
        try:
            answer = ("ok", run_step(step, args, chunk))
        except Exception as error:
            answer = ("error", (describe(error), _picklable(error)))
        del chunk
        try:
            conn.send(answer)
        except (BrokenPipeError, OSError):
            return


def _picklable(error: Exception) -> Exception:
    try:
        pickle.loads(pickle.dumps(error))
        return error
    except Exception:
        return RuntimeError(f"{type(error).__name__}: {error}")
