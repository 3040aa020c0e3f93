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

import os
import re
import sys
from typing import Any, Iterable, Iterator, Sequence, TypeGuard

from ..chunked.runner import ChunkRunner, chunking_requested
from ..errors import warn

from ..scoring.cost import LineCost, line_cost
from ..scoring.score import Score, score_productions
from ..text.lines import Corpus
from . import analysis
from . import engine_form as forms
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

    __slots__ = ("_productions", "_terminal_order", "_terminals", "_start", "_quoted", "_cache")

    def __init__(
        self,
        productions: Iterable[tuple[str, Sequence[str]]],
        terminals: Iterable[str],
        start: str | None = None,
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
        self._init(plain, terminal_order, start, quoted)

    def _init(
        self,
        productions: tuple[Production, ...],
        terminal_order: tuple[str, ...],
        start: str | None,
        quoted: tuple[tuple[bool, ...], ...],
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
        self._cache: dict[Any, Any] = {}

    @classmethod
    def _from_parts(
        cls,
        productions: Sequence[Production],
        terminals: Iterable[str],
        start: str | None,
        quoted: Sequence[Sequence[bool]],
    ) -> Grammar:
        grammar = cls.__new__(cls)
        grammar._init(
            tuple(productions),
            tuple(dict.fromkeys(terminals)),
            start,
            tuple(tuple(marks) for marks in quoted),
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
            text.productions, text.terminals, start or text.start, text.quoted
        )

    @classmethod
    def from_nltk(cls, cfg: Any) -> Grammar:
        """The grammar of an `nltk.CFG` (NLTK's empty productions `A ->` included)."""
        productions: list[Production] = []
        quoted: list[tuple[bool, ...]] = []
        terminals: dict[str, None] = {}
        for production in cfg.productions():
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
        return cls._from_parts(productions, terminals, str(cfg.start().symbol()), quoted)

    def with_start(self, start: str) -> Grammar:
        """The same grammar with another start symbol (a left-hand side)."""
        if start not in self.nonterminals:
            raise unknown_start(start)
        return Grammar._from_parts(self._productions, self._terminal_order, start, self._quoted)

    def to_string(self, comments: Iterable[str] = ()) -> str:
        """The grammar in the file notation, with `comments` as leading comment lines.

        Raises `ValueError` for a grammar the notation cannot hold (a nonterminal
        that is no valid name, a terminal with both kinds of quote or a line break).
        """
        return format_grammar(
            self._productions, self._terminal_order, self._start, comments, self._quoted
        )

    def __str__(self) -> str:
        return self.to_string()

    def __repr__(self) -> str:
        count = len(self._productions)
        return (
            f"<Grammar: {count} production{'' if count == 1 else 's'}, "
            f"{len(self._terminals)} terminals, start {self._start!r}>"
        )

    def _key(self) -> tuple[object, ...]:
        return (self._productions, self._terminals, self._start, self._quoted)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Grammar):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __reduce__(self) -> tuple[Any, ...]:
        # Pickled without the engine's cached forms (for worker processes).
        return (
            Grammar._from_parts,
            (self._productions, self._terminal_order, self._start, self._quoted),
        )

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
            return format_production(lhs, rhs, self._terminals, self._quoted[index])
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

    def parse(self, text: str) -> Tree | None:
        """One derivation of `text` over this grammar's own productions, or None.

        The grammar is normalised first, so unit and empty productions apply, and
        the empty string parses when the start symbol derives it. A string the
        machine cannot hold a chart for raises `MemoryError`; see `parse_cost`.
        """
        if not isinstance(text, str):
            raise TypeError(f"text must be a str, not {type(text).__name__}")
        form = self.engine_form(True)
        # Converted first: a MemoryError below is then the parse's chart, not the grammar.
        form.cnf_rules  # noqa: B018
        try:
            return form.parse(text)
        except MemoryError as error:
            if error.args:
                raise
            cost = self.parse_cost(len(text))
            raise MemoryError(
                f"a string of {len(text):,} characters is too large to parse: its chart "
                f"outgrew the {cost.memory_limit:,} bytes the parser may use (tables of about "
                f"{cost.table_bytes:,} bytes, up to {cost.chart_bytes:,} bytes with every span "
                f"derivable; {cost.wide} wide nonterminal{'' if cost.wide == 1 else 's'})"
            ) from None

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
        progress bar. A line the machine cannot hold a chart for raises `MemoryError`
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
            for trees in runner.map(_parse_chunk, (self,), items, "parsing"):
                yield from trees

    def score(
        self,
        corpus: Corpus,
        *,
        normalize: bool = False,
        workers: int | None = None,
        chunk_lines: int | None = None,
        client: Any = None,
    ) -> Score:
        """Description-length score of the grammar on `corpus`, with coverage and warnings.

        `corpus` is an iterable of str, one string each (a trailing line break is
        dropped, so an open text file works), or the path of a UTF-8 file with one
        string per line; blank lines are skipped. By default the grammar is scored
        as the engine reads it, and productions that can never apply are named in
        a warning; `normalize=True` scores the normalised equivalent instead.

        Giving `workers`, `chunk_lines` or `client` scores the corpus in chunks of
        `chunk_lines` lines (default 10,000) on `workers` processes (default: every
        core) or on the workers of a `distributed.Client`, with exactly the same
        result; a file is then read chunk by chunk, never whole (see
        `grammar_engine.scoring.chunked`).
        """
        form = self.engine_form(normalize)
        return score_productions(
            form.productions,
            form.terminals,
            form.start,
            corpus,
            normalized=normalize,
            findings=analysis.scoring_findings(self, normalize),
            workers=workers,
            chunk_lines=chunk_lines,
            client=client,
        )

    def parse_cost(self, length: int, *, normalize: bool = True) -> LineCost:
        """Estimated memory and time to parse a string of `length` characters.

        The tables are taken for sure; `chart_bytes` and `seconds` are the worst
        case, with every span derivable, which most parses stay far below.
        """
        form = self.engine_form(normalize)
        return line_cost(length, form.cnf_rules, form.start)

    def engine_form(self, normalize: bool = False) -> forms.EngineForm:
        """The grammar as the engine reads it: as written, or its normalised
        equivalent (`normalize`), with the way back from the engine's parses to this
        grammar's names and productions (see `grammar_engine.grammar.engine_form`).
        Made once for each reading and kept."""
        key = ("form", normalize)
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
                productions, self._terminals, self._start, normalize=normalize
            )
        form: forms.EngineForm = self._cache[key]
        return form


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
