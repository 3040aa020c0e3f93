"""What is wrong with a grammar as its author wrote it, and the warnings that say so.

The findings are about the grammar itself, whatever corpus it meets: names used
but never defined, productions listed twice, productions that can never apply
as the engine reads the grammar (with why), and a start symbol from which no
derivation ends in text. Each function returns the warning texts for one kind
of problem (empty when there is none); the texts are the same on the result
objects and on the command line.
"""

from __future__ import annotations

from collections import Counter
from typing import Protocol

from .engine_form import EngineForm
from .symbols import engine_productive

# Productions named in a warning before the rest is only counted.
SHOWN_PRODUCTIONS = 20
# Warnings of one kind given one by one; more are counted in a single warning.
SHOWN_WARNINGS = 10


class WrittenGrammar(Protocol):
    """A grammar as its author wrote it (what `Grammar` offers)."""

    @property
    def productions(self) -> tuple[tuple[str, tuple[str, ...]], ...]: ...
    @property
    def start(self) -> str: ...
    @property
    def nonterminals(self) -> tuple[str, ...]: ...
    def is_terminal(self, production: int, position: int) -> bool: ...
    def production_text(self, index: int) -> str: ...
    def engine_form(self, normalize: bool) -> EngineForm: ...


def scoring_findings(grammar: WrittenGrammar, normalize: bool) -> list[str]:
    """The warnings about the grammar that come with a score of it, as written or
    normalised (`normalize`)."""
    form = grammar.engine_form(normalize)
    messages = undefined_warnings(grammar) + duplicate_warnings(grammar)
    if normalize:
        messages += _normalized_note(grammar, form) + derives_nothing(form, grammar.start)
    else:
        messages += inapplicable_warning(grammar, form) + _derives_nothing_as_written(grammar, form)
    return messages


def undefined_uses(grammar: WrittenGrammar) -> tuple[list[str], int]:
    """The nonterminals used on a right-hand side that no production defines, in
    the order they first occur, and how many productions use any of them."""
    defined = set(grammar.nonterminals)
    undefined: dict[str, None] = {}
    productions_hit = 0
    for index, (_, rhs) in enumerate(grammar.productions):
        names = [s for p, s in enumerate(rhs) if not grammar.is_terminal(index, p) and s not in defined]
        undefined.update(dict.fromkeys(names))
        productions_hit += bool(names)
    return list(undefined), productions_hit


def undefined_warnings(grammar: WrittenGrammar) -> list[str]:
    """A warning for each nonterminal that is used (or the start) but has no
    production; past `SHOWN_WARNINGS` of them, one warning that counts them."""
    undefined, _ = undefined_uses(grammar)
    if grammar.start not in grammar.nonterminals:
        undefined = [grammar.start, *(name for name in undefined if name != grammar.start)]
    if len(undefined) > SHOWN_WARNINGS:
        shown = ", ".join(undefined[:SHOWN_WARNINGS])
        return [
            f"{len(undefined)} nonterminals are used but never defined (no production has them "
            f"on the left): {shown}, ... and {len(undefined) - SHOWN_WARNINGS} more"
        ]
    return [
        f"the nonterminal {name} is used but never defined (no production has it on the left)"
        for name in undefined
    ]


def duplicate_warnings(grammar: WrittenGrammar) -> list[str]:
    """A warning for each production listed more than once; past
    `SHOWN_WARNINGS` of them, one warning that counts them."""
    keys = [
        (production, tuple(grammar.is_terminal(index, p) for p in range(len(production[1]))))
        for index, production in enumerate(grammar.productions)
    ]
    counts = Counter(keys)
    first: dict[object, int] = {}
    for index, key in enumerate(keys):
        first.setdefault(key, index)
    repeated = [(key, count) for key, count in counts.items() if count > 1]
    if len(repeated) > SHOWN_WARNINGS:
        shown = "; ".join(
            f"{grammar.production_text(first[key])} ({count} times)" for key, count in repeated[:SHOWN_WARNINGS]
        )
        copies = sum(count - 1 for _, count in repeated)
        return [
            f"{len(repeated)} productions are listed more than once ({copies} extra copies in all): "
            f"{shown}; ... and {len(repeated) - SHOWN_WARNINGS} more; only the first copy is ever "
            "used, each copy adds to l_library"
        ]
    return [
        f"the production {grammar.production_text(first[key])} is listed {count} times; "
        "only the first copy is ever used, each copy adds to l_library"
        for key, count in repeated
    ]


