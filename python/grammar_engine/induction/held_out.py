"""Which lines of a corpus are held out for testing when no test lines are given:
every k-th line, k = round(1 / test_share) but at least 2, and with two or more
lines at least one (the last, when no k-th line exists)."""

from __future__ import annotations

from typing import Sequence

DEFAULT_TEST_SHARE = 0.25


def held_out_every(test_share: float) -> int:
    """k: every k-th line is held out for testing."""
    if not 0 < test_share < 1:
        raise ValueError(f"test_share must lie strictly between 0 and 1, not {test_share}")
    return max(2, round(1 / test_share))


def is_held_out(index: int, every: int) -> bool:
    """Whether the line at 0-based `index` is a k-th line (k = `every`)."""
    return index % every == every - 1


def split_lines(lines: Sequence[str], test_share: float) -> tuple[list[str], list[str]]:
    """Every k-th line (k = round(1 / test_share)) for testing, the others for training.

    With two or more lines at least one is held out: the last, when no k-th line exists.
    """
    every = held_out_every(test_share)
    if len(lines) < every:
        # No k-th line: the last one, if there are two or more.
        return (list(lines[:-1]), list(lines[-1:])) if len(lines) >= 2 else (list(lines), [])
    # The lines `is_held_out` names, by slicing.
    test = list(lines[every - 1 :: every])
    train = [line for start in range(0, len(lines), every) for line in lines[start : start + every - 1]]
    return train, test


def share_note(test_share: float) -> list[str]:
    """A note when `test_share` asks for more than every second line."""
    if round(1 / test_share) < 2:
        return [
            f"a test share of {test_share} would hold out every line; every second line "
            "is held out instead"
        ]
    return []
