"""The layout of lines: contexts, separators, templates and lists.

Every context (the line, and the inside of each delimiter kind) is split by its
separators, loosest first. Where nearly every sequence of a bucket has the same
number m of separators, the bucket is a template `B -> B_0 sep B_1 ... sep B_m`
whose positions get buckets of their own (typed columns, key and value); a
template whose first segment is a frequent literal (a key, a keyword) gets
positions of its own per literal. Other sequences form a left-recursive list
`B -> B sep X | X`, as lists and left-associative operators are written. What
is left after the last level is a leaf, written by a chain over categories.

Contexts whose sequences look alike (the same separators and item distributions
within a small divergence) share one description: the inside of "(...)" written
like the line itself is the recursion of expressions and nested brackets.
"""

from __future__ import annotations

import math
from collections import Counter, defaultdict
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import Union

from .kinds import base_of
from .tokens import SINGLE, Group, Item, Token, text_of

LINE = "line"

# Separators from loosest to tightest; characters not listed come after, most
# frequent first. Where the data cannot tell which binds tighter (it cannot for
# "+" against "*" in flat expressions), this order decides.
PRECEDENCE = ("\t", ";", ",", "|", "=", ":", "+-", "*/%", "^", "&", "@", "~", ".", "#", "!", "?", "\\", "$")
_RANK = {c: k for k, group in enumerate(PRECEDENCE) for c in group}

# A bucket path part: a template position, "*" for a list element, or
# ("k", literal, position) for a position of a template keyed by its literal.
PathPart = Union[int, str, tuple[str, str, int]]
BucketKey = tuple[str, int, tuple[PathPart, ...]]


@dataclass(frozen=True)
class Settings:
    separator_share: float = 0.05  # least share of a context's sequences holding a separator
    template_share: float = 0.8  # least share of a bucket's sequences that fit its template
    key_min: int = 5  # least uses of a literal that gets template positions of its own
    # ... and least share of the bucket's sequences: every keyed literal copies the
    # template's positions and chains into the grammar, which a rare one does not
    # pay back (JSON lines keyed by 125 file names at 0.2%: 1.73 bits per byte,
    # 1.30 at 2%, the data bits 2% apart).
    key_share: float = 0.02
    context_divergence: float = 0.12  # bits of Jensen-Shannon divergence for contexts to merge


@dataclass
class Bucket:
    key: BucketKey
    separator: str | None = None
    template: int = -1  # separators of the template; -1 for a list
    empties: bool = False  # whether a separator may stand at an end or beside another (empty fields)
    keyed: frozenset[str] = frozenset()
    # counts of the list and template productions
    as_template: int = 0
    as_other: int = 0
    list_more: int = 0
    list_one: int = 0
    by_key: Counter[str] = field(default_factory=Counter)


@dataclass
class Leaf:
    """Items a chain writes; `insides` holds the layout of each non-empty group."""

    key: BucketKey | None  # None: the literal first segment of a keyed template
    items: tuple[Item, ...]
    insides: tuple[Node | None, ...]


@dataclass
class Split:
    key: BucketKey
    parts: tuple[Node, ...]
    separators: tuple[tuple[Item, ...], ...]
    template: bool
    literal: str | None  # the key of a keyed template


Node = Leaf | Split


def _core(items: Sequence[Item]) -> list[int]:
    return [k for k, x in enumerate(items) if not (isinstance(x, Token) and x.is_space)]


