"""`Grammar`: a context-free grammar as its user wrote it, parsed and scored by the engine.

A grammar is an ordered list of productions `(lhs, rhs)`, a set of terminals and
a start symbol. Grammars load from the file notation (NLTK's `CFG.fromstring`
notation, see `notation`), from an `nltk.CFG`, or from plain Python data,
and `str(grammar)` writes the notation back.

The engine reads a grammar literally: a symbol is a terminal exactly when the
terminal set holds it, a one-symbol production matches only its own text, and
empty productions are not allowed. `Grammar` hands it a form it reads as the
user meant (`engine_form`) and speaks the user's names in every result:

- a name that is both a nonterminal and a terminal (`S` and `'S'`) is kept
  apart: the nonterminal gets a fresh internal name;
- `parse` always uses the normalised equivalent, so unit productions (`E -> T`)
  and empty productions (`A ->`, `A -> ''`) work, and the empty string parses
  when the start symbol derives it;
- `score` scores the grammar as written unless asked to normalise it, and warns
  about productions that can never apply (see `analysis`); the scoring itself
  works on the engine's form as plain values (`grammar_engine.scoring`).
"""

from __future__ import annotations

import contextlib
import math
import os
import re
import sys
from dataclasses import replace
from typing import Any, Iterable, Iterator, Sequence, TypeGuard

from .. import _native
from ..chunked.runner import ChunkRunner, chunking_requested
from ..scoring.cost import LineCost, line_cost, process_memory_limit
from ..scoring.honest import (
    Line,
    NativeGrammar,
    Tokenize,
    code_counts,
    counts_of_lines,
    expected_counts,
    native_grammar,
    tokenizer,
)
from ..errors import warn
from ..scoring.coverage import coverage_warning
from ..scoring.score import Score, score_productions
from ..text.chunks import can_read_again, is_regular_file, pin
from ..text.lines import Corpus, checked_line, read_corpus, read_file_lines
from . import analysis
from . import engine_form as forms
from . import probabilities as probs
from . import serial, weighted
from .notation import (
    GrammarText,
    format_grammar,
    format_production,
    read_grammar,
    read_grammar_text,
    unknown_start,
)
from .tree import Tree

_AUX_RE = re.compile(r"_AUX[0-9]+")

Production = tuple[str, tuple[str, ...]]
CnfRule = tuple[str, tuple[str, ...], int]


