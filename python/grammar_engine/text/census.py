"""What a pass over the lines of a corpus learns besides the counts the engine
makes: how many lines there are, which characters occur, and which of them a
set of terminals misses. A census is made chunk by chunk and merged in chunk
order, so a merged census is that of the whole corpus."""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass
from typing import Iterable, Sequence


@dataclass(frozen=True)
class Census:
    """The number of lines of a corpus, its characters in the order they first
    occur and, against a set of terminals, the characters outside it (with their
    counts) and the number of lines holding any of them."""

    lines: int
    characters: tuple[str, ...]
    missing: dict[str, int]
    missing_lines: int


def census_of(terminals: frozenset[str] | None, lines: Sequence[str]) -> Census:
    """The census of `lines`, against `terminals` when given (the lines come last,
    as a step over chunks takes them)."""
    missing: Counter[str] = Counter()
    missing_lines = 0
    if terminals is not None:
        missing, missing_lines = missing_characters(lines, terminals)
    return Census(len(lines), tuple(alphabet_of(lines)), dict(missing), missing_lines)


def merge_censuses(parts: Sequence[Census]) -> Census:
    """The census of consecutive parts of a corpus, in order."""
    missing: Counter[str] = Counter()
    for part in parts:
        missing.update(part.missing)
    return Census(
        sum(part.lines for part in parts),
        tuple(dict.fromkeys(char for part in parts for char in part.characters)),
        dict(missing),
        sum(part.missing_lines for part in parts),
    )


def alphabet_of(lines: Iterable[str]) -> list[str]:
    """The characters of `lines`, each once, in the order they first occur."""
    # One string walked in C into a set, its few members then put in order by
    # where each first occurs: a third of the time of an ordered dict of them all.
    text = "".join(lines)
    return sorted(set(text), key=text.find)


def missing_characters(lines: Iterable[str], terminals: frozenset[str]) -> tuple[Counter[str], int]:
    """The characters of `lines` that are not terminals, counted, and the lines holding any."""
    missing: Counter[str] = Counter()
    lines_hit = 0
    for line in lines:
        if terminals.issuperset(line):
            continue
        outside = [char for char in line if char not in terminals]
        if outside:
            lines_hit += 1
            missing.update(outside)
    return missing, lines_hit
