"""The whole induction: pair counts, candidates, pruning, selection and the result dict.

Only the winning candidate is visible, so most cases pick a test corpus that makes
the candidate under test win: a test corpus of many one-character strings favours
"chain" (its S -> c rules parse them, "wrap" has no one-symbol rule).
"""

import math

import pytest
from hypothesis import given, strategies as st

import _engine
import _grammar_toolkit as _toolkit
from tests.support import reference_induction as model

TRAIN = ["ab", "aabb", "aaabbb", "ab", "aab"]
TEST = ["aabb", "ab", "abab"]
MANY_A = ["a"] * 40


def S(*rhs):
    return ("S", list(rhs))


def test_worked_example():
    result = _engine.induce_full(TRAIN, TEST, ["a", "b"])
    assert result == {
        "strategy": "wrap",
        "bpc": 2.751,
        "grammar": ["S->aSb", "S->ab", "S->SS"],
        "productions": [S("a", "S", "b"), S("a", "b"), S("S", "S")],
    }
    assert list(result) == ["strategy", "bpc", "grammar", "productions"]
    assert type(result["bpc"]) is float
    assert all(type(p) is tuple for p in result["productions"])


# Uses per production on TRAIN are 2, 1, 0, 3, 2, 0, 0, 1, 0 (total 9): only S -> bbS,
# long and never used, goes; S -> abS (1/9) and the unused short ones stay.
PRUNED_CHAIN = [S("a", "b"), S("a", "b", "S"), S("a", "a"), S("a", "a", "S"),
                S("b", "b"), S("a"), S("b"), S("S", "S")]


def test_worked_example_chain_is_pruned_and_scores_higher():
    assert _engine.grammar_bpc(PRUNED_CHAIN, TEST, {"a", "b"}, "S")["bpc_with_lib"] == 5.761
    result = _engine.induce_full(TRAIN, MANY_A, ["a", "b"])
    assert result["strategy"] == "chain"
    assert result["productions"] == PRUNED_CHAIN
    assert result["bpc"] == 1.2


@pytest.mark.parametrize(
    "corpus_train, corpus_test, strategy, productions",
    [
        # boundary and bigram (a, b) both 3: the pair is taken
        (["ab", "ab", "aabb"], ["aabb"], "wrap", [S("a", "S", "b"), S("a", "b"), S("S", "S")]),
        # both 2: not taken
        (["ab", "aabb"], ["aabb"], "wrap", [S("S", "S")]),
        # boundary 5 but bigram 2
        (["axb", "ayb", "azb", "ab", "ab"], ["ab"], "wrap", [S("S", "S")]),
        # bigram 3 but boundary 2
        (["ab", "ab", "xaby"], ["ab"], "wrap", [S("S", "S")]),
        # chain at 3 takes the pair; S -> abS, never used, is pruned
        (["ab"] * 3, MANY_A, "chain", [S("a", "b"), S("a"), S("b"), S("S", "S")]),
        (["ab"] * 2, MANY_A, "chain", [S("a"), S("b"), S("S", "S")]),
    ],
)
def test_pair_counts_qualify_from_three(corpus_train, corpus_test, strategy, productions):
    result = _engine.induce_full(corpus_train, corpus_test, ["a", "b"])
    assert (result["strategy"], result["productions"]) == (strategy, productions)


@pytest.mark.parametrize(
    "ababs, abs_, kept",
    [(1, 98, True), (1, 99, False), (2, 196, True), (2, 197, False)],
)
def test_long_production_needs_one_hundredth_of_uses(ababs, abs_, kept):
    # Each "abab" uses S -> abS once and S -> ab once; each "ab" uses S -> ab.
    result = _engine.induce_full(["abab"] * ababs + ["ab"] * abs_, MANY_A, ["a", "b"])
    assert result["strategy"] == "chain"
    assert (S("a", "b", "S") in result["productions"]) is kept
    assert len(result["productions"]) == 4 + kept


