"""The error and warning types of the toolkit, and how its warnings are given.

Every error the toolkit raises on its own account derives from
`GrammarEngineError`, and each kind keeps the built-in base it has always had,
so that an `except ValueError` written for it still catches it:

- `InputError` (a `ValueError`): a problem with the user's input (a missing
  file, a line that is not UTF-8, a malformed production, an empty corpus),
  naming the file and, when known, the line. The command line prints it as a
  single line, so no traceback ever reaches the user for bad input.
- `ChunkError` (a `RuntimeError`): a chunk of a corpus could not be counted.
- `WorkerError` (a `RuntimeError`): the workers of a chunked run could not be
  started or reached (no processes to be had, a Dask scheduler lost).
- `EngineFault` (a `RuntimeError`): a fault inside the native code, which the
  native modules report with an exception type of their own that derives from
  `BaseException` and cannot be imported; `_native` turns it into this one.
- `TreeMismatch` (a `ValueError`): parse tags that do not describe a derivation.

Results that are valid but may not mean what the user expects (no line
parses, a production that can never apply, ...) are reported as
`GrammarEngineWarning`s through Python's `warnings` module (`warn`), and also
kept on the result objects.
"""

from __future__ import annotations

import os
import warnings
from typing import Iterable

# Warnings are attributed to the first caller outside the package.
_PACKAGE_DIRECTORY = os.path.dirname(os.path.abspath(__file__)) + os.sep


class GrammarEngineError(Exception):
    """The root of the toolkit's own errors."""


class InputError(GrammarEngineError, ValueError):
    """A problem with the user's input, located by file and, when known, line."""

    def __init__(self, message: str, path: str | None = None, line: int | None = None):
        super().__init__(message)
        self.message = message
        self.path = path
        self.line = line

    def __reduce__(self) -> tuple[type[InputError], tuple[str, str | None, int | None]]:
        # Keeps file and line when the error crosses into another process.
        return (type(self), (self.message, self.path, self.line))

    def __str__(self) -> str:
        where = ""
        if self.path is not None:
            where = self.path if self.line is None else f"{self.path}:{self.line}"
            where += ": "
        return where + self.message


class ChunkError(GrammarEngineError, RuntimeError):
    """A chunk of a corpus could not be counted: its worker raised or died.

    Raised by a chunked run (see `grammar_engine.chunked`) instead of any result."""

    def __init__(self, index: int, first_line: int, last_line: int, reason: str):
        super().__init__(f"chunk {index} (lines {first_line}-{last_line}) failed: {reason}")
        self.index = index
        self.first_line = first_line
        self.last_line = last_line
        self.reason = reason

    def __reduce__(self) -> tuple[type[ChunkError], tuple[int, int, int, str]]:
        return (type(self), (self.index, self.first_line, self.last_line, self.reason))


class WorkerError(GrammarEngineError, RuntimeError):
    """The workers of a chunked run could not be started or reached; no result
    is returned."""


class EngineFault(GrammarEngineError, RuntimeError):
    """A fault inside the native code (such as a production with an empty
    right-hand side handed to the engine); the native exception is its cause."""


class TreeMismatch(GrammarEngineError, ValueError):
    """Parse tags that do not describe a derivation over the grammar they were given for."""


class GrammarEngineWarning(UserWarning):
    """A result that is valid but may not mean what it seems to."""


def warn(messages: Iterable[str]) -> None:
    """Each message as a `GrammarEngineWarning`, attributed to the first caller
    outside the package."""
    for message in messages:
        warnings.warn(message, GrammarEngineWarning, skip_file_prefixes=(_PACKAGE_DIRECTORY,))
