"""Derivation trees over a grammar's own productions, and the ways to show them.

A `Tree` is a nonterminal label and its children from left to right: subtrees and
leaf strings. A leaf is the text a terminal matched: usually one character, the
whole text of a terminal of several characters, or '' for an empty terminal. A
node with no children stands for an empty production (NLTK's `A ->`).

Every walk here is iterative, so trees as deep as the longest parsed string (a
hundred thousand levels and more) never meet Python's recursion limit.

`bracketed()` writes the tree on one line, `(S a (S a b) b)`. A label or leaf that
is empty or holds white space, a bracket, a double quote or a backslash is written
as a JSON string (`(S "(" (S "" ) ")")`); everything else stands bare, so trees of
plain symbols read back with `nltk.Tree.fromstring(text)` as it is, and every tree
reads back with `nltk.Tree.fromstring(text, **NLTK_FROMSTRING_ARGS)`.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Iterator, Union, overload

from . import drawing

__all__ = ["Tree", "Label", "NLTK_FROMSTRING_ARGS", "quote_token", "unquote_token", "leaf_text"]

Child = Union["Tree", str]

_BARE_RE = re.compile(r'[^\s()"\\]+')
_TOKEN_PATTERN = r'"(?:[^"\\]|\\.)*"|[^\s()"\\]+'


def quote_token(token: str) -> str:
    """A label or leaf as `bracketed()` writes it: bare when that reads back unchanged."""
    if _BARE_RE.fullmatch(token):
        return token
    return json.dumps(token, ensure_ascii=False)


def unquote_token(token: str) -> str:
    """The inverse of `quote_token`."""
    if token.startswith('"'):
        value = json.loads(token)
        if not isinstance(value, str):  # pragma: no cover - the pattern admits only strings
            raise ValueError(f"not a quoted token: {token}")
        return value
    return token


# Keyword arguments of `nltk.Tree.fromstring` that read any `bracketed()` text back.
NLTK_FROMSTRING_ARGS: dict[str, Any] = {
    "node_pattern": _TOKEN_PATTERN,
    "leaf_pattern": _TOKEN_PATTERN,
    "read_node": unquote_token,
    "read_leaf": unquote_token,
}


def leaf_text(leaf: str) -> str:
    """A leaf as the grammar notation quotes a terminal; escaped if not printable."""
    if not leaf.isprintable():
        return repr(leaf)
    return f'"{leaf}"' if "'" in leaf else f"'{leaf}'"


class Label(str):
    """A node's label: a plain `str` (`tree.label == "S"`) that can also be called,
    as NLTK's `tree.label()`, giving the label as an exact `str`.

    It hashes and compares as the str it holds, `json` writes it as that str, and it
    pickles as itself.
    """

    __slots__ = ()

    def __call__(self) -> str:
        return str.__str__(self)

    def __reduce__(self) -> tuple[Any, ...]:
        return (Label, (str.__str__(self),))


def as_label(text: str) -> Label:
    """`text` as a `Label` (a Label stays itself)."""
    return text if type(text) is Label else Label(text)


class Tree:
    """One node of a derivation: a nonterminal `label` and its `children`, left to right.

    Children are `Tree`s and leaf strings. Trees are immutable and compare and hash
    by structure (labels and leaves; spans take no part).

    The NLTK reading works too: `tree.label()` (the attribute is also a str),
    `tree[i]` (a child; `tree[i, j]` its child), `len(tree)` and iteration over the
    children, `subtrees()`, `leaves()`, `height()`, `pos()`. Unlike an `nltk.Tree`,
    a tree is always true, so `if grammar.parse(text):` asks whether there is a parse.

    `span` is the (start, end) of the characters the node covers in the parsed text,
    end excluded; an empty node has start == end. A tree built by hand counts from 0
    at its own root; its subtrees keep the spans they were built with.

    A tree a probabilistic parse returns knows its probability (`logprob`, `prob`);
    the probability takes no part in comparing or hashing trees, and it survives
    pickling and copying.
    """

    __slots__ = ("label", "children", "_start", "_end", "_log2")

    label: Label
    children: tuple[Child, ...]
    _start: int
    _end: int
    _log2: float  # unset unless a probabilistic parse gave the tree its probability

    def __init__(self, label: str, children: Iterable[Child] = ()) -> None:
        if not isinstance(label, str):
            raise TypeError(f"a tree label must be a str, not {type(label).__name__}")
        children = tuple(children)
        length = 0
        for child in children:
            if isinstance(child, Tree):
                length += child._end - child._start
            elif isinstance(child, str):
                length += len(child)
            else:
                raise TypeError(f"a tree child must be a Tree or a str, not {type(child).__name__}")
        _set_label(self, as_label(label))
        _set_children(self, children)
        _set_start(self, 0)
        _set_end(self, length)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"a Tree is immutable: cannot set {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"a Tree is immutable: cannot delete {name!r}")

    # -- the NLTK reading ----------------------------------------------------

    @property
    def span(self) -> tuple[int, int]:
        """(start, end) of the characters this node covers in the parsed text."""
        return (self._start, self._end)

    def __len__(self) -> int:
        return len(self.children)

    def __bool__(self) -> bool:
        return True

    def __iter__(self) -> Iterator[Child]:
        return iter(self.children)

    @overload
    def __getitem__(self, index: int | tuple[int, ...]) -> Child: ...

    @overload
    def __getitem__(self, index: slice) -> tuple[Child, ...]: ...

    def __getitem__(self, index: int | slice | tuple[int, ...]) -> Child | tuple[Child, ...]:
        """A child (`tree[0]`), children (`tree[1:]`), or by a path (`tree[0, 1]`, `tree[()]` is the tree)."""
        if isinstance(index, tuple):
            node: Child = self
            for step in index:
                if not isinstance(node, Tree):
                    raise IndexError(f"the path {index} passes through a leaf")
                node = node.children[step]
            return node
        return self.children[index]

    def subtrees(self, filter: Callable[[Tree], bool] | None = None) -> Iterator[Tree]:
        """Every node in pre-order, this one first; with `filter`, those it accepts."""
        stack: list[Tree] = [self]
        while stack:
            node = stack.pop()
            if filter is None or filter(node):
                yield node
            stack.extend(child for child in reversed(node.children) if isinstance(child, Tree))

    def pos(self) -> list[tuple[str, str]]:
        """(leaf, label of its node) for each leaf, left to right."""
        return _ordered_pos(self)

    @property
    def log2_probability(self) -> float | None:
        """log2 of this derivation's probability, None for a tree without one."""
        value: float | None = getattr(self, "_log2", None)
        return value

    def with_logprob(self, log2: float | None) -> Tree:
        """This tree (same children and span) carrying `log2` as its probability."""
        tree = node(self.label, self.children, self._start, self._end)
        if log2 is not None:
            _set_log2(tree, float(log2))
        return tree

    def logprob(self) -> float:
        """log2 of the probability of this derivation under the grammar that parsed
        it (base 2, as NLTK's `ProbabilisticTree.logprob`)."""
        log2 = self.log2_probability
        if log2 is None:
            raise ValueError("this tree has no probability: it does not come from a probabilistic parse")
        return log2

    def prob(self) -> float:
        """The probability of this derivation: 2 ** logprob()."""
        return float(2.0 ** self.logprob())

    # -- structure -----------------------------------------------------------

    def _events(self) -> Iterator[tuple[int, str, int]]:
        """Pre-order events: (0, label, child count) opens a node, (1, leaf, 0) is a leaf."""
        stack: list[Child] = [self]
        while stack:
            item = stack.pop()
            if isinstance(item, Tree):
                yield (0, item.label, len(item.children))
                stack.extend(reversed(item.children))
            else:
                yield (1, item, 0)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Tree):
            return NotImplemented
        if self is other:
            return True
        pairs: list[tuple[Child, Child]] = [(self, other)]
        while pairs:
            a, b = pairs.pop()
            if a is b:
                continue
            if isinstance(a, Tree) and isinstance(b, Tree):
                if a.label != b.label or len(a.children) != len(b.children):
                    return False
                pairs.extend(zip(a.children, b.children))
            elif isinstance(a, Tree) or isinstance(b, Tree) or a != b:
                return False
        return True

    def __hash__(self) -> int:
        return hash(tuple(self._events()))

    # Trees are immutable: a copy is the tree itself, at any depth.
    def __copy__(self) -> Tree:
        return self

    def __deepcopy__(self, memo: dict[int, Any]) -> Tree:
        return self

    def __reduce__(self) -> tuple[Any, ...]:
        # Pickled flat, in pre-order, so that no depth meets the recursion limit:
        # a node is (label, child count, start, end), a leaf its str.
        items: list[tuple[str, int, int, int] | str] = []
        stack: list[Child] = [self]
        while stack:
            item = stack.pop()
            if isinstance(item, Tree):
                items.append((str.__str__(item.label), len(item.children), item._start, item._end))
                stack.extend(reversed(item.children))
            else:
                items.append(str.__str__(item))
        return (_unflatten, (items, self.log2_probability))

    def leaves(self) -> list[str]:
        """The leaf strings from left to right; joined they are the parsed text."""
        return [text for kind, text, _ in self._events() if kind == 1]

    def height(self) -> int:
        """As NLTK counts it: a leaf is 1 high, a node one more than its highest child
        (a node without children is 1 high)."""
        best = 0
        stack: list[tuple[Tree, int]] = [(self, 1)]
        while stack:
            node, depth = stack.pop()
            best = max(best, depth)
            for child in node.children:
                if isinstance(child, Tree):
                    stack.append((child, depth + 1))
                elif depth + 1 > best:
                    best = depth + 1
        return best

    # -- text forms ----------------------------------------------------------

    def bracketed(self) -> str:
        """The tree on one line, `(S a (S a b) b)`; its length grows linearly with the tree."""
        parts: list[str] = []
        # None on the stack closes a node.
        stack: list[Child | None] = [self]
        while stack:
            item = stack.pop()
            if item is None:
                parts.append(")")
            elif isinstance(item, Tree):
                if parts:
                    parts.append(" ")
                parts.append("(")
                parts.append(quote_token(item.label))
                stack.append(None)
                stack.extend(reversed(item.children))
            else:
                parts.append(" ")
                parts.append(quote_token(item))
        return "".join(parts)

    def __str__(self) -> str:
        return self.bracketed()

    def __repr__(self) -> str:
        parts: list[str] = []
        stack: list[Child | _Text] = [self]
        while stack:
            item = stack.pop()
            if isinstance(item, _Text):
                parts.append(item.text)
            elif isinstance(item, Tree):
                parts.append(f"Tree({item.label!r}, (")
                # A one-element tuple needs its comma.
                stack.append(_Text(",))" if len(item.children) == 1 else "))"))
                for index in range(len(item.children) - 1, -1, -1):
                    stack.append(item.children[index])
                    if index:
                        stack.append(_Text(", "))
            else:
                parts.append(repr(item))
        return "".join(parts)

    def pretty(self) -> str:
        """The tree drawn with box-drawing characters, one node per line."""
        lines: list[str] = [self.label]
        frames: list[tuple[Child, str, bool]] = [
            (child, "", last) for child, last in _children_last_first(self)
        ]
        while frames:
            item, prefix, last = frames.pop()
            label = item.label if isinstance(item, Tree) else leaf_text(item)
            lines.append(prefix + ("└── " if last else "├── ") + label)
            if isinstance(item, Tree):
                child_prefix = prefix + ("    " if last else "│   ")
                frames.extend(
                    (child, child_prefix, child_last) for child, child_last in _children_last_first(item)
                )
        return "\n".join(lines) + "\n"

    def to_dot(self) -> str:
        """The tree as a Graphviz digraph; children keep their left-to-right order."""
        lines = ["digraph derivation {", "  ordering=out;", "  node [shape=plaintext];"]
        counter = 0
        frames: list[tuple[Child, int | None]] = [(self, None)]
        while frames:
            item, parent = frames.pop()
            name = counter
            counter += 1
            if isinstance(item, Tree):
                lines.append(f'  n{name} [label="{_dot_escape(item.label)}"];')
                frames.extend((child, name) for child in reversed(item.children))
            else:
                lines.append(f'  n{name} [label="{_dot_escape(leaf_text(item))}", fontname="monospace"];')
            if parent is not None:
                lines.append(f"  n{parent} -> n{name};")
        lines.append("}")
        return "\n".join(lines) + "\n"

    def to_svg(self) -> str:
        """The tree drawn as an SVG document: labels joined to their children by edges."""
        return drawing.svg(_drawing_boxes(self))

    def _repr_html_(self) -> str:
        """The notebook view: the SVG drawing, or the bracketed form for a tree too large to draw."""
        if any(index >= drawing.MAX_NODES for index, _ in enumerate(self._events())):
            return drawing.summary_html(self.bracketed(), self.height())
        return f'<div class="grammar-engine-tree" style="overflow-x:auto">{self.to_svg()}</div>'

    # -- NLTK ----------------------------------------------------------------

    def to_nltk(self) -> Any:
        """The same tree as an `nltk.Tree` (needs NLTK: `pip install grammar-engine[nltk]`)."""
        try:
            import nltk
        except ImportError as error:
            raise ImportError(
                "Tree.to_nltk needs NLTK; install it with `pip install grammar-engine[nltk]`"
            ) from error
        # Post-order: each node is built once all its children are.
        done: list[Any] = []
        stack: list[tuple[Tree, bool]] = [(self, False)]
        while stack:
            node, expanded = stack.pop()
            if expanded:
                count = sum(1 for child in node.children if isinstance(child, Tree))
                built = iter(done[len(done) - count:]) if count else iter(())
                children = [next(built) if isinstance(child, Tree) else child for child in node.children]
                del done[len(done) - count:]
                done.append(nltk.Tree(node.label, children))
            else:
                stack.append((node, True))
                stack.extend((child, False) for child in reversed(node.children) if isinstance(child, Tree))
        return done[0]