PAIRS = ["bc", "de", "fg", "hi", "jk"]


@pytest.mark.parametrize(
    "last_two, sixth",
    [
        ((["lm"] * 4, ["no"] * 3), "lm"),  # the seventh has the lowest count
        ((["no"] * 4, ["lm"] * 4), "no"),  # equal counts: the first counted is taken
    ],
)
def test_chain_takes_six_pairs(last_two, sixth):
    train = [p for count, p in zip(range(9, 4, -1), PAIRS) for _ in range(count)]
    train += last_two[0] + last_two[1]
    # No character but "a" is a terminal, so nothing parses and nothing is pruned.
    result = _engine.induce_full(train, MANY_A, ["a"])
    expected = []
    for a, b in PAIRS + [sixth]:
        expected += [S(a, b), S(a, b, "S")]
    assert result["strategy"] == "chain"
    assert result["productions"] == expected + [S("a"), S("S", "S")]


@pytest.mark.parametrize(
    "corpus_train, corpus_test, alphabet",
    [
        ([], [], []),
        (["ab"] * 3, [], ["a", "b"]),
        (["ab"] * 3, ["", ""], ["a", "b"]),
    ],
)
def test_no_test_text_chooses_nothing(corpus_train, corpus_test, alphabet):
    result = _engine.induce_full(corpus_train, corpus_test, alphabet)
    assert result == {"strategy": "", "bpc": math.inf, "grammar": [], "productions": []}


@pytest.mark.parametrize(
    "alphabet, productions, grammar",
    [
        (["", "a"], [S(""), S("a"), S("S", "S")], ["S->", "S->a", "S->SS"]),
        (["ab", "a"], [S("ab"), S("a"), S("S", "S")], ["S->ab", "S->a", "S->SS"]),
        (["a", "a"], [S("a"), S("a"), S("S", "S")], ["S->a", "S->a", "S->SS"]),
    ],
)
def test_alphabet_entries_become_rules_whole(alphabet, productions, grammar):
    result = _engine.induce_full([], MANY_A, alphabet)
    bpc = _engine.grammar_bpc(productions, MANY_A, set(alphabet), "S")["bpc_with_lib"]
    assert result == {"strategy": "chain", "bpc": bpc, "grammar": grammar, "productions": productions}


def test_equal_scores_keep_wrap():
    # No terminals: nothing parses, and both candidates cost 13 bits to write.
    wrap = [S("a", "S", "b"), S("a", "b"), S("S", "S")]
    chain = [S("a", "b"), S("a", "b", "S"), S("S", "S")]
    assert _engine.grammar_bpc(chain, ["ab"], set(), "S")["bpc_with_lib"] == 7.5
    result = _engine.induce_full(["ab"] * 3, ["ab"], [])
    assert (result["strategy"], result["bpc"], result["productions"]) == ("wrap", 7.5, wrap)


@pytest.mark.parametrize(
    "corpus_train, corpus_test, alphabet, expected",
    [
        # characters outside the alphabet are counted and used like any other
        (["xy"] * 3, ["xy"], ["a"], ("wrap", 9.5474, ["S->xSy", "S->xy", "S->SS"])),
        # a four-byte character is one symbol; lengths are scored in bytes
        (["é😀"] * 3, ["é😀"], ["é", "😀"], ("wrap", 2.0, ["S->é😀", "S->SS"])),
        # corpus letters spelled "S" are the start symbol once in the rules
        (["SS"] * 3, ["SS"], ["S"], ("wrap", 5.1699, ["S->SS", "S->SS"])),
        (["aSb"] * 3, ["aSb", "ab"], ["a", "b"], ("wrap", 2.2, ["S->SS"])),
        # an empty training corpus leaves "wrap" with S -> SS alone
        ([], ["ab"], ["a", "b"], ("wrap", 4.0, ["S->SS"])),
    ],
)
def test_unusual_corpora(corpus_train, corpus_test, alphabet, expected):
    result = _engine.induce_full(corpus_train, corpus_test, alphabet)
    assert (result["strategy"], result["bpc"], result["grammar"]) == expected
    assert result == model.induce_full(corpus_train, corpus_test, alphabet)


