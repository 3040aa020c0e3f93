"""`Score`: a grammar's description length on a corpus, with its coverage.

The scoring works on the engine's form of a grammar as plain values (its
productions, terminal set and start symbol) and on a corpus (see
`grammar_engine.text.lines`); `Grammar.score` hands it those values and the
warnings it found about the grammar itself. An empty corpus is refused with
`InputError`, so every `Score` holds all five metrics.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Sequence

from .. import _native
from ..chunked.runner import chunking_requested
from ..errors import warn
from ..text.census import missing_characters
from ..text.lines import Corpus, corpus_name, empty_corpus, read_corpus, source_of
from .chunked import score_with_census
from .coverage import coverage_warning, missing_alphabet_warning

METRIC_KEYS = ("bpc_with_lib", "l_library", "l_data", "parse_failures", "total_decisions")


@dataclass(frozen=True)
class Score:
    """A grammar's description-length score on a corpus, with its coverage.

    `bits_per_byte` is the toolkit's score (lower is better): the bits of a real
    two-part code, `grammar_bits` (the grammar's serialisation) plus `data_bits`
    (the lines coded with it), per UTF-8 byte of the lines. `lines_derived` lines
    have a derivation; `lines_escaped` were spelled whole by the escape code
    (those without one, and those whose derivation costs more than spelling).

    The engine's own figures: `bpc_with_lib` in bits per byte, the bits for the
    grammar (`l_library`) plus the bits for the corpus written with its help
    (`l_data`), divided by the corpus size in UTF-8 bytes. Lines that do not
    parse as the engine reads the grammar (`parse_failures`) are spelled out
    byte by byte; `total_decisions` counts the production uses of the lines that
    parse; `lines_parsed` and `coverage` are the engine's. For lines of tokens
    the engine has no figures (NaN) and `lines_parsed` is `lines_derived`.
    """

    bpc_with_lib: float
    l_library: float
    l_data: float
    parse_failures: int
    total_decisions: int
    lines: int
    lines_parsed: int
    coverage: float  # lines_parsed / lines
    bytes: int
    normalized: bool = False  # scored the normalised equivalent of the grammar
    warnings: tuple[str, ...] = ()
    bits_per_byte: float = math.nan
    bits: float = math.nan
    grammar_bits: int = 0
    data_bits: float = math.nan
    lines_derived: int = 0
    lines_escaped: int = 0
    units: int = 0

    @property
    def derived_coverage(self) -> float:
        """lines_derived / lines: the share of lines the grammar derives."""
        return self.lines_derived / self.lines if self.lines else math.nan

    def metrics(self) -> dict[str, float]:
        """The five metrics under their key names, as floats."""
        return {key: float(getattr(self, key)) for key in METRIC_KEYS}


def score_productions(
    productions: Sequence[tuple[str, Sequence[str]]],
    terminals: frozenset[str],
    start: str,
    corpus: Corpus,
    *,
    normalized: bool = False,
    findings: Sequence[str] = (),
    workers: int | None = None,
    chunk_lines: int | None = None,
    client: Any = None,
) -> Score:
    """The score of the engine's `productions` on `corpus`, with the warnings:
    `findings` about the grammar first, then those about the corpus (characters
    outside the terminals, no line parsed). In one engine call, or in chunks when
    `workers`, `chunk_lines` or `client` is given (see `chunked`), with the same
    result. `normalized` says the productions are a grammar's normalised form."""
    engine_productions = [(lhs, list(rhs)) for lhs, rhs in productions]
    if chunking_requested(workers, chunk_lines, client):
        metrics, counts, census = score_with_census(
            engine_productions, set(terminals), start, source_of(corpus), terminals,
            workers=workers, chunk_lines=chunk_lines, client=client,
        )
        assert census is not None  # asked for with the terminals, so always made
        if census.lines == 0:
            raise empty_corpus(corpus_name(corpus))
        lines, size, missing, missing_lines = census.lines, counts[3], census.missing, census.missing_lines
    else:
        read = read_corpus(corpus)
        metrics = _native.grammar_bpc(engine_productions, read.lines, set(terminals), start)
        lines, size = len(read.lines), read.bytes
        missing, missing_lines = missing_characters(read.lines, terminals)
    failures = int(metrics["parse_failures"])
    messages = list(findings)
    messages += missing_alphabet_warning(missing, missing_lines, terminals, "corpus", engine=True)
    messages += coverage_warning(lines - failures, lines, "corpus lines")
    warn(messages)
    return Score(
        bpc_with_lib=metrics["bpc_with_lib"],
        l_library=metrics.get("l_library", 0.0),
        l_data=metrics.get("l_data", 0.0),
        parse_failures=failures,
        total_decisions=int(metrics.get("total_decisions", 0)),
        lines=lines,
        lines_parsed=lines - failures,
        coverage=(lines - failures) / lines if lines else math.nan,
        bytes=size,
        normalized=normalized,
        warnings=tuple(messages),
    )
