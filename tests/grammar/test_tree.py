"""Derivation trees: the text forms, structural equality and the NLTK round trip."""

from __future__ import annotations

import sys

import pytest

from grammar_engine.grammar.tree import NLTK_FROMSTRING_ARGS, Tree

AWKWARD = ["(", ")", " ", "", '"', "\\", "a b", "\n", "'", "é", "(x)"]


def sample():
    return Tree("S", ("a", Tree("S", ("a", "b")), "b"))


def awkward():
    # Leaves and labels that plain bracketing cannot hold, an empty node, and an empty leaf.
    nodes = tuple(Tree(f"N{index}", (leaf,)) for index, leaf in enumerate(AWKWARD))
    return Tree("S", nodes + (Tree("E", ()), Tree("a b", ("x",))))


def test_bracketed_form():
    assert sample().bracketed() == "(S a (S a b) b)"
    assert str(sample()) == "(S a (S a b) b)"
    assert Tree("E", ()).bracketed() == "(E)"
    text = awkward().bracketed()
    assert "\n" not in text
    assert '(N0 "(")' in text and '(N3 "")' in text and '("a b" x)' in text


def test_bracketed_round_trip_through_nltk():
    nltk = pytest.importorskip("nltk")
    assert nltk.Tree.fromstring(sample().bracketed()) == sample().to_nltk()
    for tree in (sample(), awkward()):
        assert nltk.Tree.fromstring(tree.bracketed(), **NLTK_FROMSTRING_ARGS) == tree.to_nltk()


def test_equality_hash_and_repr():
    tree = awkward()
    copy = eval(repr(tree), {"Tree": Tree})
    assert copy == tree and hash(copy) == hash(tree) and copy is not tree
    assert Tree("S", ("a",)) != Tree("S", (Tree("a", ()),))
    assert Tree("S", ("a",)) != Tree("S", ("a", "b"))
    assert Tree("S", ["a"]).children == ("a",)
    with pytest.raises(TypeError):
        Tree("S", (1,))
    with pytest.raises(AttributeError):
        tree.label = "T"


def test_deep_trees_need_no_recursion():
    depth = 20_000

    def chain():
        tree = Tree("S", ("x",))
        for _ in range(depth):
            tree = Tree("S", ("a", tree, "b"))
        return tree

    first, second = chain(), chain()
    assert first == second and hash(first) == hash(second)
    assert first.height() == depth + 2  # the leaf counts, as in NLTK
    assert len(first.leaves()) == 2 * depth + 1
    assert len(first.bracketed()) == len("(S a ") * depth + len("(S x)") + len(" b)") * depth
    assert first.to_dot().count("->") == 3 * depth + 1
    assert len(first._repr_html_()) < 1000 * depth
    assert len(repr(first)) > 0
    nltk = pytest.importorskip("nltk")
    node, levels = first.to_nltk(), 0
    while len(node) == 3:  # NLTK's own walks recurse, so follow the middle child here
        node, levels = node[1], levels + 1
    assert levels == depth and node == nltk.Tree("S", ["x"])


def test_pretty_keeps_the_box_drawing():
    assert Tree("S", ("a", Tree("S", ("a", "b")), "b", Tree("E", ()), Tree("Q", ("'", "")))).pretty() == (
        "S\n"
        "├── 'a'\n"
        "├── S\n"
        "│   ├── 'a'\n"
        "│   └── 'b'\n"
        "├── 'b'\n"
        "├── E\n"
        "└── Q\n"
        "    ├── \"'\"\n"
        "    └── ''\n"
    )


def test_dot_and_html_escape_what_they_show():
    tree = Tree('<S "1">', ("&", '"', "\n"))
    dot = tree.to_dot()
    assert 'label="<S \\"1\\">"' in dot and "n0 -> n1;" in dot and "n0 -> n3;" in dot
    page = tree._repr_html_()
    assert "&lt;S &quot;1&quot;&gt;" in page and "&amp;" in page and "<S" not in page


def test_to_nltk_without_nltk_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "nltk", None)
    with pytest.raises(ImportError, match=r"grammar-engine\[nltk\]"):
        sample().to_nltk()


# -- the NLTK reading ---------------------------------------------------------


def test_label_is_a_str_and_callable():
    import json
    import pickle

    tree = sample()
    assert tree.label == "S" and tree.label() == "S" and type(tree.label()) is str
    assert hash(tree.label) == hash("S") and {tree.label: 1}["S"] == 1
    assert json.dumps({"label": tree.label}) == '{"label": "S"}'
    assert repr(tree.label) == "'S'" and str(tree.label) == "S" and type(str(tree.label)) is str
    restored = pickle.loads(pickle.dumps(tree.label))
    assert restored == "S" and restored() == "S"
    assert Tree(tree.label, ()).label() == "S"


def test_nltk_shaped_access_agrees_with_nltk():
    tree = Tree("S", (Tree("NP", ("the", " ", Tree("N", ("dog",)))), " ", Tree("V", ()), Tree("E", ("",))))
    assert tree[0].label == "NP" and tree[0, 2, 0] == "dog" and tree[()] is tree
    assert tree[1:] == tree.children[1:] and len(tree) == 4 and list(tree) == list(tree.children)
    assert bool(Tree("E", ())) and len(Tree("E", ())) == 0
    with pytest.raises(IndexError):
        tree[1, 0]  # " " is a leaf
    assert [node.label for node in tree.subtrees()] == ["S", "NP", "N", "V", "E"]
    assert [node.label for node in tree.subtrees(lambda node: not node.children)] == ["V"]
    assert tree.pos() == [("the", "NP"), (" ", "NP"), ("dog", "N"), (" ", "S"), ("", "E")]
    nltk = pytest.importorskip("nltk")
    mirror = tree.to_nltk()
    assert tree.height() == mirror.height() and tree.leaves() == mirror.leaves()
    assert tree.pos() == mirror.pos()
    assert [str(node.label) for node in tree.subtrees()] == [node.label() for node in mirror.subtrees()]
    for position in mirror.treepositions():
        mine, theirs = tree[position], mirror[position]
        assert (mine.label() if isinstance(mine, Tree) else mine) == (
            theirs.label() if isinstance(theirs, nltk.Tree) else theirs
        )


def test_hand_built_spans_count_from_the_root():
    tree = sample()
    assert tree.span == (0, 4) and tree[1].span == (0, 2)  # the subtree was built on its own
    assert Tree("E", ()).span == (0, 0) and Tree("W", ("dog", "")).span == (0, 3)


def test_trees_of_any_depth_pickle_copy_compare_and_print():
    import copy
    import pickle

    depth = 100_000
    tree = Tree("S", ("x",))
    for _ in range(depth):
        tree = Tree("S", ("a", tree, Tree("E", ()), "b"))
    for restored in (pickle.loads(pickle.dumps(tree)), copy.copy(tree), copy.deepcopy(tree)):
        assert restored == tree and hash(restored) == hash(tree)
    restored = pickle.loads(pickle.dumps(tree, protocol=0))
    node = restored
    while len(node) == 4:
        node = node[1]
    assert node == Tree("S", ("x",)) and node.label() == "S" and restored.span == tree.span
    assert str(restored).startswith("(S a (S a (S a") and repr(restored).startswith("Tree('S', ('a', Tree(")
