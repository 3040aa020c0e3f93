"""Probabilistic grammars: probabilities in the notation and from NLTK, the most
probable parse, the probability of a string, counts of derivations, sampling and
estimation, checked against NLTK's parsers and against brute force."""

from __future__ import annotations

import math
import random
import signal
import subprocess
import sys

import pytest

from bench.common.grammars.random_grammars import random_word_pcfg as random_pcfg
from grammar_engine import Grammar
from grammar_engine.grammar.weighted import ProductionIndex
from tests.support.tool import ENV, interruptible, needs_engine

nltk = pytest.importorskip("nltk")

pytestmark = needs_engine

TOY = """
S -> NP VP [1.0]
NP -> Det N [0.5] | NP PP [0.25] | 'John' [0.25]
VP -> V NP [0.7] | VP PP [0.3]
PP -> P NP [1.0]
Det -> 'the' [0.6] | 'a' [0.4]
N -> 'man' [0.5] | 'telescope' [0.5]
V -> 'saw' [1.0]
P -> 'with' [1.0]
"""


def tree_log2(grammar: Grammar, tree) -> float:
    """log2 of a tree's probability, from its productions."""
    index = ProductionIndex.of(grammar.productions, [
        [grammar.is_terminal(i, j) for j in range(len(rhs))] for i, (_, rhs) in enumerate(grammar.productions)
    ])
    return sum(math.log2(grammar.probabilities[p]) for p in index.derivation(tree))


def nltk_tree_log2(tree) -> float:
    return tree.logprob()


def test_probabilities_in_the_notation_and_nltk():
    grammar = Grammar.from_string(TOY)
    assert grammar.has_probabilities
    assert Grammar.from_string(str(grammar)) == grammar
    pcfg = grammar.to_nltk()
    assert isinstance(pcfg, nltk.PCFG)
    assert Grammar.from_nltk(pcfg) == grammar
    assert Grammar.from_nltk(nltk.PCFG.fromstring(TOY)) == grammar
    # Without probabilities: uniform per left-hand side, and an nltk.CFG back.
    plain = Grammar.from_string("S -> 'a' S | 'b' | 'c'\nT -> 'x'")
    assert not plain.has_probabilities
    assert plain.probabilities == (1 / 3, 1 / 3, 1 / 3, 1.0)
    assert type(plain.to_nltk()) is nltk.CFG
    # Proportional weights are normalised per left-hand side; bad ones refused.
    assert plain.with_probabilities([2, 1, 1, 5]).probabilities == (0.5, 0.25, 0.25, 1.0)
    for bad in ([1, 1, 1], [1, -1, 1, 1], [0, 0, 0, 1], [math.nan, 1, 1, 1]):
        with pytest.raises(ValueError):
            plain.with_probabilities(bad)


def test_toy_grammar_against_nltk():
    grammar = Grammar.from_string(TOY)
    pcfg = nltk.PCFG.fromstring(TOY)
    sentence = "John saw the man with the telescope".split()
    tree = grammar.parse(sentence)
    expected = next(iter(nltk.ViterbiParser(pcfg).parse(sentence)))
    assert tree.logprob() == pytest.approx(expected.logprob(), rel=1e-12)
    assert tree.prob() == pytest.approx(expected.prob(), rel=1e-12)
    assert tree.logprob() == pytest.approx(tree_log2(grammar, tree), rel=1e-12)
    trees = list(nltk.ChartParser(pcfg).parse(sentence))
    assert grammar.count_parses(sentence) == len(trees) == 2
    total = sum(2.0 ** tree_log2(grammar, t) for t in grammar.parses(sentence, 10))
    assert grammar.logprob(sentence) == pytest.approx(math.log2(total), rel=1e-12)
    ranked = grammar.parses(sentence, 10)
    assert len(ranked) == 2 and ranked[0] == tree
    assert ranked[0].logprob() >= ranked[1].logprob()
    # Not derivable: no tree, probability 0; a str where tokens are meant has none either.
    assert grammar.parse(["John", "saw"]) is None
    assert grammar.logprob(["John", "saw"]) == -math.inf
    assert grammar.count_parses(["John", "saw"]) == 0
    assert grammar.parse("John saw the man") is None


