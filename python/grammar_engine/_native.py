"""The native code, as the rest of the package calls it.

This is the one module that imports the engine (`_engine`: conversion, parsing,
scoring and induction of a whole corpus in one call) and the toolkit's own
native module (the count-level steps of scoring and induction, for corpora
processed in chunks, and the rest of the toolkit's native work).

The engine's long calls (`parse_cnf`, `grammar_bpc`, `induce_full`) go to the
toolkit's module, which runs the same cores with the same arguments and results,
but with the interpreter lock released and the signal handlers run every few
milliseconds: Ctrl-C raises `KeyboardInterrupt` within a tenth of a second, the
work is stopped, and the next call works. The engine's own functions hold the
lock until they return. The wrappers take and return the same plain values; what
they add is one translation: the native code reports an internal fault with an
exception type of its own that derives from `BaseException` and cannot be
imported, and it reaches the caller here as `EngineFault`, an ordinary
exception, with the native one as its cause.

The native functions are looked up on their module at each call, so that a test
may stand in for one of them.
"""

from __future__ import annotations

from array import array
from collections.abc import Callable, Sequence
from functools import wraps
from typing import Any, ParamSpec, TypeVar

import _engine
import _grammar_toolkit as _toolkit

from .errors import EngineFault

P = ParamSpec("P")
R = TypeVar("R")

Production = tuple[str, Sequence[str]]
Productions = Sequence[Production]
TerminalSet = set[str] | frozenset[str]
CnfRule = tuple[str, list[str], int]
# Pair counts packed as the native module keeps them: (boundary pairs, bigrams).
PairStats = tuple[bytes, bytes]
# A chunk's derivation counts: uses per production, parse failures, failed bytes, corpus bytes.
DerivationCounts = tuple[list[int], int, int, int]
# (strategy, productions, start) of an induction candidate.
Candidate = tuple[str, list[tuple[str, list[str]]], str]


def _faults_raised_as_errors(function: Callable[P, R]) -> Callable[P, R]:
    @wraps(function)
    def call(*args: P.args, **kwargs: P.kwargs) -> R:
        try:
            return function(*args, **kwargs)
        except (Exception, KeyboardInterrupt, SystemExit, GeneratorExit):
            raise
        except BaseException as fault:  # noqa: B036 - only the native fault type is left here
            raise EngineFault(str(fault) or type(fault).__name__) from fault

    return call


# The engine: one call on a whole corpus ------------------------------------------


@_faults_raised_as_errors
def to_cnf_tagged(productions: Productions, terminals: TerminalSet) -> list[CnfRule]:
    return _engine.to_cnf_tagged(productions, terminals)


@_faults_raised_as_errors
def parse_cnf(text: str, cnf_rules: Sequence[tuple[str, Sequence[str], int]], start: str) -> list[int] | None:
    return _toolkit.parse_cnf(text, cnf_rules, start)


@_faults_raised_as_errors
def grammar_bpc(
    productions: Productions, corpus: Sequence[str], terminals: TerminalSet, start: str
) -> dict[str, float]:
    return _toolkit.grammar_bpc(productions, corpus, terminals, start)


@_faults_raised_as_errors
def induce_full(train: Sequence[str], test: Sequence[str], alphabet: Sequence[str]) -> dict[str, Any]:
    return dict(_toolkit.induce_full(train, test, alphabet))


def cancel_call(thread: int) -> None:
    """Stops the native call the thread `thread` (its `ident`) runs now, if any: it
    raises InterruptedError. For worker threads, which Ctrl-C does not reach."""
    _toolkit.cancel_call(thread)


# The count-level steps, for corpora in chunks --------------------------------------


@_faults_raised_as_errors
def pair_stats(lines: Sequence[str]) -> PairStats:
    return _toolkit.pair_stats(lines)


@_faults_raised_as_errors
def merge_pair_stats(stats: Sequence[PairStats]) -> PairStats:
    return _toolkit.merge_pair_stats(stats)


@_faults_raised_as_errors
def candidates(stats: PairStats, alphabet: Sequence[str]) -> list[Candidate]:
    return _toolkit.candidates(stats, alphabet)


@_faults_raised_as_errors
def derivation_counts(
    productions: Productions, terminals: TerminalSet, start: str, lines: Sequence[str]
) -> DerivationCounts:
    return _toolkit.derivation_counts(productions, terminals, start, lines)


@_faults_raised_as_errors
def merge_derivation_counts(counts: Sequence[DerivationCounts]) -> DerivationCounts:
    return _toolkit.merge_derivation_counts(counts)


@_faults_raised_as_errors
def prune(productions: Productions, counts: DerivationCounts) -> list[tuple[str, list[str]]]:
    return _toolkit.prune(productions, counts)


@_faults_raised_as_errors
def score_metrics(productions: Productions, terminals: TerminalSet, counts: DerivationCounts) -> dict[str, float]:
    return _toolkit.score_metrics(productions, terminals, counts)


@_faults_raised_as_errors
def select(scored: Sequence[tuple[str, Productions, float]]) -> dict[str, Any]:
    return _toolkit.select(scored)


@_faults_raised_as_errors
def estimate_parse(
    cnf_rules: Sequence[tuple[str, Sequence[str], int]], start: str, length: int
) -> tuple[float, float, float]:
    return _toolkit.estimate_parse(cnf_rules, start, length)


# (rows filled, processor seconds, bytes held, spans kept) at 16, 32, 64, ... rows, and at the end.
FillCheckpoint = tuple[int, float, int, int]


