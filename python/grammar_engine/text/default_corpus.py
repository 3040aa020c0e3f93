"""The default corpus, on which the command line induces without other files.

The default corpus, data/brackets.txt, holds every balanced string of round and
square brackets of two to eight characters (274 lines), shortest first and in
code-point order within one length. `generate_default_corpus` makes it; run
`python -m grammar_engine.text.default_corpus` to print it again. The induction
should find the grammar that generates exactly these strings:
S -> '(' S ')' | '(' ')' | '[' S ']' | '[' ']' | S S.
"""

from __future__ import annotations

import io
from importlib import resources

from .lines import read_corpus

DEFAULT_CORPUS_NAME = "default corpus (balanced brackets)"
DEFAULT_CORPUS_RESOURCE = "data/brackets.txt"


def default_corpus() -> list[str]:
    data = resources.files("grammar_engine").joinpath(DEFAULT_CORPUS_RESOURCE).read_bytes()
    return read_corpus(io.BytesIO(data), name=DEFAULT_CORPUS_RESOURCE).lines


def generate_default_corpus(max_length: int = 8) -> list[str]:
    """Every balanced bracket string over () and [] of 2 to `max_length` characters."""
    by_pairs: list[list[str]] = [[""]]
    for pairs in range(1, max_length // 2 + 1):
        words = []
        # A balanced word is an enclosed balanced word followed by a balanced word.
        for inner in range(pairs):
            for enclosed in by_pairs[inner]:
                for rest in by_pairs[pairs - 1 - inner]:
                    for opening, closing in ("()", "[]"):
                        words.append(opening + enclosed + closing + rest)
        by_pairs.append(sorted(words))
    return [word for words in by_pairs[1:] for word in words]


if __name__ == "__main__":
    print("\n".join(generate_default_corpus()))