@pytest.mark.parametrize("seed", range(6))
def test_random_pcfgs_against_nltk(seed):
    rng = random.Random(seed)
    rules = rng.choice([50, 120, 300, 500])
    text = random_pcfg(rng, nonterminals=max(5, rules // 12), words=rules // 3, rules=rules)
    grammar = Grammar.from_string(text)
    pcfg = nltk.PCFG.fromstring(text)
    viterbi = nltk.ViterbiParser(pcfg)
    chart = nltk.ChartParser(pcfg)
    sentences = [s for s in grammar.generate(30, seed=seed, tokens=True, max_length=7) if len(s) >= 2][:8]
    assert sentences
    for sentence in sentences:
        ours = grammar.parse(sentence)
        theirs = next(iter(viterbi.parse(sentence)))
        assert ours.logprob() == pytest.approx(theirs.logprob(), rel=1e-9)
        trees = list(chart.parse(sentence))
        assert grammar.count_parses(sentence) == len(trees)
        brute = math.log2(math.fsum(2.0 ** nltk_tree_log2_of(pcfg, t) for t in trees))
        assert grammar.logprob(sentence) == pytest.approx(brute, rel=1e-9)


def nltk_tree_log2_of(pcfg, tree) -> float:
    probabilities = {(p.lhs(), p.rhs()): p.prob() for p in pcfg.productions()}
    return sum(math.log2(probabilities[(p.lhs(), p.rhs())]) for p in tree.productions())


def test_unit_and_empty_productions_carry_their_probabilities():
    # The normal form folds unit chains and left-out empty symbols into its rules:
    # the tree still shows them, and its probability is the product over the tree.
    grammar = Grammar.from_string("""
        S -> A B [0.6] | B [0.4]
        A -> 'a' A [0.3] | [0.7]
        B -> C [0.5] | 'b' [0.5]
        C -> 'c' [0.9] | 'c' 'c' [0.1]
    """)
    for text in ["c", "b", "ab", "aac", "cc", "aacc"]:
        tree = grammar.parse(text)
        assert tree is not None, text
        assert tree.logprob() == pytest.approx(tree_log2(grammar, tree), rel=1e-12)
        if text.startswith("a"):  # one way to each rule of the normal form
            trees = grammar.parses(text, 50)
            assert grammar.count_parses(text) == len(trees)
            total = math.fsum(2.0 ** tree_log2(grammar, t) for t in trees)
            assert grammar.logprob(text) == pytest.approx(math.log2(total), rel=1e-12)
    # "c" has two derivations, which the normal form merges into one rule S -> C:
    # S -> B -> C -> 'c' and S -> A B with A empty. Both are counted and summed.
    assert grammar.count_parses("c") == 2
    assert grammar.logprob("c") == pytest.approx(math.log2(0.6 * 0.7 * 0.5 * 0.9 + 0.4 * 0.5 * 0.9))
    cyclic = Grammar.from_string("S -> T | 'a'\nT -> S")
    with pytest.raises(ValueError, match="infinitely many"):
        cyclic.count_parses("a")


def test_the_most_probable_of_several_ways_to_a_rule_is_parsed_coded_and_fitted():
    # S reaches A B through X (0.1) and through Y (0.9): the normal form has one
    # rule S -> A B for both ways, and must take the more probable wherever it
    # stands for one derivation.
    grammar = Grammar.from_string("""
        S -> X [0.1] | Y [0.9]
        X -> A B [0.5] | 'x' [0.5]
        Y -> A B [0.5] | 'y' [0.5]
        A -> 'a' [1.0]
        B -> 'b' [1.0]
    """)
    tree = grammar.parse("ab")
    assert tree.bracketed() == "(S (Y (A a) (B b)))"
    assert tree.logprob() == pytest.approx(math.log2(0.45)) == pytest.approx(tree_log2(grammar, tree))
    viterbi = nltk.ViterbiParser(nltk.PCFG.fromstring(str(grammar)))
    assert nltk_tree_log2(next(viterbi.parse(list("ab")))) == pytest.approx(tree.logprob())
    assert grammar.count_parses("ab") == 2 and grammar.logprob("ab") == pytest.approx(math.log2(0.5))
    # The code writes that derivation, at the score's size.
    lines = ["ab"] * 40 + ["y"] * 4
    assert grammar.decompress(grammar.compress(lines)) == lines
    data_bits = grammar.score(lines, engine=False).data_bits
    assert abs(8 * (len(grammar.compress(lines)) - 1) - data_bits) <= 16
    # A Viterbi fit counts the way the parses take.
    fitted = grammar.fit(["ab"] * 9 + ["x"], iterations=1)
    assert dict(zip(grammar.productions, fitted.probabilities))[("S", ("Y",))] == pytest.approx(0.9)


def test_a_parsed_tree_keeps_its_probability_and_token_lines_get_token_spans():
    import copy
    import pickle

    from grammar_engine.grammar.tree import Tree

    grammar = Grammar.from_string("S -> 'the' N [0.5] | N [0.5]\nN -> 'big' N [0.25] | 'cat' [0.75]\n")
    tree = grammar.parse(["the", "big", "cat"])
    assert tree is not None and tree.logprob() == pytest.approx(math.log2(0.5 * 0.25 * 0.75))
    # The probability travels with the tree but takes no part in equality or hashing.
    for again in (pickle.loads(pickle.dumps(tree)), copy.copy(tree), copy.deepcopy(tree)):
        assert again == tree and again.logprob() == tree.logprob()
    plain = Tree("S", ["the", Tree("N", ["big", Tree("N", ["cat"])])])
    assert plain == tree and hash(plain) == hash(tree)
    with pytest.raises(ValueError, match="no probability"):
        plain.logprob()
    # A line of tokens counts spans in tokens; a line of characters in characters.
    assert [node.span for node in tree.subtrees()] == [(0, 3), (1, 3), (2, 3)]
    words = Grammar.from_string("S -> 'ab' 'c'")
    assert words.parse(["ab", "c"]).span == (0, 2)
    assert words.parse("abc").span == (0, 3)


def test_generate_is_seeded_and_bounded():
    grammar = Grammar.from_string("S -> 'a' S [0.9] | 'b' [0.1]")
    first = grammar.generate(20, seed=7, max_length=5)
    assert first == grammar.generate(20, seed=7, max_length=5)
    assert all(len(s) <= 5 and s.endswith("b") and set(s) <= {"a", "b"} for s in first)
    assert grammar.generate(20, seed=8, max_length=5) != first
    with pytest.raises(ValueError):
        Grammar.from_string("S -> 'a' S | 'a' 'a' S").generate(1, max_length=3, max_attempts=5)


def test_fit_recovers_probabilities_and_chunks_agree():
    truth = Grammar.from_string("""
        S -> S '+' T [0.3] | T [0.7]
        T -> '(' S ')' [0.2] | 'x' [0.5] | 'y' [0.3]
    """)
    corpus = truth.generate(2000, seed=1, max_length=60)
    start = truth.with_probabilities(None)
    fitted = start.fit(corpus, method="viterbi")
    for got, want in zip(fitted.probabilities, truth.probabilities):
        assert got == pytest.approx(want, abs=0.05)
    # Counts of chunks merge exactly: the same grammar whatever the chunking.
    assert start.fit(corpus, chunk_lines=300, workers=1) == fitted
    outside = start.fit(corpus, method="inside-outside", iterations=3)
    assert outside.probabilities == pytest.approx(fitted.probabilities, abs=0.05)
    assert outside.logprob(corpus[0]) >= start.logprob(corpus[0]) - 1e-9
    with pytest.raises(ValueError):
        start.fit(corpus, method="em")


@interruptible
def test_ctrl_c_stops_a_native_parse_and_the_interpreter_goes_on(tmp_path):
    script = (
        "import sys\n"
        "from grammar_engine import Grammar\n"
        "g = Grammar.from_string(\"S -> '(' S ')' | '(' ')' | S S\")\n"
        "try:\n"
        "    print('inside', file=sys.stderr, flush=True)\n"
        "    while True:\n"
        "        g.parse('()' * 3000)\n"
        "except KeyboardInterrupt:\n"
        "    print(g.parse('()()').bracketed(), flush=True)\n"
    )
    process = subprocess.Popen(
        [sys.executable, "-c", script], env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    try:
        assert process.stderr.readline() == b"inside\n"
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert (process.returncode, out) == (0, b'(S (S "(" ")") (S "(" ")"))\n'), err
