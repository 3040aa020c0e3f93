"""A probabilistic grammar in the form the native weighted parser reads.

The parser works on the normalised engine form (see `engine_form`), where one
engine production may stand for several of the author's productions at once: the
production itself, the unit productions replaced above it and the derivations
of the empty string of the symbols it leaves out (`EngineForm.uses`). Its
weights follow from the author's probabilities:

- Viterbi weight: the log2 product of the probabilities along the most
  probable of those ways, the earliest on equal weights (`best_ways`); the tree
  the parser reports, the derivation the code writes and the uses a Viterbi fit
  counts take exactly that way, so a tree's log2 probability is the sum of the
  weights of its rules;
- inside weight: the log2 sum over every way to the same engine production
  that the normal form merged into one (other unit chains, other optional
  symbols left out);
- multiplicity: how many such ways there are, for counting derivations.

The normal form keeps one way round a unit cycle and one derivation of the
empty string per symbol; a grammar where that loses derivations has infinitely
many derivations of some strings (`EngineForm.has_cycles`), which
`count_parses` refuses rather than undercount.

The code's probabilities are quantised (`code_frequencies`): each left-hand
side's probabilities become integer frequencies f = max(1, round(p * 2^12))
(0 for a probability of 0), and a decision costs -log2(f / sum of the left-hand
side's f); a left-hand side with a single codable production costs nothing.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Sequence

from .. import _native
from ..scoring.honest import NativeGrammar
from .engine_form import EngineForm
from .tree import Tree

# Frequencies of the code: probabilities times 2^12, rounded, at least 1.
FREQUENCY_BITS = 12

Production = tuple[str, tuple[str, ...]]


def log2_probabilities(probabilities: Sequence[float]) -> tuple[float, ...]:
    return tuple(math.log2(p) if p > 0.0 else -math.inf for p in probabilities)


def code_frequencies(productions: Sequence[Production], probabilities: Sequence[float]) -> tuple[int, ...]:
    """The integer frequency of each production in the code (see the module's description)."""
    scale = float(1 << FREQUENCY_BITS)
    return tuple(max(1, math.floor(p * scale + 0.5)) if p > 0.0 else 0 for p in probabilities)


def code_log2(productions: Sequence[Production], frequencies: Sequence[int]) -> tuple[float, ...]:
    """log2 of each production's coded probability: 0 where its left-hand side has
    one codable production, -inf for frequency 0."""
    totals: dict[str, int] = {}
    codable: dict[str, int] = {}
    for (lhs, _), frequency in zip(productions, frequencies):
        totals[lhs] = totals.get(lhs, 0) + frequency
        codable[lhs] = codable.get(lhs, 0) + (frequency > 0)
    return tuple(
        -math.inf if frequency == 0 else 0.0 if codable[lhs] == 1 else math.log2(frequency / totals[lhs])
        for (lhs, _), frequency in zip(productions, frequencies)
    )


def _weight(uses: Sequence[tuple[int, int]], log2: Sequence[float]) -> float:
    total = 0.0
    for production, count in uses:
        weight = log2[production]
        if weight == -math.inf:
            return -math.inf
        total += count * weight
    return total


def _log2_sum(weights: Sequence[float]) -> float:
    top = max(weights)
    if top == -math.inf:
        return -math.inf
    return top + math.log2(math.fsum(2.0 ** (weight - top) for weight in weights))


def _way_weights(form: EngineForm, log2: Sequence[float]) -> list[list[float]]:
    """Per engine production, the weight of each way to it: its own, then the merged."""
    return [
        [_weight(uses, log2), *(_weight(other, log2) for other in merged)]
        for uses, merged in zip(form.uses, form.merged_uses)
    ]


def _best(weights: Sequence[float]) -> int:
    best = 0
    for k in range(1, len(weights)):
        if weights[k] > weights[best]:
            best = k
    return best


def best_ways(form: EngineForm, log2: Sequence[float]) -> tuple[int, ...]:
    """Per engine production, the most probable way to it under `log2` (0: its own,
    k: its k-th merged way; the earliest on equal weights), as `EngineForm.way_tags`
    takes them."""
    return tuple(_best(weights) if len(weights) > 1 else 0 for weights in _way_weights(form, log2))


def native_source(form: EngineForm, log2: Sequence[float]) -> NativeGrammar:
    """The native grammar of `form` with the author's productions weighted by `log2`."""
    ways = _way_weights(form, log2)
    viterbi = tuple(weights[_best(weights)] for weights in ways)
    inside = tuple(_log2_sum(weights) if len(weights) > 1 else weights[0] for weights in ways)
    multiplicities = tuple(1 + len(merged) for merged in form.merged_uses)
    return NativeGrammar(
        form.native_rules,
        form.start,
        viterbi,
        inside if inside != viterbi else (),
        multiplicities if any(m != 1 for m in multiplicities) else (),
        form.tokens,
    )


def user_uses(
    form: EngineForm, tag_uses: Sequence[float], production_count: int, log2: Sequence[float], *, summed: bool = False
) -> list[float]:
    """Uses of the author's productions from uses of the engine productions weighted
    by `log2`: those of each one's most probable way (`best_ways`), or, `summed`
    (expected uses over all derivations), shared among its ways by probability."""
    counts = [0.0] * production_count
    for tag, used in enumerate(tag_uses):
        if not used:
            continue
        merged = form.merged_uses[tag]
        ways = [form.uses[tag], *merged]
        if not merged:
            shares = [1.0]
        else:
            weights = [_weight(uses, log2) for uses in ways]
            if summed:
                total = _log2_sum(weights)
                shares = [0.0 if w == -math.inf else 2.0 ** (w - total) for w in weights]
            else:
                best = _best(weights)
                shares = [float(k == best) for k in range(len(ways))]
        for uses, share in zip(ways, shares):
            if share:
                for production, count in uses:
                    counts[production] += used * share * count
    return counts


@dataclass(frozen=True)
class ProductionIndex:
    """Finds the author's production a tree node stands for, by its label and children."""

    by_signature: dict[tuple[str, tuple[object, ...]], int]

    @staticmethod
    def of(productions: Sequence[Production], quoted: Sequence[Sequence[bool]]) -> ProductionIndex:
        found: dict[tuple[str, tuple[object, ...]], int] = {}
        for index, ((lhs, rhs), marks) in enumerate(zip(productions, quoted)):
            signature = tuple(("", s) if terminal else s for s, terminal in zip(rhs, marks))
            found.setdefault((lhs, signature), index)
        return ProductionIndex(found)

    def derivation(self, tree: Tree) -> list[int]:
        """The productions of `tree` in pre-order."""
        out: list[int] = []
        stack = [tree]
        while stack:
            node = stack.pop()
            signature = tuple(("", child) if isinstance(child, str) else child.label for child in node.children)
            out.append(self.by_signature[(node.label, signature)])
            stack.extend(child for child in reversed(node.children) if isinstance(child, Tree))
        return out


def coding_productions(
    productions: Sequence[Production],
    quoted: Sequence[Sequence[bool]],
    start: str,
    frequencies: Sequence[int],
    tokens: bool,
) -> tuple[list[_native.CodingProduction], int, int]:
    """The productions as the native coder takes them, the nonterminal count and the start's number."""
    numbers: dict[str, int] = {}
    for lhs, _ in productions:
        numbers.setdefault(lhs, len(numbers))
    numbers.setdefault(start, len(numbers))
    for (_, rhs), marks in zip(productions, quoted):
        for symbol, terminal in zip(rhs, marks):
            if not terminal:
                numbers.setdefault(symbol, len(numbers))
    coded: list[_native.CodingProduction] = []
    for ((lhs, rhs), marks), frequency in zip(zip(productions, quoted), frequencies):
        items: list[int | str | None] = [
            symbol if terminal else numbers[symbol]
            for symbol, terminal in zip(rhs, marks)
            # A token grammar reads '' as nothing, not as an empty token.
            if not (tokens and terminal and symbol == "")
        ]
        coded.append((numbers[lhs], items, frequency))
    return coded, len(numbers), numbers[start]


# Items of a derivation template: a production index (>= 0) is written out, SKIP
# passes over a tag the conversion added, CHILD expands the next engine rule.
SKIP = -1
CHILD = -2


def derivation_templates(form: EngineForm, index: ProductionIndex) -> list[list[int]]:
    """For each way to an engine production (numbered as `EngineForm.ways`), what
    its node adds to the author's derivation in pre-order: the unit productions
    above it, its own production, the derivations of the empty string it leaves
    out, and where its children's come (see `expand`, which reads way tags)."""
    empty: dict[int, list[int]] = {}

    def empty_order(tree: Tree) -> list[int]:
        found = empty.get(id(tree))
        if found is None:
            found = index.derivation(tree)
            empty[id(tree)] = found
        return found

    def prebuilt(items: object, out: list[int]) -> None:
        for item in items:  # type: ignore[attr-defined]
            if isinstance(item, Tree):
                out.extend(empty_order(item))
            elif isinstance(item, tuple):
                prebuilt(item, out)
            elif hasattr(item, "items"):
                prebuilt(item.items, out)

    templates: list[list[int]] = []
    for tag, recipe, chain in form.ways():
        rhs = form.productions[tag][1]
        lexical = len(rhs) == 1
        slots = iter(rhs)
        # The conversion's tags of a long rule come right after its own, before any child's.
        body: list[int] = [SKIP] * max(0, len(rhs) - 2)
        if recipe.production >= 0:
            body.append(recipe.production)
        for item in recipe.items:
            if item is None:
                symbol = next(slots)
                if symbol in form.terminals:
                    if not lexical:
                        body.append(SKIP)
                else:
                    body.append(CHILD)
            elif isinstance(item, int):
                for _ in range(item):
                    next(slots)
                    if not lexical:
                        body.append(SKIP)
            else:
                prebuilt(item, body)
        link = chain
        while link is not None:
            outer, link = link
            wrapped: list[int] = [outer.production] if outer.production >= 0 else []
            for item in outer.items:
                if item is None:
                    wrapped.extend(body)
                elif not isinstance(item, int):
                    prebuilt(item, wrapped)
            body = wrapped
        templates.append(body)
    return templates


def expand(templates: Sequence[Sequence[int]], tags: Sequence[int]) -> list[int]:
    """The author's productions in pre-order of the derivation `tags` describe."""
    out: list[int] = []
    position = 1
    stack = [iter(templates[tags[0]])]
    while stack:
        for item in stack[-1]:
            if item >= 0:
                out.append(item)
            elif item == SKIP:
                position += 1
            else:
                stack.append(iter(templates[tags[position]]))
                position += 1
                break
        else:
            stack.pop()
    return out
