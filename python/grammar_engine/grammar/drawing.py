"""Trees drawn as SVG: labels joined to their children by edges, leaves in a
monospace face below their node, for notebooks (`Tree._repr_html_`) and files
(`Tree.to_svg()`).

Each subtree gets a box as wide as its widest level; children sit side by side
under their parent, which is centred over them. Leaves are written as the grammar
notation quotes terminals; an empty leaf and a node without children show a grey
ε. Everything is one monospace face, so a text's width follows from its length.
The drawing is built without recursion, from `Box`es the tree module makes. Past
`MAX_NODES` nodes, a drawing would be too wide to read: the notebook view shows the
bracketed form instead (`summary_html`).
"""

from __future__ import annotations

import html
from dataclasses import dataclass, field

__all__ = ["Box", "EMPTY", "MAX_NODES", "SUMMARY_CHARACTERS", "svg", "summary_html"]

# Beyond this many nodes and leaves the notebook view is the bracketed form.
MAX_NODES = 400
# The bracketed form shown instead is cut after this many characters.
SUMMARY_CHARACTERS = 2000

FONT_SIZE = 13
CHAR_WIDTH = FONT_SIZE * 0.6  # of a monospace face
LEVEL_HEIGHT = 44
GAP = 10
MARGIN = 8
EMPTY = "ε"


@dataclass
class Box:
    """One thing drawn: a node's label, a leaf as quoted, or the mark of an empty one."""

    text: str
    kind: str  # "node", "leaf" or "empty"
    depth: int = 0
    children: list[Box] = field(default_factory=list)
    width: float = 0.0
    x: float = 0.0  # centre


def _post_order(root: Box) -> list[Box]:
    order: list[Box] = []
    stack = [root]
    while stack:
        box = stack.pop()
        order.append(box)
        stack.extend(box.children)
    order.reverse()
    return order


def _layout(root: Box) -> tuple[float, int]:
    """Widths bottom up, then centres top down; the drawing's width and depth."""
    order = _post_order(root)
    for box in order:
        own = len(box.text) * CHAR_WIDTH + GAP
        below = sum(child.width for child in box.children)
        box.width = max(own, below)
    # Each box gets a slot (its centre), parents before children; children's slots
    # sit side by side, centred in the parent's.
    root.x = MARGIN + root.width / 2
    for box in reversed(order):
        left = box.x - sum(child.width for child in box.children) / 2
        for child in box.children:
            child.x = left + child.width / 2
            left += child.width
    # Then each parent moves over the middle of its outer children, children first,
    # as far as its own label stays inside its slot.
    for box in order:
        if box.children:
            own = len(box.text) * CHAR_WIDTH + GAP
            low, high = box.x - box.width / 2 + own / 2, box.x + box.width / 2 - own / 2
            middle = (box.children[0].x + box.children[-1].x) / 2
            box.x = min(max(middle, low), high)
    return root.width + 2 * MARGIN, max(box.depth for box in order)


def svg(root: Box) -> str:
    """The boxes under `root` drawn as an SVG document: labels, edges, leaves."""
    width, depth = _layout(root)
    height = (depth + 1) * LEVEL_HEIGHT
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width:.0f}" height="{height:.0f}" '
        f'viewBox="0 0 {width:.0f} {height:.0f}" font-family="monospace" font-size="{FONT_SIZE}" '
        'text-anchor="middle">',
        '<g stroke="#888" stroke-width="1">',
    ]
    texts: list[str] = []
    for box in _post_order(root):
        y = box.depth * LEVEL_HEIGHT + FONT_SIZE + 6
        if box.kind == "node":
            style = 'font-weight="bold" fill="#1a4480"'
        elif box.kind == "leaf":
            style = 'fill="#2e7d32"'
        else:
            style = 'fill="#999"'
        texts.append(f'<text x="{box.x:.1f}" y="{y}" {style}>{html.escape(box.text)}</text>')
        for child in box.children:
            child_y = child.depth * LEVEL_HEIGHT + 4
            parts.append(
                f'<line x1="{box.x:.1f}" y1="{y + 5}" x2="{child.x:.1f}" y2="{child_y}"/>'
            )
    parts.append("</g>")
    parts.extend(texts)
    parts.append("</svg>")
    return "".join(parts)


def summary_html(bracketed: str, height: int) -> str:
    """The notebook view of a tree too large to draw: its bracketed form, cut short."""
    shown = bracketed[:SUMMARY_CHARACTERS]
    more = len(bracketed) - len(shown)
    tail = f" … ({more:,} more characters)" if more else ""
    return (
        '<div class="grammar-engine-tree">'
        f"<div><i>a tree of more than {MAX_NODES:,} nodes and leaves, {height:,} high; "
        "bracketed:</i></div>"
        f'<pre style="white-space:pre-wrap;word-break:break-all">{html.escape(shown)}{html.escape(tail)}</pre>'
        "</div>"
    )
