"""The toolkit's own score: the length of a real two-part code of a corpus.

The first part is the grammar's serialisation (`Grammar.to_bytes`); the second
codes the corpus with the grammar. Each line is a sequence of units (its
characters, or its tokens when a tokenizer is given). A line is coded by its
most probable derivation, each decision (which production a nonterminal takes)
coded with that production's quantised probability among its left-hand side's;
a left-hand side with one production costs nothing. A line without a derivation,
or whose derivation costs more than spelling it out, is escaped whole: its unit
count and its units spelled by a code that depends on the text alone (a
character costs 2 bits for its UTF-8 length class plus 7, 11, 16 or 21 bits of
payload). No grammar and no alphabet can make a line cost less than the code
that really transmits it, so no grammar can look better than it is.

The data part is

    gamma(N + 1) + gamma(E + 1) + log2 C(N, E) + the lines' own bits

for N lines of which E are escaped whole (Elias gamma, then which lines are
escaped), so it depends on per-line costs and two counts only: chunks of a
corpus are run on their own, on worker processes or a Dask cluster, and their
counts add up exactly (`CodeCounts`).

This module works on plain values: the native grammar is described by its
tagged CNF rules and one weight per rule tag (`NativeGrammar`), which the
grammar layer makes from a `Grammar` (see `grammar_engine.grammar.weighted`).
"""

from __future__ import annotations

import math
import pickle
import uuid
import weakref
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Sequence, Union

from .. import _native
from ..chunked.runner import ChunkRunner, chunking_requested
from ..text.lines import Corpus, corpus_name, empty_corpus, read_corpus, source_of

# How lines become units: None (characters), "whitespace" (str.split) or a callable
# from a line to its tokens (a module-level function, to run on worker processes).
Tokenize = Union[None, str, Callable[[str], Iterable[str]]]
Line = Union[str, list[str]]


def tokenizer(tokenize: Tokenize) -> Callable[[str], list[str]] | None:
    """The function that splits a line into tokens, or None for characters."""
    if tokenize is None:
        return None
    if tokenize == "whitespace":
        return str.split
    if isinstance(tokenize, str):
        raise ValueError(f"unknown tokenizer {tokenize!r}: give 'whitespace' or a callable")
    if not callable(tokenize):
        raise TypeError(f"tokenize must be 'whitespace' or a callable, not {type(tokenize).__name__}")
    function = tokenize

    def split(line: str) -> list[str]:
        tokens = list(function(line))
        for token in tokens:
            if not isinstance(token, str):
                raise TypeError(f"a tokenizer must give str tokens, not {type(token).__name__}")
        return tokens

    return split


def units_of(lines: Sequence[str], tokenize: Tokenize) -> list[Line]:
    """The lines as the grammar reads them: the strings, or their token lists."""
    split = tokenizer(tokenize)
    if split is None:
        return list(lines)
    return [split(line) for line in lines]


@dataclass(frozen=True)
class NativeGrammar:
    """A weighted grammar as plain values: what the native parser is built from.

    `key` names the weights: a worker builds the native grammar once per key.
    `shared`: alike auxiliary symbols are shared, which changes no result but may
    round inside sums otherwise; off for the inside weighting's exact sums."""

    cnf_rules: tuple[tuple[str, Sequence[str], int], ...]
    start: str
    viterbi_weights: tuple[float, ...]
    inside_weights: tuple[float, ...] = ()
    multiplicities: tuple[int, ...] = ()
    tokens: bool = False
    shared: bool = True
    key: str = field(default_factory=lambda: uuid.uuid4().hex, compare=False)

    def build(self) -> object:
        return _native.weighted_grammar(
            self.cnf_rules, self.start, self.viterbi_weights, self.inside_weights,
            self.multiplicities, self.tokens, self.shared,
        )

    def __reduce__(self) -> tuple[Any, ...]:
        # Sent to a worker with every chunk: the fields are pickled once per
        # grammar (kept with it), and a process that has met the key before
        # takes the grammar it already has instead of reading them again.
        wire: tuple[str, str, bytes] | None = self.__dict__.get("_wire")
        if wire is None:
            wire = _to_wire(self)
            object.__setattr__(self, "_wire", wire)
            _SENT[wire[0]] = self
        return (_from_wire, wire)

    @property
    def built_key(self) -> str:
        """What a process keeps the grammar built from these values by: the
        weights' key, and whether alike auxiliaries are shared."""
        return self.key if self.shared else self.key + " unshared"


