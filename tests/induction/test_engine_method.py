"""The engine's method in chunks: exactly `_engine.induce_full`, whatever the
chunking, with translated lines counted as if the corpora held them."""

from hypothesis import given

import _engine
from grammar_engine.chunked.runner import ChunkRunner
from grammar_engine.induction.engine_method import induce_in_chunks, run_in_chunks
from grammar_engine.scoring.chunked import score_in_chunks
from tests.support.chunk_cases import BRACKETS, alphabets, chunk_sizes, corpora


@given(train=corpora, test=corpora, alphabet=alphabets, chunk_lines=chunk_sizes)
def test_chunked_induction_and_scoring_equal_one_call(train, test, alphabet, chunk_lines):
    expected = _engine.induce_full(train, test, alphabet)
    got = induce_in_chunks(train, test, alphabet, workers=1, chunk_lines=chunk_lines)
    assert got == expected
    assert list(got) == list(expected)
    # A one-shot iterator is kept aside for the second pass over the training lines.
    assert induce_in_chunks(iter(train), iter(test), alphabet, workers=1, chunk_lines=chunk_lines) == expected
    grammar = expected["productions"] or BRACKETS
    terminals = set(alphabet) | set("ab()é")
    assert score_in_chunks(grammar, terminals, "S", test, workers=1, chunk_lines=chunk_lines) == (
        _engine.grammar_bpc(grammar, test, terminals, "S")
    )


@given(train=corpora, test=corpora, chunk_lines=chunk_sizes)
def test_translated_lines_count_as_if_the_corpora_held_them(train, test, chunk_lines):
    swap = str.maketrans({"a": "é", "é": "a"})
    alphabet = ["é", "b", "(", ")"]
    with ChunkRunner(1, chunk_lines, None) as runner:
        details = run_in_chunks(train, test, alphabet, runner, translate=swap)
    train2, test2 = [line.translate(swap) for line in train], [line.translate(swap) for line in test]
    assert details.result == _engine.induce_full(train2, test2, alphabet)
    if details.result["productions"]:
        assert details.test_parse_failures == _engine.grammar_bpc(
            details.result["productions"], test2, set(alphabet), "S"
        )["parse_failures"]
