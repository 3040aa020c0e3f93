"""Which nonterminals of a grammar derive text, and which the start symbol reaches.

Both are worked out here once, on plain values: a grammar is given as the
left-hand side of each rule and, for each rule, the nonterminals it needs (or
None for a rule that can never apply, whatever its symbols derive). Each pass
is linear in the grammar's size, whatever order the rules come in, and uses no
recursion.
"""

from __future__ import annotations

from collections.abc import Collection, Sequence


def productive(heads: Sequence[str], needs: Sequence[Sequence[str] | None]) -> set[str]:
    """The left-hand sides that derive some text: rule i (left-hand side
    `heads[i]`) applies once every symbol of `needs[i]` is productive (a symbol
    listed twice counts twice); None marks a rule that never applies.

    A worklist: each rule waits for its symbols."""
    waiting: list[int] = []
    users: dict[str, list[int]] = {}
    ready: list[int] = []
    for index, needed in enumerate(needs):
        if needed is None:
            waiting.append(-1)
            continue
        waiting.append(len(needed))
        for symbol in needed:
            users.setdefault(symbol, []).append(index)
        if not needed:
            ready.append(index)
    found: set[str] = set()
    while ready:
        lhs = heads[ready.pop()]
        if lhs in found:
            continue
        found.add(lhs)
        for user in users.get(lhs, ()):
            waiting[user] -= 1
            if waiting[user] == 0:
                ready.append(user)
    return found


def reachable(start: str, heads: Sequence[str], needs: Sequence[Sequence[str] | None]) -> set[str]:
    """The nonterminals the start symbol reaches through rules that can apply
    (`needs` as for `productive`), the start symbol included."""
    by_lhs: dict[str, list[int]] = {}
    for index, lhs in enumerate(heads):
        if needs[index] is not None:
            by_lhs.setdefault(lhs, []).append(index)
    reached = {start}
    stack = [start]
    while stack:
        for index in by_lhs.get(stack.pop(), ()):
            for symbol in needs[index] or ():
                if symbol not in reached:
                    reached.add(symbol)
                    stack.append(symbol)
    return reached


def engine_needs(productions: Sequence[tuple[str, Sequence[str]]], terminals: Collection[str]) -> list[list[str] | None]:
    """What each production needs as the engine parses it (see `productive`).

    The engine matches one character at a time and reads every one-symbol
    production as matching its symbol's text literally; a terminal in a longer
    right-hand side matches one character when it is one."""
    needs: list[list[str] | None] = []
    for _, rhs in productions:
        if len(rhs) == 1:
            # A one-symbol rule matches its symbol's text, terminal or not.
            needs.append([] if len(rhs[0]) == 1 else None)
        elif len(rhs) < 2 or any(s in terminals and len(s) != 1 for s in rhs):
            needs.append(None)
        else:
            needs.append([s for s in rhs if s not in terminals])
    return needs


def engine_productive(
    productions: Sequence[tuple[str, Sequence[str]]], terminals: Collection[str]
) -> set[str]:
    """The nonterminals that derive some text as the engine parses the productions."""
    return productive([lhs for lhs, _ in productions], engine_needs(productions, terminals))