_set_label = Tree.__dict__["label"].__set__
_set_children = Tree.__dict__["children"].__set__
_set_start = Tree.__dict__["_start"].__set__
_set_end = Tree.__dict__["_end"].__set__
_set_log2 = Tree.__dict__["_log2"].__set__


def node(label: Label, children: tuple[Child, ...], start: int, end: int) -> Tree:
    """A node with its span given, children taken as they are (no checks)."""
    tree = object.__new__(Tree)
    _set_label(tree, label)
    _set_children(tree, children)
    _set_start(tree, start)
    _set_end(tree, end)
    return tree


def _unflatten(items: list[tuple[str, int, int, int] | str], log2: float | None = None) -> Tree:
    """The tree `Tree.__reduce__` flattened, built back bottom up without recursion."""
    labels: dict[str, Label] = {}
    # Open nodes: (label, children wanted, start, end, children so far).
    open_nodes: list[tuple[Label, int, int, int, list[Child]]] = []
    result: Tree | None = None
    for item in items:
        built: Child
        if isinstance(item, str):
            built = item
        else:
            text, count, start, end = item
            label = labels.get(text)
            if label is None:
                label = labels[text] = Label(text)
            if count:
                open_nodes.append((label, count, start, end, []))
                continue
            built = node(label, (), start, end)
        while True:
            if not open_nodes:
                if not isinstance(built, Tree):
                    raise ValueError("a flattened tree must start with a node")
                result = built
                break
            children = open_nodes[-1][4]
            children.append(built)
            label, count, start, end, _ = open_nodes[-1]
            if len(children) < count:
                break
            open_nodes.pop()
            built = node(label, tuple(children), start, end)
    if result is None or open_nodes:
        raise ValueError("a flattened tree ended early")
    return result if log2 is None else result.with_logprob(log2)