class Grammar:
    """A context-free grammar: productions, terminals and a start symbol.

    `Grammar(productions, terminals, start=None)` takes the productions as pairs
    `(lhs, rhs)` with `rhs` a sequence of symbols (empty for an empty production);
    a right-hand symbol is a terminal when `terminals` holds it, unless it is
    given as `Nonterminal(name)` (for a name that is both). The start symbol
    defaults to the first left-hand side. Grammars are immutable and compare
    equal when productions, terminal set and start symbol are equal.

    >>> g = Grammar.from_string("S -> 'a' S 'b' | 'a' 'b'")
    >>> g.parse("aabb").bracketed()
    '(S a (S a b) b)'
    """

    __slots__ = (
        "_productions", "_terminal_order", "_terminals", "_start", "_quoted", "_probabilities", "_cache"
    )

    def __init__(
        self,
        productions: Iterable[tuple[str, Sequence[str]]],
        terminals: Iterable[str],
        start: str | None = None,
        *,
        probabilities: Sequence[float] | None = None,
    ) -> None:
        if isinstance(terminals, str):
            raise TypeError("terminals must be a collection of symbols, not one str")
        # An unordered collection gets a fixed order, so str(grammar) is the same every run.
        if isinstance(terminals, (set, frozenset)):
            terminal_order = tuple(sorted(terminals, key=_sort_key))
        else:
            terminal_order = tuple(dict.fromkeys(terminals))
        for symbol in terminal_order:
            _check_symbol(symbol, "terminal")
        terminal_set = frozenset(terminal_order)
        checked = [_checked_production(item) for item in productions]
        quoted = tuple(
            tuple(s in terminal_set and not isinstance(s, forms.Nonterminal) for s in rhs)
            for _, rhs in checked
        )
        plain = tuple((str(lhs), tuple(str.__str__(s) for s in rhs)) for lhs, rhs in checked)
        self._init(plain, terminal_order, start, quoted, probabilities or ())

    def _init(
        self,
        productions: tuple[Production, ...],
        terminal_order: tuple[str, ...],
        start: str | None,
        quoted: tuple[tuple[bool, ...], ...],
        probabilities: Sequence[float] = (),
    ) -> None:
        if start is None:
            if not productions:
                raise ValueError("a grammar without productions needs an explicit start symbol")
            start = productions[0][0]
        _check_symbol(start, "start symbol")
        self._productions = productions
        self._terminal_order = terminal_order
        self._terminals = frozenset(terminal_order)
        self._start = start
        self._quoted = quoted
        self._probabilities = probs.checked_probabilities(productions, probabilities)
        self._cache: dict[Any, Any] = {}

    @classmethod
    def _from_parts(
        cls,
        productions: Sequence[Production],
        terminals: Iterable[str],
        start: str | None,
        quoted: Sequence[Sequence[bool]],
        probabilities: Sequence[float] = (),
    ) -> Grammar:
        grammar = cls.__new__(cls)
        grammar._init(
            tuple(productions),
            tuple(dict.fromkeys(terminals)),
            start,
            tuple(tuple(marks) for marks in quoted),
            probabilities,
        )
        return grammar

    # Loading and writing ---------------------------------------------------------

    @classmethod
    def from_string(cls, text: str, start: str | None = None) -> Grammar:
        """The grammar written in `text` in the file notation.

        `start` overrides the start symbol (the first left-hand side, or `%start`).
        A malformed line raises `InputError` (a `ValueError`) naming the line.
        """
        return cls._from_text(read_grammar_text(text, "<string>"), start, "<string>")

    @classmethod
    def from_file(cls, path: str | os.PathLike[str], start: str | None = None) -> Grammar:
        """The grammar in the file at `path` (UTF-8, file notation)."""
        name = os.fspath(path)
        return cls._from_text(read_grammar(name), start, name)

    @classmethod
    def _from_text(cls, text: GrammarText, start: str | None, name: str) -> Grammar:
        if start is not None and start not in {lhs for lhs, _ in text.productions}:
            raise unknown_start(start, name)
        return cls._from_parts(
            text.productions, text.terminals, start or text.start, text.quoted, text.probabilities
        )

    @classmethod
    def from_nltk(cls, cfg: Any) -> Grammar:
        """The grammar of an `nltk.CFG` (NLTK's empty productions `A ->` included);
        the grammar of an `nltk.PCFG` keeps its probabilities."""
        productions: list[Production] = []
        quoted: list[tuple[bool, ...]] = []
        terminals: dict[str, None] = {}
        probabilities: list[float] = []
        for production in cfg.productions():
            if hasattr(production, "prob"):
                probabilities.append(float(production.prob()))
            rhs: list[str] = []
            marks: list[bool] = []
            for symbol in production.rhs():
                if isinstance(symbol, str):
                    rhs.append(symbol)
                    marks.append(True)
                    terminals.setdefault(symbol)
                else:
                    rhs.append(str(symbol.symbol()))
                    marks.append(False)
            productions.append((str(production.lhs().symbol()), tuple(rhs)))
            quoted.append(tuple(marks))
        if len(probabilities) != len(productions):
            probabilities = []
        return cls._from_parts(
            productions, terminals, str(cfg.start().symbol()), quoted, probabilities
        )

    def to_nltk(self) -> Any:
        """The grammar as an `nltk.PCFG` when it has probabilities, else an `nltk.CFG`.

        NLTK knows only the symbols its productions use, so terminals no production
        uses are left out; a name that is both a terminal and a nonterminal stays
        apart as NLTK's `Nonterminal` and str."""
        try:
            import nltk
        except ImportError:
            raise ImportError(
                "Grammar.to_nltk needs NLTK; install it with `pip install grammar-engine[nltk]`"
            ) from None
        start = nltk.grammar.Nonterminal(self._start)
        made = []
        for index, ((lhs, rhs), marks) in enumerate(zip(self._productions, self._quoted)):
            right = [s if terminal else nltk.grammar.Nonterminal(s) for s, terminal in zip(rhs, marks)]
            left = nltk.grammar.Nonterminal(lhs)
            if self._probabilities:
                made.append(nltk.grammar.ProbabilisticProduction(left, right, prob=self._probabilities[index]))
            else:
                made.append(nltk.grammar.Production(left, right))
        if self._probabilities:
            return nltk.grammar.PCFG(start, made)
        return nltk.grammar.CFG(start, made)

    def with_start(self, start: str) -> Grammar:
        """The same grammar with another start symbol (a left-hand side)."""
        if start not in self.nonterminals:
            raise unknown_start(start)
        return Grammar._from_parts(
            self._productions, self._terminal_order, start, self._quoted, self._probabilities
        )

    def with_probabilities(self, probabilities: Sequence[float] | None) -> Grammar:
        """The same grammar with a probability for each production (None: without).

        Each left-hand side's probabilities are divided by their sum; they must be
        finite and not negative, and at least one of each left-hand side positive."""
        grammar = Grammar._from_parts(
            self._productions, self._terminal_order, self._start, self._quoted, probabilities or ()
        )
        # The engine forms, derivation templates and production index depend on the
        # productions alone: a refitted grammar need not convert them again.
        for key, value in self._cache.items():
            if key == "index" or (isinstance(key, tuple) and key[0] in ("form", "templates")):
                grammar._cache[key] = value
        return grammar

    @property
    def has_probabilities(self) -> bool:
        """Whether the grammar was given probabilities (else its choices are uniform)."""
        return bool(self._probabilities)

    @property
    def probabilities(self) -> tuple[float, ...]:
        """Each production's probability among its left-hand side's productions.

        A grammar given no probabilities chooses uniformly: 1/n for each of a
        left-hand side's n productions."""
        if self._probabilities:
            return self._probabilities
        return probs.uniform(self._productions)

    def to_string(self, comments: Iterable[str] = ()) -> str:
        """The grammar in the file notation, with `comments` as leading comment lines.

        Raises `ValueError` for a grammar the notation cannot hold (a nonterminal
        that is no valid name, a terminal with both kinds of quote or a line break).
        """
        return format_grammar(
            self._productions, self._terminal_order, self._start, comments, self._quoted,
            self._probabilities,
        )

    def __str__(self) -> str:
        return self.to_string()

    def __repr__(self) -> str:
        count = len(self._productions)
        kind = "PCFG" if self._probabilities else "Grammar"
        return (
            f"<{kind}: {count} production{'' if count == 1 else 's'}, "
            f"{len(self._terminals)} terminals, start {self._start!r}>"
        )

    def _key(self) -> tuple[object, ...]:
        return (self._productions, self._terminals, self._start, self._quoted, self._probabilities)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Grammar):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __reduce__(self) -> tuple[Any, ...]:
        # Pickled without the engine's cached forms (for worker processes), with the
        # frequencies a grammar read by `from_bytes` codes with.
        return (
            Grammar._unpickled,
            (self._productions, self._terminal_order, self._start, self._quoted, self._probabilities,
             self._cache.get("read frequencies")),
        )

    @staticmethod
    def _unpickled(
        productions: Any, terminal_order: Any, start: str, quoted: Any, probabilities: Any, read: Any
    ) -> Grammar:
        grammar = Grammar._from_parts(productions, terminal_order, start, quoted, probabilities)
        if read is not None:
            grammar._cache["read frequencies"] = read
        return grammar

    # What it holds ---------------------------------------------------------------

    @property
    def productions(self) -> tuple[Production, ...]:
        """The productions `(lhs, rhs)` in order; a production's position is its index."""
        return self._productions

    @property
    def terminals(self) -> frozenset[str]:
        """The terminal set, including terminals no production uses."""
        return self._terminals

    @property
    def start(self) -> str:
        return self._start

    @property
    def nonterminals(self) -> tuple[str, ...]:
        """The left-hand sides, each once, in the order they first occur."""
        return tuple(dict.fromkeys(lhs for lhs, _ in self._productions))

    def is_terminal(self, production: int, position: int) -> bool:
        """Whether right-hand symbol `position` of production `production` is a terminal.

        Only a name that is both a terminal and a nonterminal needs this: there the
        notation tells `'S'` from `S`, and so does the grammar.
        """
        return self._quoted[production][position]

    def production_text(self, index: int) -> str:
        """Production `index` in the file notation (or plainly, if it cannot be written)."""
        lhs, rhs = self._productions[index]
        try:
            return format_production(
                lhs, rhs, self._terminals, self._quoted[index],
                self._probabilities[index] if self._probabilities else None,
            )
        except ValueError:
            shown = [repr(s) if q else s for s, q in zip(rhs, self._quoted[index])]
            return f"{lhs} -> {' '.join(shown)}".rstrip()

    # Working with the engine -----------------------------------------------------

    def cnf(self, *, normalize: bool = False) -> list[CnfRule]:
        """The tagged Chomsky-normal-form rules the engine parses with.

        Each rule is `(lhs, rhs, tag)`; the tag is the index of the production in
        the engine's form of the grammar (`normalize=False`: the productions as
        written, in the same order), or -1 for a rule the conversion added. The
        names are the engine's: a right-hand symbol is a terminal exactly when
        `cnf_terminals(normalize)` holds it, and a nonterminal the engine knows
        under another name (a name that is also a terminal, say) has its grammar
        name in `cnf_names(normalize)`.

        As written, a production the engine can never apply (a unit production,
        say) still gets its rule, and a `GrammarEngineWarning` names it.
        """
        form = self.engine_form(normalize)
        rules = [(lhs, tuple(rhs), tag) for lhs, rhs, tag in form.cnf_rules]
        if not normalize:
            warn(analysis.inapplicable_warning(self, form, analysis.CNF_HINT))
        return rules

    def cnf_terminals(self, normalize: bool = False) -> frozenset[str]:
        """The terminal set the engine reads the rules of `cnf(normalize=...)` with."""
        return self.engine_form(normalize).terminals

    def cnf_names(self, normalize: bool = False) -> dict[str, str]:
        """For each nonterminal the engine knows under another name, the grammar's name.

        Names like the conversion's own `_AUX1` are left out: shown under the
        grammar's name they would read as the conversion's.
        """
        form = self.engine_form(normalize)
        return {engine: own for own, engine in form.renamed if _AUX_RE.fullmatch(own) is None}

    def parse(self, text: str | Sequence[str]) -> Tree | None:
        """The most probable derivation of `text` over this grammar's own productions, or None.

        `text` is a str (its characters are the units) or a sequence of tokens
        (a terminal matches one whole token), as NLTK's parsers take them. The
        grammar is normalised first, so unit and empty productions apply, and
        the empty string parses when the start symbol derives it. A grammar
        without probabilities chooses uniformly among each left-hand side's
        productions. The tree knows its probability (`Tree.logprob()`, base 2).
        Among derivations of equal probability the first rule in the normal
        form's order wins at the root, then the shortest left part, then the
        same rule below, left part first (see the README's "Ties").
        A string the machine cannot hold a chart for raises `MemoryError`; see `parse_cost`.
        """
        trees = self.parses(text, 1)
        return trees[0] if trees else None

    def parses(self, text: str | Sequence[str], k: int) -> list[Tree]:
        """Up to `k` derivations of `text`, most probable first (ties as in `parse`)."""
        if isinstance(k, bool) or not isinstance(k, int) or k < 0:
            raise ValueError(f"k must be a non-negative int, not {k!r}")
        line, tokens = _line(text)
        form = self.engine_form(True, tokens=tokens)
        if len(line) == 0:
            empty = self._empty_tree(form)
            return [empty] if empty is not None and k > 0 else []
        _, grammar = self._native(tokens, coded=False)
        try:
            found = _native.best_derivations(grammar, line, k)
        except MemoryError as error:
            if error.args:
                raise
            cost = line_cost(len(text), form.cnf_rules, form.start)
            limit = process_memory_limit()
            if limit is not None and limit < 2 * cost.memory_limit:
                # The process's own limit, lower than the parser's, is what was met.
                raise MemoryError(
                    f"a string of {len(text):,} characters is too large to parse: its chart "
                    f"outgrew this process's memory limit of {limit:,} bytes (ulimit -v or -d; tables "
                    f"of about {cost.table_bytes:,} bytes, up to {cost.chart_bytes:,} bytes with "
                    "every span derivable)"
                ) from None
            raise MemoryError(
                f"a string of {len(text):,} characters is too large to parse: its chart "
                f"outgrew the {cost.memory_limit:,} bytes the parser may use (tables of about "
                f"{cost.table_bytes:,} bytes, up to {cost.chart_bytes:,} bytes with every span "
                f"derivable; {cost.wide} wide nonterminal{'' if cost.wide == 1 else 's'})"
            ) from None
        chosen = self._chosen_ways(tokens, coded=False)
        return [form.tree(tags, line, chosen).with_logprob(log2) for log2, tags in found]

    def logprob(self, text: str | Sequence[str]) -> float:
        """log2 of the probability of `text`: the sum over all its derivations
        (-inf when it has none)."""
        line, tokens = _line(text)
        form = self.engine_form(True, tokens=tokens)
        if len(line) == 0:
            empty = self._empty_tree(form)
            return empty.logprob() if empty is not None else -math.inf
        _, grammar = self._native(tokens, coded=False, shared=False)
        found = _native.inside(grammar, line)
        return -math.inf if found is None else found

    def count_parses(self, text: str | Sequence[str]) -> int:
        """The number of derivations of `text` (exact, however large).

        Raises `ValueError` for a grammar whose unit cycles or empty productions
        give some strings infinitely many derivations."""
        line, tokens = _line(text)
        form = self.engine_form(True, tokens=tokens)
        if form.has_cycles:
            raise ValueError(
                "the grammar has unit cycles or several derivations of the empty string: "
                "some strings have infinitely many derivations"
            )
        if len(line) == 0:
            return int(form.accepts_empty)
        _, grammar = self._native(tokens, coded=False)
        return _native.count_derivations(grammar, line)

    def generate(
        self,
        n: int,
        *,
        seed: int = 0,
        max_length: int | None = None,
        tokens: bool = False,
        max_attempts: int = 1000,
    ) -> list[str] | list[list[str]]:
        """`n` strings drawn from the grammar (lists of tokens with `tokens=True`).

        Each nonterminal, leftmost first, takes a production with its probability.
        A draw longer than `max_length` units is abandoned and drawn again; after
        `max_attempts` abandoned draws in a row `ValueError` is raised. The same
        seed gives the same strings on every machine."""
        productions, probabilities, terminals = self._sampling_form(tokens)
        limit = (1 << 63) if max_length is None else max_length
        drawn = _native.sample(
            productions, probabilities, terminals, self._sampling_start(), tokens, n, seed, limit, max_attempts
        )
        return [units for units, _ in drawn]  # type: ignore[return-value]

    def _sampling_start(self) -> str:
        return self._start if self._start not in self._terminals else self._start + _CLASH

    def _sampling_form(self, tokens: bool) -> tuple[list[tuple[str, list[str]]], tuple[float, ...], set[str]]:
        # A nonterminal that is also a terminal gets a name no terminal has; a token
        # grammar reads '' as nothing.
        def name(symbol: str) -> str:
            return symbol + _CLASH if symbol in self._terminals else symbol

        productions = [
            (
                name(lhs),
                [
                    s if terminal else name(s)
                    for s, terminal in zip(rhs, marks)
                    if not (tokens and terminal and s == "")
                ],
            )
            for (lhs, rhs), marks in zip(self._productions, self._quoted)
        ]
        return productions, self.probabilities, set(self._terminals)

    def fit(
        self,
        corpus: Corpus,
        *,
        method: str = "viterbi",
        iterations: int = 10,
        tokenize: Tokenize = None,
        smoothing: float = 0.0,
        workers: int | None = None,
        chunk_lines: int | None = None,
        client: Any = None,
        progress: bool | None = None,
    ) -> Grammar:
        """This grammar with probabilities estimated from `corpus`.

        `method="viterbi"`: each round, the relative frequencies of the
        productions' uses in the most probable derivations of the lines;
        `"inside-outside"`: their expected uses over all derivations. Starts from
        the grammar's probabilities (uniform without), runs up to `iterations`
        rounds and stops early once no probability moves by more than 1e-9.
        `smoothing` is added to every use count (0: a production never used gets
        probability 0, and the code can no longer use it). A left-hand side no
        line uses keeps its probabilities. Lines without a derivation count for
        nothing. The corpus runs in chunks on worker processes or Dask as `score`
        does (`workers`, `chunk_lines`, `client`, `progress`) with the same result."""
        if method not in ("viterbi", "inside-outside"):
            raise ValueError(f"method must be 'viterbi' or 'inside-outside', not {method!r}")
        if isinstance(iterations, bool) or not isinstance(iterations, int) or iterations < 1:
            raise ValueError(f"iterations must be a positive int, not {iterations!r}")
        tokenizer(tokenize)  # an unusable `tokenize` fails before the corpus is read
        if progress and not chunking_requested(workers, chunk_lines, client):
            workers = 1  # a bar follows the chunks
        chunked = chunking_requested(workers, chunk_lines, client)
        source: Corpus = _for_passes(corpus) if chunked else read_corpus(corpus).lines
        options: dict[str, Any] = {"workers": workers, "chunk_lines": chunk_lines, "client": client}
        # The rounds make and drop large tuples of weights and rules, none of them
        # cyclic: the collector would walk the grammar's forms again and again.
        with _shared_runner(options, progress), forms.paused_collection():
            return self._fit(source, method, iterations, tokenize, smoothing, options)

    def _fit(
        self, source: Corpus, method: str, iterations: int, tokenize: Tokenize, smoothing: float,
        options: dict[str, Any],
    ) -> Grammar:
        tokens = tokenizer(tokenize) is not None
        grammar = self
        form = self.engine_form(True, tokens=tokens)
        for _ in range(iterations):
            log2 = weighted.log2_probabilities(grammar.probabilities)
            native = weighted.native_source(form, log2)
            if method == "viterbi":
                tag_uses: Sequence[float] = code_counts(native, source, tokenize, **options).uses
            else:
                # Expected uses are sums: over the rules as given, to the last bit.
                tag_uses = expected_counts(replace(native, shared=False), source, tokenize, **options).uses
            uses = weighted.user_uses(form, tag_uses, len(self._productions), log2, summed=method != "viterbi")
            fitted = _refit(self._productions, grammar.probabilities, uses, smoothing)
            change = max((abs(a - b) for a, b in zip(fitted, grammar.probabilities)), default=0.0)
            grammar = self.with_probabilities(fitted)
            if change <= 1e-9:
                break
        return grammar

    # The toolkit's code ------------------------------------------------------------

    def code_frequencies(self) -> tuple[int, ...]:
        """Each production's integer frequency in the code: max(1, round(p * 2^12)),
        0 for probability 0; a decision costs -log2(f / its left-hand side's total).
        A grammar read by `from_bytes` keeps the frequencies it was read with."""
        read = self._cache.get("read frequencies")
        if read is not None:
            return tuple(read)
        return weighted.code_frequencies(self._productions, self.probabilities)

    def to_bytes(self) -> bytes:
        """The grammar as the code's first part: terminals, productions and frequencies
        (no nonterminal names). `grammar_bits` of a score is 8 times its length."""
        return serial.grammar_bytes(
            self._productions, self._quoted, self._terminal_order, self._start, self.code_frequencies()
        )

    @classmethod
    def from_bytes(cls, data: bytes) -> Grammar:
        """The grammar `to_bytes` wrote: its nonterminals named N0 (the start), N1, ...,
        its probabilities those of its frequencies."""
        productions, quoted, terminals, start, frequencies = serial.read_grammar_bytes(bytes(data))
        totals: dict[str, int] = {}
        for (lhs, _), frequency in zip(productions, frequencies):
            totals[lhs] = totals.get(lhs, 0) + frequency
        grammar = cls._from_parts(productions, terminals, start, quoted)
        if all(totals.values()) and productions:
            grammar = grammar.with_probabilities(
                [frequency / totals[lhs] for (lhs, _), frequency in zip(productions, frequencies)]
            )
            # Quantising f / total again need not give f back (totals are not 2^12):
            # the code keeps the frequencies it was written with.
            grammar._cache["read frequencies"] = tuple(frequencies)
        return grammar

    def compress(self, lines: Iterable[str] | str | os.PathLike[str], *, tokenize: Tokenize = None) -> bytes:
        """The lines coded with this grammar (the code's second part): `decompress`
        gives them back exactly, blank lines included.

        Each line is coded by its most probable derivation under the code's
        frequencies, or spelled whole when that is shorter or it has none; the
        result is 1 byte (characters or tokens) plus the code, whose length in
        bits is the `data_bits` of `score` on the same lines, within a few bytes."""
        texts = _all_lines(lines)
        split = tokenizer(tokenize)
        units: list[Line] = list(texts) if split is None else [split(line) for line in texts]
        tokens = split is not None
        form = self.engine_form(True, tokens=tokens)
        source, _ = self._native(tokens, coded=True)
        _, kept = counts_of_lines(source, units, derivations=True)
        assert kept is not None
        key = ("templates", tokens)
        if key not in self._cache:
            self._cache[key] = weighted.derivation_templates(form, self._production_index())
        templates = self._cache[key]
        chosen = self._chosen_ways(tokens, coded=True)
        derivations = [
            None if tags is None else weighted.expand(templates, form.way_tags(tags, chosen)) for tags in kept
        ]
        code = _native.encode_lines(self._coding_grammar(tokens), units, derivations)
        return bytes([int(tokens)]) + code

    def decompress(self, data: bytes, *, max_lines: int = 1 << 32) -> list[str] | list[list[str]]:
        """The lines `compress` coded with this same grammar (lists of tokens when
        they were tokenized). A corrupt code raises `ValueError`."""
        if len(data) == 0 or data[0] not in (0, 1):
            raise ValueError("not a code made by Grammar.compress")
        tokens = data[0] == 1
        limit = 1 << 40
        return _native.decode_lines(self._coding_grammar(tokens), bytes(data[1:]), max_lines, limit, limit)

    def _coding_grammar(self, tokens: bool) -> object:
        key = ("coding", tokens)
        if key not in self._cache:
            productions, count, start = weighted.coding_productions(
                self._productions, self._quoted, self._start, self.code_frequencies(), tokens
            )
            self._cache[key] = _native.coding_grammar(productions, count, start, tokens)
        return self._cache[key]

    def _production_index(self) -> weighted.ProductionIndex:
        if "index" not in self._cache:
            self._cache["index"] = weighted.ProductionIndex.of(self._productions, self._quoted)
        index: weighted.ProductionIndex = self._cache["index"]
        return index

    def _native(self, tokens: bool, *, coded: bool, shared: bool = True) -> tuple[NativeGrammar, object]:
        """The native weighted grammar: with the probabilities as they are, or as the
        code quantises them (`coded`); made once and kept. Not `shared` for inside
        sums that must be those of the rules as given to the last bit."""
        key = ("native", tokens, coded, shared)
        if key not in self._cache:
            form = self.engine_form(True, tokens=tokens)
            source = replace(weighted.native_source(form, self._log2(coded)), shared=shared)
            self._cache[key] = (source, native_grammar(source))
        found: tuple[NativeGrammar, object] = self._cache[key]
        return found

    def _log2(self, coded: bool) -> tuple[float, ...]:
        if coded:
            return weighted.code_log2(self._productions, self.code_frequencies())
        return weighted.log2_probabilities(self.probabilities)

    def _chosen_ways(self, tokens: bool, *, coded: bool) -> tuple[int, ...]:
        """The way the parser takes to each engine production (`weighted.best_ways`)."""
        key = ("ways", tokens, coded)
        if key not in self._cache:
            self._cache[key] = weighted.best_ways(self.engine_form(True, tokens=tokens), self._log2(coded))
        chosen: tuple[int, ...] = self._cache[key]
        return chosen

    def _empty_tree(self, form: forms.EngineForm) -> Tree | None:
        tree = form.tree((), "") if form.accepts_empty else None
        if tree is None:
            return None
        log2 = weighted.log2_probabilities(self.probabilities)
        return tree.with_logprob(sum(count * log2[p] for p, count in form.empty_uses))

    def parse_many(
        self,
        lines: Iterable[str],
        *,
        workers: int | None = None,
        chunk_lines: int | None = None,
        client: Any = None,
        progress: bool | None = False,
    ) -> Iterator[Tree | None]:
        """`parse` of each line of `lines`, yielded in input order as they are ready.

        `lines` is an iterable of str, one string each (an open text file works): one
        trailing line break ("\\n" or "\\r\\n") is dropped from each, and a blank line
        is the empty string, so every line gets its result (None where there is no
        parse). Giving `workers`, `chunk_lines` or `client` parses the lines in chunks of
        `chunk_lines` lines (default 10,000) on `workers` processes (default: every core)
        or on the workers of a `distributed.Client`, as `score` does; the trees are the
        same. `progress=True` (None: when standard error is a terminal) shows a
        progress bar (tqdm.auto: a widget in a notebook), against the size
        `lines.total_bytes()` gives when it has that method. A line the machine cannot hold a chart for raises `MemoryError`
        (in chunks: `ChunkError`).
        """
        if isinstance(lines, (str, bytes)):
            raise TypeError("lines must be an iterable of str, not one str: wrap it in a list")
        # Converted here once, so that an unusable grammar fails before any line is read.
        self.engine_form(True).cnf_rules  # noqa: B018
        items = _line_texts(lines)
        if progress is None:
            progress = sys.stderr.isatty()
        if not chunking_requested(workers, chunk_lines, client) and not progress:
            for text in items:
                yield self.parse(text)
            return
        runner_workers = workers if workers is not None or client is not None else 1
        with ChunkRunner(runner_workers, chunk_lines, client, progress) as runner:
            sized = getattr(lines, "total_bytes", None)  # an open file's size, say
            total = sized() if callable(sized) else None
            for trees in runner.map(_parse_chunk, (self,), items, "parsing", total if isinstance(total, int) else None):
                yield from trees

    def score(
        self,
        corpus: Corpus,
        *,
        tokenize: Tokenize = None,
        normalize: bool = False,
        engine: bool = True,
        workers: int | None = None,
        chunk_lines: int | None = None,
        client: Any = None,
        progress: bool | None = None,
    ) -> Score:
        """The grammar's description length on `corpus`, with coverage and warnings.

        `bits_per_byte` is the toolkit's score: the bits of a real two-part code
        (`grammar_bits`, the length of `to_bytes()`, plus `data_bits`, the corpus
        coded with the grammar; `compress` writes that code) per UTF-8 byte of the
        lines. A line the grammar does not derive is spelled by an escape whose
        price depends on the text alone, so no grammar and no alphabet can make
        the score lower than the bits a decoder really needs. The grammar is read
        as meant (normalised: unit and empty productions apply). `tokenize`
        ("whitespace" or a callable) reads lines as tokens.

        The engine's own figures (`bpc_with_lib`, `l_library`, `l_data`, ...) are
        there too, for lines of characters: by default the grammar is scored as
        the engine reads it, with productions that can never apply named in a
        warning; `normalize=True` gives the engine the normalised equivalent.

        `corpus` is an iterable of str, one string each (a trailing line break is
        dropped, so an open text file works), or the path of a UTF-8 file with one
        string per line; blank lines are skipped. Giving `workers`, `chunk_lines`
        or `client` scores the corpus in chunks of `chunk_lines` lines (default
        10,000) on `workers` processes (default: every core) or on the workers of
        a `distributed.Client`, with exactly the same result; a file is then read
        chunk by chunk, never whole (see `grammar_engine.scoring.chunked`), and
        the worker processes serve every pass. `progress=True` shows a progress
        bar of each pass (tqdm: a widget in a notebook; None: when standard
        error is a terminal), chunked on one worker unless told otherwise.
        """
        if progress and not chunking_requested(workers, chunk_lines, client):
            workers = 1
        options: dict[str, Any] = {"workers": workers, "chunk_lines": chunk_lines, "client": client}
        with _shared_runner(options, progress), forms.paused_collection():
            return self._score(corpus, tokenize, normalize, engine, workers, chunk_lines, client)

    def _score(
        self, corpus: Corpus, tokenize: Tokenize, normalize: bool, engine: bool,
        workers: int | None, chunk_lines: int | None, client: Any,
    ) -> Score:
        tokens = tokenizer(tokenize) is not None
        chunked = chunking_requested(workers, chunk_lines, client)
        lines: Corpus = _for_passes(corpus) if chunked else read_corpus(corpus).lines
        source, _ = self._native(tokens, coded=True)
        counts = code_counts(
            source, lines, tokenize, workers=workers, chunk_lines=chunk_lines, client=client
        )
        grammar_bits = 8 * len(self.to_bytes())
        data_bits = counts.data_bits
        if tokens or not engine:
            derived = counts.lines - counts.lines_without_derivation
            messages = coverage_warning(derived, counts.lines, "corpus lines")
            warn(messages)
            figures = Score(
                math.nan, math.nan, math.nan, counts.lines_without_derivation, 0, counts.lines,
                derived, derived / counts.lines, counts.bytes, normalize, tuple(messages),
            )
        else:
            form = self.engine_form(normalize)
            figures = score_productions(
                form.productions,
                form.terminals,
                form.start,
                lines,
                normalized=normalize,
                findings=analysis.scoring_findings(self, normalize),
                workers=workers,
                chunk_lines=chunk_lines,
                client=client,
            )
        return replace(
            figures,
            bits_per_byte=(grammar_bits + data_bits) / counts.bytes if counts.bytes else math.inf,
            bits=grammar_bits + data_bits,
            grammar_bits=grammar_bits,
            data_bits=data_bits,
            lines_derived=counts.lines - counts.lines_without_derivation,
            lines_escaped=counts.escaped_lines,
            units=counts.units,
        )

    def parse_cost(self, text: str | int, *, normalize: bool = True) -> LineCost:
        """Estimated memory and time to parse `text` (a str), or a string of `text`
        characters (an int).

        The estimate fills the parser's chart for the text for a fraction of a
        second and carries its growth to the whole length; given only a length,
        it probes a sentence the grammar generates instead. `basis` says what was
        assumed; `worst_bytes` and `worst_seconds` are the bounds with every span
        derivable.
        """
        form = self.engine_form(normalize)
        if isinstance(text, str):
            return line_cost(len(text), form.cnf_rules, form.start, text)
        return line_cost(text, form.cnf_rules, form.start, self._probe_sentence(text))

    def _probe_sentence(self, length: int) -> str | None:
        """The longest of a few sentences this grammar generates within `length`
        characters, when one is long enough to time the chart's growth on."""
        try:
            drawn = self.generate(64, seed=0, max_length=min(length, 4096), max_attempts=64)
        except (ValueError, TypeError):
            return None
        longest = max((units for units in drawn if isinstance(units, str)), key=len, default="")
        return longest if len(longest) >= min(length, 16) else None

    def engine_form(self, normalize: bool = False, *, tokens: bool = False) -> forms.EngineForm:
        """The grammar as the engine reads it: as written, or its normalised
        equivalent (`normalize`), with the way back from the engine's parses to this
        grammar's names and productions (see `grammar_engine.grammar.engine_form`).
        `tokens` reads lines as tokens (normalised only). Made once for each
        reading and kept."""
        normalize = normalize or tokens
        key = ("form", normalize, tokens)
        if key not in self._cache:
            # A bare right-hand name that is also a terminal is the nonterminal:
            # past this point only the marker tells the two apart.
            productions = [
                (
                    lhs,
                    [
                        s if is_terminal or s not in self._terminals else forms.Nonterminal(s)
                        for s, is_terminal in zip(rhs, marks)
                    ],
                )
                for (lhs, rhs), marks in zip(self._productions, self._quoted)
            ]
            self._cache[key] = forms.engine_form(
                productions, self._terminals, self._start, normalize=normalize, tokens=tokens
            )
        form: forms.EngineForm = self._cache[key]
        return form