def separators_of(sequences: Sequence[Sequence[Item]], share: float) -> tuple[str, ...]:
    """Separator levels of a context, loosest first: single-character tokens that
    stand between two non-space items in at least 90% of their uses (or end a
    sequence where they stand so twice before: an empty last field), occur in at
    least `share` of the sequences and at least 4 times. Characters of one
    precedence group ("+-") split at one level."""
    inner: Counter[str] = Counter()
    total: Counter[str] = Counter()
    present: Counter[str] = Counter()
    for items in sequences:
        core = _core(items)
        seen: set[str] = set()
        inner_here: Counter[str] = Counter()  # inner uses in this sequence
        for pos, k in enumerate(core):
            x = items[k]
            if isinstance(x, Token) and x.cls == SINGLE:
                total[x.text] += 1
                if x.text not in seen:
                    seen.add(x.text)
                    present[x.text] += 1
                if 0 < pos < len(core) - 1:
                    inner[x.text] += 1
                    inner_here[x.text] += 1
                elif pos == len(core) - 1 and inner_here[x.text] >= 2:
                    inner[x.text] += 1  # a row's empty last field ("a,b,")
    n = max(1, len(sequences))
    chosen = [c for c in total if inner[c] >= 0.9 * total[c] and present[c] >= share * n and total[c] >= 4]
    chosen.sort(key=lambda c: (_RANK.get(c, len(PRECEDENCE)), -total[c], c))
    levels: list[str] = []
    for c in chosen:
        if levels and c in _RANK and levels[-1][0] in _RANK and _RANK[levels[-1][0]] == _RANK[c]:
            levels[-1] += c
        else:
            levels.append(c)
    return tuple(levels)


def split_points(items: Sequence[Item], separator: str, empties: bool = False) -> list[tuple[int, int]]:
    """Item ranges of the separators of a sequence: a separator token with the
    spaces around it, where non-space items stand on both sides; with `empties`,
    every separator token, so that fields may be empty (",,", a trailing ",")."""
    core = _core(items)
    out: list[tuple[int, int]] = []
    for pos, k in enumerate(core):
        x = items[k]
        if not (isinstance(x, Token) and x.cls == SINGLE and x.text in separator):
            continue
        if not empties and not 0 < pos < len(core) - 1:
            continue
        a, b = k, k + 1
        while a > 0 and isinstance(items[a - 1], Token) and items[a - 1].is_space:  # type: ignore[union-attr]
            a -= 1
        while b < len(items) and isinstance(items[b], Token) and items[b].is_space:  # type: ignore[union-attr]
            b += 1
        if out and out[-1][1] > a:
            if not empties:
                continue
            a = out[-1][1]  # spaces between two separators go with the first
        if not empties and ((out and out[-1][1] >= a) or a == 0 or b >= len(items)):
            continue
        out.append((a, b))
    return out


def _segments(items: Sequence[Item], points: list[tuple[int, int]]) -> list[tuple[Item, ...]]:
    bounds = [0] + [x for ab in points for x in ab] + [len(items)]
    return [tuple(items[bounds[2 * k] : bounds[2 * k + 1]]) for k in range(len(points) + 1)]


def _divergence(p: Counter[str], q: Counter[str]) -> float:
    tp, tq = sum(p.values()), sum(q.values())
    out = 0.0
    for k in sorted(set(p) | set(q)):  # a fixed order: the sum must not depend on the hash seed
        a, b = p.get(k, 0) / tp, q.get(k, 0) / tq
        m = (a + b) / 2
        if a:
            out += 0.5 * a * math.log2(a / m)
        if b:
            out += 0.5 * b * math.log2(b / m)
    return out


def _profile(sequences: Sequence[Sequence[Item]]) -> Counter[str]:
    profile: Counter[str] = Counter()
    for items in sequences:
        for x in items:
            profile[(x.text if x.cls == SINGLE else x.cls) if isinstance(x, Token) else "G" + x.kind] += 1
        profile["#len%d" % min(len(items), 6)] += 1
    return profile