@_faults_raised_as_errors
def probe_parse(
    cnf_rules: Sequence[tuple[str, Sequence[str], int]], start: str, text: str, seconds: float
) -> tuple[int, bool, list[FillCheckpoint]]:
    """How the predicting chart's fill for `text` goes within `seconds`:
    (characters, whether it finished, its checkpoints)."""
    return _toolkit.probe_parse(cnf_rules, start, text, seconds)


@_faults_raised_as_errors
def exchange_classes(sequence: Sequence[int], initial: Sequence[int], fixed: int, classes: int, sweeps: int) -> list[int]:
    """Classes of items by exchange clustering (see the native docstring); the
    sequences and classes travel as packed 32-bit integers."""
    packed = _toolkit.exchange_classes(
        array("i", sequence).tobytes(), array("i", initial).tobytes(), fixed, classes, sweeps
    )
    result = array("i")
    result.frombytes(packed)
    return result.tolist()
# Weighted grammars: parsing with probabilities, counting, sampling, the corpus code.
# The grammars are opaque handles made by `weighted_grammar` and `coding_grammar`.

# A line: a str (characters) or a sequence of str (tokens).
Line = str | Sequence[str]
# Totals of `viterbi_corpus`: uses per tag, lines, lines escaped whole, line bits in
# 2^-24 steps, lines without derivation, escape leaves, units, UTF-8 bytes, and the
# coded derivations' tags per line (None: escaped whole) when asked for.
ViterbiTotals = tuple[list[int], int, int, int, int, int, int, int, list[list[int] | None] | None]
ExpectedTotals = tuple[list[float], float, int, int]
# (lhs, [nonterminal int | terminal str | None for the escape], frequency)
CodingProduction = tuple[int, Sequence[int | str | None], int]


@_faults_raised_as_errors
def weighted_grammar(
    cnf_rules: Sequence[tuple[str, Sequence[str], int]],
    start: str,
    viterbi_weights: Sequence[float],
    inside_weights: Sequence[float],
    multiplicities: Sequence[int],
    tokens: bool,
    share: bool = True,
) -> object:
    return _toolkit.weighted_grammar(
        cnf_rules, start, viterbi_weights, inside_weights, multiplicities, tokens, share
    )


@_faults_raised_as_errors
def reweighted_grammar(
    grammar: object, viterbi_weights: Sequence[float], inside_weights: Sequence[float], multiplicities: Sequence[int]
) -> object:
    return _toolkit.reweighted_grammar(grammar, viterbi_weights, inside_weights, multiplicities)


@_faults_raised_as_errors
def best_derivations(grammar: object, line: Line, k: int) -> list[tuple[float, list[int]]]:
    return _toolkit.best_derivations(grammar, line, k)


@_faults_raised_as_errors
def inside(grammar: object, line: Line) -> float | None:
    return _toolkit.inside(grammar, line)


@_faults_raised_as_errors
def count_derivations(grammar: object, line: Line) -> int:
    return _toolkit.count_derivations(grammar, line)


@_faults_raised_as_errors
def viterbi_corpus(grammar: object, lines: Sequence[Line], derivations: bool) -> ViterbiTotals:
    return _toolkit.viterbi_corpus(grammar, lines, derivations)


@_faults_raised_as_errors
def expected_corpus(grammar: object, lines: Sequence[Line]) -> ExpectedTotals:
    return _toolkit.expected_corpus(grammar, lines)


@_faults_raised_as_errors
def data_bits(lines: int, escaped_lines: int, line_bits: int) -> float:
    return _toolkit.data_bits(lines, escaped_lines, line_bits)


@_faults_raised_as_errors
def line_escape_bits(line: Line, tokens: bool) -> int:
    return _toolkit.line_escape_bits(line, tokens)


@_faults_raised_as_errors
def sample(
    productions: Productions,
    probabilities: Sequence[float],
    terminals: TerminalSet,
    start: str,
    tokens: bool,
    count: int,
    seed: int,
    max_length: int,
    max_attempts: int,
) -> list[tuple[str | list[str], list[int]]]:
    return _toolkit.sample(
        productions, probabilities, terminals, start, tokens, count, seed, max_length, max_attempts
    )


@_faults_raised_as_errors
def coding_grammar(
    productions: Sequence[CodingProduction], nonterminal_count: int, start: int, tokens: bool
) -> object:
    return _toolkit.coding_grammar(productions, nonterminal_count, start, tokens)


@_faults_raised_as_errors
def encode_lines(grammar: object, lines: Sequence[Line], derivations: Sequence[Sequence[int] | None]) -> bytes:
    return _toolkit.encode_lines(grammar, lines, derivations)


@_faults_raised_as_errors
def decode_lines(
    grammar: object, data: bytes, max_lines: int, max_units: int, max_nodes: int
) -> list[str] | list[list[str]]:
    return _toolkit.decode_lines(grammar, data, max_lines, max_units, max_nodes)

# Trees from tags -------------------------------------------------------------------


@_faults_raised_as_errors
def tree_plan(
    rules: Sequence[tuple[int, Sequence[int], Sequence[str], Sequence[tuple[str | None, Sequence[Any]]]]],
    names: Sequence[str],
    start: int,
    tree_type: type,
) -> object:
    return _toolkit.tree_plan(rules, names, start, tree_type)


@_faults_raised_as_errors
def build_tree(plan: object, tags: Sequence[int], text: str) -> Any:
    """The tree the tags describe, or a str saying why they do not fit."""
    return _toolkit.build_tree(plan, tags, text)
