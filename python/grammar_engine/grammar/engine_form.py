"""A grammar as the engine can read it, and the way back from its parses to the grammar.

`_engine` reads a grammar literally. A symbol is a terminal exactly when the
terminal set holds it; a one-symbol production is a terminal rule that matches the
one character equal to its symbol, so `A -> B` never lets A derive what B derives;
an empty right-hand side is an internal fault; a terminal '' or of several
characters never matches, the parser reading one character at a time; and the
conversion's auxiliaries `_AUX1`, `_AUX2`, ... are shared with any nonterminal of
the same name. `engine_form` builds what the engine should be given so that it
reads the grammar as its author meant, and `EngineForm.tree` turns the tags of a
parse back into a derivation over the author's own productions.

Names. A nonterminal (a left-hand side, the start symbol, or a right-hand symbol
that is not a terminal) is renamed internally when its name is also a terminal,
has the form `_AUX<digits>`, is empty, or (read as written) is a single character
standing alone on a right-hand side, where the engine would match it as text. The
new name is never a terminal, another symbol of the grammar or an `_AUX` name,
and is at least two characters long. Scores do not depend on names, so the
renaming leaves a score unchanged, except where the engine would have matched a
nonterminal's name as text. A right-hand symbol is a terminal when the
terminal set holds it, as for the engine; to use a name that is also a terminal
as a nonterminal on a right-hand side, write it as `Nonterminal(name)`.

Read as written (`normalize=False`), the productions stay as they are, renamed
only; an empty right-hand side becomes `('',)`, which never matches, so that the
engine does not fault and every production keeps its index (its cost in the
score is that of one symbol more). `inapplicable` lists the productions that can
never take part in a parse as the engine reads them.

Normalised (`normalize=True`), the engine gets an equivalent grammar that derives
exactly the non-empty strings the grammar derives: the empty terminal and empty
right-hand sides are taken as the empty string, nullable symbols are left out in
every combination (a production with more than four optional symbols is first cut
into a chain of two-symbol parts, so the grammar stays small), unit productions
are replaced by what their targets derive (cycles included), and a terminal of
several characters is spelled out as its characters, still one leaf in the tree
(the terminal set gains those characters). Productions that derive nothing are
left out. Replacing unit productions copies rules, so long unit chains and large unit cycles
grow the form with the square of the grammar; a form past a million productions
raises `ValueError` instead of exhausting memory.
Productions keep the author's order wherever they can: the engine reports the
first rule that applies, so the tree reported is the one the author's order
suggests. `accepts_empty` says whether the start symbol derives the empty
string, which the engine never parses; `tree((), "")` gives that derivation.
"""

from __future__ import annotations

import contextlib
import gc
import itertools
import re
from collections import deque
from dataclasses import dataclass, field
from functools import cached_property
from typing import Any, Iterable, Iterator, Sequence, Union, cast

from .. import _native
from ..errors import TreeMismatch
from .symbols import engine_productive, productive, reachable
from .tree import Label, Tree, as_label, node

__all__ = ["EngineForm", "Nonterminal", "engine_form"]

_AUX_RE = re.compile(r"_AUX[0-9]+")
# Above this many optional symbols in one production, the production is cut into
# two-symbol parts before the optional symbols are left out.
_MAX_OPTIONAL = 4
# Replacing unit productions copies the rules of their targets, which grows with the
# square of the grammar for long unit chains and large unit cycles. Past this many
# engine productions the form is refused rather than left to exhaust memory.
_MAX_PRODUCTIONS = 1_000_000
# Other ways to the same engine production kept for sums and counts, at most; past
# this the form says it is incomplete (`has_cycles`) and counting refuses.
_MAX_MERGED = 1_000_000


class Nonterminal(str):
    """A right-hand symbol that is a nonterminal even if the terminal set holds its text."""

    __slots__ = ()

    def __repr__(self) -> str:
        return f"Nonterminal({str.__repr__(self)})"


# How one node of the author's tree is built from the children of one engine rule.
# Items: None takes the next child (a character, or the items a nonterminal built,
# spliced in); an int n joins the next n characters into one leaf (a terminal
# spelled out); a tuple is spliced in as it stands (the derivation of a left-out
# symbol). A recipe without a label is a part of a cut production: its items go
# straight into the parent's children.
@dataclass(frozen=True, slots=True)
class _NodeRecipe:
    label: str | None
    items: tuple[_RecipeItem, ...]
    # The author's production the node stands for; -1 for a part of a cut production.
    production: int = -1


# What a node's children are made of: subtrees, leaves, and (for the left-out tail
# of a cut production) prebuilt children nested inside prebuilt children.
_Leaf = Union[Tree, str]
_Prebuilt = tuple[Union[Tree, str, "_NestedPrebuilt"], ...]
_RecipeItem = Union[None, int, _Prebuilt]
# What a rule of the engine hands its parent on a line of tokens: one token, or the
# items it built.
_Child = Union[str, list[_Leaf]]


# The unit productions replaced above a rule, innermost first, as a linked list:
# (recipe, outer) or None.
_UnitChain = Union[tuple[_NodeRecipe, "_UnitChain"], None]


