"""`induce`: a grammar from training lines, scored on held-out test lines.

One orchestration serves every way of reading the corpora: lists read whole
for one engine call, or corpora read chunk by chunk (`workers`, `chunk_lines`,
`client`). Either way a census of the lines gives their number and characters,
the alphabet defaults to the training characters, the method runs, and the
result is mapped back to the user's characters with its warnings.

The engine's method (`engine_method`) builds candidate grammars over the single
nonterminal `S` and decides terminal-ness by the terminal set, so a corpus
holding the character `S` would turn the nonterminal into a terminal. The
method therefore runs on the corpus with each such character replaced by an
unused stand-in of the same UTF-8 length (the score in bits per byte is then
exactly the one the corpus would get without the clash), and the grammar is
mapped back to the user's characters: it holds both the nonterminal `S` and the
terminal `'S'`, which `Grammar` keeps apart. The deep method (`deep`) adds
phrases found by merging pairs, on corpora read whole.
"""

from __future__ import annotations

import contextlib
import math
import warnings
from dataclasses import dataclass, replace
from typing import Any, Iterable, Protocol, Sequence

from .. import _native
from ..chunked.runner import ChunkRunner, chunking_requested, progress_callback
from ..errors import GrammarEngineWarning, InputError, warn
from ..grammar.analysis import derives_nothing, undefined_uses
from ..grammar.engine_form import Nonterminal
from ..grammar.model import Grammar
from ..scoring.coverage import coverage_warning, missing_alphabet_warning
from ..text.census import Census, census_of, merge_censuses
from ..text.chunks import EveryKth, RereadableCorpus
from ..text.lines import Corpus, corpus_name, empty_corpus, read_corpus, source_of
from .engine_method import ENGINE_START, EngineInduction, run_in_chunks, run_in_one_call
from .report import Report, compressor_bits
from .held_out import DEFAULT_TEST_SHARE, held_out_every, is_held_out, share_note, split_lines

METHODS = ("engine", "deep", "structure", "auto")
# What "auto" chooses among, in this order (the first wins a tie).
AUTO_METHODS = ("engine", "structure")
FEW_TEST_LINES = 10


@dataclass(frozen=True)
class Induction:
    """The result of `induce`.

    `bits_per_byte` is the toolkit's score of the chosen grammar on the test
    lines (see `Grammar.score`): `grammar_bits` for the grammar with
    probabilities fitted on the training lines (`pcfg`: Viterbi, counts plus
    `FIT_SMOOTHING` each, so that a production the training lines never use stays
    usable) plus `data_bits` for the test lines coded with it, per byte of the
    test lines; `test_lines_derived` of them have a derivation.

    `bpc` is the engine's own score of the grammar on the test lines
    (`inf` when no candidate reached a finite score; `grammar` is then None).
    `test_lines_parsed` and `coverage` say how many test lines the grammar
    parses as the engine reads it.
    """

    method: str
    strategy: str
    bpc: float
    grammar: Grammar | None
    alphabet: tuple[str, ...]
    train_lines: int
    test_lines: int
    test_lines_parsed: int
    coverage: float
    warnings: tuple[str, ...] = ()
    steps: int = 0  # accepted steps of the deep method
    bits_per_byte: float = math.inf
    grammar_bits: int = 0
    data_bits: float = math.nan
    test_lines_derived: int = 0
    pcfg: Grammar | None = None
    # Uses of each production of `grammar` in the training lines (structure method).
    counts: tuple[int, ...] | None = None
    test_bytes: int = 0
    compressors: tuple[tuple[str, float], ...] = ()  # bits per byte of zlib, bz2, xz on the test lines
    examples: tuple[str, ...] = ()  # a few test lines, for the report
    # With method "auto": each method tried and its bits per byte; `method` is the one kept.
    compared: tuple[tuple[str, float], ...] = ()

    def report(self) -> Report:
        """What the induction found, for a reader (text with str(), HTML in a notebook)."""
        if self.grammar is None:
            raise ValueError("no grammar was chosen, so there is nothing to report")
        return Report(
            self.pcfg or self.grammar,
            self.counts,
            self.bits_per_byte,
            self.grammar_bits,
            self.data_bits,
            self.test_bytes,
            dict(self.compressors),
            self.examples,
        )