# What the warning about productions that can never apply suggests, per caller.
SCORE_HINT = (
    "scoring with normalize=True (score --normalize) scores the normalised "
    "equivalent, where unit and empty productions and long terminals apply"
)
CNF_HINT = (
    "cnf(normalize=True) (cnf --normalize) converts the normalised equivalent, "
    "where unit and empty productions and long terminals apply"
)


def inapplicable_warning(grammar: WrittenGrammar, form: EngineForm, hint: str = SCORE_HINT) -> list[str]:
    """The productions that can never apply as the engine reads the grammar, with why."""
    if not form.inapplicable:
        return []
    productive = engine_productive(form.productions, form.terminals)
    engine_name = dict(form.renamed)
    reasons = [
        (index, _why_inapplicable(grammar, index, productive, engine_name))
        for index in form.inapplicable
    ]
    listing = "; ".join(
        f"{grammar.production_text(index)} ({why})" for index, why in reasons[:SHOWN_PRODUCTIONS]
    )
    count = len(reasons)
    if count > SHOWN_PRODUCTIONS:
        listing += f"; ... and {count - SHOWN_PRODUCTIONS} more"
    message = (
        f"{count} production{'s' if count > 1 else ''} can never apply as the engine reads "
        f"the grammar: {listing}"
    )
    if any(why not in (_NO_TEXT, _UNREACHED) for _, why in reasons):
        message += "; " + hint
    return [message]


_NO_TEXT = "a nonterminal in it derives no text"
_UNREACHED = "no parse from the start symbol reaches it"


def _why_inapplicable(
    grammar: WrittenGrammar, index: int, productive: set[str], engine_name: dict[str, str]
) -> str:
    _, rhs = grammar.productions[index]
    marks = [grammar.is_terminal(index, position) for position in range(len(rhs))]
    if not rhs or any(mark and symbol == "" for symbol, mark in zip(rhs, marks)):
        return "empty"
    if len(rhs) == 1 and not marks[0]:
        return "unit production"
    if any(mark and len(symbol) > 1 for symbol, mark in zip(rhs, marks)):
        return "a terminal of several characters: the parser reads one character at a time"
    if any(not mark and engine_name.get(s, s) not in productive for s, mark in zip(rhs, marks)):
        return _NO_TEXT
    return _UNREACHED


def derives_nothing(form: EngineForm, start: str) -> list[str]:
    """A warning when the start symbol (the user's `start`) derives no string, as the engine reads the grammar."""
    if form.derives_text():
        return []
    return [f"the grammar derives no string at all: no derivation from {start} ends in text"]


def _derives_nothing_as_written(grammar: WrittenGrammar, form: EngineForm) -> list[str]:
    """`derives_nothing` for the grammar as written, which may derive strings only once normalised."""
    found = derives_nothing(form, grammar.start)
    if not found:
        return found
    try:
        normalized = grammar.engine_form(True)
    except ValueError:  # a normalised form too large to build
        return found
    if normalized.derives_text():
        return [
            f"as the engine reads the grammar, no derivation from {grammar.start} ends in text, "
            "so no line can parse; its normalised equivalent does derive strings "
            "(normalize=True, score --normalize)"
        ]
    return found


def _normalized_note(grammar: WrittenGrammar, form: EngineForm) -> list[str]:
    count = len(form.productions)
    return [
        f"scored the normalised equivalent of the grammar ({count} production"
        f"{'' if count == 1 else 's'} with unit and empty productions eliminated, "
        f"instead of the {len(grammar.productions)} written); l_library counts those"
    ]


def unmatched_characters(text: str, form: EngineForm) -> list[str]:
    """The characters of `text` that no terminal of the form matches, each once, in order."""
    return list(dict.fromkeys(char for char in text if char not in form.terminals))
