"""Reading text line by line: corpora and grammar files, from paths, open files,
iterables of str and standard input, with errors that name file and line.

A corpus is one string per line, given as the path of a UTF-8 file (`str` or
`os.PathLike`), as an open file, or as any iterable of str (a list, a
generator): `Corpus`. The rules, the same wherever the text comes from:

- Bytes are strict UTF-8: a line that is not names its file, its line and the
  offending byte. Lines end at "\\n"; a "\\r" before it (Windows line endings)
  is dropped, the final line ending is optional, and every other character,
  white space included, is kept.
- A byte-order mark is dropped at the very start of a file, whether the file
  is read here as bytes or handed over open as text (`without_byte_order_mark`).
- An item of an iterable is one line: one trailing line break is dropped (so an
  open text file reads as its lines), and an item holding a lone surrogate
  (text read with errors="surrogateescape") is refused, naming the item.
- Blank lines are skipped: they could only count as strings that never parse.
  A corpus without any other line is refused (`empty_corpus`).
"""

from __future__ import annotations

import io
import os
import stat
import sys
from collections.abc import Sized
from dataclasses import dataclass
from typing import Any, BinaryIO, Iterable, Iterator, Sequence, Union, overload

from ..errors import InputError

Corpus = Union[str, "os.PathLike[str]", Iterable[str]]

# How errors name a corpus given as an iterable, and standard input.
LINES_NAME = "<lines>"
STANDARD_INPUT = "standard input"
BYTE_ORDER_MARK = "\ufeff"
BYTE_ORDER_MARK_BYTES = BYTE_ORDER_MARK.encode("utf-8")
# Bytes read at a time from a file or stream.
BLOCK_BYTES = 1 << 20
# Bytes of whole lines decoded at a time (`decode_lines`): a piece and its text
# stay well inside the processor's cache and below the sizes allocators map afresh.
DECODE_PIECE_BYTES = 1 << 15
# The longest line read from a stream that is not a regular file: without a
# bound, a device that never ends a line (/dev/zero) would be read forever.
MAX_LINE_BYTES = 1 << 26


def empty_corpus(name: str) -> InputError:
    """The error for a corpus without a non-blank line."""
    return InputError("empty corpus: no non-blank lines", name)


@dataclass(frozen=True)
class CorpusLines:
    """The non-blank lines of a corpus, and how errors name it."""

    lines: list[str]
    name: str  # the path, or LINES_NAME for an iterable

    @property
    def bytes(self) -> int:
        return sum(len(line.encode("utf-8")) for line in self.lines)


def read_corpus(corpus: Corpus | BinaryIO, *, name: str | None = None) -> CorpusLines:
    """The non-blank lines of `corpus`, all read now; an empty corpus is an `InputError`.

    Besides a `Corpus`, a file open for reading bytes (standard input's buffer,
    say) is read whole as a UTF-8 file; `name` overrides how errors name it."""
    if isinstance(corpus, (str, os.PathLike)):
        path = _checked_path(corpus)
        return _non_blank(decode_lines(read_bytes(path), path), name or path)
    if isinstance(corpus, (io.RawIOBase, io.BufferedIOBase)):
        where = name or str(getattr(corpus, "name", LINES_NAME))
        data = read_stream(corpus, where)
        return _non_blank(decode_lines(data, where), where)
    if isinstance(corpus, (bytes, bytearray)):
        raise TypeError("a corpus is an iterable of str or a path, not bytes")
    plain = _plain_lines(corpus) if isinstance(corpus, (list, tuple)) else None
    lines = plain if plain is not None else list(_item_lines(corpus))
    if not lines:
        raise empty_corpus(name or LINES_NAME)
    return CorpusLines(lines, name or LINES_NAME)


def source_of(corpus: Corpus) -> str | Iterable[str]:
    """The corpus as it is read lazily: a file path as a str (see `chunks` for its
    lines), or the non-blank lines of an iterable, as they are asked for."""
    if isinstance(corpus, (str, os.PathLike)):
        return _checked_path(corpus)
    if isinstance(corpus, (io.RawIOBase, io.BufferedIOBase)):
        return read_corpus(corpus).lines
    if isinstance(corpus, (bytes, bytearray)):
        raise TypeError("a corpus is an iterable of str or a path, not bytes")
    return ItemLines(corpus)


