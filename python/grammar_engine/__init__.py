"""Grammar induction, scoring and parsing on text, around the native module `_engine`.

The Python API:

- `Grammar`: a context-free grammar loaded from the file notation (NLTK's),
  from an `nltk.CFG` or from Python data; `parse` a string into a `Tree`,
  `score` it on a corpus (a `Score`), write it back with `str`.
- `induce`: a grammar induced from lines of text and scored on held-out lines
  (an `Induction`).
- `GrammarEngineWarning`: the warnings both report (also kept on the results);
  `InputError`: bad input (a `ValueError`), located by file and line;
  `GrammarEngineError`: the root of every error the toolkit raises on its own
  account (see `errors`).

`python -m grammar_engine` (or the `grammar-engine` script) is the command line.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any, Sequence

from ._version import __version__
from .errors import GrammarEngineError, GrammarEngineWarning, InputError

if TYPE_CHECKING:
    from .grammar.engine_form import Nonterminal
    from .grammar.model import Grammar
    from .grammar.tree import Tree
    from .induction.induce import Induction, induce
    from .scoring.cost import LineCost
    from .scoring.score import Score

# The API's modules are imported on first use: a worker process counting chunks,
# or `grammar-engine --version`, needs none of them.
_LAZY = {
    "Grammar": ".grammar.model",
    "Induction": ".induction.induce",
    "induce": ".induction.induce",
    "LineCost": ".scoring.cost",
    "Nonterminal": ".grammar.engine_form",
    "Score": ".scoring.score",
    "Tree": ".grammar.tree",
}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module, __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_LAZY})


__all__ = [
    "Grammar",
    "GrammarEngineError",
    "GrammarEngineWarning",
    "Induction",
    "InputError",
    "LineCost",
    "Nonterminal",
    "Score",
    "Tree",
    "__version__",
    "induce",
    "main",
]


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line with `argv` (default: `sys.argv[1:]`); returns the exit status."""
    from .cli import main as cli_main

    return cli_main(argv)
