"""Writing the grammar-engine command's results: numbers, counts and shares as the
tool prints them, trees as JSON, rules with their names, and messages on
standard error."""

from __future__ import annotations

import contextlib
import json
import math
import os
import stat
import sys
import tempfile
from typing import Callable, Sequence

from ..grammar.tree import Tree

PROG = "grammar-engine"
EXIT_OK = 0
EXIT_NO_RESULT = 1
EXIT_ERROR = 2
EXIT_BROKEN_PIPE = 128 + 13  # what a shell reports for a process ended by SIGPIPE
EXIT_INTERRUPTED = 130
STDOUT = "-"
# induce prints this many productions unless --all.
SHOWN_PRODUCTIONS = 40
# Beyond this many characters of box drawing, parse prints the bracketed form.
PRETTY_LIMIT = 1_000_000


def warn(message: str) -> None:
    if sys.stderr is not None:  # closed: nowhere to say it
        print(f"{PROG}: {message}", file=sys.stderr)


def fail(message: str) -> int:
    warn(message)
    return EXIT_ERROR


def number(value: float, decimals: int) -> str:
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if math.isnan(value):
        return "nan"
    return f"{value:.{decimals}f}"


def count(number: int, noun: str) -> str:
    return f"{number} {noun}" + ("" if number == 1 else "s")


def share(part: int, whole: int) -> str:
    if not whole:
        return f"{part} of {whole}"
    percent = 100 * part / whole
    decimals = 1
    # Only all lines show as 100% and only none as 0%.
    while 0 < part < whole and float(f"{percent:.{decimals}f}") in (0.0, 100.0):
        decimals += 1
    return f"{part} of {whole} ({percent:.{decimals}f}%)"


def write_out(text: str, chunk: int = 1 << 16) -> None:
    """Write `text` to standard output piece by piece, so a reader that goes away is noticed."""
    for start in range(0, len(text), chunk):
        sys.stdout.write(text[start : start + chunk])
        sys.stdout.flush()


def write_file(path: str, text: str) -> None:
    """Writes `text` to the file `path` whole or not at all: into a temporary file
    beside it, flushed to disk, then renamed over it, so that a failure (a full
    disk, a size limit, Ctrl-C) leaves any old file as it was and no temporary
    file behind. A path that names a device or a FIFO is written in place.
    Raises OSError."""
    data = text.encode("utf-8")
    target = os.path.realpath(path)  # a symbolic link keeps pointing at the new file
    try:
        old: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        old = None
    if old is not None and not stat.S_ISREG(old.st_mode):
        with open(target, "wb") as stream:
            stream.write(data)
        return
    directory = os.path.dirname(target)
    descriptor, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", suffix=".part", dir=directory)
    try:
        with os.fdopen(descriptor, "wb") as stream:
            stream.write(data)
            stream.flush()
            os.fsync(stream.fileno())
        os.chmod(temporary, stat.S_IMODE(old.st_mode) if old is not None else 0o666 & ~_umask())
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    # The rename itself made durable, where the system allows it.
    with contextlib.suppress(OSError):
        folder = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(folder)
        finally:
            os.close(folder)


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def progress_line() -> Callable[[int, int | None, str], None]:
    """A progress report on one line of the terminal, rewritten in place."""

    def report(done: int, total: int | None, what: str) -> None:
        shown = f"{done}/{total}" if total else str(done)
        print(f"\r{PROG}: {what}: {shown}\033[K", end="", file=sys.stderr, flush=True)

    return report


def pretty_size(tree: Tree) -> int:
    """The number of characters `tree.pretty()` would print, roughly: indentation dominates."""
    size = 0
    stack: list[tuple[Tree | str, int]] = [(tree, 0)]
    while stack:
        node, depth = stack.pop()
        size += 4 * depth + 8
        if size > PRETTY_LIMIT:
            break
        if isinstance(node, Tree):
            stack.extend((child, depth + 1) for child in node.children)
    return size


def tree_json(tree: Tree) -> str:
    """`{"label": ..., "children": [...]}` with leaves as strings; iterative, for deep trees."""
    parts: list[str] = []
    stack: list[object] = [tree]
    while stack:
        item = stack.pop()
        if isinstance(item, Tree):
            parts.append('{"label": ' + json.dumps(item.label, ensure_ascii=False) + ', "children": [')
            stack.append(_Raw("]}"))
            for index in range(len(item.children) - 1, -1, -1):
                stack.append(item.children[index])
                if index:
                    stack.append(_Raw(", "))
        elif isinstance(item, _Raw):
            parts.append(item)
        else:
            assert isinstance(item, str)
            parts.append(json.dumps(item, ensure_ascii=False))
    return "".join(parts)


class _Raw(str):
    """JSON punctuation on the stack of `tree_json`, told apart from leaf strings."""


def display_rule(
    lhs: str, rhs: Sequence[str], terminals: frozenset[str], names: dict[str, str]
) -> str:
    """A rule of the engine with terminals quoted and nonterminals under the grammar's names."""
    shown = []
    for symbol in rhs:
        if symbol in terminals:
            shown.append(f'"{symbol}"' if "'" in symbol else f"'{symbol}'")
        else:
            shown.append(names.get(symbol, symbol))
    return f"{names.get(lhs, lhs)} -> {' '.join(shown)}"
