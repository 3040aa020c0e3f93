"""Running an API call from the shell: its warnings go to standard error, Ctrl-C
ends the process at once, and a line too costly to parse is refused first."""

from __future__ import annotations

import contextlib
import signal
import threading
import warnings
from typing import Callable, Iterator, TypeVar

from ..errors import GrammarEngineWarning, InputError
from ..scoring.cost import LineCost
from .output import warn

T = TypeVar("T")


def call(work: Callable[[], T], *, at_once: bool = True) -> T:
    """Run an API call: its warnings go to standard error, Ctrl-C ends the process at once.

    The engine holds the interpreter for the whole call and never looks at
    signals, so a Python handler would run only once the call returns. The
    interrupt signal therefore gets its default action for the call's length.
    A chunked run (`at_once` false) returns to Python after every chunk: there
    Ctrl-C raises KeyboardInterrupt, which stops the workers on its way out.
    """
    interrupt = _interrupt_ends_process() if at_once else contextlib.nullcontext()
    with warnings.catch_warnings(record=True) as caught, interrupt:
        warnings.simplefilter("always", GrammarEngineWarning)
        result = work()
    for warning in caught:
        if issubclass(warning.category, GrammarEngineWarning):
            warn(f"warning: {warning.message}")
        else:
            warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
    return result


@contextlib.contextmanager
def _interrupt_ends_process() -> Iterator[None]:
    # A process started with Ctrl-C ignored (under nohup, a script's background
    # job) keeps ignoring it.
    ignored = signal.getsignal(signal.SIGINT) is signal.SIG_IGN
    if ignored or threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_DFL)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def refuse_if_costly(cost: LineCost) -> None:
    """Stop with an explanation before a line that cannot be held, or that may both
    outgrow memory and take hours; a note before one that may be costly."""
    problem = cost.problem()
    if problem is not None:
        raise InputError(f"{problem}; --force tries anyway")
    note = cost.note()
    if note is not None:
        warn(f"note: {note}")