@dataclass(frozen=True)
class EngineForm:
    """A grammar as `_engine` can read it, with the way back to the author's names and productions."""

    productions: tuple[tuple[str, tuple[str, ...]], ...]
    terminals: frozenset[str]
    start: str
    accepts_empty: bool
    normalized: bool
    inapplicable: tuple[int, ...]
    # (author's name, engine's name) for every renamed nonterminal.
    renamed: tuple[tuple[str, str], ...] = ()
    _recipes: tuple[tuple[_NodeRecipe, _UnitChain], ...] = field(default=(), repr=False, compare=False)
    _empty_tree: Tree | None = field(default=None, repr=False, compare=False)
    # Lines are sequences of tokens: a terminal is one unit, never spelled out.
    tokens: bool = False
    # For each engine production, the author's productions its derivation step
    # uses, with their counts: the production itself, the unit productions replaced
    # above it and the derivations of the empty string of the symbols it leaves out.
    # Then the same for the other ways to the same engine production that were
    # merged into it (empty for most), and the uses of the empty string's derivation.
    uses: tuple[tuple[tuple[int, int], ...], ...] = field(default=(), repr=False, compare=False)
    merged_uses: tuple[tuple[tuple[tuple[int, int], ...], ...], ...] = field(
        default=(), repr=False, compare=False
    )
    empty_uses: tuple[tuple[int, int], ...] = field(default=(), repr=False, compare=False)
    # The recipes of the merged ways, beside `merged_uses`.
    _merged_recipes: tuple[tuple[tuple[_NodeRecipe, _UnitChain], ...], ...] = field(
        default=(), repr=False, compare=False
    )
    # Whether a unit cycle or an ambiguous empty derivation gives some string
    # infinitely many derivations (the normalised form keeps one way round).
    has_cycles: bool = field(default=False, repr=False, compare=False)

    @cached_property
    def _way_base(self) -> tuple[int, ...]:
        """Per engine production, the way index of its first merged way less one."""
        base, at = [], len(self.productions)
        for merged in self._merged_recipes:
            base.append(at - 1)
            at += len(merged)
        return tuple(base)

    @cached_property
    def _way_list(self) -> tuple[tuple[int, _NodeRecipe, _UnitChain], ...]:
        return tuple(self.ways())

    def ways(self) -> Iterator[tuple[int, _NodeRecipe, _UnitChain]]:
        """(engine production, recipe, unit chain) of every way to an engine
        production: the productions' own first, in order, then the merged ways of
        each production in turn. `way_tags` numbers them so."""
        for tag, (recipe, chain) in enumerate(self._recipes):
            yield tag, recipe, chain
        for tag, merged in enumerate(self._merged_recipes):
            for recipe, chain in merged:
                yield tag, recipe, chain

    def way_tags(self, tags: Sequence[int], chosen: Sequence[int]) -> list[int]:
        """`tags` with each engine production replaced by the way `chosen` names for it
        (0: its own recipe, k: its k-th merged way), numbered as `ways` yields them."""
        base = self._way_base
        return [tag if tag < 0 or chosen[tag] == 0 else base[tag] + chosen[tag] for tag in tags]

    def engine_productions(self) -> list[tuple[str, list[str]]]:
        """The productions in the shape `_engine` takes them."""
        return [(lhs, list(rhs)) for lhs, rhs in self.productions]

    @cached_property
    def cnf_rules(self) -> list[tuple[str, list[str], int]]:
        """The tagged rules `_engine.to_cnf_tagged` makes of these productions."""
        with paused_collection():
            return _native.to_cnf_tagged(self.engine_productions(), set(self.terminals))

    @cached_property
    def native_rules(self) -> tuple[tuple[str, Sequence[str], int], ...]:
        """`cnf_rules` as the native weighted grammar takes them, made once (the
        rules themselves are not copied): every fitting round and score reads the
        same rules with other weights."""
        return tuple(self.cnf_rules)

    def parse(self, text: str) -> Tree | None:
        """The derivation of `text` the engine finds, over the author's productions; None if none."""
        if text == "":
            return self._empty_tree
        tags = _native.parse_cnf(text, self.cnf_rules, self.start)
        return None if tags is None else self.tree(tags, text)

    def derives_text(self) -> bool:
        """Whether the start symbol derives some string (the empty one included) as
        the engine reads this form."""
        return self.accepts_empty or self.start in engine_productive(self.productions, self.terminals)

    def tree(self, tags: Sequence[int], text: str | Sequence[str], chosen: Sequence[int] | None = None) -> Tree:
        """The derivation over the author's productions that the parse `tags` of `text` describes.

        `tags` come from `_engine.parse_cnf(text, rules, self.start)`, with the rules
        that `_engine.to_cnf_tagged` made of `engine_productions()` and `terminals`.
        `chosen` names the way taken to each engine production (see `way_tags`;
        none: each production's own). Empty tags for an empty text give the
        derivation of the empty string when the grammar has one. Raises
        `TreeMismatch` when the tags do not fit.
        """
        if chosen is not None:
            tags = self.way_tags(tags, chosen)
        if len(tags) == 0:
            if text == "" and self._empty_tree is not None:
                return self._empty_tree
            raise TreeMismatch("no tags: only the empty string of a grammar that derives it has none")
        if not isinstance(text, str):
            # Lines of tokens: the native builder reads characters, so these are read here.
            return _token_spans(_Rebuild(self, tags, text).run())
        built = _native.build_tree(self._tree_plan, tags, text)
        if isinstance(built, str):
            raise TreeMismatch(built)
        tree: Tree = built
        return tree

    def __getstate__(self) -> dict[str, Any]:
        # The native tree plan is made again where it is needed, not pickled.
        state = dict(self.__dict__)
        state.pop("_tree_plan", None)
        state.pop("_way_list", None)
        return state

    @cached_property
    def _tree_plan(self) -> object:
        """The recipes in the shape the native tree builder takes them, made once."""
        names: dict[str, int] = {}

        def name_id(name: str) -> int:
            return names.setdefault(name, len(names))

        def code(symbol: str) -> int:
            # A one-character terminal is -2 - its code point; others never match.
            return -2 - ord(symbol) if len(symbol) == 1 else -1

        rules = []
        for tag, recipe, chain in self.ways():
            lhs, rhs = self.productions[tag]
            if len(rhs) == 1:
                codes = [code(rhs[0])]
            else:
                codes = [code(symbol) if symbol in self.terminals else name_id(symbol) for symbol in rhs]
            recipes = [_plan_recipe(recipe)]
            while chain is not None:
                outer, chain = chain
                recipes.append(_plan_recipe(outer))
            rules.append((name_id(lhs), codes, rhs, recipes))
        start = name_id(self.start)
        return _native.tree_plan(rules, list(names), start, Tree)


