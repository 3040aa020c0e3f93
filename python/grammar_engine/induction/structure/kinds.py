"""Lines of several kinds: a log that mixes web-server, daemon and application
lines, JSON lines of a few record types, source code's comments and statements.

A line's kind is read from how it begins: the tokens up to its first or second
word or number (numbers all alike, spaces left out, a group's delimiters
included). A beginning that enough of the lines share is a kind, the longer
beginning first; lines of no kind are the plain line. Each kind is laid out,
clustered and chained apart (its contexts carry the kind's suffix), so that the
positions of one record type are not averaged with another's.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Iterator, Sequence

from .rules import identifier
from .tokens import DIGITS, SPACES, WORD, Group, Item, Token

# Least share of the lines, and least number, a kind must have: every kind
# copies the layout's buckets and chains into the grammar.
KIND_SHARE = 0.05
KIND_MIN_LINES = 100
MAX_KINDS = 8
# Least share of the lines the kinds together must take.
KIND_COVER = 0.8
SUFFIX = "|"

Beginning = tuple[str, ...]
# Left out of a kind's name.
_DELIMITERS = frozenset("\"'`()[]{}<>")


def _flat(items: Sequence[Item]) -> Iterator[tuple[str, bool]]:
    """(text, is a word or number) of the non-space tokens and delimiters, in order."""
    for x in items:
        if isinstance(x, Group):
            yield x.kind[0], False
            yield from _flat(x.items)
            yield x.kind[1], False
        elif x.cls != SPACES:
            content = x.cls in (WORD, DIGITS)
            yield ("0" if x.cls == DIGITS else x.text), content


def beginnings(items: Sequence[Item], limit: int = 12) -> tuple[Beginning, Beginning, Beginning]:
    """The line's beginning up to its first and its second word or number, and its
    leading punctuation (what comes before the first); shorter where it has fewer."""
    out: list[str] = []
    ends: list[int] = []
    for text, content in _flat(items):
        if len(out) >= limit:
            break
        out.append(text)
        if content:
            ends.append(len(out))
            if len(ends) == 2:
                break
    if not ends:
        return (), (), tuple(out)
    first = tuple(out[: ends[0]])
    second = tuple(out[: ends[1]]) if len(ends) > 1 else ()
    return second, first, first[:-1]


def line_kinds(lines_items: Sequence[Sequence[Item]]) -> list[str]:
    """Every line's context suffix: "" for the plain line, else SUFFIX and its kind's
    label. None but "" unless at least two kinds take enough of the lines each, and
    the kinds most of the lines."""
    n = len(lines_items)
    floor = max(KIND_MIN_LINES, KIND_SHARE * n)
    keys = [beginnings(items) for items in lines_items]
    chosen: dict[Beginning, str] = {}
    taken = [False] * n
    # The longer beginnings first: a kind claims its lines, the shorter ones
    # count only what is left.
    for depth in range(3):
        counts = Counter(k[depth] for k, done in zip(keys, taken) if not done and k[depth])
        for beginning, count in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])):
            if count < floor or len(chosen) >= MAX_KINDS:
                break
            chosen[beginning] = _label(beginning, set(chosen.values()))
        for i, k in enumerate(keys):
            if not taken[i] and k[depth] in chosen:
                taken[i] = True
    # Kinds pay where the corpus is made of record types: where many lines are of
    # no kind, the kinds' structures are tried on every line and buy little.
    if len(chosen) < 2 or sum(taken) < KIND_COVER * n:
        return [""] * n
    return [next((chosen[b] for b in k if b in chosen), "") for k in keys]


def _label(beginning: Beginning, used: set[str]) -> str:
    """SUFFIX and a name for the kind: its beginning from the first word or number
    on (`Mar_0`, `0_DOT_0`, `ts`), numbered where another kind has it."""
    first = next((k for k, t in enumerate(beginning) if t[0].isalnum() or t[0] == "_"), len(beginning))
    shown = [t for t in beginning[first:] if t not in _DELIMITERS]
    name = identifier(" ".join(shown)) or identifier(" ".join(beginning)) or "P"
    label, k = SUFFIX + name, 2
    while label in used:
        label, k = f"{SUFFIX}{name}_{k}", k + 1
    return label


def suffix_of(context: str) -> str:
    """The kind suffix of a context name ("" for one of no kind)."""
    at = context.find(SUFFIX)
    return context[at:] if at >= 0 else ""


def base_of(context: str) -> str:
    """A context name without its kind suffix."""
    at = context.find(SUFFIX)
    return context[:at] if at >= 0 else context
