# Type stubs for _grammar_toolkit, the toolkit's own native module: the count-level steps of scoring and
# induction on plain values, for corpora processed in chunks.
from collections.abc import Sequence
from typing import Any

# A natural production: the left-hand symbol and the right-hand symbols.
_Production = tuple[str, Sequence[str]]
_TerminalSet = set[str] | frozenset[str]
# Packed pair counts (boundary, bigram): 16-byte entries, key and count little-endian.
_PairStats = tuple[bytes, bytes]
# (uses per production, parse failures, failed bytes, corpus bytes).
_DerivationCounts = tuple[list[int], int, int, int]
# (derivation counts, characters of the lines that parsed, occurrences of each key character).
_FloorCounts = tuple[_DerivationCounts, int, list[int]]

def pair_stats(lines: Sequence[str]) -> _PairStats: ...
def merge_pair_stats(stats: Sequence[_PairStats]) -> _PairStats: ...
def candidates(
    stats: _PairStats, alphabet: Sequence[str]
) -> list[tuple[str, list[tuple[str, list[str]]], str]]: ...
def derivation_counts(
    productions: Sequence[_Production], terminals: _TerminalSet, start: str, lines: Sequence[str]
) -> _DerivationCounts: ...
def merge_derivation_counts(counts: Sequence[_DerivationCounts]) -> _DerivationCounts: ...
def prune(productions: Sequence[_Production], counts: _DerivationCounts) -> list[tuple[str, list[str]]]: ...
def score_metrics(
    productions: Sequence[_Production], terminals: _TerminalSet, counts: _DerivationCounts
) -> dict[str, float]: ...
def floor_counts(
    productions: Sequence[_Production], terminals: _TerminalSet, start: str, lines: Sequence[str]
) -> _FloorCounts: ...
def merge_floor_counts(counts: Sequence[_FloorCounts]) -> _FloorCounts: ...
def pruning_floor(
    productions: Sequence[_Production], terminals: _TerminalSet, start: str, counts: _FloorCounts
) -> float: ...
def cannot_beat(floor: float, best: float) -> bool: ...
def select(scored: Sequence[tuple[str, Sequence[_Production], float]]) -> dict[str, Any]: ...
def estimate_parse(
    cnf_rules: Sequence[tuple[str, Sequence[str], int]], start: str, length: int
) -> tuple[float, float, float]: ...

# Weighted grammars (opaque handles) and the corpus code.
_Line = str | Sequence[str]

def weighted_grammar(
    cnf_rules: Sequence[tuple[str, Sequence[str], int]],
    start: str,
    viterbi_weights: Sequence[float],
    inside_weights: Sequence[float],
    multiplicities: Sequence[int],
    tokens: bool,
) -> object: ...
def best_derivations(grammar: object, line: _Line, k: int) -> list[tuple[float, list[int]]]: ...
def inside(grammar: object, line: _Line) -> float | None: ...
def count_derivations(grammar: object, line: _Line) -> int: ...
def viterbi_corpus(
    grammar: object, lines: Sequence[_Line], derivations: bool
) -> tuple[list[int], int, int, int, int, int, int, int, list[list[int] | None] | None]: ...
def expected_corpus(grammar: object, lines: Sequence[_Line]) -> tuple[list[float], float, int, int]: ...
def data_bits(lines: int, escaped_lines: int, line_bits: int) -> float: ...
def line_escape_bits(line: _Line, tokens: bool) -> int: ...
def sample(
    productions: Sequence[_Production],
    probabilities: Sequence[float],
    terminals: _TerminalSet,
    start: str,
    tokens: bool,
    count: int,
    seed: int,
    max_length: int,
    max_attempts: int,
) -> list[tuple[str | list[str], list[int]]]: ...
def coding_grammar(
    productions: Sequence[tuple[int, Sequence[int | str | None], int]],
    nonterminal_count: int,
    start: int,
    tokens: bool,
) -> object: ...
def encode_lines(
    grammar: object, lines: Sequence[_Line], derivations: Sequence[Sequence[int] | None]
) -> bytes: ...
def decode_lines(
    grammar: object, data: bytes, max_lines: int, max_units: int, max_nodes: int
) -> list[str] | list[list[str]]: ...