def _plan_recipe(recipe: _NodeRecipe) -> tuple[Label | None, list[Any]]:
    items: list[Any] = []
    for item in recipe.items:
        if isinstance(item, tuple):
            flat: list[_Leaf] = []
            _splice(flat, item)
            items.append(tuple(flat))
        else:
            items.append(item)
    return (None if recipe.label is None else as_label(recipe.label), items)


class _Rebuild:
    """Reads engine tags in pre-order, with an explicit stack, into the author's tree."""

    def __init__(self, form: EngineForm, tags: Sequence[int], text: str | Sequence[str]):
        self.form = form
        self.tags = tags
        self.text = text
        self.next_tag = 0
        self.next_char = 0

    def tag(self) -> int:
        if self.next_tag >= len(self.tags):
            raise TreeMismatch("the tags end before the derivation is complete")
        self.next_tag += 1
        return self.tags[self.next_tag - 1]

    def char(self, symbol: str) -> str:
        if self.next_char >= len(self.text) or self.text[self.next_char] != symbol:
            raise TreeMismatch(
                f"the terminal {symbol!r} does not match the text at position {self.next_char}"
            )
        self.next_char += 1
        return symbol

    def auxiliary(self) -> None:
        tag = self.tag()
        if tag != -1:
            raise TreeMismatch(f"expected a rule added by the conversion (-1), found tag {tag}")

    def run(self) -> Tree:
        productions = self.form.productions
        ways = self.form._way_list
        terminals = self.form.terminals
        # Each frame: [way to an engine production, children gathered so far, next right-hand position].
        frames: list[list[Any]] = []
        result: list[_Leaf] | None = None

        def open_rule(expected: str) -> list[_Leaf] | None:
            tag = self.tag()
            if not 0 <= tag < len(ways):
                raise TreeMismatch(f"expected a production for {expected!r}, found tag {tag}")
            lhs, rhs = productions[ways[tag][0]]
            if lhs != expected:
                raise TreeMismatch(f"tag {tag} names a production for {lhs!r}, not {expected!r}")
            if len(rhs) == 1:
                return self.build(tag, [self.char(rhs[0])])
            for _ in range(len(rhs) - 2):
                self.auxiliary()
            frames.append([tag, [], 0])
            return None

        result = open_rule(self.form.start)
        while frames:
            frame = frames[-1]
            tag, children, position = frame
            rhs = productions[ways[tag][0]][1]
            if position == len(rhs):
                frames.pop()
                built = self.build(tag, children)
                if frames:
                    frames[-1][1].append(built)
                else:
                    result = built
                continue
            frame[2] = position + 1
            symbol = rhs[position]
            if symbol in terminals:
                self.auxiliary()
                children.append(self.char(symbol))
            else:
                opened = open_rule(symbol)
                if opened is not None:
                    children.append(opened)
        if self.next_tag != len(self.tags):
            raise TreeMismatch("tags are left over after the derivation is complete")
        if self.next_char != len(self.text):
            raise TreeMismatch("the derivation does not cover the whole text")
        if result is None or len(result) != 1 or not isinstance(result[0], Tree):  # pragma: no cover
            raise TreeMismatch("the tags do not describe one tree")
        return result[0]

    def build(self, tag: int, children: list[_Child]) -> list[_Leaf]:
        _, recipe, chain = self.form._way_list[tag]
        items = _fill(recipe, children)
        while chain is not None:
            recipe, chain = chain
            items = _fill(recipe, [items])
        return items


