"""Trees built natively from tags agree with a plain recursive reading of the same
tags through the same recipes, on random grammars with empty, unit, cut and
spelled-out productions; every node's span covers its own characters."""

from __future__ import annotations

import random

import _engine
import pytest

from grammar_engine.grammar import engine_form as forms
from grammar_engine.grammar.engine_form import engine_form
from grammar_engine.grammar.tree import Tree

from .test_engine_form import _assert_spans_fit


def _reference_tree(form, tags, text):
    """The old reading, recursive: small trees only."""
    position = {"tag": 0, "char": 0}

    def next_tag():
        position["tag"] += 1
        return tags[position["tag"] - 1]

    def char(symbol):
        assert text[position["char"]] == symbol
        position["char"] += 1
        return symbol

    def splice(out, items):
        for item in items:
            if isinstance(item, forms._NestedPrebuilt):
                splice(out, item.items)
            else:
                out.append(item)

    def fill(recipe, children):
        out, taken = [], 0
        for item in recipe.items:
            if item is None:
                child = children[taken]
                taken += 1
                out.extend(child) if isinstance(child, list) else out.append(child)
            elif isinstance(item, int):
                out.append("".join(children[taken : taken + item]))
                taken += item
            else:
                splice(out, item)
        return out if recipe.label is None else [Tree(recipe.label, out)]

    def rule(expected):
        tag = next_tag()
        lhs, rhs = form.productions[tag]
        assert lhs == expected
        if len(rhs) == 1:
            children = [char(rhs[0])]
        else:
            for _ in range(len(rhs) - 2):
                assert next_tag() == -1
            children = []
            for symbol in rhs:
                if symbol in form.terminals:
                    assert next_tag() == -1
                    children.append(char(symbol))
                else:
                    children.append(rule(symbol))
        recipe, chain = form._recipes[tag]
        items = fill(recipe, children)
        while chain is not None:
            recipe, chain = chain
            items = fill(recipe, [items])
        return items

    (tree,) = rule(form.start)
    return tree


def _random_grammar(rng):
    names = ["S", "A", "B", "C"]
    terminals = {"a", "b", "", "ab", "ba"}
    productions = []
    for name in names:
        for _ in range(rng.randint(1, 3)):
            rhs = tuple(rng.choice(names + sorted(terminals)) for _ in range(rng.randint(0, 6)))
            productions.append((name, rhs))
    productions += [("A", ("a",)), ("B", ("b",))]
    return productions, terminals


@pytest.mark.parametrize("cut", [False, True])
def test_native_trees_match_the_plain_reading_on_random_grammars(monkeypatch, cut):
    if cut:
        monkeypatch.setattr(forms, "_MAX_OPTIONAL", 0)
    rng = random.Random(11 + cut)
    compared = 0
    for _ in range(200):
        productions, terminals = _random_grammar(rng)
        form = engine_form(productions, terminals, "S", normalize=True)
        for _ in range(12):
            text = "".join(rng.choice("ab") for _ in range(rng.randint(1, 8)))
            tags = _engine.parse_cnf(text, form.cnf_rules, form.start)
            if tags is None:
                continue
            tree = form.tree(tags, text)
            assert tree == _reference_tree(form, tags, text), (productions, text)
            _assert_spans_fit(tree, text)
            compared += 1
    assert compared > 60


def test_bad_plans_and_arguments_are_refused():
    import _grammar_toolkit as toolkit

    form = engine_form([("S", ("a", "b"))], {"a", "b"}, "S", normalize=True)
    plan = form._tree_plan
    with pytest.raises(TypeError):
        toolkit.build_tree(plan, [0, -1, -1], b"ab")
    with pytest.raises(TypeError):
        toolkit.build_tree(plan, ["0"], "ab")
    with pytest.raises(ValueError):
        toolkit.build_tree(object(), [0], "ab")
    with pytest.raises(TypeError):
        toolkit.tree_plan([], ["S"], 0, int)  # not a tree type with slots
    with pytest.raises(ValueError):
        toolkit.tree_plan([(5, [], [], [(None, [])])], ["S"], 0, Tree)  # lhs names nothing
    assert isinstance(toolkit.build_tree(plan, [0], "ab"), str)  # tags end early: a message