# Appended to a nonterminal's name where it is also a terminal, for the sampler.
_CLASH = "\x00nonterminal"


def _line(text: object) -> tuple[str | list[str], bool]:
    """A line to parse: a str (characters) or a sequence of str (tokens)."""
    if isinstance(text, str):
        return text, False
    if isinstance(text, (bytes, bytearray)) or not isinstance(text, Iterable):
        raise TypeError(f"text must be a str or a sequence of tokens, not {type(text).__name__}")
    tokens = list(text)
    for token in tokens:
        if not isinstance(token, str):
            raise TypeError(f"a token must be a str, not {type(token).__name__}")
    return tokens, True


def _for_passes(corpus: Corpus) -> Corpus:
    """`corpus` in a form that several chunked passes can read: a regular file's path
    pinned to the file as it is now (each pass checks it still reads that file), a
    list or a rereadable corpus as it is; anything else (a FIFO, a device, an
    iterator) read once, here."""
    if isinstance(corpus, (str, os.PathLike)) and is_regular_file(os.fspath(corpus)):
        return pin(os.fspath(corpus))
    if isinstance(corpus, (list, tuple)) or can_read_again(corpus):
        return corpus
    return read_corpus(corpus).lines


@contextlib.contextmanager
def _shared_runner(options: dict[str, Any], progress: bool | None) -> Iterator[None]:
    """While the block lasts, the chunked passes made with `options` share one
    runner (its worker processes, and `progress`); nothing for a run in one call."""
    if not chunking_requested(options["workers"], options["chunk_lines"], options["client"]):
        yield
        return
    with ChunkRunner(options["workers"], options["chunk_lines"], options["client"], progress) as runner:
        if runner.nested:
            yield  # already inside a shared run, whose settings hold
            return
        with runner.shared():
            yield