# The grammars this process has sent (while they live), and those it received
# last, by `built_key`.
_SENT: weakref.WeakValueDictionary[str, NativeGrammar] = weakref.WeakValueDictionary()
_RECEIVED: dict[str, NativeGrammar] = {}
_RECEIVED_LIMIT = 2


def _remember(source: NativeGrammar) -> None:
    _RECEIVED.pop(source.built_key, None)
    if len(_RECEIVED) >= _RECEIVED_LIMIT:
        _RECEIVED.pop(next(iter(_RECEIVED)))
    _RECEIVED[source.built_key] = source


def _to_wire(source: NativeGrammar) -> tuple[str, str, bytes]:
    fields = tuple(getattr(source, name) for name in _WIRE_FIELDS)
    return (source.built_key, source.key, pickle.dumps(fields, protocol=pickle.HIGHEST_PROTOCOL))


def _from_wire(built_key: str, key: str, fields: bytes) -> NativeGrammar:
    known = _SENT.get(built_key) or _RECEIVED.get(built_key)
    if known is not None:
        return known
    rules, start, viterbi, inside, multiplicities, tokens, shared = pickle.loads(fields)
    source = NativeGrammar(rules, start, viterbi, inside, multiplicities, tokens, shared, key)
    _remember(source)
    return source


_WIRE_FIELDS = ("cnf_rules", "start", "viterbi_weights", "inside_weights", "multiplicities", "tokens", "shared")


# Native grammars built in this process, by key (workers see the same ones again).
_BUILT: dict[str, object] = {}
_BUILT_LIMIT = 8


# The last native grammar built from each list of rules (the same object: a
# form's rules are made once), from which the same rules with other weights (the
# next fitting round, the score's code) are made without reading them again.
_SHAPES: dict[tuple[int, bool], tuple[NativeGrammar, object]] = {}
_SHAPES_LIMIT = 2


def native_grammar(source: NativeGrammar) -> object:
    key = source.built_key
    rules = (id(source.cnf_rules), source.shared)
    built = _BUILT.get(key)
    if built is None:
        shape = _SHAPES.get(rules)
        if (
            shape is not None
            and shape[0].cnf_rules is source.cnf_rules
            and (shape[0].start, shape[0].tokens) == (source.start, source.tokens)
            and len(shape[0].viterbi_weights) == len(source.viterbi_weights)
        ):
            built = _native.reweighted_grammar(
                shape[1], source.viterbi_weights, source.inside_weights, source.multiplicities
            )
        else:
            built = source.build()
            _SHAPES.pop(rules, None)
            if len(_SHAPES) >= _SHAPES_LIMIT:
                _SHAPES.pop(next(iter(_SHAPES)))
            _SHAPES[rules] = (source, built)
        if len(_BUILT) >= _BUILT_LIMIT:
            _BUILT.pop(next(iter(_BUILT)))
        _BUILT[key] = built
    return built


@dataclass(frozen=True)
class CodeCounts:
    """What the data part's length and Viterbi re-estimation need from a corpus;
    counts of chunks add up (`merged`) to those of the whole."""

    uses: tuple[int, ...]  # per rule tag, in the derivations of the lines coded by one
    lines: int
    escaped_lines: int
    line_bits: int  # the lines' own bits, in steps of 2^-24 bits
    lines_without_derivation: int
    escape_leaves: int
    units: int
    bytes: int

    @property
    def data_bits(self) -> float:
        return _native.data_bits(self.lines, self.escaped_lines, self.line_bits)

    @staticmethod
    def merged(parts: Sequence[CodeCounts]) -> CodeCounts:
        first = parts[0]
        uses = list(first.uses)
        for part in parts[1:]:
            if len(part.uses) != len(uses):
                raise ValueError("counts of different grammars cannot be merged")
            for index, count in enumerate(part.uses):
                uses[index] += count
        return CodeCounts(
            tuple(uses),
            *(sum(getattr(part, name) for part in parts) for name in _SUMMED),
        )


