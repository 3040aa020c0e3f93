"""Grammar files in the text notation of NLTK's `CFG.fromstring`.

One left-hand side per line, then "->", then right-hand sides separated by "|":

    # balanced brackets
    S -> '(' S ')' | '(' ')'
    S -> S S

Nonterminals are bare names (letters, digits, "_", "/", and after the first
character also "^", "<", ">" and "-", but never "->"). Terminals are quoted with
single or double quotes; the text between the quotes is taken as it stands, so a
terminal may be empty, several characters long or contain spaces. There are no
escape sequences: a backslash is an ordinary character, a terminal holding a
single quote is written in double quotes and one holding a double quote in
single quotes. Lines starting with "#" are comments, and so is everything after
a "#" outside quotes. A line ending in a backslash continues on the next line.
"%start NAME" names the start symbol; without it the first left-hand side is
the start symbol.

The quoted symbols form the grammar's terminal set. A name may be both: the
bare `S` is the nonterminal and the quoted 'S' the terminal, and the reader
records which occurrence is which (`GrammarText.quoted`). One extension keeps
a terminal set that holds symbols no production uses: a line
"#%terminals 'x' 'y'" adds them. To other readers of the notation it is a
comment, so the files this module writes load there as well.

A right-hand side may be empty, as in NLTK (`S ->` or an empty alternative
`S -> 'a' |`): an empty production.

Probabilities are written as in NLTK's `PCFG.fromstring`: each alternative
ends in its probability in brackets, `S -> NP VP [1.0]` or
`A -> 'a' [0.3] | B [0.7]`. A file gives a probability to every production or
to none, and the probabilities of each left-hand side add up to 1 (within 0.01,
NLTK's tolerance); a file without them is read as choosing uniformly among each
left-hand side's productions.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Iterable, Sequence

from ..errors import InputError
from ..text.lines import read_file_lines, split_text_lines

NAME_RE = re.compile(r"[\w/](?:[\w/^<>]|-(?!>))*")
TERMINALS_PRAGMA = "#%terminals"
# How far a left-hand side's probabilities may add up from 1 (NLTK's tolerance).
PROBABILITY_TOLERANCE = 0.01
# The kind `_read_symbols` gives a bracketed probability.
_PROBABILITY = "probability"

Production = tuple[str, tuple[str, ...]]


@dataclass(frozen=True)
class GrammarText:
    """What a grammar file says, before any interpretation."""

    productions: tuple[Production, ...]
    # In the order of first appearance in the file.
    terminals: tuple[str, ...]
    start: str
    # For each production, which right-hand symbols were quoted (terminals).
    quoted: tuple[tuple[bool, ...], ...] = ()
    # Names written both quoted and bare somewhere in the file.
    ambiguous: tuple[str, ...] = ()
    # One per production when the file gives probabilities, else empty.
    probabilities: tuple[float, ...] = ()


def unknown_start(start: str, path: str | None = None, line: int | None = None, given: str = "") -> InputError:
    """The error for a start symbol that no production has on its left (`given`
    says where the name came from, when not from the grammar itself)."""
    return InputError(f"no production has the start symbol {start}{given} on its left", path, line)


def read_grammar(path: str) -> GrammarText:
    """The grammar in the file at `path` (UTF-8); an `InputError` names the file and line."""
    return parse_grammar(read_file_lines(path), path)


def read_grammar_text(text: str, name: str) -> GrammarText:
    """The grammar written in `text` (lines end at "\\n" only, as in a file: a
    terminal may hold a form feed or U+2028)."""
    return parse_grammar(split_text_lines(text), name)


def parse_grammar(lines: Sequence[str], path: str) -> GrammarText:
    """The grammar written in `lines`; an `InputError` names `path` and the line."""
    builder = _GrammarBuilder(path)
    pending = ""
    pending_line = 0
    for number, raw in enumerate(lines, start=1):
        line = pending + raw.strip()
        if not pending:
            pending_line = number
        if line.startswith(TERMINALS_PRAGMA):
            pending = ""
            builder.add_terminals(line[len(TERMINALS_PRAGMA):], pending_line)
            continue
        if line.startswith("#") or line == "":
            pending = ""
            continue
        if line.endswith("\\"):
            pending = line[:-1].rstrip() + " "
            continue
        pending = ""
        builder.add_line(line, pending_line)
    if pending:
        builder.add_line(pending.rstrip(), pending_line)
    return builder.finish()


class _GrammarBuilder:
    def __init__(self, path: str):
        self.path = path
        self.productions: list[Production] = []
        self.quoted: list[tuple[bool, ...]] = []
        self.terminals: dict[str, None] = {}
        self.bare: dict[str, None] = {}  # bare right-hand symbols
        self.start: str | None = None
        self.start_line = 0
        self.probabilities: list[float | None] = []
        self.first_without: int | None = None  # line of the first production without one
        self.first_with: int | None = None

    def fail(self, message: str, line: int | None = None) -> InputError:
        return InputError(message, self.path, line)

    def add_line(self, text: str, line: int) -> None:
        if text.startswith("%"):
            self.add_directive(text, line)
        else:
            self.add_production(text, line)

    def add_directive(self, text: str, line: int) -> None:
        # A comment may follow, as after a production (a directive holds no quotes).
        text = text.split("#", 1)[0].rstrip()
        match = re.fullmatch(r"%start\s+(\S.*)", text)
        if match is None:
            word = text.split(None, 1)[0]
            if word == "%start":
                raise self.fail("%start needs the name of the start symbol", line)
            raise self.fail(f"unknown directive {word} (only %start is understood)", line)
        name = match.group(1).strip()
        if NAME_RE.fullmatch(name) is None:
            raise self.fail(f"%start needs one nonterminal name, found {name!r}", line)
        self.start = name
        self.start_line = line

    def add_terminals(self, text: str, line: int) -> None:
        symbols, rest = _read_symbols(text)
        if rest or any(not quoted for _, quoted in symbols):
            raise self.fail(f"{TERMINALS_PRAGMA} takes quoted terminals only", line)
        for symbol, _ in symbols:
            self.terminals.setdefault(symbol)

    def add_production(self, text: str, line: int) -> None:
        match = NAME_RE.match(text)
        if match is None:
            raise self.fail(
                f"malformed production: expected a nonterminal name, found {_excerpt(text)}", line
            )
        lhs = match.group()
        position = _skip_space(text, match.end())
        if not text.startswith("->", position):
            found = _excerpt(text[position:]) if position < len(text) else "the end of the line"
            raise self.fail(f"malformed production: expected '->' after {lhs}, found {found}", line)
        symbols, rest = _read_symbols(text[position + 2 :], allow_bar=True)
        if rest:
            what = "unterminated terminal" if rest[0] in "'\"" else f"unexpected {rest[0]!r}"
            raise self.fail(f"malformed production: {what} at {_excerpt(rest)}", line)
        alternatives: list[list[tuple[str, bool]]] = [[]]
        probabilities: list[float | None] = [None]
        for symbol, quoted in symbols:
            if quoted is None:
                alternatives.append([])
                probabilities.append(None)
                continue
            if quoted is _PROBABILITY:
                if probabilities[-1] is not None:
                    raise self.fail(f"malformed production: a second probability [{symbol}]", line)
                probabilities[-1] = self.probability(symbol, line)
                continue
            if probabilities[-1] is not None:
                raise self.fail(
                    f"malformed production: {_excerpt(symbol)} after the probability; "
                    "a probability ends its alternative", line,
                )
            alternatives[-1].append((symbol, bool(quoted)))
            (self.terminals if quoted else self.bare).setdefault(symbol)
        for rhs, probability in zip(alternatives, probabilities):
            self.productions.append((lhs, tuple(symbol for symbol, _ in rhs)))
            self.quoted.append(tuple(quoted for _, quoted in rhs))
            self.probabilities.append(probability)
            if probability is None and self.first_without is None:
                self.first_without = line
            if probability is not None and self.first_with is None:
                self.first_with = line

    def probability(self, text: str, line: int) -> float:
        try:
            value = float(text)
        except ValueError:
            raise self.fail(f"malformed probability [{text}]: expected a number", line) from None
        if not 0.0 <= value <= 1.0:
            raise self.fail(f"the probability [{text}] is not between 0 and 1", line)
        return value

    def finish(self) -> GrammarText:
        if not self.productions:
            raise InputError("no productions", self.path)
        start = self.start if self.start is not None else self.productions[0][0]
        if self.start is not None and start not in {lhs for lhs, _ in self.productions}:
            raise unknown_start(start, self.path, self.start_line)
        ambiguous = tuple(symbol for symbol in self.terminals if symbol in self.bare)
        return GrammarText(
            tuple(self.productions), tuple(self.terminals), start, tuple(self.quoted), ambiguous,
            self.checked_probabilities(),
        )

    def checked_probabilities(self) -> tuple[float, ...]:
        if self.first_with is None:
            return ()
        if self.first_without is not None:
            raise self.fail(
                "a production without a probability: give one to every production or to none",
                self.first_without,
            )
        totals: dict[str, float] = {}
        for (lhs, _), probability in zip(self.productions, self.probabilities):
            totals[lhs] = totals.get(lhs, 0.0) + (probability or 0.0)
        for lhs, total in totals.items():
            if abs(total - 1.0) > PROBABILITY_TOLERANCE:
                raise self.fail(f"the probabilities of {lhs} add up to {total:.6g}, not 1")
        return tuple(probability or 0.0 for probability in self.probabilities)


def _read_symbols(text: str, allow_bar: bool = False) -> tuple[list[tuple[str, bool | str | None]], str]:
    """Symbols of `text` as (symbol, quoted); "|" gives ("|", None) and "[p]" gives
    (p, _PROBABILITY) when allowed.

    Stops at a "#" outside quotes, or at the first thing that is no symbol, which
    is returned as the unread rest (empty when everything was read).
    """
    symbols: list[tuple[str, bool | str | None]] = []
    position = _skip_space(text, 0)
    while position < len(text):
        char = text[position]
        if char == "#":
            return symbols, ""
        if char in "'\"":
            end = text.find(char, position + 1)
            if end < 0:
                return symbols, text[position:]
            symbols.append((text[position + 1 : end], True))
            position = end + 1
        elif char == "|" and allow_bar:
            symbols.append(("|", None))
            position += 1
        elif char == "[" and allow_bar:
            end = text.find("]", position + 1)
            if end < 0:
                return symbols, text[position:]
            symbols.append((text[position + 1 : end].strip(), _PROBABILITY))
            position = end + 1
        else:
            match = NAME_RE.match(text, position)
            if match is None:
                return symbols, text[position:]
            symbols.append((match.group(), False))
            position = match.end()
        position = _skip_space(text, position)
    return symbols, ""


def _skip_space(text: str, position: int) -> int:
    while position < len(text) and text[position].isspace():
        position += 1
    return position


def _excerpt(text: str, limit: int = 40) -> str:
    return repr(text if len(text) <= limit else text[: limit - 3] + "...")


# Writing ----------------------------------------------------------------------


def quote_terminal(symbol: str) -> str:
    if "\n" in symbol:
        raise ValueError(f"the terminal {symbol!r} holds a line break, which a grammar file cannot")
    if "'" not in symbol:
        return f"'{symbol}'"
    if '"' not in symbol:
        return f'"{symbol}"'
    raise ValueError(f"the terminal {symbol!r} holds both kinds of quote, which a grammar file cannot")


def format_nonterminal(symbol: str) -> str:
    if NAME_RE.fullmatch(symbol) is None:
        raise ValueError(
            f"{symbol!r} is not a terminal and cannot be written as a nonterminal name"
        )
    return symbol


def format_production(
    lhs: str,
    rhs: Sequence[str],
    terminals: frozenset[str] | set[str],
    quoted: Sequence[bool] | None = None,
    probability: float | None = None,
) -> str:
    """One production in the notation; `quoted` says which symbols are terminals
    (by default those in `terminals`); a `probability` is written after it."""
    if quoted is None:
        quoted = [symbol in terminals for symbol in rhs]
    right = " ".join(
        quote_terminal(symbol) if is_terminal else format_nonterminal(symbol)
        for symbol, is_terminal in zip(rhs, quoted)
    )
    text = f"{format_nonterminal(lhs)} ->" + (f" {right}" if right else "")
    return text if probability is None else f"{text} [{format_probability(probability)}]"


def format_probability(probability: float) -> str:
    """The shortest text that reads back as the same float."""
    return repr(float(probability))


def format_grammar(
    productions: Sequence[Production],
    terminals: Iterable[str],
    start: str,
    comments: Iterable[str] = (),
    quoted: Sequence[Sequence[bool]] | None = None,
    probabilities: Sequence[float] = (),
) -> str:
    """The grammar as file text, one production per line; `ValueError` if it cannot be written.

    Reading the text back gives the same productions, terminal set and start symbol
    (and the same `quoted` marks, which default to membership in `terminals`).
    """
    ordered_terminals = list(dict.fromkeys(terminals))
    terminal_set = frozenset(ordered_terminals)
    out = [f"# {comment}".replace("\n", " ") for comment in comments]
    if productions and productions[0][0] != start:
        out.append(f"%start {format_nonterminal(start)}")
    if quoted is None:
        quoted = [[symbol in terminal_set for symbol in rhs] for _, rhs in productions]
    used = {
        symbol
        for (_, rhs), marks in zip(productions, quoted)
        for symbol, is_terminal in zip(rhs, marks)
        if is_terminal
    }
    unused = [symbol for symbol in ordered_terminals if symbol not in used]
    if unused:
        out.append(" ".join([TERMINALS_PRAGMA, *(quote_terminal(symbol) for symbol in unused)]))
    out.extend(
        format_production(
            lhs, rhs, terminal_set, marks, probabilities[index] if probabilities else None
        )
        for index, ((lhs, rhs), marks) in enumerate(zip(productions, quoted))
    )
    return "\n".join(out) + "\n"