# Added to every use count when the chosen grammar's probabilities are fitted on the
# training lines, and rounds of Viterbi fitting.
FIT_SMOOTHING = 0.5
FIT_ITERATIONS = 3


def induce(
    train: Corpus,
    test: Corpus | None = None,
    alphabet: Iterable[str] | None = None,
    *,
    test_share: float = DEFAULT_TEST_SHARE,
    method: str = "engine",
    progress: Any = None,
    workers: int | None = None,
    chunk_lines: int | None = None,
    client: Any = None,
) -> Induction:
    """Induce a grammar from `train` and score it on `test`.

    `train` and `test` are corpora as `Grammar.score` takes them (iterables of
    str or file paths). Without `test`, every k-th training line is held out
    for testing (`test_share`, default every fourth line). `alphabet` is the
    terminal set, an iterable of symbols (a str gives its characters, a set is
    taken in code-point order); by default
    the characters of the training lines in the order they first occur.
    `method` is "engine" (the default: exactly the engine's choice of its two
    candidates), "structure" (nonterminals for the layout of the lines: groups,
    templates, lists, categories; see `induction.structure`), "deep"
    (phrases found by merging pairs on top of the engine's candidate) or "auto"; for the
    structure and deep methods `progress` is called as
    `progress(done, total, what)`; "auto" runs "engine" and "structure" and returns
    the result whose grammar codes the test lines in fewer bits (the engine's on a
    tie), with `compared` saying each one's bits per byte. `progress=True` shows a progress bar instead
    (tqdm: a widget in a notebook); for the engine method it reads the corpora
    in chunks (one worker unless `workers` says more), with the same result.

    Giving `workers`, `chunk_lines` or `client` reads the corpora in chunks of
    `chunk_lines` lines (default 10,000, up to 131,072 for a large corpus), counted on `workers` processes
    (default: every core) or on the workers of a `distributed.Client`, with
    exactly the same result. The engine method then never holds a file in memory
    whole (see `engine_method`); the structure method reads the lines whole
    and fits and scores its grammar in one call. The deep
    method does not take them.
    """
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, not {method!r}")
    notes: list[str] = []
    if test is None:
        held_out_every(test_share)  # a share outside (0, 1) is refused before anything is read
        notes = share_note(test_share)
    bar = progress if isinstance(progress, bool) else None
    if bar and method == "engine" and not chunking_requested(workers, chunk_lines, client):
        workers = 1  # the chunked passes are what a bar can follow
    if not chunking_requested(workers, chunk_lines, client):
        if bar:
            progress = progress_callback("inducing")
        return _induce(_Listed.read(train, test, test_share), alphabet, method, None if bar is False else progress, notes)
    if method == "deep":
        raise ValueError("workers, chunk_lines and client apply to the engine and structure methods only")
    with (
        ChunkRunner(workers, chunk_lines, client, bar) as runner,
        runner.shared(),
        _Chunked(train, test, test_share, runner) as corpora,
    ):
        return _induce(corpora, alphabet, method, None, notes)


@dataclass(frozen=True)
class _MethodResult:
    """What a method found, in the engine's characters."""

    strategy: str
    bits_per_byte: float
    productions: list[tuple[str, list[str]]]
    start: str
    steps: int
    test_parse_failures: int

    @classmethod
    def of_engine(cls, run: EngineInduction) -> _MethodResult:
        result = run.result
        productions = [(lhs, list(rhs)) for lhs, rhs in result["productions"]]
        return cls(result["strategy"], result["bpc"], productions, ENGINE_START, 0, run.test_parse_failures)