def _all_lines(lines: Iterable[str] | str | os.PathLike[str]) -> list[str]:
    """Every line, blank ones included: of a file (a path) or of an iterable of str."""
    if isinstance(lines, (str, os.PathLike)):
        return read_file_lines(os.fspath(lines))
    return [checked_line(item, number) for number, item in enumerate(lines, start=1)]


def _refit(
    productions: Sequence[Production], previous: Sequence[float], uses: Sequence[float], smoothing: float
) -> list[float]:
    """Relative frequencies of `uses` (plus `smoothing`) per left-hand side; a
    left-hand side without uses keeps its `previous` probabilities."""
    totals: dict[str, float] = {}
    for (lhs, _), used in zip(productions, uses):
        totals[lhs] = totals.get(lhs, 0.0) + used + smoothing
    return [
        (used + smoothing) / totals[lhs] if totals[lhs] > 0.0 else old
        for (lhs, _), used, old in zip(productions, uses, previous)
    ]


def _line_texts(lines: Iterable[str]) -> Iterator[str]:
    """The items of `lines` as strings to parse: each a str, one trailing line break dropped."""
    for number, line in enumerate(lines, start=1):
        if not isinstance(line, str):
            raise TypeError(f"line {number}: expected str, not {type(line).__name__}")
        if line.endswith("\n"):
            line = line[:-2] if line.endswith("\r\n") else line[:-1]
        yield line