class Layout:
    """Separators, context merging and buckets found on the training lines; `node`
    lays out any line (seen or not) the same way."""

    def __init__(
        self,
        lines_items: Sequence[tuple[Item, ...]],
        settings: Settings = Settings(),
        structured: bool = True,
        kinds: Sequence[str] | None = None,
    ):
        """`kinds`: each line's kind suffix (`line_kinds`), which its contexts carry."""
        suffixes = kinds if kinds is not None else [""] * len(lines_items)
        by_context: dict[str, list[tuple[Item, ...]]] = defaultdict(list)
        stack = [(items, LINE + suffix, suffix) for items, suffix in zip(reversed(lines_items), reversed(suffixes))]
        while stack:
            items, kind, suffix = stack.pop()
            by_context[kind].append(items)
            for x in reversed(items):
                if isinstance(x, Group) and x.items:
                    stack.append((x.items, x.kind + suffix, suffix))
        self.settings = settings
        self.separators: dict[str, tuple[str, ...]] = {
            kind: separators_of(seqs, settings.separator_share) if structured else () for kind, seqs in by_context.items()
        }
        self.representative = self._merged_contexts(by_context) if structured else {k: k for k in by_context}
        merged: dict[str, list[tuple[Item, ...]]] = defaultdict(list)
        for kind in sorted(by_context, key=lambda k: (k != LINE, base_of(k) != LINE, k)):
            merged[self.representative[kind]].extend(by_context[kind])
        for kind in self.representative:
            self.separators[kind] = self.separators[self.representative[kind]]
        self.buckets: dict[BucketKey, Bucket] = {}
        self._decide(merged)

    def context(self, kind: str) -> str:
        """The context a group kind is written in (the line for one never seen)."""
        return self.representative.get(kind, kind)

    def _merged_contexts(self, by_context: dict[str, list[tuple[Item, ...]]]) -> dict[str, str]:
        kinds = sorted(by_context, key=lambda k: (k != LINE, base_of(k) != LINE, -len(by_context[k]), k))
        profiles = {k: _profile(by_context[k]) for k in kinds}
        rep: dict[str, str] = {}
        for k in kinds:
            rep[k] = k
            for r in kinds:
                if r == k:
                    break
                if (
                    rep[r] == r
                    and self.separators[r] == self.separators[k]
                    and _divergence(profiles[r], profiles[k]) < self.settings.context_divergence
                ):
                    rep[k] = r
                    break
        return rep

    def _decide(self, by_context: dict[str, list[tuple[Item, ...]]]) -> None:
        """Level by level: which buckets are templates, keyed or lists."""
        pending: list[tuple[BucketKey, list[tuple[Item, ...]]]] = [
            ((kind, 0, ()), seqs) for kind, seqs in by_context.items()
        ]
        while pending:
            following: list[tuple[BucketKey, list[tuple[Item, ...]]]] = []
            for key, seqs in pending:
                bucket = self.buckets.setdefault(key, Bucket(key))
                kind, level, path = key
                levels = self.separators[kind]
                if level >= len(levels):
                    continue
                bucket.separator = levels[level]
                points = [split_points(s, levels[level]) for s in seqs]
                mode, uses = Counter(len(p) for p in points).most_common(1)[0]
                if not (1 <= mode <= 12 and uses >= self.settings.template_share * len(seqs)):
                    # Rows with empty fields ("a,,b", "a,b,") are a template where
                    # the strict split makes them a list of varying length.
                    loose = [split_points(s, levels[level], True) for s in seqs]
                    mode, uses = Counter(len(p) for p in loose).most_common(1)[0]
                    if 1 <= mode <= 12 and uses >= self.settings.template_share * len(seqs):
                        bucket.empties, points = True, loose
                if 1 <= mode <= 12 and uses >= self.settings.template_share * len(seqs):
                    bucket.template = mode
                    firsts: Counter[str] = Counter()
                    for s, p in zip(seqs, points):
                        if len(p) == mode:
                            firsts[text_of(s[: p[0][0]])] += 1
                    floor = max(self.settings.key_min, self.settings.key_share * len(seqs))
                    if len(firsts) > 1:
                        # Keys and keywords, not numbers: a value that varies is a
                        # typed position, not a key.
                        bucket.keyed = frozenset(
                            t for t, n in firsts.items() if n >= floor and any(c.isalpha() for c in t)
                        )
                children: dict[BucketKey, list[tuple[Item, ...]]] = defaultdict(list)
                for s, p in zip(seqs, points):
                    segments = _segments(s, p)
                    for segment, child in zip(segments, self._child_paths(bucket, segments, len(p))):
                        if child is not None:
                            children[(kind, level + 1, child)].append(segment)
                following.extend(children.items())
            pending = following

    def _child_paths(
        self, bucket: Bucket, segments: list[tuple[Item, ...]], points: int
    ) -> list[tuple[PathPart, ...] | None]:
        path = bucket.key[2]
        if bucket.template >= 0 and points == bucket.template:
            literal = text_of(segments[0])
            if literal in bucket.keyed:
                return [None] + [path + (("k", literal, k),) for k in range(1, len(segments))]
            return [path + (k,) for k in range(len(segments))]
        return [path + ("*",)] * len(segments)

    def line(self, items: tuple[Item, ...], suffix: str = "") -> Node:
        """The layout of a line of the kind `suffix` names."""
        return self.node(items, self.context(LINE + suffix), suffix=suffix)

    def node(
        self,
        items: tuple[Item, ...],
        kind: str = LINE,
        level: int = 0,
        path: tuple[PathPart, ...] = (),
        suffix: str = "",
    ) -> Node:
        """The layout of a sequence of items in a context, in a line of the kind `suffix` names."""
        key: BucketKey = (kind, level, path)
        bucket = self.buckets.get(key)
        if bucket is None or bucket.separator is None:
            return self._leaf(key, items, suffix)
        points = split_points(items, bucket.separator, bucket.empties)
        segments = _segments(items, points)
        children = self._child_paths(bucket, segments, len(points))
        parts: list[Node] = []
        for segment, child in zip(segments, children):
            if child is None:
                parts.append(self._leaf(None, segment, suffix))
            else:
                parts.append(self.node(segment, kind, level + 1, child, suffix))
        template = bucket.template >= 0 and len(points) == bucket.template
        literal = text_of(segments[0]) if template and children[0] is None else None
        separators = tuple(tuple(items[a:b]) for a, b in points)
        return Split(key, tuple(parts), separators, template, literal)

    def _leaf(self, key: BucketKey | None, items: tuple[Item, ...], suffix: str) -> Leaf:
        insides = tuple(
            self.node(x.items, self.context(x.kind + suffix), suffix=suffix) if isinstance(x, Group) and x.items else None
            for x in items
        )
        return Leaf(key, items, insides)

    def count(self, node: Node) -> None:
        """Adds a training line's uses of the list and template productions."""
        for split in splits(node):
            bucket = self.buckets[split.key]
            if bucket.template >= 0:
                if split.literal is not None:
                    bucket.by_key[split.literal] += 1
                elif split.template:
                    bucket.as_template += 1
                else:
                    bucket.as_other += 1
            if not split.template:
                bucket.list_more += len(split.separators)
                bucket.list_one += 1


def splits(node: Node) -> Iterator[Split]:
    for n in walk(node):
        if isinstance(n, Split):
            yield n


def leaves(node: Node) -> Iterator[Leaf]:
    for n in walk(node):
        if isinstance(n, Leaf):
            yield n


def walk(node: Node, literals: frozenset[str] = frozenset()) -> Iterator[Node]:
    """Every node under `node`, itself first, in document order, less the insides of
    groups whose text is one of `literals` (written as one terminal)."""
    stack: list[Node] = [node]
    while stack:
        n = stack.pop()
        yield n
        if isinstance(n, Split):
            stack.extend(reversed(n.parts))
        else:
            stack.extend(
                reversed(
                    [
                        inside
                        for x, inside in zip(n.items, n.insides)
                        if inside is not None and not (literals and text_of((x,)) in literals)
                    ]
                )
            )