class _Corpora(Protocol):
    """The training and test lines of one induction, however they are read."""

    def train_census(self) -> Census: ...
    def test_census(self, terminals: frozenset[str]) -> Census: ...
    def run_engine(self, alphabet: list[str], stand_ins: dict[str, str]) -> EngineInduction: ...
    def lines(self) -> tuple[list[str], list[str]]: ...
    def listed(self) -> _Listed: ...
    def with_code(self, result: Induction) -> Induction: ...
    def scoring(self) -> tuple[Corpus, dict[str, Any]]: ...


def _induce(
    corpora: _Corpora, alphabet: Iterable[str] | None, method: str, progress: Any, notes: list[str]
) -> Induction:
    train = corpora.train_census()
    symbols = _alphabet(alphabet, train.characters)
    test = corpora.test_census(frozenset(symbols))
    if test.lines == 0:
        # Too few lines to hold every k-th one out (only a chunked run gets here):
        # few enough to read whole, and split as one call splits them.
        return _induce(corpora.listed(), alphabet, method, progress, notes)
    if method == "auto":
        return _auto(corpora, alphabet, progress, notes)
    if method == "structure":
        train_lines, test_lines = corpora.lines()
        return _structure_induction(train_lines, test_lines, symbols, test, progress, notes, corpora)
    stand_ins = _stand_ins(train.characters, test.characters, symbols)
    engine_alphabet = [stand_ins.get(symbol, symbol) for symbol in symbols]
    if method == "deep":
        train_lines, test_lines = corpora.lines()
        found = _run_deep(_swapped(train_lines, stand_ins), _swapped(test_lines, stand_ins), engine_alphabet, progress)
    else:
        found = _MethodResult.of_engine(corpora.run_engine(engine_alphabet, stand_ins))
    result = _induction(method, found, symbols, engine_alphabet, stand_ins, train.lines, test, notes)
    if result.grammar is None:
        return result
    return corpora.with_code(result)


@dataclass(frozen=True)
class FitPlan:
    """How a method's grammar is fitted before it is scored: on these lines (a
    sample of the training lines) for this many rounds."""

    lines: list[str]
    iterations: int


def _auto(corpora: _Corpora, alphabet: Iterable[str] | None, progress: Any, notes: list[str]) -> Induction:
    """Each of `AUTO_METHODS`, keeping the grammar that codes the test lines in
    the fewest bits (the first of a tie); its warnings are the ones given.

    Choosing between two grammars by the lines they are scored on makes the score
    at most one bit optimistic over all the test lines (a code could spend one
    bit to say which grammar it uses); the score leaves that bit out, so that it
    stays `Grammar.score` of the grammar returned."""
    tried: list[tuple[Induction, list[warnings.WarningMessage]]] = []
    for method in AUTO_METHODS:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", GrammarEngineWarning)
            tried.append((_induce(corpora, alphabet, method, progress if method != "engine" else None, notes), caught))
    best, caught = min(tried, key=lambda entry: _cost(entry[0].bits_per_byte))
    for warning in caught:
        warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
    return replace(best, compared=tuple((found.method, found.bits_per_byte) for found, _ in tried))


def _cost(bits_per_byte: float) -> float:
    return math.inf if math.isnan(bits_per_byte) else bits_per_byte


def _with_code(
    result: Induction, train: Corpus, test: Corpus, options: dict[str, Any], fit: FitPlan | None = None
) -> Induction:
    """`result` with the toolkit's score of its grammar on the test lines, once
    fitted on the training lines (or as `fit` says: then on the lines it holds,
    in this process, and only the score runs as `options` say)."""
    assert result.grammar is not None
    source, iterations = (train, FIT_ITERATIONS) if fit is None else (fit.lines, fit.iterations)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GrammarEngineWarning)
        fitted = result.grammar.fit(
            source, iterations=iterations, smoothing=FIT_SMOOTHING, **(options if fit is None else {})
        )
        score = fitted.score(test, engine=False, **options)
    return replace(
        result,
        bits_per_byte=score.bits_per_byte,
        grammar_bits=score.grammar_bits,
        data_bits=score.data_bits,
        test_lines_derived=score.lines_derived,
        pcfg=fitted,
    )