def _fill(recipe: _NodeRecipe, children: list[_Child]) -> list[_Leaf]:
    out: list[_Leaf] = []
    taken = 0
    for item in recipe.items:
        if item is None:
            child = children[taken]
            taken += 1
            if isinstance(child, list):
                out.extend(child)
            else:
                out.append(child)
        elif isinstance(item, int):
            # The characters of a spelled-out terminal.
            out.append("".join(cast(list[str], children[taken : taken + item])))
            taken += item
        else:
            _splice(out, item)
    if taken != len(children):  # pragma: no cover - recipes are built to fit their rules
        raise TreeMismatch("a rule's children do not fit the production it stands for")
    if recipe.label is None:
        return out
    return [Tree(recipe.label, tuple(out))]


def _token_spans(tree: Tree) -> Tree:
    """`tree` with every node's span counted in tokens of the line (an empty leaf covers none)."""
    # Frames: (node, start, children built so far); built bottom up without recursion.
    position = 0
    frames: list[tuple[Tree, int, list[_Leaf]]] = [(tree, 0, [])]
    while True:
        current, start, built = frames[-1]
        if len(built) < len(current.children):
            child = current.children[len(built)]
            if isinstance(child, Tree):
                frames.append((child, position, []))
            else:
                built.append(child)
                position += 1 if child else 0
            continue
        frames.pop()
        done = node(current.label, tuple(built), start, position)
        if not frames:
            return done
        frames[-1][2].append(done)


@dataclass(frozen=True, slots=True)
class _NestedPrebuilt:
    """Fixed items inside fixed items: the left-out tail of a cut production, shared, not copied."""

    items: _Prebuilt


def _splice(out: list[_Leaf], items: _Prebuilt) -> None:
    stack = [iter(items)]
    while stack:
        for item in stack[-1]:
            if isinstance(item, _NestedPrebuilt):
                stack.append(iter(item.items))
                break
            out.append(item)
        else:
            stack.pop()


# ---------------------------------------------------------------------------
# Building the form


@dataclass
class _AuthorGrammar:
    """The author's grammar with every right-hand symbol marked terminal or not."""

    lhs: list[str]
    rhs: list[tuple[str, ...]]
    is_terminal: list[tuple[bool, ...]]
    terminals: frozenset[str]
    start: str
    nonterminals: list[str]  # in order of first appearance
    # production indices per nonterminal occurring on their right-hand side (repeats kept)
    users: dict[str, list[int]]


def engine_form(
    productions: Iterable[tuple[str, Sequence[str]]],
    terminals: Iterable[str],
    start: str,
    *,
    normalize: bool,
    tokens: bool = False,
) -> EngineForm:
    """The grammar in the form `_engine` reads as meant; see the module's description.

    `tokens` (normalised only) reads lines as sequences of tokens: a terminal
    matches one whole token, so terminals of several characters are not spelled out."""
    with paused_collection():
        grammar = _read_grammar(productions, terminals, start)
        nullable, empty_trees = _nullable(grammar)
        accepts_empty = grammar.start in nullable
        empty_tree = empty_trees.get(grammar.start)
        if normalize:
            return _normalized(grammar, nullable, empty_trees, accepts_empty, empty_tree, tokens)
        return _as_written(grammar, accepts_empty, empty_tree)


