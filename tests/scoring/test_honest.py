"""The toolkit's score on lines of tokens, in chunks and in induction, and the
native weighted functions' refusals of what they cannot take."""

from __future__ import annotations

import math

import pytest

from grammar_engine import Grammar, induce
from grammar_engine import _native
from grammar_engine.scoring.honest import CodeCounts, tokenizer
from tests.support.tool import needs_engine

pytestmark = [needs_engine, pytest.mark.filterwarnings("ignore")]

WORDS = """
S -> NP VP [1.0]
NP -> 'the' N [0.7] | 'a' N [0.3]
N -> 'cat' [0.5] | 'dog' [0.25] | 'cat' 'food' [0.25]
VP -> 'sat' [0.6] | 'ate' NP [0.4]
"""


def test_token_lines_are_units_of_their_own():
    grammar = Grammar.from_string(WORDS)
    lines = ["the cat sat", "a dog ate the cat food", "the  cat   sat", "a zebra sat"]
    by_name = grammar.score(lines, tokenize="whitespace")
    by_callable = grammar.score(lines, tokenize=str.split)
    assert (by_name.bits_per_byte, by_name.data_bits) == (by_callable.bits_per_byte, by_callable.data_bits)
    assert (by_name.lines_derived, by_name.lines_escaped) == (3, 1)
    assert math.isnan(by_name.bpc_with_lib)
    # The derived lines cost exactly their derivations' quantised decisions.
    derived = grammar.score(["the cat sat"], tokenize="whitespace")
    frequencies = grammar.code_frequencies()
    decisions = -math.log2(frequencies[1] / (frequencies[1] + frequencies[2]))  # NP -> 'the' N
    decisions -= math.log2(frequencies[3] / sum(frequencies[3:6]))  # N -> 'cat'
    decisions -= math.log2(frequencies[6] / (frequencies[6] + frequencies[7]))  # VP -> 'sat'
    gamma = 3 + 1  # gamma(N + 1) + gamma(E + 1) for one line, none escaped; C(1, 0) = 1
    assert derived.data_bits == pytest.approx(gamma + decisions, abs=1e-6)
    # A word grammar reads characters as nothing it knows: no line derives.
    assert grammar.score(lines).lines_derived == 0
    with pytest.raises(ValueError, match="unknown tokenizer"):
        tokenizer("commas")
    with pytest.raises(TypeError):
        grammar.score(lines, tokenize=lambda line: [1, 2])


def test_counts_merge_only_for_the_same_grammar():
    one = CodeCounts((1, 2), 1, 0, 10, 0, 0, 3, 3)
    two = CodeCounts((0, 1), 2, 1, 20, 1, 0, 4, 5)
    merged = CodeCounts.merged([one, two])
    assert merged == CodeCounts((1, 3), 3, 1, 30, 1, 0, 7, 8)
    with pytest.raises(ValueError):
        CodeCounts.merged([one, CodeCounts((1,), 1, 0, 0, 0, 0, 0, 0)])


def test_native_functions_refuse_what_they_cannot_take():
    grammar = Grammar.from_string("S -> 'a' S | 'a'")
    _, characters = grammar._native(False, coded=False)
    _, tokens = grammar._native(True, coded=False)
    with pytest.raises(TypeError, match="lines of characters"):
        _native.inside(characters, ["a", "a"])
    with pytest.raises(TypeError, match="lines of tokens"):
        _native.inside(tokens, "aa")
    with pytest.raises(ValueError, match="lone surrogate"):
        grammar.parse("a\ud800")
    with pytest.raises(TypeError):
        _native.inside(object(), "aa")
    with pytest.raises(TypeError):
        grammar.parse(b"aa")
    with pytest.raises(ValueError):
        grammar.parses("aa", -1)
    assert grammar.parse(["a", "a"]).leaves() == ["a", "a"]
    code = grammar.compress(["aaa", "b"])
    for corrupt in (code[:1] + bytes(range(200)), b"\x02" + code[1:], b""):
        with pytest.raises(ValueError):
            grammar.decompress(corrupt)