class _Listed:
    """Training and test lines read whole, for one engine call."""

    def __init__(self, train: list[str], test: list[str]):
        self.train = train
        self.test = test

    @classmethod
    def read(cls, train: Corpus, test: Corpus | None, test_share: float) -> _Listed:
        lines = read_corpus(train).lines
        if test is not None:
            return cls(lines, read_corpus(test).lines)
        if len(lines) < 2:
            raise InputError("one line is too few to hold a test line out; give test lines as well")
        return cls(*split_lines(lines, test_share))

    def train_census(self) -> Census:
        return census_of(None, self.train)

    def test_census(self, terminals: frozenset[str]) -> Census:
        return census_of(terminals, self.test)

    def run_engine(self, alphabet: list[str], stand_ins: dict[str, str]) -> EngineInduction:
        return run_in_one_call(_swapped(self.train, stand_ins), _swapped(self.test, stand_ins), alphabet)

    def lines(self) -> tuple[list[str], list[str]]:
        return self.train, self.test

    def listed(self) -> _Listed:
        return self

    def with_code(self, result: Induction) -> Induction:
        return _with_code(result, self.train, self.test, {})

    def scoring(self) -> tuple[Corpus, dict[str, Any]]:
        """The test lines and how to score them: here, in one call."""
        return self.test, {}


class _Chunked:
    """Training and test lines read chunk by chunk, as often as the method needs;
    with lines held out for testing, both are views of the training corpus."""

    def __init__(self, train: Corpus, test: Corpus | None, test_share: float, runner: ChunkRunner):
        self._runner = runner
        self._names = (corpus_name(train), corpus_name(test) if test is not None else None)
        self._test_share = test_share
        with contextlib.ExitStack() as stack:  # what was opened is closed if this fails
            self._source = stack.enter_context(RereadableCorpus(source_of(train)))
            if test is None:
                every = held_out_every(test_share)
                # Selections a worker can apply to a byte range of the file itself.
                train_lines, test_lines = EveryKth(every, kth=False), EveryKth(every, kth=True)
                assert all(test_lines(i) == is_held_out(i, every) for i in range(every))
                self._train = RereadableCorpus(self._source.view(train_lines, train_lines.share))
                self._test = RereadableCorpus(self._source.view(test_lines, test_lines.share))
            else:
                self._train = self._source
                self._test = stack.enter_context(RereadableCorpus(source_of(test)))
            self._stack = stack.pop_all()

    def __enter__(self) -> _Chunked:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._stack.close()

    def train_census(self) -> Census:
        census = self._census(self._train, None)
        if census.lines == 0:
            raise empty_corpus(self._names[0])
        return census

    def test_census(self, terminals: frozenset[str]) -> Census:
        """The census of the test lines; held out, they may be none (see `listed`)."""
        census = self._census(self._test, terminals)
        if census.lines == 0 and self._names[1] is not None:
            raise empty_corpus(self._names[1])
        return census

    def listed(self) -> _Listed:
        """The same corpora read whole and split as one call splits them."""
        return _Listed.read(list(self._source), None, self._test_share)

    def run_engine(self, alphabet: list[str], stand_ins: dict[str, str]) -> EngineInduction:
        translate = str.maketrans(stand_ins) if stand_ins else None
        return run_in_chunks(self._train.source, self._test.source, alphabet, self._runner, translate=translate)

    def lines(self) -> tuple[list[str], list[str]]:
        # The structure method lays out the lines read whole; its fit and score
        # still run chunk by chunk (`with_code`).
        return list(self._train), list(self._test)

    def with_code(self, result: Induction) -> Induction:
        # The fit's and the score's passes run on this runner (see `ChunkRunner.shared`).
        return _with_code(result, self._train.source, self._test.source, dict(self._runner.options))

    def scoring(self) -> tuple[Corpus, dict[str, Any]]:
        """The test lines and how to score them: chunk by chunk on this runner."""
        return self._test.source, dict(self._runner.options)

    def _census(self, corpus: RereadableCorpus, terminals: frozenset[str] | None) -> Census:
        census: Census = self._runner.reduce(census_of, (terminals,), corpus.source, "reading", merge_censuses)
        return census


