"""`induce`: the engine's result in the user's characters, the character `S`
kept apart from the nonterminal, warnings, and the same result in chunks."""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
import warnings

import _engine
import pytest

from grammar_engine import Grammar, GrammarEngineWarning, InputError, induce
from grammar_engine.induction.held_out import split_lines
from grammar_engine.text.default_corpus import default_corpus
from tests.support.tool import needs_engine
from tests.support.warnings import fields, quietly, with_warnings


def test_induce_on_the_default_corpus():
    result = induce(default_corpus(), method="engine")
    assert (result.strategy, result.train_lines, result.test_lines) == ("wrap", 206, 68)
    assert result.test_lines_parsed == 68 and result.coverage == 1.0
    assert str(result.grammar) == (
        "S -> '(' S ')'\nS -> '(' ')'\nS -> '[' S ']'\nS -> '[' ']'\nS -> S S\n"
    )
    train, test = split_lines(default_corpus(), 0.25)
    assert result.bpc == _engine.induce_full(train, test, result.alphabet)["bpc"]
    assert result.warnings == ()


def test_induce_input_checks():
    with pytest.raises(InputError, match="too few"):
        induce(["ab"])
    with pytest.raises(ValueError):
        induce(["ab", "ab"], test_share=1.0)
    with pytest.raises(ValueError):
        induce(["ab", "ab"], method="magic")


def test_induce_warnings():
    with pytest.warns(GrammarEngineWarning) as caught:
        result = induce(["ab", "aabb", "ab"], ["abc"], alphabet="ab", method="engine")
    messages = [str(warning.message) for warning in caught]
    assert messages == list(result.warnings)
    assert any("only 1 test line" in m for m in messages)
    assert any("misses 1 character of the test lines ('c')" in m for m in messages)
    assert any("none of the 1 test lines parses" in m for m in messages)
    # The toolkit's score spells the line whole; the engine's figure is named as the engine's.
    (missing,) = [m for m in messages if "misses" in m]
    assert "so the score spells it whole with the escape code" in missing
    assert "the engine's score spells it at 1.00 bits per byte" in missing
    # The structure method prints no engine score, so its warning leaves that figure out.
    with pytest.warns(GrammarEngineWarning):
        structure = induce(["ab", "aabb", "ab"] * 4, ["abc"], alphabet="ab", method="structure")
    (missing,) = [m for m in structure.warnings if "misses" in m]
    assert "escape code" in missing and "engine" not in missing


NESTED = [("S" * n + "b" * n) for n in range(1, 9)] + ["SbSb", "SSbbSb", "SbSSbb"]


def test_induction_keeps_the_character_S_apart_from_the_nonterminal():
    corpus = NESTED * 4
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GrammarEngineWarning)
        result = induce(corpus, method="engine")
        swapped = induce([line.replace("S", "x") for line in corpus], method="engine")
    train, test = split_lines(corpus, 0.25)
    assert result.bpc == swapped.bpc
    assert (result.test_lines_parsed, result.test_lines) == (len(test), len(test))
    grammar = result.grammar
    assert "S -> 'S' S 'b'" in str(grammar).splitlines()
    # The grammar as the user sees it scores exactly as the engine's run did,
    # also after a round trip through its text.
    assert quietly(lambda: grammar.score(test)).bpc_with_lib == result.bpc
    assert quietly(lambda: Grammar.from_string(str(grammar)).score(test)).bpc_with_lib == result.bpc
    assert all(grammar.parse(line) is not None for line in test)


@pytest.mark.skipif(
    importlib.util.find_spec("grammar_engine.induction.deep") is not None,
    reason="the deep method is installed",
)
def test_deep_method_missing_is_a_clear_error():
    with pytest.raises(NotImplementedError, match="deep induction method is not available"):
        induce(["ab", "aabb", "ab"], method="deep")


