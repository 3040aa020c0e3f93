"""The engine's method of induction: two candidate grammars over the single
nonterminal `S` built from character-pair counts ("wrap": frequent first/last
pairs enclosing `S`; "chain": frequent adjacent pairs strung together), pruned by
use on the training lines, the one with the lower score on the test lines kept.

In one engine call on lists (`run_in_one_call`), or counted chunk by chunk
(`run_in_chunks`, `induce_in_chunks`): the pair counts and the derivation counts
of each chunk are merged in chunk order before the selection, and they are
integers whose merge keeps the order in which pairs were first counted, so any
chunking gives exactly what `_engine.induce_full` gives on the whole corpora:
the same dict, the same floats, the same tie order. The training corpus is read
twice (pair counts, then pruning); an iterable that can be read only once is
kept in a temporary file between the passes.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from .. import _native
from .._native import DerivationCounts, PairStats, Productions
from ..chunked.runner import ChunkRunner
from ..text.chunks import RereadableCorpus
from ..text.lines import Corpus

# The name the engine's candidates give their one nonterminal.
ENGINE_START = "S"


@dataclass(frozen=True)
class EngineInduction:
    """The result dict of `_engine.induce_full`, and how many test lines the
    chosen grammar failed to parse (0 when none was chosen)."""

    result: dict[str, Any]
    test_parse_failures: int


def run_in_one_call(train: Sequence[str], test: Sequence[str], alphabet: Sequence[str]) -> EngineInduction:
    """The engine's induction on lists of lines, in one call."""
    result = _native.induce_full(train, test, alphabet)
    failures = 0
    if result["productions"]:
        metrics = _native.grammar_bpc(result["productions"], test, set(alphabet), ENGINE_START)
        failures = int(metrics["parse_failures"])
    return EngineInduction(result, failures)


def induce_in_chunks(
    train: Corpus,
    test: Corpus,
    alphabet: Sequence[str],
    *,
    workers: int | None = None,
    chunk_lines: int | None = None,
    client: Any = None,
    progress: bool | None = None,
) -> dict[str, Any]:
    """Exactly `_engine.induce_full(train, test, alphabet)`, counted chunk by chunk.

    The corpora may also be file paths (str or path-like) or any iterables of
    str; `workers`, `client` and `progress` as for
    `grammar_engine.scoring.chunked.score_in_chunks`."""
    with ChunkRunner(workers, chunk_lines, client, progress) as runner:
        return run_in_chunks(train, test, alphabet, runner).result


def run_in_chunks(
    train: Corpus,
    test: Corpus,
    alphabet: Sequence[str],
    runner: ChunkRunner,
    *,
    translate: dict[int, str] | None = None,
) -> EngineInduction:
    """The engine's induction, counted chunk by chunk by `runner`. With
    `translate` (a `str.maketrans` table) every line is translated before it is
    counted, as if the corpora held the translated lines."""
    if not isinstance(alphabet, (list, tuple)) and not isinstance(alphabet, str):
        alphabet = list(alphabet)
    # The one call on empty corpora checks every argument as the engine does.
    _native.induce_full([], [], alphabet)
    terminals = frozenset(alphabet)
    table = dict(translate) if translate else None
    with RereadableCorpus(train) as train_lines:
        stats = runner.reduce(_pair_stats, (table,), train_lines.source, "pair counts", _native.merge_pair_stats)
        candidates = [c for c in _native.candidates(stats, alphabet) if c[1]]
        grammars = [(productions, start) for _, productions, start in candidates]
        uses = runner.reduce(_count_each, (grammars, terminals, table), train_lines.source, "pruning", _merge_each)
    pruned = [
        (strategy, _native.prune(productions, counts), start)
        for (strategy, productions, start), counts in zip(candidates, uses)
    ]
    pruned = [entry for entry in pruned if entry[1]]
    grammars = [(productions, start) for _, productions, start in pruned]
    test_counts = runner.reduce(_count_each, (grammars, terminals, table), test, "test scoring", _merge_each)
    scored = [
        (strategy, productions, _native.score_metrics(productions, terminals, counts)["bpc_with_lib"])
        for (strategy, productions, _), counts in zip(pruned, test_counts)
    ]
    result = _native.select(scored)
    failures = 0
    for (strategy, productions, _), counts in zip(pruned, test_counts):
        if strategy == result["strategy"] and productions == result["productions"]:
            failures = counts[1]
            break
    return EngineInduction(result, failures)


# The steps run on each chunk (module-level, so that workers can unpickle them).


def _translated(table: dict[int, str] | None, lines: list[str]) -> list[str]:
    return [line.translate(table) for line in lines] if table else lines


def _pair_stats(table: dict[int, str] | None, lines: list[str]) -> PairStats:
    return _native.pair_stats(_translated(table, lines))


def _count_each(
    grammars: Sequence[tuple[Productions, str]],
    terminals: frozenset[str],
    table: dict[int, str] | None,
    lines: list[str],
) -> list[DerivationCounts]:
    lines = _translated(table, lines)
    return [_native.derivation_counts(p, terminals, start, lines) for p, start in grammars]


def _merge_each(parts: Sequence[list[DerivationCounts]]) -> list[DerivationCounts]:
    return [_native.merge_derivation_counts(list(column)) for column in zip(*parts)]