def _ordered_pos(tree: Tree) -> list[tuple[str, str]]:
    pairs: list[tuple[str, str]] = []
    stack: list[tuple[Child, str]] = [(tree, "")]
    while stack:
        item, parent = stack.pop()
        if isinstance(item, Tree):
            label = str.__str__(item.label)
            stack.extend((child, label) for child in reversed(item.children))
        else:
            pairs.append((item, parent))
    return pairs


@dataclass(frozen=True, slots=True)
class _Text:
    """Literal text on a serialiser's stack, told apart from leaf strings."""

    text: str


def _drawing_boxes(tree: Tree) -> drawing.Box:
    """What `drawing` draws of the tree: labels, quoted leaves, marks for empty ones."""
    root = drawing.Box(str.__str__(tree.label), "node")
    stack: list[tuple[Tree, drawing.Box]] = [(tree, root)]
    while stack:
        node, box = stack.pop()
        depth = box.depth + 1
        if not node.children:
            box.children.append(drawing.Box(drawing.EMPTY, "empty", depth))
        for child in node.children:
            if isinstance(child, Tree):
                sub = drawing.Box(str.__str__(child.label), "node", depth)
                stack.append((child, sub))
            elif child == "":
                sub = drawing.Box(drawing.EMPTY, "empty", depth)
            else:
                sub = drawing.Box(leaf_text(child), "leaf", depth)
            box.children.append(sub)
    return root


def _children_last_first(node: Tree) -> list[tuple[Child, bool]]:
    """(child, is last child) pairs, last child first, ready to push on a stack."""
    count = len(node.children)
    return [(child, index == count - 1) for index, child in enumerate(node.children)][::-1]


def _dot_escape(text: str) -> str:
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