def _induction(
    method: str,
    found: _MethodResult,
    symbols: list[str],
    engine_alphabet: list[str],
    stand_ins: dict[str, str],
    train_count: int,
    test: Census,
    notes: Sequence[str],
) -> Induction:
    """The `Induction` of a run: the grammar in the user's characters, and the warnings."""
    back = {new: old for old, new in stand_ins.items()}
    grammar = None
    if found.productions:
        grammar = _user_grammar(found.productions, engine_alphabet, found.start, back, symbols)
    parsed = test.lines - found.test_parse_failures if grammar is not None else 0

    messages: list[str] = list(notes)
    if test.lines < FEW_TEST_LINES:
        messages.append(
            f"only {test.lines} test line{'' if test.lines == 1 else 's'}: "
            "a score on so little text says little"
        )
    if grammar is None:
        messages.append("no candidate grammar reached a finite score on the test lines")
    else:
        messages += coverage_warning(parsed, test.lines, "test lines")
        messages += derives_nothing(grammar.engine_form(False), grammar.start)
        messages += _outside_alphabet(grammar)
    # The engine's and the deep method print the engine's score beside the toolkit's.
    messages += missing_alphabet_warning(
        test.missing, test.missing_lines, frozenset(symbols), "test lines", engine=True
    )
    warn(messages)
    return Induction(
        method=method,
        strategy=found.strategy,
        bpc=found.bits_per_byte,
        grammar=grammar,
        alphabet=tuple(symbols),
        train_lines=train_count,
        test_lines=test.lines,
        test_lines_parsed=parsed,
        coverage=parsed / test.lines if test.lines else math.nan,
        warnings=tuple(messages),
        steps=found.steps,
    )


def _structure_induction(
    train: list[str],
    test_lines: list[str],
    symbols: list[str],
    test: Census,
    progress: Any,
    notes: list[str],
    corpora: _Corpora,
) -> Induction:
    """The structure method: its grammar names its nonterminals apart from the
    terminals, so it runs on the user's characters as they are. Its probabilities
    start from the counts of the layout and are fitted on the training lines; it
    is scored by the toolkit's code."""
    from .structure.method import FIT_LINES, FIT_ROUNDS, STEPS, evenly_spaced, induce_structure
    from .structure.rules import as_grammar

    def step(what: str) -> None:
        if progress is not None:
            progress(STEPS.index(what), len(STEPS), what)

    found = induce_structure(train, symbols, progress=step)
    grammar = as_grammar(found.grammar)
    step("scoring")
    # Fitted in this process on a sample of the lines in memory; scored on the
    # test lines as the run reads them (chunk by chunk on workers, where it was
    # asked for: the grammar goes to each worker process once).
    scored, options = corpora.scoring()
    result = _with_code(
        Induction(
            method="structure",
            strategy=found.form,
            bpc=math.nan,
            grammar=grammar,
            alphabet=tuple(symbols),
            train_lines=len(train),
            test_lines=test.lines,
            test_lines_parsed=0,
            coverage=math.nan,
            counts=tuple(count for _, _, count in found.grammar.rules),
            test_bytes=sum(len(line.encode("utf-8")) for line in test_lines),
            compressors=tuple(compressor_bits(test_lines).items()),
            examples=tuple(test_lines[:3]),
        ),
        train,
        scored,
        options,
        FitPlan(evenly_spaced(train, FIT_LINES), FIT_ROUNDS),
    )
    step("done")
    derived = result.test_lines_derived
    messages: list[str] = list(notes)
    if test.lines < FEW_TEST_LINES:
        messages.append(
            f"only {test.lines} test line{'' if test.lines == 1 else 's'}: "
            "a score on so little text says little"
        )
    messages += missing_alphabet_warning(test.missing, test.missing_lines, frozenset(symbols), "test lines")
    warn(messages)
    return replace(
        result,
        bpc=result.bits_per_byte,
        test_lines_parsed=derived,
        coverage=derived / test.lines if test.lines else math.nan,
        warnings=tuple(messages),
    )