@pytest.mark.skipif(
    importlib.util.find_spec("grammar_engine.induction.deep") is None,
    reason="the deep method is not part of this installation",
)
def test_deep_method_reports_in_the_users_names():
    corpus = NESTED * 4
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", GrammarEngineWarning)
        result = induce(corpus, method="deep")
    train, test = split_lines(corpus, 0.25)
    assert result.method == "deep" and result.grammar is not None
    assert quietly(lambda: result.grammar.score(test)).bpc_with_lib == result.bpc



@needs_engine
def test_induction_warns_about_symbols_outside_the_alphabet():
    train = ["[]", "[[]]", "[][]", "()", "[[][]]", "(())"] * 5
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", GrammarEngineWarning)
        result = induce(train, alphabet="()", method="engine")
        plain = induce(train, method="engine")
    assert result.grammar is not None
    stuck = [p for p in result.grammar.productions if "[" in p[1]]
    assert stuck, "the candidate no longer encloses S in brackets outside the alphabet"
    message = next(m for m in result.warnings if "leaves out" in m)
    assert "'[', ']'" in message and f"keep {len(stuck)} production" in message
    assert message in [str(w.message) for w in caught]
    # With every character in the alphabet there is nothing to say.
    assert not any("leaves out" in m for m in plain.warnings)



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
            env={**os.environ, "PYTHONHASHSEED": str(seed)},
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        for seed in (1, 2, 3, 4)
    }
    assert len(outputs) == 1


# In chunks ---------------------------------------------------------------------

LINES = ["()", "[]", "(())", "([])", "()[]", "(", "S()", "", "[[]]", "x)", "()()"] * 4


@pytest.mark.parametrize("method", ["engine", "structure"])
@pytest.mark.parametrize("workers, chunk_lines", [(1, 2), (2, 4)])
@pytest.mark.parametrize("held_out", [False, True])
def test_induce_in_chunks_equals_one_call(tmp_path, method, workers, chunk_lines, held_out):
    train = LINES * 3
    test = None if held_out else LINES[::2]
    whole, said = with_warnings(lambda: induce(train, test, method=method))
    chunked, said_chunked = with_warnings(
        lambda: induce(
            iter(train), iter(test) if test else None, method=method, workers=workers, chunk_lines=chunk_lines
        )
    )
    assert fields(chunked) == fields(whole)
    assert said_chunked == said
    # A line holding the engine's nonterminal name gets a stand-in in both paths.
    assert "S" in "".join(chunked.alphabet)


def test_tiny_corpus_and_bad_options():
    tiny = with_warnings(lambda: induce(["()", "()"], workers=1))
    assert fields(tiny[0]) == fields(with_warnings(lambda: induce(["()", "()"]))[0])
    with pytest.raises(ValueError, match="engine and structure methods only"):
        induce(["()"] * 4, method="deep", workers=2)


# The auto method ---------------------------------------------------------------

ANBN = ["a" * n + "b" * n for n in range(1, 12)] * 6
RECORDS = [f"{name},{n},{n * 7 % 13 > 6}" for n, name in enumerate(["alpha", "beta", "gamma", "delta", "epsilon"] * 80)]


@pytest.mark.parametrize("lines, kept", [(ANBN, "engine"), (RECORDS, "structure")])
def test_auto_keeps_the_method_that_codes_the_test_lines_shorter(lines, kept):
    auto, said = with_warnings(lambda: induce(lines, method="auto"))
    alone, said_alone = with_warnings(lambda: induce(lines, method=kept))
    compared = dict(auto.compared)
    assert list(compared) == ["engine", "structure"]
    assert compared[kept] == min(compared.values()) == auto.bits_per_byte
    # The kept method's result as it is, its warnings given once.
    assert fields(auto) == {**fields(alone), "compared": auto.compared}
    assert said == said_alone
    assert auto.pcfg is not None and auto.pcfg.score(split_lines(lines, 0.25)[1], engine=False).bits_per_byte == auto.bits_per_byte