# The grammar a worker process parsed its last chunk with, so that the next chunk of
# the same run does not convert it again.
_worker_grammar: list[Grammar] = []


def _parse_chunk(grammar: Grammar, lines: list[str]) -> list[Tree | None]:
    """The step a chunked `parse_many` runs on each chunk (module-level, for workers)."""
    if _worker_grammar and _worker_grammar[0] == grammar:
        grammar = _worker_grammar[0]
    else:
        _worker_grammar[:] = [grammar]
    return [grammar.parse(text) for text in lines]


def _checked_production(item: object) -> Production:
    lhs: object
    rhs: object
    try:
        lhs, rhs = item  # type: ignore[misc]
    except (TypeError, ValueError):
        raise TypeError(f"a production is a pair (lhs, rhs), not {item!r}") from None
    if not isinstance(lhs, str):
        raise TypeError(f"a left-hand side must be a str, not {type(lhs).__name__}")
    if isinstance(rhs, str) or not isinstance(rhs, Iterable):
        raise TypeError(
            f"the right-hand side of {lhs!r} must be a sequence of symbols, not {rhs!r}"
        )
    symbols: list[str] = []
    for symbol in rhs:
        _check_symbol(symbol, "right-hand symbol")
        symbols.append(symbol)
    return lhs, tuple(symbols)


def _sort_key(symbol: object) -> tuple[int, str]:
    return (0, symbol) if isinstance(symbol, str) else (1, repr(symbol))


def _check_symbol(symbol: object, what: str) -> TypeGuard[str]:
    if not isinstance(symbol, str):
        raise TypeError(f"a {what} must be a str, not {type(symbol).__name__}")
    return True
