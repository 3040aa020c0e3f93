"""Tokens and matched delimiters: the first bracketing of a line.

A token is a run of one character class: a word (a letter or "_", then letters,
digits and "_"), a run of digits, a run of spaces; any other character (tabs,
punctuation, ideographs, kana, symbols) is a token of its own, so that a tab
can separate columns as a comma does.

A bracket pair is used where most of its occurrences match within their lines,
a quote character where most of its occurrences pair up. Per line, quotes are
found first (other quotes inside are plain text), then brackets are matched
with a stack; what matches becomes a group, what does not stays a plain token,
so no line is ever refused.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

BRACKETS = ("()", "[]", "{}", "<>")
QUOTES = ('"', "'", "`")

WORD, DIGITS, SPACES, SINGLE = "L", "D", "S", "P"


def _spaceless_script(ch: str) -> bool:
    cp = ord(ch)
    return 0x2E80 <= cp <= 0x9FFF or 0xF900 <= cp <= 0xFAFF or 0xFF00 <= cp <= 0xFFEF or 0x20000 <= cp <= 0x3FFFF


def char_class(ch: str) -> str:
    if ch == " ":
        return SPACES
    if "0" <= ch <= "9":
        return DIGITS
    if ch == "_" or (ch.isalpha() and not _spaceless_script(ch)):
        return WORD
    return SINGLE


def tokenize(line: str) -> list[tuple[str, str]]:
    """(text, class) of every token of `line`, in order."""
    out: list[tuple[str, str]] = []
    i, n = 0, len(line)
    while i < n:
        c = char_class(line[i])
        j = i + 1
        if c == WORD:
            while j < n and char_class(line[j]) in (WORD, DIGITS):
                j += 1
        elif c != SINGLE:
            while j < n and char_class(line[j]) == c:
                j += 1
        out.append((line[i:j], c))
        i = j
    return out


@dataclass(frozen=True)
class Token:
    text: str
    cls: str

    @property
    def is_space(self) -> bool:
        return self.cls == SPACES


@dataclass(frozen=True)
class Group:
    """A matched pair and what stands between: `kind` is the pair ("()") or the
    quote character doubled ('""')."""

    kind: str
    items: tuple[Item, ...]


Item = Token | Group


def text_of(items: Sequence[Item]) -> str:
    out: list[str] = []
    for item in items:
        if isinstance(item, Token):
            out.append(item.text)
        else:
            out.append(item.kind[0] + text_of(item.items) + item.kind[1])
    return "".join(out)


@dataclass(frozen=True)
class Delimiters:
    pairs: tuple[str, ...]
    quotes: tuple[str, ...]

    def items(self, line: str) -> tuple[Item, ...]:
        """The tokens and groups of a line."""
        return _brackets(_quotes(line, self.quotes), self.pairs)


def detect_delimiters(lines: Sequence[str], share: float = 0.8, min_count: int = 6) -> Delimiters:
    """The delimiters whose occurrences mostly pair up within their lines."""
    pairs = []
    for pair in BRACKETS:
        seen = matched = 0
        for line in lines:
            if pair[0] not in line and pair[1] not in line:
                continue
            depth = 0
            for ch in line:
                if ch == pair[0]:
                    seen += 1
                    depth += 1
                elif ch == pair[1]:
                    seen += 1
                    if depth > 0:
                        depth -= 1
                        matched += 2
        if seen >= min_count and matched >= share * seen:
            pairs.append(pair)
    quotes = []
    for quote in QUOTES:
        seen = matched = 0
        for line in lines:
            k = line.count(quote)
            seen += k
            matched += k - k % 2
        if seen >= min_count and matched >= share * seen:
            quotes.append(quote)
    return Delimiters(tuple(pairs), tuple(quotes))


_Piece = tuple[str, str]  # ("text", text) or (quote character, quoted text)


def _quotes(line: str, quotes: tuple[str, ...]) -> list[_Piece]:
    out: list[_Piece] = []
    i, n, start = 0, len(line), 0
    while i < n:
        ch = line[i]
        if ch in quotes:
            j = line.find(ch, i + 1)
            if j >= 0:
                if start < i:
                    out.append(("text", line[start:i]))
                out.append((ch, line[i + 1 : j]))
                i = start = j + 1
                continue
        i += 1
    if start < n:
        out.append(("text", line[start:]))
    return out


def _brackets(pieces: list[_Piece], pairs: tuple[str, ...]) -> tuple[Item, ...]:
    flat: list[Item] = []
    for kind, text in pieces:
        if kind == "text":
            flat.extend(Token(t, c) for t, c in tokenize(text))
        else:
            flat.append(Group(kind * 2, _brackets([("text", text)], pairs) if text else ()))
    opens = {p[0]: p for p in pairs}
    closes = {p[1]: p for p in pairs}
    match: dict[int, int] = {}
    stack: list[int] = []
    for k, item in enumerate(flat):
        if isinstance(item, Token) and item.cls == SINGLE:
            if item.text in opens:
                stack.append(k)
            elif item.text in closes:
                opening = closes[item.text][0]
                top = flat[stack[-1]] if stack else None
                if isinstance(top, Token) and top.text == opening:
                    match[stack.pop()] = k
    return tuple(_nest(flat, 0, len(flat), match))


def _nest(flat: list[Item], a: int, b: int, match: dict[int, int]) -> list[Item]:
    out: list[Item] = []
    k = a
    while k < b:
        if k in match:
            end = match[k]
            opening, closing = flat[k], flat[end]
            assert isinstance(opening, Token) and isinstance(closing, Token)
            out.append(Group(opening.text + closing.text, tuple(_nest(flat, k + 1, end, match))))
            k = end + 1
        else:
            out.append(flat[k])
            k += 1
    return out