_SUMMED = ("lines", "escaped_lines", "line_bits", "lines_without_derivation", "escape_leaves", "units", "bytes")


def counts_of_lines(
    source: NativeGrammar, lines: Sequence[Line], derivations: bool = False
) -> tuple[CodeCounts, list[list[int] | None] | None]:
    """The counts of `lines` (already split into units), with each line's coded
    derivation (rule tags in pre-order; None when escaped whole) if asked for."""
    uses, n, escaped, bits, without, leaves, units, size, kept = _native.viterbi_corpus(
        native_grammar(source), lines, derivations
    )
    return CodeCounts(tuple(uses), n, escaped, bits, without, leaves, units, size), kept


def code_counts(
    source: NativeGrammar,
    corpus: Corpus,
    tokenize: Tokenize = None,
    *,
    workers: int | None = None,
    chunk_lines: int | None = None,
    client: Any = None,
) -> CodeCounts:
    """The counts of a whole corpus: in one call, or chunk by chunk on `workers`
    processes or a Dask `client` (then a file is read chunk by chunk), with
    exactly the same result. An empty corpus is an `InputError`."""
    if chunking_requested(workers, chunk_lines, client):
        with ChunkRunner(workers, chunk_lines, client, None) as runner:
            counts: CodeCounts | None = runner.reduce(
                _count_chunk, (source, tokenize), source_of(corpus), "scoring", _merge_chunks
            )
        if counts is None or counts.lines == 0:
            raise empty_corpus(corpus_name(corpus))
        return counts
    read = read_corpus(corpus)
    counts, _ = counts_of_lines(source, units_of(read.lines, tokenize))
    return counts


def _count_chunk(source: NativeGrammar, tokenize: Tokenize, lines: list[str]) -> CodeCounts | None:
    if not lines:
        return None
    counts, _ = counts_of_lines(source, units_of(lines, tokenize))
    return counts


def _merge_chunks(parts: Sequence[CodeCounts | None]) -> CodeCounts | None:
    present = [part for part in parts if part is not None]
    return CodeCounts.merged(present) if present else None


@dataclass(frozen=True)
class ExpectedCounts:
    """Expected uses per rule tag over a corpus (inside-outside); chunks add up."""

    uses: tuple[float, ...]
    log2_likelihood: float
    lines: int
    lines_without_derivation: int

    @staticmethod
    def merged(parts: Sequence[ExpectedCounts]) -> ExpectedCounts:
        uses = [0.0] * len(parts[0].uses)
        for part in parts:
            for index, value in enumerate(part.uses):
                uses[index] += value
        return ExpectedCounts(
            tuple(uses),
            math.fsum(part.log2_likelihood for part in parts),
            sum(part.lines for part in parts),
            sum(part.lines_without_derivation for part in parts),
        )


def expected_counts(
    source: NativeGrammar,
    lines: Sequence[str] | Corpus,
    tokenize: Tokenize = None,
    *,
    workers: int | None = None,
    chunk_lines: int | None = None,
    client: Any = None,
) -> ExpectedCounts:
    """Expected rule uses over a corpus, in one call or in chunks as `code_counts`."""
    if chunking_requested(workers, chunk_lines, client):
        with ChunkRunner(workers, chunk_lines, client, None) as runner:
            counts: ExpectedCounts | None = runner.reduce(
                _expected_chunk, (source, tokenize), source_of(lines), "estimating", _merge_expected
            )
        if counts is None:
            raise empty_corpus(corpus_name(lines))
        return counts
    read = read_corpus(lines)
    return _expected_of(source, units_of(read.lines, tokenize))


def _expected_of(source: NativeGrammar, lines: Sequence[Line]) -> ExpectedCounts:
    uses, log2, n, without = _native.expected_corpus(native_grammar(source), lines)
    return ExpectedCounts(tuple(uses), log2, n, without)


def _expected_chunk(source: NativeGrammar, tokenize: Tokenize, lines: list[str]) -> ExpectedCounts | None:
    if not lines:
        return None
    return _expected_of(source, units_of(lines, tokenize))


def _merge_expected(parts: Sequence[ExpectedCounts | None]) -> ExpectedCounts | None:
    present = [part for part in parts if part is not None]
    return ExpectedCounts.merged(present) if present else None