class ItemLines:
    """The non-blank items of an iterable, read as they are asked for (each
    iteration iterates the items again), and how large a pass over them is, for
    progress: the items' own `total_bytes()`, or their number."""

    def __init__(self, items: Iterable[Any]):
        self._items = items

    @property
    def items(self) -> Iterable[Any]:
        return self._items

    def __iter__(self) -> Iterator[str]:
        return _item_lines(self._items)

    def total_bytes(self) -> int | None:
        sized = getattr(self._items, "total_bytes", None)
        total = sized() if callable(sized) else None
        return total if isinstance(total, int) else None

    def total_lines(self) -> int | None:
        return len(self._items) if isinstance(self._items, Sized) else None


def corpus_path(corpus: object) -> str | None:
    """The path a corpus names, or None for a corpus of lines."""
    return _checked_path(corpus) if isinstance(corpus, (str, os.PathLike)) else None


def _checked_path(corpus: str | os.PathLike[str]) -> str:
    path = os.fspath(corpus)
    if not isinstance(path, str):
        raise TypeError("a corpus path must be a str path, not bytes")
    if "\n" in path and not os.path.exists(path):
        # Text rather than a path: say so without echoing all of it as a file name.
        raise InputError(
            "a corpus given as one str is the path of a file; "
            "for text, pass its lines (io.StringIO(text) reads them as a file's)"
        )
    return path


def corpus_name(corpus: object) -> str:
    """How errors name a corpus: its path, or LINES_NAME."""
    return corpus_path(corpus) or LINES_NAME


def checked_line(item: object, number: int) -> str:
    """An item of a corpus of lines, which must be a str."""
    if not isinstance(item, str):
        raise TypeError(f"corpus line {number}: expected str, not {type(item).__name__}")
    return item


# Files and standard input -----------------------------------------------------------


def open_binary(path: str) -> io.BufferedReader:
    """The file at `path` opened for reading bytes; `InputError` says why it cannot be."""
    try:
        return open(path, "rb")
    except FileNotFoundError:
        raise InputError("no such file", path) from None
    except IsADirectoryError:
        raise InputError("is a directory, not a file", path) from None
    except PermissionError:
        raise InputError("permission denied", path) from None
    except OSError as error:
        raise InputError(error.strerror or str(error), path) from None


def read_bytes(path: str) -> bytes:
    """All bytes of the file at `path`; `InputError` says why they cannot be read."""
    with open_binary(path) as stream:
        if not stat.S_ISREG(os.fstat(stream.fileno()).st_mode):
            return read_stream(stream, path)
        try:
            return stream.read()
        except OSError as error:
            raise InputError(error.strerror or str(error), path) from None


def read_stream(stream: BinaryIO, name: str) -> bytes:
    """All bytes of a stream that is not a regular file (a FIFO, a device), with
    lines no longer than `MAX_LINE_BYTES`."""
    return b"".join(data for _, data in line_blocks(stream, name))


def read_standard_input() -> bytes:
    if sys.stdin is None:
        raise InputError("is closed", STANDARD_INPUT)
    return read_stream(sys.stdin.buffer, STANDARD_INPUT)


def line_blocks(stream: BinaryIO, path: str) -> Iterator[tuple[int, bytes]]:
    """(number of the first line, whole lines with their ends) about
    `BLOCK_BYTES` at a time, the final line last whether it ends or not; a line
    longer than `MAX_LINE_BYTES` is an `InputError`."""
    number = 1
    pending: list[bytes] = []  # the start of a line not ended yet
    pending_bytes = 0
    # A buffered read of a terminal returns short only once it met the end (Ctrl-D):
    # reading again would wait for a second one.
    terminal = isinstance(stream, io.BufferedReader) and stream.isatty()
    ended = False
    while True:
        if ended:
            data = b""
        else:
            try:
                data = stream.read(BLOCK_BYTES)
            except OSError as error:
                raise InputError(error.strerror or str(error), path) from None
            ended = terminal and len(data) < BLOCK_BYTES
        if not data:
            if pending_bytes:
                yield number, b"".join(pending)
            return
        cut = data.rfind(b"\n") + 1
        if not cut:
            pending.append(data)
            pending_bytes += len(data)
            if pending_bytes > MAX_LINE_BYTES:
                raise InputError(f"a line longer than {MAX_LINE_BYTES:,} bytes", path, number)
            continue
        whole = b"".join([*pending, data[:cut]])
        pending, pending_bytes = [data[cut:]], len(data) - cut
        yield number, whole
        number += whole.count(b"\n")


