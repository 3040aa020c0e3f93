"""Corpora cut into chunks of lines: lists and iterables as they come, files by
byte ranges, and corpora that can be read several times.

A file is read with the rules of `lines` (strict UTF-8, "\\r\\n" or "\\n" line
endings, a leading byte-order mark dropped, blank lines skipped). Cut by
reference, a regular file's chunks are byte ranges found by scanning for line
ends, and whoever counts a chunk reads and decodes its bytes.

A file read in pieces must be the same file throughout: the scan records its
identity, size and modification time (`FileStamp`), every reader checks that it
read exactly its byte range of that unchanged file, and a file changed in between
is an `InputError` naming it and what changed, never a result from part of it.
A file that is not a regular file (a FIFO, a device, standard input by name) can
be read only once: its lines are read here and handed out in the chunks, and it
is never opened again.
"""

from __future__ import annotations

import collections
import io
import itertools
import os
import pickle
import re
import stat
import tempfile
import threading
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, replace
from typing import BinaryIO

from ..errors import InputError
from .lines import BYTE_ORDER_MARK_BYTES, Corpus, ItemLines, checked_line, decode_lines, line_blocks, open_binary

# Lines per chunk unless the caller says otherwise: large enough that the
# per-chunk costs (grammar preparation, transfer) vanish, small enough that
# Ctrl-C and the progress bar respond within a second or so.
DEFAULT_CHUNK_LINES = 10_000
# ... and up to this many where the corpus is large (`fitted_chunk_lines`): a line
# that recurs within a chunk is parsed once there, as one call parses it once in
# a block of about this many lines; in chunks of 10,000 lines, 10^6 lines of
# source and prose took 16% more parsing than one call.
LARGEST_CHUNK_LINES = 131_072
# Bytes of a file read to estimate its lines.
_SAMPLE_BYTES = 1 << 20
# Bytes read from a file at a time while looking for line ends.
_BLOCK_BYTES = 1 << 20


@dataclass(frozen=True)
class FileStamp:
    """What tells a file apart from a changed or replaced one: its device and
    inode, its size and its modification time."""

    device: int
    inode: int
    size: int
    mtime_ns: int

    @classmethod
    def of(cls, status: os.stat_result) -> "FileStamp":
        return cls(status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns)

    def change_to(self, now: "FileStamp") -> str | None:
        """What changed from this stamp to `now`, in words; None for nothing."""
        if (self.device, self.inode) != (now.device, now.inode):
            return "it was replaced by another file"
        if self.size != now.size:
            grew = "grew" if now.size > self.size else "shrank"
            return f"it {grew} from {self.size:,} to {now.size:,} bytes"
        if self.mtime_ns != now.mtime_ns:
            return "it was modified"
        return None


def file_changed(path: str, change: str) -> InputError:
    """The error for a file that changed while a run read it in pieces."""
    return InputError(f"the file changed while it was being read ({change}); no result from part of it", path)


def check_unchanged(path: str, stream: BinaryIO, stamp: FileStamp) -> None:
    """An `InputError` unless the open file `stream` still matches `stamp`."""
    change = stamp.change_to(FileStamp.of(os.fstat(stream.fileno())))
    if change is not None:
        raise file_changed(path, change)


class PinnedPath(str):
    """A file path together with the stamp the file had when a run first looked
    at it: every later read of it, in any pass, checks the file against that
    stamp."""

    stamp: FileStamp

    def __new__(cls, path: str, stamp: FileStamp) -> "PinnedPath":
        pinned = super().__new__(cls, path)
        pinned.stamp = stamp
        return pinned

    def __reduce__(self) -> tuple[type["PinnedPath"], tuple[str, FileStamp]]:
        return (type(self), (str(self), self.stamp))


def pin(path: str) -> str:
    """`path` pinned to its file's current stamp when it names a regular file;
    otherwise (a FIFO, a device, a missing file: reading it says why) as it is."""
    if isinstance(path, PinnedPath):
        return path
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return path
    return PinnedPath(path, FileStamp.of(status)) if stat.S_ISREG(status.st_mode) else path


