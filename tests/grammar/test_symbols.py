"""Which nonterminals derive text as the engine reads a grammar, on grammars of any size and order."""

from __future__ import annotations

from hypothesis import given, settings, strategies as st

from grammar_engine.grammar.symbols import engine_productive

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
    assert engine_productive(productions, terminals) == _fixpoint(productions, terminals)


def test_a_long_chain_listed_outermost_first_is_found_whole():
    # Each production needs the next one's nonterminal: a pass in list order finds one per pass.
    count = 5_000
    chain = [(f"N{i}", ["a", f"N{i + 1}"]) for i in range(count)] + [(f"N{count}", ["a", "a"])]
    assert len(engine_productive(chain, frozenset({"a"}))) == count + 1
    assert engine_productive(chain[:-1], frozenset({"a"})) == set()
