"""Exact scoring of corpora too large for one call, in chunks.

A corpus (a list, any iterable of str, or a file read chunk by chunk) is cut
into chunks of `chunk_lines` lines, each chunk's derivation counts are made on
its own (see `grammar_engine.chunked`: on every core, or on the workers of a
Dask cluster), and the counts are merged in chunk order before the last, cheap
step turns them into the metrics. The counts are integers, so any chunking
gives exactly what one `_engine.grammar_bpc` call on the whole corpus gives: the
same dict, the same floats.

A file is read with the rules of `grammar_engine.text.lines` and is never held
in memory whole: this process only finds the line ends of each chunk, and the
worker that counts it reads and decodes its bytes (on a Dask cluster, whose
workers may not see this machine's files, the lines travel with the task). A
chunk that fails, or whose worker dies, raises `ChunkError` naming the chunk and
its lines; no partial result is ever returned. On Ctrl-C the workers are
stopped and `KeyboardInterrupt` propagates. Worker processes may be started
with "spawn": a script using this module keeps its top-level work under
`if __name__ == "__main__":`.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from .. import _native
from .._native import DerivationCounts, Productions
from ..chunked.runner import ChunkRunner
from ..text.census import Census, census_of, merge_censuses
from ..text.lines import Corpus


def score_in_chunks(
    productions: Productions,
    terminals: set[str] | frozenset[str],
    start: str,
    corpus: Corpus,
    *,
    workers: int | None = None,
    chunk_lines: int | None = None,
    client: Any = None,
    progress: bool | None = None,
) -> dict[str, float]:
    """Exactly `_engine.grammar_bpc(productions, corpus, terminals, start)`, counted
    chunk by chunk. `corpus` may also be a file path (str or path-like) or any
    iterable of str. `workers` (default: every core) chunks are counted at a time,
    one in a thread of this process and the others in worker processes; `client` is a
    `distributed.Client` whose workers count the chunks instead; `progress`
    (default: when standard error is a terminal) shows a progress bar."""
    metrics, _, _ = score_with_census(
        productions, terminals, start, corpus, None,
        workers=workers, chunk_lines=chunk_lines, client=client, progress=progress,
    )
    return metrics


def score_with_census(
    productions: Productions,
    terminals: set[str] | frozenset[str],
    start: str,
    corpus: Corpus,
    census_terminals: frozenset[str] | None,
    *,
    workers: int | None = None,
    chunk_lines: int | None = None,
    client: Any = None,
    progress: bool | None = None,
) -> tuple[dict[str, float], DerivationCounts, Census | None]:
    """`score_in_chunks`, with the merged derivation counts and, when
    `census_terminals` is given, the `Census` of the corpus against it, made in
    the same pass."""
    if not isinstance(productions, (list, tuple)) and not isinstance(productions, str):
        productions = list(productions)
    # The one call on an empty corpus checks every argument as the engine does,
    # with its messages, and converts the grammar once (its one fault).
    _native.grammar_bpc(productions, [], terminals, start)
    frozen_terminals = frozenset(terminals)
    with ChunkRunner(workers, chunk_lines, client, progress) as runner:
        counts, census = runner.reduce(
            _score_chunk, (productions, frozen_terminals, start, census_terminals), corpus, "scoring",
            _merge_score_parts,
        )
    return _native.score_metrics(productions, frozen_terminals, counts), counts, census


# The steps run on each chunk (module-level, so that workers can unpickle them).


def _score_chunk(
    productions: Productions, terminals: frozenset[str], start: str,
    census_terminals: frozenset[str] | None, lines: list[str],
) -> tuple[DerivationCounts, Census | None]:
    counts = _native.derivation_counts(productions, terminals, start, lines)
    return counts, (census_of(census_terminals, lines) if census_terminals is not None else None)


def _merge_score_parts(
    parts: Sequence[tuple[DerivationCounts, Census | None]],
) -> tuple[DerivationCounts, Census | None]:
    censuses = [census for _, census in parts]
    return (
        _native.merge_derivation_counts([counts for counts, _ in parts]),
        merge_censuses([census for census in censuses if census is not None]) if None not in censuses else None,
    )