def _run_deep(train: list[str], test: list[str], alphabet: list[str], progress: Any) -> _MethodResult:
    try:
        from .deep import induce_deep
    except ImportError as error:
        raise NotImplementedError(
            f"the deep induction method is not available in this installation ({error})"
        ) from None
    result = induce_deep(train, test, alphabet, progress=progress)
    productions = [(lhs, list(rhs)) for lhs, rhs in result.productions]
    failures = 0
    if productions:
        metrics = _native.grammar_bpc(productions, test, set(alphabet), result.start)
        failures = int(metrics["parse_failures"])
    return _MethodResult("deep", result.bpc, productions, result.start, result.steps, failures)


def _alphabet(alphabet: Iterable[str] | None, characters: Sequence[str]) -> list[str]:
    if alphabet is None:
        return list(characters)
    if isinstance(alphabet, (set, frozenset)):
        # A set's order varies from run to run; the candidates follow the alphabet's order.
        alphabet = sorted(alphabet, key=lambda symbol: (not isinstance(symbol, str), str(symbol)))
    symbols = list(dict.fromkeys(alphabet))
    for symbol in symbols:
        if not isinstance(symbol, str):
            raise TypeError(f"alphabet entries must be str, not {type(symbol).__name__}")
    return symbols


def _stand_ins(train: Sequence[str], test: Sequence[str], alphabet: list[str]) -> dict[str, str]:
    """For the character equal to the engine's nonterminal, an unused stand-in.

    `train` and `test` are the characters of the lines. The stand-in has the same
    UTF-8 length and occurs nowhere in the corpus or the alphabet, so the engine
    sees the same text, byte counts and terminal count.
    """
    used = set(alphabet) | set(train) | set(test)
    if ENGINE_START not in used:
        return {}
    # Letters first, for readable intermediate grammars; then any other
    # one-byte character (never a line break, which a corpus line cannot hold).
    candidates = [chr(c) for c in range(ord("Z"), ord("A") - 1, -1)]
    candidates += [chr(c) for c in range(ord("z"), ord("a") - 1, -1)]
    candidates += [chr(c) for c in range(1, 128) if chr(c) != "\n"]
    for candidate in candidates:
        if candidate not in used and candidate != ENGINE_START:
            return {ENGINE_START: candidate}
    raise InputError(
        "the corpus uses every one-byte character, so the character 'S' (which the "
        "induction uses as its nonterminal) has no stand-in"
    )


def _swapped(lines: list[str], stand_ins: dict[str, str]) -> list[str]:
    """The lines with each character replaced by its stand-in (one at most)."""
    for character, stand_in in stand_ins.items():
        lines = [line.replace(character, stand_in) for line in lines]
    return lines


def _user_grammar(
    productions: list[tuple[str, list[str]]],
    engine_alphabet: list[str],
    start: str,
    back: dict[str, str],
    alphabet: list[str],
) -> Grammar:
    """The induced grammar in the user's characters, terminals told from nonterminals."""
    terminal_set = set(engine_alphabet)
    user_productions = [
        (lhs, [back.get(s, s) if s in terminal_set else Nonterminal(s) for s in rhs])
        for lhs, rhs in productions
    ]
    return Grammar(user_productions, alphabet, start)


def _outside_alphabet(grammar: Grammar) -> list[str]:
    """A warning when the grammar uses symbols that are neither terminals nor defined.

    The engine builds candidates from the training text, and reads a character outside
    the terminal set as a nonterminal that derives nothing.
    """
    outside, stuck = undefined_uses(grammar)
    if not outside:
        return []
    shown = ", ".join(repr(symbol) for symbol in outside)
    return [
        f"the induced grammar uses {shown}, which the alphabet leaves out and no production "
        f"defines; read as nonterminals that derive nothing, they keep {stuck} production"
        f"{'' if stuck == 1 else 's'} from ever applying"
    ]