def is_regular_file(path: str) -> bool:
    """Whether `path` names a regular file (which can be read again), without opening it."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except (OSError, ValueError):
        return True  # opening it says what is wrong


@dataclass(frozen=True)
class EveryKth:
    """A selection of lines by their 0-based index among the non-blank lines of a
    corpus: the k-th ones (index % every == every - 1) when `kth`, else all the
    others. Being plain data, it travels with a chunk to whoever reads it."""

    every: int
    kth: bool

    def __call__(self, index: int) -> bool:
        return (index % self.every == self.every - 1) == self.kth

    def select(self, lines: list[str], first: int) -> list[str]:
        """The lines it keeps of `lines`, the first of which has index `first`
        (as `[line for k, line in enumerate(lines) if self(first + k)]`, by slicing:
        a chunk's worth of calls cost more than reading the chunk)."""
        start = (self.every - 1 - first) % self.every
        if self.kth:
            return lines[start :: self.every]
        kept = list(lines)
        del kept[start :: self.every]
        return kept

    @property
    def share(self) -> float:
        """About what share of the lines it keeps."""
        return 1 / self.every if self.kth else 1 - 1 / self.every


@dataclass(frozen=True)
class Chunk:
    """Consecutive lines of a corpus; `first_line` and `last_line` are 1-based
    positions in the source (file line numbers for a file, blank ones included).
    The lines are either held (`lines`) or read by whoever counts the chunk from
    the bytes `start` to `end` of the file `path`."""

    index: int
    first_line: int
    last_line: int
    lines: list[str] | None
    path: str | None = None
    start: int = 0
    end: int = 0
    stamp: FileStamp | None = None  # the file as the scan saw it
    # Bytes of the source the chunk covers, for progress: the byte range of a file
    # chunk, the UTF-8 length of held lines (each with its line end) otherwise.
    size: int = 0
    # For a file chunk of a selection of the file's lines: the selection, and the
    # index among the file's non-blank lines of the chunk's first non-blank line.
    selection: EveryKth | None = None
    first_index: int = 0

    def read(self) -> list[str]:
        """The chunk's lines (for a file: the non-blank ones). A file that is no
        longer the one the scan saw, or that changes while the chunk is read, is
        an `InputError`."""
        if self.lines is not None:
            return self.lines
        assert self.path is not None and self.stamp is not None
        size = self.end - self.start
        buffer = _read_buffer(size)
        with open_binary(self.path) as stream:
            check_unchanged(self.path, stream, self.stamp)
            stream.seek(self.start)
            got = _read_into(stream, self.path, buffer, size)
            if got != size:
                raise file_changed(self.path, f"bytes {self.start + got:,} to {self.end:,} are gone")
            check_unchanged(self.path, stream, self.stamp)
        lines = decode_lines(buffer, self.path, first_line=self.first_line, at_start=self.start == 0, end=size)
        kept = list(filter(None, lines))
        if self.selection is not None:
            kept = self.selection.select(kept, self.first_index)
        return kept


def iter_chunks(corpus: Corpus, chunk_lines: int, *, by_reference: bool = False) -> Iterator[Chunk]:
    """The corpus in chunks of `chunk_lines` lines (the last one shorter). A str or
    path-like is a file path (an empty file gives no chunks); anything else is an
    iterable of str, taken as is.
    With `by_reference`, the chunks of a file hold byte ranges instead of lines
    (`chunk_lines` file lines each, blank ones included): this process then only
    looks for line ends, and whoever counts a chunk decodes it."""
    if isinstance(corpus, (str, os.PathLike)) and by_reference:
        yield from _file_chunks(os.fspath(corpus), chunk_lines)
        return
    if isinstance(corpus, ItemLines) and isinstance(corpus.items, _View):
        corpus = corpus.items  # its lines are non-blank lines of a file already
    if by_reference and isinstance(corpus, _View) and (selected := corpus.selected_file()) is not None:
        # A selection of a file's lines goes by byte ranges too, each with the
        # index of its first non-blank line: the reader keeps what the selection does.
        yield from _file_chunks(selected[0], chunk_lines, selected[1])
        return
    if isinstance(corpus, (str, os.PathLike)):
        numbered: Iterator[tuple[int, str]] = _file_lines(os.fspath(corpus))
    else:
        numbered = ((number, checked_line(line, number)) for number, line in enumerate(corpus, start=1))
    for index in itertools.count():
        batch = list(itertools.islice(numbered, chunk_lines))
        if not batch:
            return
        yield _held(index, batch)


def _held(index: int, batch: list[tuple[int, str]]) -> Chunk:
    """A chunk holding its lines, with their size in bytes."""
    lines = [line for _, line in batch]
    # The characters of a line stand for its bytes when they are all ASCII, as
    # they mostly are; only a chunk with other characters is encoded to count.
    text = "\n".join(lines)
    size = len(text) if text.isascii() else len(text.encode("utf-8", "surrogatepass"))
    return Chunk(index, batch[0][0], batch[-1][0], lines, size=size + 1)


def file_size(corpus: object) -> int | None:
    """The size in bytes of the regular file a corpus path names (None for
    anything else), the total a progress bar counts the chunks' sizes against."""
    if not isinstance(corpus, (str, os.PathLike)):
        return None
    try:
        status = os.stat(corpus)
    except (OSError, ValueError):
        return None
    return status.st_size if stat.S_ISREG(status.st_mode) else None


# The chunks of the last few whole scans, by file (as stamped), chunk size and
# whether they select lines: the passes of a fit or of an induction over one file
# find its line ends once, and its training and held-out lines share one scan.
# (Each reader still checks the file against the stamp.)
_SCANS: collections.OrderedDict[tuple[str, FileStamp, int, bool], list[Chunk]] = collections.OrderedDict()
_KEPT_SCANS = 8


def _file_chunks(path: str, chunk_lines: int, selection: EveryKth | None = None) -> Iterator[Chunk]:
    """Byte ranges of `chunk_lines` lines each, found by scanning for line ends;
    for a file that is not a regular file, its lines read here. With `selection`,
    only the lines it keeps."""
    with open_binary(path) as stream:
        status = os.fstat(stream.fileno())
        if not stat.S_ISREG(status.st_mode):
            numbered = _stream_lines(stream, path)
            for index in itertools.count():
                batch = list(itertools.islice(numbered, chunk_lines))
                if not batch:
                    return
                first = index * chunk_lines
                yield _held(index, [line for k, line in enumerate(batch) if selection is None or selection(first + k)])
        stamp = FileStamp.of(status)
        expected = getattr(path, "stamp", None)
        if expected is not None and (change := expected.change_to(stamp)) is not None:
            raise file_changed(path, change)
        key = (str(path), stamp, chunk_lines, selection is not None)
        if (scanned := _SCANS.get(key)) is not None:
            _SCANS.move_to_end(key)
            if selection is None or not scanned or scanned[0].selection == selection:
                yield from scanned
            else:
                # The same byte ranges and line counts, for other lines of them.
                share = selection.share
                for chunk in scanned:
                    yield replace(chunk, selection=selection, size=round((chunk.end - chunk.start) * share))
            return
        scanned = []
        for chunk in _scan(stream, str(path), chunk_lines, stamp, selection):
            scanned.append(chunk)
            yield chunk
        _SCANS[key] = scanned
        while len(_SCANS) > _KEPT_SCANS:
            _SCANS.popitem(last=False)


# A line end followed by an empty line, whose end the group gives (the file's
# start is stood in for by a line end). Led by a literal, the search runs at
# C speed between line ends: eight times a look-behind's.
_EMPTY_LINE = re.compile(rb"\n(?=(\r?\n))")


class _BlankLines:
    """The non-blank lines before each chunk boundary of a scan, from the ends of
    the empty lines found block by block."""

    def __init__(self) -> None:
        self._ends: list[int] = []  # file offsets just past empty lines' ends, not yet passed
        self._next = 0
        self._tail = b"\n"  # the last two bytes before the next block; the file's start
        self._head: bytes | None = b""  # the file's first bytes, while they may be a byte order mark
        self.nonblank = 0  # non-blank lines before the last boundary

    def read(self, block: bytes, offset: int) -> None:
        if self._head is not None:
            head = self._head + block
            if len(head) < len(BYTE_ORDER_MARK_BYTES) and BYTE_ORDER_MARK_BYTES.startswith(head):
                self._head = head  # no line end in it, so no boundary either
                return
            self._head = None
            block, offset = head, 0
            if block.startswith(BYTE_ORDER_MARK_BYTES):
                block, offset = block[len(BYTE_ORDER_MARK_BYTES):], len(BYTE_ORDER_MARK_BYTES)
        data = self._tail + block
        skip = len(self._tail)
        self._ends = self._ends[self._next:]
        self._next = 0
        self._ends += [offset - skip + m.end(1) for m in _EMPTY_LINE.finditer(data) if m.end(1) > skip]
        self._tail = data[-2:]

    def boundary(self, end: int, lines: int) -> None:
        """A chunk of `lines` file lines ends at offset `end`."""
        empty = 0
        while self._next < len(self._ends) and self._ends[self._next] <= end:
            self._next += 1
            empty += 1
        self.nonblank += lines - empty


def _scan(
    stream: BinaryIO, path: str, chunk_lines: int, stamp: FileStamp, selection: EveryKth | None = None
) -> Iterator[Chunk]:
    index, first_line, start, offset = 0, 1, 0, 0
    need = chunk_lines
    last_byte = b""
    blank = _BlankLines() if selection is not None else None
    share = selection.share if selection is not None else 1.0
    while block := _read_block(stream, path):
        if blank is not None:
            blank.read(block, offset)
        at = -1
        while True:
            at, need = _line_end(block, at, need)
            if at < 0:
                break
            end = offset + at + 1
            first_index = 0
            if blank is not None:
                first_index = blank.nonblank
                blank.boundary(end, chunk_lines)
            yield Chunk(
                index, first_line, first_line + chunk_lines - 1, None, path, start, end, stamp,
                round((end - start) * share), selection, first_index,
            )
            index, first_line, start = index + 1, first_line + chunk_lines, end
            need = chunk_lines
        offset += len(block)
        last_byte = block[-1:]
    # The scan saw the whole file as it was stamped, and nothing changed meanwhile.
    check_unchanged(path, stream, stamp)
    if offset != stamp.size:
        raise file_changed(path, f"{offset:,} bytes were read of {stamp.size:,}")
    if start < offset:
        # The line ends left over, and a final line without one.
        lines = chunk_lines - need + (last_byte != b"\n")
        yield Chunk(
            index, first_line, first_line + lines - 1, None, path, start, offset, stamp,
            round((offset - start) * share), selection, blank.nonblank if blank is not None else 0,
        )


def _read_block(stream: BinaryIO, path: str) -> bytes:
    try:
        return stream.read(_BLOCK_BYTES)
    except OSError as error:
        raise InputError(error.strerror or str(error), path) from None


# A thread that reads chunks of files reads each into the buffer it read the last
# one into (grown as needed, and kept up to this size): a new buffer for every
# chunk would cost fresh pages of memory each time where the allocator hands
# large sizes to the system, as a Dask worker's does.
KEPT_READ_BUFFER_BYTES = 1 << 25
_read_buffers = threading.local()


def _read_buffer(size: int) -> bytearray:
    """A buffer of at least `size` bytes for this thread to read a chunk into."""
    buffer: bytearray | None = getattr(_read_buffers, "buffer", None)
    if buffer is None or len(buffer) < size:
        buffer = bytearray(size)
        _read_buffers.buffer = buffer if size <= KEPT_READ_BUFFER_BYTES else None
    return buffer


def _read_into(stream: io.BufferedReader, path: str, buffer: bytearray, size: int) -> int:
    """Reads up to `size` bytes from `stream` into the start of `buffer`, fewer
    only at the end of the file; how many it read."""
    got = 0
    with memoryview(buffer) as view:
        while got < size:
            try:
                read = stream.readinto(view[got:size])
            except OSError as error:
                raise InputError(error.strerror or str(error), path) from None
            if not read:
                break
            got += read
    return got


def _line_end(block: bytes, after: int, n: int) -> tuple[int, int]:
    """(position of the n-th b"\n" in `block` after position `after`, 0), or (-1,
    how many are still needed beyond the block). Counted a few kilobytes at a time,
    each byte once, then found one by one."""
    step = 4096
    position = after + 1
    while True:
        if position >= len(block):
            return -1, n
        stop = position + step
        found = block.count(b"\n", position, stop)
        if found >= n:
            break
        n -= found
        position = stop
    at = position - 1
    for _ in range(n):
        at = block.find(b"\n", at + 1)
    return at, 0


def _file_lines(path: str) -> Iterator[tuple[int, str]]:
    """The non-blank lines of a UTF-8 file with their line numbers, read a block of
    lines at a time; a regular file must stay as it was (and as `path` is pinned)
    until its last line is read."""
    with open_binary(path) as stream:
        status = os.fstat(stream.fileno())
        if not stat.S_ISREG(status.st_mode):
            yield from _stream_lines(stream, path)
            return
        stamp = FileStamp.of(status)
        expected = getattr(path, "stamp", None)
        if expected is not None and (change := expected.change_to(stamp)) is not None:
            raise file_changed(path, change)
        read = 0
        for number, data in line_blocks(stream, path):
            read += len(data)
            lines = decode_lines(data, path, first_line=number, at_start=number == 1)
            yield from ((number + index, line) for index, line in enumerate(lines) if line)
        check_unchanged(path, stream, stamp)
        if read != stamp.size:
            raise file_changed(path, f"{read:,} bytes were read of {stamp.size:,}")


def _stream_lines(stream: BinaryIO, path: str) -> Iterator[tuple[int, str]]:
    """The non-blank lines of a stream read once (a FIFO, a device), with their
    line numbers."""
    for number, data in line_blocks(stream, path):
        lines = decode_lines(data, path, first_line=number, at_start=number == 1)
        yield from ((number + index, line) for index, line in enumerate(lines) if line)


class RereadableCorpus:
    """A corpus read as many times as needed, each iteration a fresh pass over its
    lines. A file path (non-blank lines) or a sequence is simply read again; any
    other iterable is kept in a temporary file during the first pass and read
    from there afterwards. `view(keep)` gives the lines whose 0-based index
    `keep` accepts, as a corpus that can be read again too."""

    _BATCH = 4096

    def __init__(self, corpus: Corpus):
        if isinstance(corpus, (str, os.PathLike)):
            path = os.fspath(corpus)
            assert isinstance(path, str)
            # A regular file is read again, and must stay the file it is now; any
            # other (a FIFO, a device) is read once, like an iterable.
            corpus = pin(path) if is_regular_file(path) else (line for _, line in _file_lines(path))
        self._corpus = corpus
        self._native = isinstance(corpus, (str, os.PathLike, Sequence, RereadableCorpus, _View))
        self._spill: BinaryIO | None = None
        self._spilled = False

    def __enter__(self) -> "RereadableCorpus":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        if self._spill is not None:
            self._spill.close()
            self._spill = None

    @property
    def source(self) -> Corpus:
        """What to cut into chunks: the corpus itself when it can be read again
        (a file then keeps its line numbers in errors), else this object."""
        return self._corpus if self._native else self

    @property
    def path(self) -> str | None:
        """The regular file this corpus reads, if it reads one."""
        corpus = self._corpus
        if isinstance(corpus, (str, os.PathLike)) and is_regular_file(os.fspath(corpus)):
            return os.fspath(corpus)
        return None

    def view(self, keep: Callable[[int], bool], share: float = 1.0) -> "_View":
        """The lines whose index `keep` accepts; `share` is about how many of
        them it accepts, which sizes the view for progress."""
        return _View(self, keep, share)

    def total_bytes(self) -> int | None:
        """About how many bytes a pass over the lines reads (None when unknown)."""
        corpus = self._corpus
        if isinstance(corpus, (RereadableCorpus, _View)):
            return corpus.total_bytes()
        return file_size(corpus)

    def total_lines(self) -> int | None:
        """How many lines a pass reads, when known without reading them."""
        corpus = self._corpus
        counted = getattr(corpus, "total_lines", None)
        if callable(counted):
            total = counted()
            return total if isinstance(total, int) else None
        return len(corpus) if isinstance(corpus, Sequence) and not isinstance(corpus, str) else None

    def __iter__(self) -> Iterator[str]:
        if isinstance(self._corpus, str):
            return (line for _, line in _file_lines(self._corpus))
        if self._native:
            return iter(self._corpus)
        if self._spilled:
            return self._replay()
        if self._spill is not None:
            raise RuntimeError("a corpus read only once cannot be read again before its first pass ends")
        return self._first_pass()

    def _first_pass(self) -> Iterator[str]:
        corpus = self._corpus
        # Paths and sequences are read again directly and never get here.
        assert not isinstance(corpus, (str, os.PathLike))
        self._spill = tempfile.TemporaryFile()
        source = iter(corpus)
        while batch := list(itertools.islice(source, self._BATCH)):
            pickle.dump(batch, self._spill, protocol=pickle.HIGHEST_PROTOCOL)
            yield from batch
        self._spilled = True

    def _replay(self) -> Iterator[str]:
        assert self._spill is not None
        self._spill.seek(0)
        while True:
            try:
                batch = pickle.load(self._spill)
            except EOFError:
                return
            yield from batch


class _View:
    """The lines of a rereadable corpus whose index a predicate accepts."""

    def __init__(self, base: RereadableCorpus, keep: Callable[[int], bool], share: float):
        self._base = base
        self._keep = keep
        self._share = share

    def total_bytes(self) -> int | None:
        whole = self._base.total_bytes()
        return None if whole is None else round(whole * self._share)

    def total_lines(self) -> int | None:
        whole = self._base.total_lines()
        return None if whole is None else round(whole * self._share)

    def __iter__(self) -> Iterator[str]:
        return (line for index, line in enumerate(self._base) if self._keep(index))

    @property
    def base(self) -> RereadableCorpus:
        return self._base

    def selected_file(self) -> tuple[str, EveryKth] | None:
        """(path, selection) when this is an `EveryKth` selection of a file's lines."""
        path = self._base.path
        if path is None or not isinstance(self._keep, EveryKth):
            return None
        return path, self._keep


def file_read_by_range(corpus: object) -> str | None:
    """The path of the file whose byte ranges the chunks of `corpus` are, when
    they are: a file path, or a selection of a file's lines."""
    if isinstance(corpus, (str, os.PathLike)):
        return os.fspath(corpus)
    if isinstance(corpus, ItemLines) and isinstance(corpus.items, _View):
        corpus = corpus.items
    if isinstance(corpus, _View) and (selected := corpus.selected_file()) is not None:
        return selected[0]
    return None


def can_read_again(corpus: object) -> bool:
    """Whether `corpus` is a rereadable corpus or one of its views (each pass
    reads it afresh)."""
    return isinstance(corpus, (RereadableCorpus, _View))


def fitted_chunk_lines(corpus: Corpus, workers: int) -> int:
    """Lines per chunk when the caller gives none: about a quarter of each
    worker's share of the corpus (so that the workers end together), at least
    `DEFAULT_CHUNK_LINES` and at most `LARGEST_CHUNK_LINES`; the default where
    the corpus's size is not known. A file's lines are estimated from its size
    and the lines of its first megabyte."""
    lines = _estimated_lines(corpus)
    if lines is None:
        return DEFAULT_CHUNK_LINES
    return max(DEFAULT_CHUNK_LINES, min(LARGEST_CHUNK_LINES, -(-lines // (4 * max(1, workers)))))


def _estimated_lines(corpus: object) -> int | None:
    if isinstance(corpus, Sequence) and not isinstance(corpus, str):
        return len(corpus)
    if isinstance(corpus, ItemLines) and isinstance(corpus.items, _View):
        corpus = corpus.items
    if isinstance(corpus, _View) and (selected := corpus.selected_file()) is not None:
        # Its chunks are byte ranges of the whole file, counted in the file's lines.
        corpus = selected[0]
    elif isinstance(corpus, RereadableCorpus) and corpus.path is not None:
        corpus = corpus.path
    counted = getattr(corpus, "total_lines", None)
    if callable(counted):
        total = counted()
        return total if isinstance(total, int) else None
    size = file_size(corpus)
    if size is None or size == 0:
        return None
    assert isinstance(corpus, (str, os.PathLike))
    try:
        with open(corpus, "rb") as stream:
            sample = stream.read(_SAMPLE_BYTES)
    except OSError:
        return None
    return max(1, round(size * max(1, sample.count(b"\n")) / max(1, len(sample))))


def chunk_size(chunk_lines: int | None) -> int:
    """`chunk_lines` checked, or the default."""
    if chunk_lines is None:
        return DEFAULT_CHUNK_LINES
    if isinstance(chunk_lines, bool) or not isinstance(chunk_lines, int) or chunk_lines < 1:
        raise ValueError(f"chunk_lines must be a positive int, not {chunk_lines!r}")
    return chunk_lines