def test_repeated_calls_give_equal_results():
    # Many pairs of equal count, so the ranking order matters.
    train = ["ab", "ba", "bc", "cb", "ca", "ac", "aa", "bb"] * 3 + ["abcabc"] * 2
    args = (train, ["abc", "cab", "a", "b"], ["a", "b", "c"])
    first, second = _engine.induce_full(*args), _engine.induce_full(*args)
    assert first == second == model.induce_full(*args)
    assert list(first) == list(second) == ["strategy", "bpc", "grammar", "productions"]


POOLS = ["ab", "abc", "abS", "aé😀", "a \u0301"]
ODD_SYMBOLS = ["S", "", "ab", "x"]


@st.composite
def induction_inputs(draw):
    pool = draw(st.sampled_from(POOLS))
    words = st.text(alphabet=pool, max_size=5)
    train = draw(st.lists(words, max_size=6)) * draw(st.integers(1, 4))
    alphabet = draw(st.lists(st.sampled_from(list(pool) + ODD_SYMBOLS), max_size=5))
    test = draw(st.lists(words, max_size=4))
    singles = [c for c in alphabet if c in list(pool)]
    if singles:  # many one-character strings favour "chain"
        test += [draw(st.sampled_from(singles))] * draw(st.sampled_from([0, 5, 40]))
    return train, test, alphabet


@given(induction_inputs())
def test_matches_plain_model(inputs):
    result = _engine.induce_full(*inputs)
    expected = model.induce_full(*inputs)
    assert result["bpc"] == pytest.approx(expected["bpc"], abs=1e-9)
    assert {**result, "bpc": None} == {**expected, "bpc": None}


# A floor under the scores of a candidate's prunings lets the pipeline skip pruning
# a candidate that cannot win; it must never exceed what a pruning really scores.

FLOOR_POOLS = ["ab", "abc", "abS", "aé"]


def derived_string(draw, productions, terminals, symbol, depth=6):
    """A string `symbol` derives, read as the parser does (a right-hand side of one
    symbol is that character; in a longer one terminals are characters and other
    symbols derive further), or None when the drawn choices lead nowhere."""
    options = [rhs for lhs, rhs in productions if lhs == symbol]
    if not options or depth == 0:
        return None
    rhs = draw(st.sampled_from(options))
    if len(rhs) == 1:
        return rhs[0] if len(rhs[0]) == 1 else None
    parts = []
    for part in rhs:
        text = part if part in terminals else derived_string(draw, productions, terminals, part, depth - 1)
        if text is None or len(text) != 1 and part in terminals:
            return None
        parts.append(text)
    return "".join(parts)


@st.composite
def pruning_cases(draw):
    pool = draw(st.sampled_from(FLOOR_POOLS))
    words = st.text(alphabet=pool, min_size=1, max_size=8)
    terminals = frozenset(draw(st.lists(st.sampled_from(list(pool) + ["S", "", "ab"]), max_size=5)))
    if draw(st.booleans()):
        train = draw(st.lists(words, max_size=8)) * 3
        candidates = _toolkit.candidates(_toolkit.pair_stats(train), sorted(terminals))
        productions = draw(st.sampled_from(candidates))[1]
    else:
        symbol = st.sampled_from(list(pool) + ["S", "A", "", "_AUX1"])
        productions = draw(st.lists(st.tuples(st.sampled_from(["S", "A", ""]), st.lists(symbol, min_size=1, max_size=3)),
                                    min_size=1, max_size=8))
    # A start the conversion might also name one of its own symbols.
    start = draw(st.sampled_from(["S", "S", "A", "_AUX1"]))
    test = draw(st.lists(words, max_size=4))
    # Strings the grammar derives, so that derivations, not failures, decide the floor.
    for _ in range(draw(st.integers(0, 12))):
        derived = derived_string(draw, productions, terminals, start)
        if derived:
            test.append(derived)
    kept = [p for p in productions if len(p[1]) <= 2 or draw(st.booleans())]
    return productions, kept, terminals, start, test