def read_file_lines(path: str) -> list[str]:
    """All lines of the file at `path`, blank ones included (a grammar file's lines keep their numbers)."""
    return decode_lines(read_bytes(path), path)


def decode_lines(
    data: bytes | bytearray, name: str, *, first_line: int = 1, at_start: bool = True, end: int | None = None
) -> list[str]:
    """All lines of UTF-8 `data` (its first `end` bytes, if given), blank ones
    included; `first_line` is the number of its first line, and `at_start` says
    it starts a file (where a byte-order mark is dropped). A line that is not
    UTF-8 is an `InputError` naming it.

    The bytes are decoded and split a piece of whole lines at a time
    (`DECODE_PIECE_BYTES`): the text of a large block never exists whole, so no
    buffer the size of the block is made and freed for every block read (which
    costs a fresh mapping of memory where the allocator hands large sizes to the
    system), and each piece is split while it is still in the cache."""
    start = len(BYTE_ORDER_MARK_BYTES) if at_start and data.startswith(BYTE_ORDER_MARK_BYTES) else 0
    end = len(data) if end is None else end
    lines: list[str] = []
    with memoryview(data) as view:
        while start < end:
            cut = data.find(b"\n", start + DECODE_PIECE_BYTES, end)
            stop = end if cut < 0 else cut + 1
            piece = view[start:stop]
            try:
                text = str(piece, "utf-8")
            except UnicodeDecodeError:
                # Decoded again line by line, to name the line that is not UTF-8.
                for number, raw in enumerate(bytes(piece).split(b"\n"), start=first_line + len(lines)):
                    decode_text(raw.removesuffix(b"\r"), name, number)
                raise AssertionError("the data decodes line by line but not whole") from None
            finally:
                piece.release()
            lines += split_text_lines(text)
            start = stop
    return lines


def decode_text(data: bytes, name: str, line: int | None = None) -> str:
    """UTF-8 `data` as a str; an `InputError` names `name` (and `line`) and the byte."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        bad = data[error.start]
        raise InputError(
            f"not valid UTF-8 (byte 0x{bad:02x} at byte {error.start + 1})", name, line
        ) from None


def split_text_lines(text: str) -> list[str]:
    """The lines of `text`: ends at "\\n", a "\\r" before it dropped, the final line ending optional."""
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    if "\r" in text:
        lines = [line[:-1] if line.endswith("\r") else line for line in lines]
    return lines


@overload
def without_byte_order_mark(start: bytes) -> bytes: ...
@overload
def without_byte_order_mark(start: str) -> str: ...
def without_byte_order_mark(start: bytes | str) -> bytes | str:
    """The start of a file, read as bytes or as text, without a byte-order mark."""
    if isinstance(start, str):
        return start.removeprefix(BYTE_ORDER_MARK)
    return start.removeprefix(BYTE_ORDER_MARK.encode("utf-8"))


# Corpora of lines ------------------------------------------------------------------


def _item_lines(corpus: Iterable[Any]) -> Iterator[str]:
    """The non-blank items of an iterable, one trailing line break per item dropped."""
    at_file_start = isinstance(corpus, io.TextIOBase)
    for number, item in enumerate(corpus, start=1):
        line = checked_line(item, number)
        if line.endswith("\n"):
            line = line[:-2] if line.endswith("\r\n") else line[:-1]
        if at_file_start:
            line = without_byte_order_mark(line)
            at_file_start = False
        if line:
            _check_encodable(line, number)
            yield line


def _check_encodable(line: str, number: int) -> None:
    # Text read with errors="surrogateescape" keeps undecodable bytes as lone surrogates.
    try:
        line.encode("utf-8")
    except UnicodeEncodeError as error:
        raise InputError(
            f"not valid text: an undecodable byte (a lone surrogate) at character {error.start + 1}",
            LINES_NAME,
            number,
        ) from None


def _plain_lines(corpus: Sequence[Any]) -> list[str] | None:
    """The non-blank lines of a list that needs nothing else done (every item a str
    holding no line break and no lone surrogate), checked in a few calls over the
    whole text rather than line by line; None when some line needs a closer look."""
    try:
        text = "".join(corpus)  # an item that is not a str sends the list the long way
    except TypeError:
        return None
    if "\n" in text:
        return None
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return None
    return [line for line in corpus if line]


def _non_blank(lines: list[str], name: str) -> CorpusLines:
    kept = [line for line in lines if line]
    if not kept:
        raise empty_corpus(name)
    return CorpusLines(kept, name)
