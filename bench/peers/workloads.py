"""The lengths of the side-by-side report; its grammars and strings are the small
benchmark grammars (bench.common.grammars.small)."""

from __future__ import annotations

from bench.common.grammars.small import GRAMMARS, Grammar, strings_for

LENGTHS = (8, 16, 32, 64, 128, 256, 512, 1024)
LONG_LENGTHS = (1000, 2000, 4000)

__all__ = ["GRAMMARS", "Grammar", "LENGTHS", "LONG_LENGTHS", "strings_for"]
