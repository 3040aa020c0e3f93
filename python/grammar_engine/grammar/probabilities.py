"""Production probabilities: checking what a user gives and the uniform default.

A grammar's probabilities are one per production. Those of one left-hand side
are divided by their sum, so they need only be proportional; each must be finite
and not negative, and each left-hand side needs one that is positive. A grammar
given none chooses uniformly among each left-hand side's productions.
"""

from __future__ import annotations

import math
from typing import Sequence

Production = tuple[str, tuple[str, ...]]


def checked_probabilities(
    productions: Sequence[Production], probabilities: Sequence[float]
) -> tuple[float, ...]:
    """`probabilities` normalised per left-hand side; empty when none are given."""
    if isinstance(probabilities, (str, bytes)):
        raise TypeError("probabilities must be a sequence of numbers, one per production")
    values = tuple(probabilities)
    if not values:
        return ()
    if len(values) != len(productions):
        raise ValueError(
            f"{len(values)} probabilities for {len(productions)} productions: give one per production"
        )
    totals: dict[str, float] = {}
    checked: list[float] = []
    for (lhs, _), value in zip(productions, values):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"a probability must be a number, not {type(value).__name__}")
        number = float(value)
        if not math.isfinite(number) or number < 0.0:
            raise ValueError(f"a probability must be finite and not negative, not {value!r}")
        checked.append(number)
        totals[lhs] = totals.get(lhs, 0.0) + number
    for lhs, total in totals.items():
        if total <= 0.0:
            raise ValueError(f"the probabilities of {lhs} are all 0")
    # Values that already add up to 1 are kept as given, so that they write back unchanged.
    return tuple(
        value if abs(totals[lhs] - 1.0) <= 1e-12 else value / totals[lhs]
        for (lhs, _), value in zip(productions, checked)
    )


def uniform(productions: Sequence[Production]) -> tuple[float, ...]:
    """1/n for each of a left-hand side's n productions."""
    counts: dict[str, int] = {}
    for lhs, _ in productions:
        counts[lhs] = counts.get(lhs, 0) + 1
    return tuple(1.0 / counts[lhs] for lhs, _ in productions)


def normalized_per_lhs(productions: Sequence[Production], weights: Sequence[float]) -> tuple[float, ...]:
    """Weights (expected or counted uses) turned into probabilities per left-hand
    side; a left-hand side whose weights are all 0 keeps uniform choices."""
    totals: dict[str, float] = {}
    counts: dict[str, int] = {}
    for (lhs, _), weight in zip(productions, weights):
        totals[lhs] = totals.get(lhs, 0.0) + weight
        counts[lhs] = counts.get(lhs, 0) + 1
    return tuple(
        weight / totals[lhs] if totals[lhs] > 0.0 else 1.0 / counts[lhs]
        for (lhs, _), weight in zip(productions, weights)
    )
