"""The warnings about how much of a corpus a grammar covers: no line parses, or
the terminals miss characters of the lines (which then cannot parse). Each
function returns the warning texts (empty when there is nothing to say); the
texts are the same on the result objects and on the command line."""

from __future__ import annotations

import math
from typing import Mapping

# Characters named in a warning before the rest is only counted.
SHOWN_CHARACTERS = 8


def missing_alphabet_warning(
    missing: Mapping[str, int], lines_hit: int, terminals: frozenset[str], what: str, *, engine: bool = False
) -> list[str]:
    """A warning when characters of the `what` are not terminals (`missing`, with
    their counts, in `lines_hit` lines; see `text.census`), with the bytes they hold
    and what the score does with those lines: the toolkit's score spells them whole
    with the escape code; with `engine` (where the engine's score is shown too) it
    adds what the engine's score charges for them."""
    if not missing:
        return []
    size = sum(len(char.encode("utf-8")) * count for char, count in missing.items())
    chars = sorted(missing, key=lambda char: (-missing[char], char))
    shown = ", ".join(repr(char) for char in chars[:SHOWN_CHARACTERS])
    if len(chars) > SHOWN_CHARACTERS:
        shown += ", ..."
    text = (
        f"the alphabet misses {len(chars)} character{'s' if len(chars) > 1 else ''} of the "
        f"{what} ({shown}): {size} byte{'s' if size > 1 else ''} in {lines_hit} "
        f"line{'s' if lines_hit > 1 else ''}; the grammar cannot derive "
        f"{'that line' if lines_hit == 1 else 'those lines'}, so the score spells "
        f"{'it' if lines_hit == 1 else 'them'} whole with the escape code "
        "(9 bits for a one-byte character, up to 23 for a four-byte one)"
    )
    if engine:
        spell = math.log2(max(len(terminals), 2))
        text += (
            f"; the engine's score spells {'it' if lines_hit == 1 else 'them'} at {spell:.2f} bits per byte "
            "(the price of a character of the alphabet), as if the missing characters cost nothing more"
        )
    return [text]


def coverage_warning(parsed: int, lines: int, what: str) -> list[str]:
    """A warning when none of the `lines` lines (`what`) parses."""
    if lines and parsed == 0:
        return [f"none of the {lines} {what} parses: the score only spells them out"]
    return []
