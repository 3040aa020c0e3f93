"""The SVG drawing of trees: edges for every parent-child pair, leaves in order,
awkward text escaped, and the bracketed form for trees too large to draw."""

from __future__ import annotations

import xml.etree.ElementTree as ElementTree

from grammar_engine.grammar import drawing
from grammar_engine.grammar.tree import Tree

SVG = "{http://www.w3.org/2000/svg}"


def _drawn(tree):
    root = ElementTree.fromstring(tree.to_svg())
    texts = [(float(t.get("x")), float(t.get("y")), t.text) for t in root.iter(SVG + "text")]
    lines = list(root.iter(SVG + "line"))
    return root, texts, lines


def test_every_node_leaf_and_empty_mark_is_drawn_with_an_edge_to_its_parent():
    tree = Tree("S", (Tree("A", ("a", "<&>")), Tree("E", ()), Tree("B", ("",)), "b"))
    root, texts, lines = _drawn(tree)
    shown = [text for _, _, text in texts]
    # S A 'a' '<&>' E ε B ε 'b': nine boxes, eight edges.
    assert sorted(shown) == sorted(["S", "A", "'a'", "'<&>'", "E", "ε", "B", "ε", "'b'"])
    assert len(lines) == len(texts) - 1
    assert float(root.get("width")) > 0 and float(root.get("height")) >= 3 * drawing.LEVEL_HEIGHT
    # Leaves keep their left-to-right order, and each edge runs downwards.
    by_text = {text: (x, y) for x, y, text in texts}
    assert by_text["'a'"][0] < by_text["'<&>'"][0] < by_text["'b'"][0]
    assert all(float(line.get("y1")) < float(line.get("y2")) for line in lines)
    # A parent is centred over its children.
    assert abs(by_text["A"][0] - (by_text["'a'"][0] + by_text["'<&>'"][0]) / 2) < 1e-6


def test_siblings_never_overlap():
    tree = Tree("S", (Tree("Long-label-here", ("x",)), Tree("T", ("a-much-longer-leaf", "y")), "z"))
    _, texts, _ = _drawn(tree)
    rows = {}
    for x, y, text in texts:
        rows.setdefault(y, []).append((x, len(text) * drawing.CHAR_WIDTH))
    for row in rows.values():
        row.sort()
        for (x1, w1), (x2, w2) in zip(row, row[1:]):
            assert x1 + w1 / 2 <= x2 - w2 / 2, row


def test_the_notebook_view_draws_small_trees_and_summarises_large_ones():
    small = Tree("S", ("a", "b"))
    assert "<svg" in small._repr_html_()
    deep = Tree("S", ("x",))
    for _ in range(100_000):
        deep = Tree("S", ("a", deep, "b"))
    view = deep._repr_html_()
    assert "<svg" not in view and "(S a (S a" in view and len(view) < 2 * drawing.SUMMARY_CHARACTERS + 500
    assert "100,002 high" in view