@given(pruning_cases())
def test_no_pruning_scores_below_the_floor(case):
    productions, kept, terminals, start, test = case
    counts = _toolkit.floor_counts(productions, terminals, start, test)
    assert counts[0] == _toolkit.derivation_counts(productions, terminals, start, test)
    floor = _toolkit.pruning_floor(productions, terminals, start, counts)
    for grammar in (productions, kept):
        bpc = _engine.grammar_bpc(grammar, test, set(terminals), start)["bpc_with_lib"]
        assert not _toolkit.cannot_beat(floor, bpc)


def test_floor_counts_the_ends_of_derivations():
    # Every use of S -> a S b or S -> a b ends with b: two uses of five can share
    # nothing but b, so the derivations are bounded only by how the b's fall.
    wrap = [S("a", "S", "b"), S("a", "b"), S("S", "S"), S("c", "d")]
    counts = _toolkit.floor_counts(wrap, {"a", "b", "c", "d"}, "S", ["aabb", "ab", "cd", "ba"])
    assert counts == (([1, 2, 0, 1], 1, 2, 10), 8, [3, 1])
    lines = ["ab", "cd"] * 50 + ["xy"]
    counts = _toolkit.floor_counts(wrap, {"a", "b", "c", "d"}, "S", lines)
    # Library: three productions of two symbols at log2(4 + 1 + 1) bits each; "xy"
    # spelled at 2 bits a byte; 100 uses ending half with b, half with d: 100 bits.
    library = 3 * (2 * math.log2(6) + 2)
    assert _toolkit.pruning_floor(wrap, {"a", "b", "c", "d"}, "S", counts) == pytest.approx((library + 4 + 100) / 202)
    assert _engine.grammar_bpc(wrap, lines, {"a", "b", "c", "d"}, "S")["bpc_with_lib"] == pytest.approx(
        (library + 3 * math.log2(6) + 2 + 4 + 100) / 202, abs=1e-4)
    # A production whose use does not end with its own character gives no such bound:
    # here the few c's would otherwise seem to leave most characters underived.
    chain = [S("a", "b", "S"), S("c")]
    lines = ["ababc"] * 10
    counts = _toolkit.floor_counts(chain, {"a", "b", "c"}, "S", lines)
    floor = _toolkit.pruning_floor(chain, {"a", "b", "c"}, "S", counts)
    assert floor == pytest.approx((math.log2(5) + 2) / 50)
    assert floor < _engine.grammar_bpc(chain, lines, {"a", "b", "c"}, "S")["bpc_with_lib"]
    # Nor does a grammar with the empty symbol, under which the walk reports no uses.
    hidden = [S("a", "", "b"), ("", ["c"])]
    lines = ["acb"] * 10
    counts = _toolkit.floor_counts(hidden, {"a", "b", "c"}, "S", lines)
    floor = _toolkit.pruning_floor(hidden, {"a", "b", "c"}, "S", counts)
    assert floor < _engine.grammar_bpc(hidden, lines, {"a", "b", "c"}, "S")["bpc_with_lib"]
    # Nor one whose start the conversion may take for its own symbol: in the whole
    # grammar "_AUX1" stands for a, in the pruning for d.
    clash = [S("a", "b", "c"), S("d", "e")]
    counts = _toolkit.floor_counts(clash, {"a", "b", "c", "d", "e"}, "_AUX1", ["d"] * 5)
    floor = _toolkit.pruning_floor(clash, {"a", "b", "c", "d", "e"}, "_AUX1", counts)
    pruned = _engine.grammar_bpc(clash[1:], ["d"] * 5, {"a", "b", "c", "d", "e"}, "_AUX1")["bpc_with_lib"]
    assert not _toolkit.cannot_beat(floor, pruned)
