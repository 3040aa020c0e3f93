"""What the grammar-engine command reads: corpus files and standard input (`-`),
grammar files, the string to parse, and the options of a chunked run."""

from __future__ import annotations

import argparse
import contextlib
import logging
import sys
from typing import BinaryIO, Iterator

from ..chunked.runner import ChunkOptions, chunking_requested, dask_client
from ..text.chunks import file_size
from ..errors import InputError
from ..grammar.model import Grammar
from ..grammar.notation import unknown_start
from .output import PROG
from ..text.lines import (
    STANDARD_INPUT,
    decode_text,
    open_binary,
    read_bytes,
    read_corpus,
    read_standard_input,
    without_byte_order_mark,
)

STDIN = "-"


def corpus_argument(path: str, chunked: bool) -> str | list[str]:
    """A chunked run reads a corpus file itself, chunk by chunk; standard input
    and the one-call path are read here."""
    if chunked and path != STDIN:
        return path
    if path == STDIN:
        if sys.stdin is None:
            raise InputError("is closed", STANDARD_INPUT)
        return read_corpus(sys.stdin.buffer, name=STANDARD_INPUT).lines
    return read_corpus(path).lines


def corpus_name(path: str) -> str:
    return STANDARD_INPUT if path == STDIN else path


def load_grammar(path: str, start: str | None) -> Grammar:
    grammar = Grammar.from_file(path)
    if start is None:
        return grammar
    if start not in grammar.nonterminals:
        raise unknown_start(start, path, given=" (from --start)")
    return grammar.with_start(start)


def string_to_parse(args: argparse.Namespace) -> str:
    """The string from the command line, from --file, or else from standard input
    (one trailing line break dropped)."""
    if args.string is not None and args.file is not None:
        raise InputError("give the string either on the command line or with --file, not both")
    if args.string is not None:
        text: str = args.string
        check_utf8(text, "the string to parse")
        return text
    if args.file is None or args.file == STDIN:
        note_terminal_input("the string to parse")
        data, name = read_standard_input(), STANDARD_INPUT
    else:
        data, name = read_bytes(args.file), args.file
    if data.endswith(b"\n"):
        data = data[:-2] if data.endswith(b"\r\n") else data[:-1]
    return decode_text(data, name)


def note_terminal_input(what: str) -> None:
    """Say so when standard input is a terminal, where the tool would otherwise
    wait without a word."""
    if sys.stdin is not None and sys.stdin.isatty():
        print(
            f"{PROG}: reading {what} from the terminal; end with Ctrl-D (Ctrl-Z Enter on Windows)",
            file=sys.stderr,
            flush=True,
        )


@contextlib.contextmanager
def text_lines(path: str) -> Iterator[Iterator[str]]:
    """The lines of the UTF-8 file at `path` ('-': standard input), blank ones
    included, read as they are asked for; a line that is not UTF-8 is an
    `InputError` naming it."""
    if path == STDIN:
        note_terminal_input("the lines to parse")
        yield _decoded_lines(sys.stdin.buffer, STANDARD_INPUT)
        return
    with open_binary(path) as handle:
        yield _SizedLines(_decoded_lines(handle, path), file_size(path))


class _SizedLines:
    """Lines read from a file as they are asked for, with the file's size for
    the progress bar (`total_bytes`)."""

    def __init__(self, lines: Iterator[str], size: int | None):
        self._lines = lines
        self._size = size

    def __iter__(self) -> Iterator[str]:
        return self._lines

    def __next__(self) -> str:
        return next(self._lines)

    def total_bytes(self) -> int | None:
        return self._size


def _decoded_lines(handle: BinaryIO, name: str) -> Iterator[str]:
    for number, raw in enumerate(handle, start=1):
        if number == 1:
            raw = without_byte_order_mark(raw)
        raw = raw.removesuffix(b"\n").removesuffix(b"\r")
        yield decode_text(raw, name, number)


def check_utf8(argument: str, what: str) -> None:
    """Refuse a command-line argument whose bytes were not UTF-8 (Python keeps them as surrogates)."""
    try:
        argument.encode("utf-8")
    except UnicodeEncodeError:
        raise InputError(f"{what} is not valid UTF-8") from None


def chunked(args: argparse.Namespace) -> bool:
    return chunking_requested(args.workers, args.chunk_lines, args.dask)


@contextlib.contextmanager
def chunk_options(args: argparse.Namespace) -> Iterator[ChunkOptions]:
    """The keyword arguments of a chunked run, with a Dask client while it lasts."""
    if not chunked(args):
        yield {}
        return
    options: ChunkOptions = {"workers": args.workers, "chunk_lines": args.chunk_lines}
    if args.dask is None:
        yield options
        return
    # Dask logs its own failures, tracebacks and all; the tool says in one line what failed.
    _silence_loggers("distributed")
    with dask_client(args.dask, args.dask_timeout) as client:
        options["client"] = client
        yield options


def _silence_loggers(package: str) -> None:
    """No log records from `package` and its modules reach standard error."""
    try:
        import distributed  # noqa: F401 - its logging is set up on import
    except ImportError:
        return
    for name in [package, *logging.root.manager.loggerDict]:
        if name == package or name.startswith(package + "."):
            logging.getLogger(name).setLevel(logging.CRITICAL + 1)