@contextlib.contextmanager
def paused_collection() -> Iterator[None]:
    """Pauses the cyclic garbage collector. Made in one go, the hundreds of
    thousands of small tuples and lists of a large grammar's forms would set off
    collection after collection, each walking all of them again; they hold no
    cycles, and whatever cyclic garbage there is waits for the next collection."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def _read_grammar(
    productions: Iterable[tuple[str, Sequence[str]]], terminals: Iterable[str], start: str
) -> _AuthorGrammar:
    if isinstance(terminals, str):
        raise TypeError("terminals must be a collection of str, not one str")
    terminal_set = frozenset(terminals)
    for terminal in terminal_set:
        if not isinstance(terminal, str):
            raise TypeError(f"a terminal must be a str, not {type(terminal).__name__}")
    if not isinstance(start, str):
        raise TypeError(f"the start symbol must be a str, not {type(start).__name__}")
    start = str.__str__(start)
    lhs_list: list[str] = []
    rhs_list: list[tuple[str, ...]] = []
    kinds: list[tuple[bool, ...]] = []
    order: dict[str, None] = {}
    users: dict[str, list[int]] = {}
    for index, production in enumerate(productions):
        try:
            lhs, rhs = production
        except (TypeError, ValueError):
            raise TypeError(f"production {index} is not a pair (lhs, rhs)") from None
        if not isinstance(lhs, str):
            raise TypeError(f"production {index}: the left-hand side must be a str, not {type(lhs).__name__}")
        if isinstance(rhs, str):
            raise TypeError(f"production {index}: the right-hand side must be a sequence of str, not one str")
        symbols = tuple(rhs)
        for symbol in symbols:
            if not isinstance(symbol, str):
                raise TypeError(
                    f"production {index}: a right-hand symbol must be a str, not {type(symbol).__name__}"
                )
        lhs = str.__str__(lhs)
        marks = tuple(symbol in terminal_set and not isinstance(symbol, Nonterminal) for symbol in symbols)
        symbols = tuple(str.__str__(symbol) for symbol in symbols)
        lhs_list.append(lhs)
        rhs_list.append(symbols)
        kinds.append(marks)
        order.setdefault(lhs, None)
        for symbol, is_terminal in zip(symbols, marks):
            if not is_terminal:
                order.setdefault(symbol, None)
                users.setdefault(symbol, []).append(index)
    order.setdefault(start, None)
    return _AuthorGrammar(lhs_list, rhs_list, kinds, terminal_set, start, list(order), users)


def _nullable(grammar: _AuthorGrammar) -> tuple[set[str], dict[str, Tree]]:
    """The nonterminals that derive '' and one derivation of '' for each, found breadth first."""
    remaining: list[int] = []
    queue: deque[int] = deque()
    for index, (rhs, kinds) in enumerate(zip(grammar.rhs, grammar.is_terminal)):
        if any(terminal and symbol != "" for symbol, terminal in zip(rhs, kinds)):
            remaining.append(-1)
            continue
        count = sum(1 for terminal in kinds if not terminal)
        remaining.append(count)
        if count == 0:
            queue.append(index)
    trees: dict[str, Tree] = {}
    while queue:
        index = queue.popleft()
        lhs = grammar.lhs[index]
        if lhs in trees:
            continue
        children = tuple(
            "" if terminal else trees[symbol]
            for symbol, terminal in zip(grammar.rhs[index], grammar.is_terminal[index])
        )
        trees[lhs] = Tree(lhs, children)
        for user in grammar.users.get(lhs, ()):
            if remaining[user] > 0:
                remaining[user] -= 1
                if remaining[user] == 0:
                    queue.append(user)
    return set(trees), trees


def _needs(grammar: _AuthorGrammar, rule_ok: Sequence[bool]) -> list[list[str] | None]:
    """The nonterminals each rule marked ok needs (see `symbols.productive`)."""
    return [
        [symbol for symbol, terminal in zip(rhs, kinds) if not terminal] if ok else None
        for rhs, kinds, ok in zip(grammar.rhs, grammar.is_terminal, rule_ok)
    ]


def _useful_rules(grammar: _AuthorGrammar, needs: Sequence[Sequence[str] | None], derives: set[str]) -> list[bool]:
    """Rules that take part in some derivation from the start: usable (every
    nonterminal they need derives text) and reached from the start."""
    usable = [needed is not None and all(symbol in derives for symbol in needed) for needed in needs]
    reached = reachable(grammar.start, grammar.lhs, [needed if ok else None for needed, ok in zip(needs, usable)])
    return [ok and lhs in reached for ok, lhs in zip(usable, grammar.lhs)]


def _rename(grammar: _AuthorGrammar, engine_terminals: frozenset[str], text_units: set[str]) -> dict[str, str]:
    """Engine names for the nonterminals; `text_units` are names the engine would match as text."""
    taken = set(engine_terminals) | grammar.terminals | set(grammar.nonterminals)
    for rhs in grammar.rhs:
        taken.update(rhs)
    names: dict[str, str] = {}
    for name in grammar.nonterminals:
        if name in engine_terminals or name == "" or _AUX_RE.fullmatch(name) or name in text_units:
            names[name] = _fresh(name, taken)
        else:
            names[name] = name
    return names


def _fresh(base: str, taken: set[str], counters: dict[str, int] | None = None) -> str:
    """A name from `base` that is in no way taken; `counters` remembers where the
    numbering of each base stopped, so many names from one base take linear time."""
    candidate = base + "'"
    counter = 1 if counters is None else counters.get(base, 1)
    while candidate in taken or len(candidate) < 2 or _AUX_RE.fullmatch(candidate):
        candidate = f"{base}'{counter}"
        counter += 1
    if counters is not None:
        counters[base] = counter
    taken.add(candidate)
    return candidate


def _as_written(grammar: _AuthorGrammar, accepts_empty: bool, empty_tree: Tree | None) -> EngineForm:
    # A one-character nonterminal alone on a right-hand side would be matched as text.
    text_units = {
        rhs[0]
        for rhs, kinds in zip(grammar.rhs, grammar.is_terminal)
        if len(rhs) == 1 and not kinds[0] and len(rhs[0]) == 1
    }
    names = _rename(grammar, grammar.terminals, text_units)
    productions = []
    recipes: list[tuple[_NodeRecipe, _UnitChain]] = []
    for lhs, rhs, kinds in zip(grammar.lhs, grammar.rhs, grammar.is_terminal):
        engine_rhs = tuple(symbol if terminal else names[symbol] for symbol, terminal in zip(rhs, kinds))
        productions.append((names[lhs], engine_rhs or ("",)))
        recipes.append((_NodeRecipe(lhs, (None,) * len(rhs), len(recipes)), None))
    # As the engine reads them: a one-symbol rule applies to one character equal to a
    # terminal; a longer one needs one-character terminals and productive nonterminals.
    rule_ok = [
        len(rhs) >= 2 and all(len(symbol) == 1 for symbol, terminal in zip(rhs, kinds) if terminal)
        or (len(rhs) == 1 and kinds[0] and len(rhs[0]) == 1)
        for rhs, kinds in zip(grammar.rhs, grammar.is_terminal)
    ]
    needs = _needs(grammar, rule_ok)
    useful = _useful_rules(grammar, needs, productive(grammar.lhs, needs))
    return EngineForm(
        productions=tuple(productions),
        terminals=grammar.terminals,
        start=names[grammar.start],
        accepts_empty=accepts_empty,
        normalized=False,
        inapplicable=tuple(index for index, ok in enumerate(useful) if not ok),
        renamed=tuple((name, new) for name, new in names.items() if name != new),
        _recipes=tuple(recipes),
        _empty_tree=empty_tree,
    )


@dataclass(frozen=True, slots=True)
class _Position:
    """One right-hand position of a production: the engine symbols and recipe item
    it gives if kept, the prebuilt children the tree gets if it is left out."""

    keep: tuple[tuple[str, ...], Union[None, int]] | None
    drop: _Prebuilt | None


@dataclass(frozen=True, slots=True)
class _Variant:
    lhs: str
    rhs: tuple[str, ...]
    recipe: _NodeRecipe
    unit: bool  # rhs is one nonterminal
    original: bool  # the author's production exactly as written


def _normalized(
    grammar: _AuthorGrammar,
    nullable: set[str],
    empty_trees: dict[str, Tree],
    accepts_empty: bool,
    empty_tree: Tree | None,
    tokens: bool = False,
) -> EngineForm:
    count = len(grammar.lhs)
    # Terminals all derive something here ('' the empty string, longer ones their text).
    needs = _needs(grammar, [True] * count)
    derives = productive(grammar.lhs, needs)
    useful = _useful_rules(grammar, needs, derives)
    non_empty = _derives_non_empty(grammar, derives)

    spelled = {
        symbol
        for rhs, kinds in zip(grammar.rhs, grammar.is_terminal)
        for symbol, terminal in zip(rhs, kinds)
        if terminal and len(symbol) > 1 and not tokens
    }
    engine_terminals = grammar.terminals | {char for symbol in spelled for char in symbol}
    names = _rename(grammar, engine_terminals, set())
    taken = set(names.values()) | set(engine_terminals) | set(grammar.nonterminals)
    counters: dict[str, int] = {}

    variants: list[_Variant] = []
    by_lhs: dict[str, list[_Variant]] = {}

    def add(variant: _Variant) -> None:
        variants.append(variant)
        by_lhs.setdefault(variant.lhs, []).append(variant)

    for index, (lhs, rhs, kinds) in enumerate(zip(grammar.lhs, grammar.rhs, grammar.is_terminal)):
        if not all(terminal or symbol in derives for symbol, terminal in zip(rhs, kinds)):
            continue
        positions = []
        for symbol, terminal in zip(rhs, kinds):
            if terminal:
                if symbol == "":
                    positions.append(_Position(None, ("",)))
                elif len(symbol) == 1 or tokens:
                    positions.append(_Position(((symbol,), None), None))
                else:
                    positions.append(_Position((tuple(symbol), len(symbol)), None))
            else:
                keep = ((names[symbol],), None) if symbol in non_empty else None
                drop = (empty_trees[symbol],) if symbol in nullable else None
                positions.append(_Position(keep, drop))
        # Written as the engine can take it: no '' and no terminal of several characters.
        plain = len(rhs) > 0 and all(
            len(symbol) == 1 or (tokens and symbol != "") for symbol, terminal in zip(rhs, kinds) if terminal
        )
        optional = sum(1 for position in positions if position.keep is not None and position.drop is not None)
        if optional <= _MAX_OPTIONAL or len(positions) <= 2:
            for variant in _variants(names[lhs], lhs, positions, engine_terminals, plain, index):
                add(variant)
            continue
        # Cut into A -> X1 H1, H1 -> X2 H2, ..., H(k-2) -> X(k-1) Xk, each part a
        # helper whose items go straight into the node of A.
        helpers = [_fresh(f"{names[lhs]}'part", taken, counters) for _ in range(len(positions) - 2)]
        tail = positions[-1]
        for at in range(len(positions) - 2, -1, -1):
            head = positions[at]
            part_lhs = names[lhs] if at == 0 else helpers[at - 1]
            label = lhs if at == 0 else None
            for variant in _variants(part_lhs, label, [head, tail], engine_terminals, False, index if at == 0 else -1):
                add(variant)
            if at:
                keep = ((helpers[at - 1],), None) if (head.keep or tail.keep) else None
                both_dropped: _Prebuilt | None = None
                if head.drop is not None and tail.drop is not None:
                    both_dropped = head.drop + (_NestedPrebuilt(tail.drop),)
                tail = _Position(keep, both_dropped)

    productions: list[tuple[str, tuple[str, ...]]] = []
    recipes: list[tuple[_NodeRecipe, _UnitChain]] = []
    seen: dict[tuple[str, tuple[str, ...]], int] = {}
    merged: dict[int, list[tuple[_NodeRecipe, _UnitChain]]] = {}
    merged_count = [0]

    def emit(lhs: str, rhs: tuple[str, ...], recipe: _NodeRecipe, chain: _UnitChain, original: bool) -> None:
        key = (lhs, rhs)
        if key in seen and not original:
            # Another way to the same rule: parsed once, counted and summed over as well.
            merged.setdefault(seen[key], []).append((recipe, chain))
            merged_count[0] += 1
            return
        if len(productions) >= _MAX_PRODUCTIONS:
            raise ValueError(
                f"the normalised grammar would have more than {_MAX_PRODUCTIONS:,} productions: "
                "its unit productions reach too many rules (long unit chains or large unit cycles)"
            )
        seen.setdefault(key, len(productions))
        productions.append(key)
        recipes.append((recipe, chain))

    cyclic = False
    # Unit productions are replaced, where they stand, by the rules their target
    # reaches (depth first, in order). Every way round the unit productions is
    # walked, so that rules reached again add their other ways to those already
    # made (for sums and counts); a symbol already on the way ends a unit cycle,
    # and past _MAX_MERGED other ways a symbol already reached adds nothing more.
    reached: dict[str, set[str]] = {}
    for variant in variants:
        if not variant.unit:
            emit(variant.lhs, variant.rhs, variant.recipe, None, variant.original)
            continue
        visited = reached.setdefault(variant.lhs, {variant.lhs})
        target = variant.rhs[0]
        if target == variant.lhs:
            cyclic = True
            continue
        if target in visited and merged_count[0] >= _MAX_MERGED:
            cyclic = True
            continue
        visited.add(target)
        on_way = {variant.lhs, target}
        stack: list[tuple[Iterator[_Variant], _UnitChain, str]] = [
            (iter(by_lhs.get(target, ())), (variant.recipe, None), target)
        ]
        while stack:
            step = next(stack[-1][0], None)
            if step is None:
                on_way.discard(stack.pop()[2])
                continue
            chain = stack[-1][1]
            if not step.unit:
                emit(variant.lhs, step.rhs, step.recipe, chain, False)
                continue
            following = step.rhs[0]
            if following in on_way or (following in visited and merged_count[0] >= _MAX_MERGED):
                cyclic = True
                continue
            visited.add(following)
            on_way.add(following)
            stack.append((iter(by_lhs.get(following, ())), (step.recipe, chain), following))

    uses = _RecipeUses(_empty_uses(grammar, empty_trees))
    empty_uses = uses.empty_uses
    return EngineForm(
        productions=tuple(productions),
        terminals=engine_terminals,
        start=names[grammar.start],
        accepts_empty=accepts_empty,
        normalized=True,
        inapplicable=tuple(index for index, ok in enumerate(useful) if not ok),
        renamed=tuple((name, new) for name, new in names.items() if name != new),
        _recipes=tuple(recipes),
        _empty_tree=empty_tree,
        tokens=tokens,
        uses=tuple(uses(recipe, chain) for recipe, chain in recipes),
        merged_uses=tuple(
            tuple(uses(recipe, chain) for recipe, chain in merged.get(index, ())) for index in range(len(recipes))
        ),
        empty_uses=tuple(sorted(empty_uses[id(empty_tree)].items())) if empty_tree is not None else (),
        _merged_recipes=tuple(tuple(merged.get(index, ())) for index in range(len(recipes))),
        has_cycles=cyclic or _ambiguous_empty(grammar, nullable),
    )


def _derives_non_empty(grammar: _AuthorGrammar, derives: set[str]) -> set[str]:
    """Nonterminals that derive some non-empty string."""
    complete = [
        all(terminal or symbol in derives for symbol, terminal in zip(rhs, kinds))
        for rhs, kinds in zip(grammar.rhs, grammar.is_terminal)
    ]
    queue: deque[int] = deque(
        index
        for index, (rhs, kinds) in enumerate(zip(grammar.rhs, grammar.is_terminal))
        if complete[index] and any(terminal and symbol != "" for symbol, terminal in zip(rhs, kinds))
    )
    found: set[str] = set()
    while queue:
        lhs = grammar.lhs[queue.popleft()]
        if lhs in found:
            continue
        found.add(lhs)
        for user in grammar.users.get(lhs, ()):
            if complete[user]:
                queue.append(user)
    return found


def _variants(
    lhs: str,
    label: str | None,
    positions: Sequence[_Position],
    engine_terminals: frozenset[str],
    plain: bool,
    production: int = -1,
) -> Iterable[_Variant]:
    """Every way to keep or leave out the positions (kept first), except the empty one."""
    # Each option is (kept, None) or (None, left out).
    choices = [
        ([(position.keep, None)] if position.keep is not None else [])
        + ([(None, position.drop)] if position.drop is not None else [])
        for position in positions
    ]
    for combination in itertools.product(*choices):
        rhs: list[str] = []
        items: list[_RecipeItem] = []
        for kept, dropped in combination:
            if kept is not None:
                symbols, item = kept
                rhs.extend(symbols)
                items.append(item)
            else:
                items.append(dropped)
        if not rhs:
            continue
        original = plain and all(kept is not None for kept, _ in combination)
        unit = len(rhs) == 1 and rhs[0] not in engine_terminals
        yield _Variant(lhs, tuple(rhs), _NodeRecipe(label, tuple(items), production), unit, original)


def _empty_uses(grammar: _AuthorGrammar, empty_trees: dict[str, Tree]) -> dict[int, dict[int, int]]:
    """For each derivation of the empty string (by the id of its tree), the author's
    productions it uses with their counts."""
    index_of: dict[tuple[str, tuple[object, ...]], int] = {}
    for index, (lhs, rhs, kinds) in enumerate(zip(grammar.lhs, grammar.rhs, grammar.is_terminal)):
        signature = tuple(("", symbol) if terminal else symbol for symbol, terminal in zip(rhs, kinds))
        index_of.setdefault((lhs, signature), index)
    found: dict[int, dict[int, int]] = {}

    def uses(tree: Tree) -> dict[int, int]:
        known = found.get(id(tree))
        if known is not None:
            return known
        signature = tuple(("", child) if isinstance(child, str) else child.label for child in tree.children)
        counts: dict[int, int] = {index_of[(tree.label, signature)]: 1}
        for child in tree.children:
            if isinstance(child, Tree):
                for production, count in uses(child).items():
                    counts[production] = counts.get(production, 0) + count
        found[id(tree)] = counts
        return counts

    # Shallow trees first, so the recursion stays short.
    for tree in sorted(empty_trees.values(), key=lambda tree: tree.height()):
        uses(tree)
    return found


def _item_uses(items: Iterable[object], empty_uses: dict[int, dict[int, int]], counts: dict[int, int]) -> None:
    stack = [iter(items)]
    while stack:
        for item in stack[-1]:
            if isinstance(item, _NestedPrebuilt):
                stack.append(iter(item.items))
                break
            if isinstance(item, tuple):
                stack.append(iter(item))
                break
            if isinstance(item, Tree):
                for production, count in empty_uses[id(item)].items():
                    counts[production] = counts.get(production, 0) + count
        else:
            stack.pop()


class _RecipeUses:
    """The author's productions a normalised rule stands for, with their counts:
    its node's own and those of the unit productions it replaced. Copies made by
    replacing unit productions share their recipes and the ways they were
    reached, so the counts of each are found once."""

    def __init__(self, empty_uses: dict[int, dict[int, int]]):
        self.empty_uses = empty_uses
        self._own: dict[int, dict[int, int]] = {}  # by id of a recipe
        self._chains: dict[int, dict[int, int]] = {}  # by id of a unit chain

    def __call__(self, recipe: _NodeRecipe, chain: _UnitChain) -> tuple[tuple[int, int], ...]:
        own = self._recipe(recipe)
        if chain is None:
            return tuple(sorted(own.items()))
        counts = dict(self._chain(chain))
        for production, count in own.items():
            counts[production] = counts.get(production, 0) + count
        return tuple(sorted(counts.items()))

    def _recipe(self, recipe: _NodeRecipe) -> dict[int, int]:
        counts = self._own.get(id(recipe))
        if counts is None:
            counts = {recipe.production: 1} if recipe.production >= 0 else {}
            _item_uses(recipe.items, self.empty_uses, counts)
            self._own[id(recipe)] = counts
        return counts

    def _chain(self, chain: tuple[_NodeRecipe, _UnitChain]) -> dict[int, int]:
        # The steps not yet counted, outermost first; then counted innermost first.
        pending: list[tuple[_NodeRecipe, _UnitChain]] = []
        step: _UnitChain = chain
        while step is not None and id(step) not in self._chains:
            pending.append(step)
            step = step[1]
        for link in reversed(pending):
            recipe, rest = link
            counts = dict(self._recipe(recipe))
            if rest is not None:
                for production, count in self._chains[id(rest)].items():
                    counts[production] = counts.get(production, 0) + count
            self._chains[id(link)] = counts
        return self._chains[id(chain)]


def _ambiguous_empty(grammar: _AuthorGrammar, nullable: set[str]) -> bool:
    """Whether some nonterminal has two productions that derive the empty string
    (then it may have many derivations of it, of which the form keeps one)."""
    ways: dict[str, int] = {}
    for rhs, kinds, lhs in zip(grammar.rhs, grammar.is_terminal, grammar.lhs):
        if all(symbol == "" if terminal else symbol in nullable for symbol, terminal in zip(rhs, kinds)):
            ways[lhs] = ways.get(lhs, 0) + 1
            if ways[lhs] > 1:
                return True
    return False
