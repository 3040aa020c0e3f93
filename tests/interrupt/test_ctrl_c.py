"""Ctrl-C in the API: a long native call raises KeyboardInterrupt, the work stops,
and the next call works and gives what `_engine` gives.

The interrupt is sent from a helper thread once the profiler has seen the main
thread enter the native function, so it always lands inside the call; the calls
are long enough (seconds, uninterrupted) that it cannot land after them.
"""

from __future__ import annotations

import os
import signal
import sys
import threading
from collections.abc import Callable
from typing import Any

import _engine
import _grammar_toolkit
import pytest

from grammar_engine import Grammar, _native, induce
from tests.support.tool import interruptible

DENSE = [("S", ["a", "S", "b"]), ("S", ["a", "b"]), ("S", ["S", "S"])]


def interrupted(native: Callable[..., Any] | tuple[Callable[..., Any], ...], call: Callable[[], Any]) -> None:
    """Runs `call` with SIGINT sent once `native` (or any of them) is entered; asserts
    KeyboardInterrupt."""
    natives = native if isinstance(native, tuple) else (native,)
    entered = threading.Event()

    def watch(frame: Any, event: str, arg: Any) -> None:
        if event == "c_call" and any(arg is one for one in natives):
            entered.set()

    def send() -> None:
        entered.wait()
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    sys.setprofile(watch)
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        sys.setprofile(None)
        entered.set()
        sender.join()


@pytest.fixture(autouse=True)
def default_interrupt():
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        pytest.skip("started with SIGINT ignored")
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@interruptible
def test_a_long_parse_stops_and_the_next_parse_matches_the_engine():
    rules = _native.to_cnf_tagged(DENSE, {"a", "b"})
    interrupted(_grammar_toolkit.parse_cnf, lambda: _native.parse_cnf("ab" * 40_000, rules, "S"))
    # The parse cache was left usable: the same rules again, then other rules.
    for text in ("ab" * 50, "aabb" * 30, "abba"):
        assert _native.parse_cnf(text, rules, "S") == _engine.parse_cnf(text, rules, "S")
    other = _native.to_cnf_tagged([("S", ["a", "S"]), ("S", ["a"])], {"a"})
    assert _native.parse_cnf("aaaa", other, "S") == _engine.parse_cnf("aaaa", other, "S")


@interruptible
def test_a_long_engine_score_stops_and_the_next_score_matches():
    grammar = Grammar(DENSE, {"a", "b"}, "S")
    corpus = ["ab" * 20_000, "ab" * 20_000]
    interrupted(_grammar_toolkit.grammar_bpc, lambda: _native.grammar_bpc(DENSE, corpus, {"a", "b"}, "S"))
    # Through the API, whichever long step comes first (the weighted score, then the engine's).
    interrupted(
        (_grammar_toolkit.viterbi_corpus, _grammar_toolkit.grammar_bpc),
        lambda: grammar.score(corpus, engine=True),
    )
    small = ["abab", "aabb", "ba", "ab" * 40]
    assert _native.grammar_bpc(DENSE, small, {"a", "b"}, "S") == _engine.grammar_bpc(DENSE, small, {"a", "b"}, "S")
    assert grammar.score(small, engine=True).bpc_with_lib == _engine.grammar_bpc(DENSE, small, {"a", "b"}, "S")[
        "bpc_with_lib"
    ]


@interruptible
def test_a_long_induction_stops_and_the_next_one_matches():
    lines = ["ab" * 3000 + "a"] * 20 + ["(a)" * 2000] * 20
    interrupted(_grammar_toolkit.induce_full, lambda: induce(lines, method="engine"))
    train, test = ["abab", "aabb", "abba", "baba"] * 5, ["abab", "bbaa"]
    alphabet = ["a", "b"]
    assert _native.induce_full(train, test, alphabet) == dict(_engine.induce_full(train, test, alphabet))


@interruptible
def test_the_count_level_steps_stop():
    lines = ["ab" * 20_000] * 2
    interrupted(
        _grammar_toolkit.derivation_counts,
        lambda: _native.derivation_counts(DENSE, {"a", "b"}, "S", lines),
    )
    assert _native.derivation_counts(DENSE, {"a", "b"}, "S", ["ab", "ba"]) == ([0, 1, 0], 1, 2, 4)


def test_a_worker_thread_call_is_cancelled_and_later_calls_are_not():
    rules = _native.to_cnf_tagged(DENSE, {"a", "b"})
    outcome: list[BaseException | object] = []
    entered = threading.Event()

    def work() -> None:
        threading.setprofile(None)
        sys.setprofile(lambda frame, event, arg: entered.set() if arg is _grammar_toolkit.parse_cnf else None)
        try:
            outcome.append(_native.parse_cnf("ab" * 40_000, rules, "S"))
        except InterruptedError as error:
            outcome.append(error)

    worker = threading.Thread(target=work)
    worker.start()
    entered.wait()
    assert worker.ident is not None
    while worker.is_alive():
        _native.cancel_call(worker.ident)
        worker.join(0.01)
    assert isinstance(outcome[0], InterruptedError)
    # A cancellation made while no call runs is not kept for the thread's next one.
    _native.cancel_call(threading.get_ident())
    assert _native.parse_cnf("abab", rules, "S") == _engine.parse_cnf("abab", rules, "S")
