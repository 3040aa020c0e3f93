"""Which nonterminals derive text as the engine reads a grammar, on grammars of any size and order."""

from __future__ import annotations

import subprocess
import sys

from hypothesis import given, settings, strategies as st

from grammar_engine.grammar.symbols import engine_productive as productive_symbols

NAMES = ["S", "A", "B", "C", "a", "b", "ab", ""]


def _fixpoint(productions, terminals):
    # The definition, applied until nothing changes.
    productive: set[str] = set()
    changed = True
    while changed:
        changed = False
        for lhs, rhs in productions:
            if lhs in productive:
                continue
            if len(rhs) == 1:
                ok = len(rhs[0]) == 1
            else:
                ok = len(rhs) >= 2 and all(
                    len(s) == 1 if s in terminals else s in productive for s in rhs
                )
            if ok:
                productive.add(lhs)
                changed = True
    return productive


@settings(max_examples=300, deadline=None)
@given(
    st.lists(st.tuples(st.sampled_from(NAMES), st.lists(st.sampled_from(NAMES), max_size=4)), max_size=10),
    st.frozensets(st.sampled_from(NAMES)),
)
def test_productive_symbols_match_the_definition(productions, terminals):
    assert productive_symbols(productions, terminals) == _fixpoint(productions, terminals)


def test_a_long_chain_listed_outermost_first_is_found_whole():
    # Each production needs the next one's nonterminal: a pass in list order finds one per pass.
    count = 5_000
    chain = [(f"N{i}", ["a", f"N{i + 1}"]) for i in range(count)] + [(f"N{count}", ["a", "a"])]
    assert len(productive_symbols(chain, frozenset({"a"}))) == count + 1
    assert productive_symbols(chain[:-1], frozenset({"a"})) == set()


def test_induction_with_an_alphabet_set_is_the_same_every_run():
    script = (
        "import warnings; warnings.simplefilter('ignore')\n"
        "from grammar_engine import induce\n"
        "r = induce(['abcd', 'dcba', 'abab', 'cdcd', 'acbd', 'bdac'] * 3, alphabet=set('abcd'))\n"
        "print(r.alphabet, str(r.grammar))\n"
    )
    outputs = {
        subprocess.run(
            [sys.executable, "-c", script],
            env={**__import__("os").environ, "PYTHONHASHSEED": str(seed)},
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        for seed in (1, 2, 3, 4)
    }
    assert len(outputs) == 1