def test_induction_reports_the_code_of_its_grammar():
    lines = ["(" * n + ")" * n for n in range(1, 9)] * 6 + ["()" * n for n in range(1, 9)] * 6
    listed = induce(lines)
    assert listed.pcfg is not None and listed.pcfg.has_probabilities
    test = [line for index, line in enumerate(lines) if index % 4 == 3]
    score = listed.pcfg.score(test, engine=False)
    assert listed.bits_per_byte == score.bits_per_byte
    assert listed.bits_per_byte == pytest.approx(
        (listed.grammar_bits + listed.data_bits) / sum(map(len, test))
    )
    assert listed.test_lines_derived == score.lines_derived == len(test)
    chunked = induce(lines, chunk_lines=10, workers=1)
    assert (chunked.bits_per_byte, chunked.pcfg) == (listed.bits_per_byte, listed.pcfg)


def test_fit_reads_a_one_pass_corpus_once():
    grammar = Grammar.from_string("S -> 'a' S | 'b'")
    fitted = grammar.fit(line for line in ["ab", "aab", "b", "aaab"])
    assert fitted.probabilities == pytest.approx((6 / 10, 4 / 10))


def test_other_weights_on_the_same_rules_give_what_a_fresh_build_gives():
    # The second weighting of a form's rules is made from the first native grammar.
    from grammar_engine.grammar import weighted
    from grammar_engine.scoring.honest import counts_of_lines, native_grammar

    grammar = Grammar.from_string(WORDS)
    form = grammar.engine_form(True, tokens=True)
    lines = [line.split() for line in ["the cat sat", "a dog ate the cat food", "a cat ate a dog", "the zebra sat"]]
    for probabilities in ([0.1, 0.6, 0.4, 0.2, 0.3, 0.5, 0.9, 0.1], [1.0, 0.0, 1.0, 0.5, 0.5, 0.0, 0.3, 0.7]):
        source = weighted.native_source(form, weighted.log2_probabilities(probabilities))
        assert source.cnf_rules is form.native_rules
        reused, _ = counts_of_lines(source, lines, derivations=True)
        fresh = _native.viterbi_corpus(source.build(), lines, True)
        assert (list(reused.uses), reused.line_bits, reused.lines_without_derivation) == (
            fresh[0], fresh[3], fresh[4])
        # The rules as given (no shared chains), as inside sums are made from.
        from dataclasses import replace

        as_given = _native.viterbi_corpus(native_grammar(replace(source, shared=False)), lines, True)
        assert as_given == fresh
    with pytest.raises(ValueError):
        _native.reweighted_grammar(source.build(), [0.0], [], [])


def test_a_grammar_sent_to_workers_is_pickled_once_and_read_once_per_process():
    import pickle

    from grammar_engine.scoring import honest

    source, _ = Grammar.from_string(WORDS)._native(False, coded=True)
    first = pickle.dumps(source)
    assert pickle.dumps(source) == first  # the fields were pickled once, not again per chunk
    # In the sending process the grammar comes back as itself.
    assert pickle.loads(first) is source
    # In another process (here: the sender forgotten) it is read once, then reused.
    honest._SENT.clear()
    received = pickle.loads(first)
    assert received == source and received.key == source.key and received is not source
    assert pickle.loads(first) is received
    counts, _ = honest.counts_of_lines(received, ["xyz"])
    assert counts == honest.counts_of_lines(source, ["xyz"])[0]
    # The same weights with their auxiliaries kept apart are another grammar.
    from dataclasses import replace

    unshared = replace(source, shared=False)
    assert unshared.key == source.key
    assert pickle.loads(pickle.dumps(unshared)) is unshared
    honest._SENT.clear()
    assert pickle.loads(pickle.dumps(unshared)).shared is False
