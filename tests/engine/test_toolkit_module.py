"""The toolkit's native count-level steps (`_grammar_toolkit`): counts of
any split of a corpus merge into the counts of the whole, bad arguments are
refused, and no call keeps references."""

import sys

import pytest
from hypothesis import given, strategies as st

import _engine
import _grammar_toolkit as _toolkit
from tests.support.chunk_cases import ANBN, BRACKETS, corpora

ANBN_RULES = _engine.to_cnf_tagged(ANBN, {"a", "b"})


def cut(corpus, cuts):
    """The corpus split at the given positions (repeated positions give empty pieces)."""
    bounds = [0, *sorted(min(c, len(corpus)) for c in cuts), len(corpus)]
    return [corpus[a:b] for a, b in zip(bounds, bounds[1:])]


@given(corpus=corpora, cuts=st.lists(st.integers(0, 40), max_size=8))
def test_merged_counts_of_any_split_equal_the_whole(corpus, cuts):
    pieces = cut(corpus, cuts)
    stats = _toolkit.merge_pair_stats([_toolkit.pair_stats(piece) for piece in pieces])
    assert stats == _toolkit.pair_stats(corpus)
    terminals = frozenset("ab()é")
    for grammar in (ANBN, BRACKETS):
        counts = _toolkit.merge_derivation_counts(
            [_toolkit.derivation_counts(grammar, terminals, "S", piece) for piece in pieces]
        )
        assert counts == _toolkit.derivation_counts(grammar, terminals, "S", corpus)
        assert _toolkit.score_metrics(grammar, terminals, counts) == _engine.grammar_bpc(
            grammar, corpus, set(terminals), "S"
        )
        floor = _toolkit.merge_floor_counts(
            [_toolkit.floor_counts(grammar, terminals, "S", piece) for piece in pieces]
        )
        assert floor == _toolkit.floor_counts(grammar, terminals, "S", corpus)


def test_repeated_lines_count_as_often_as_they_occur():
    # Past the block in which repeats are parsed once, parsed and failing lines alike.
    corpus = [["ab", "aabb", "ba", "(())", "", "é"][(i * i) % 7 % 6] for i in range(40_000)]
    corpus += [str(i) for i in range(500)]
    terminals = frozenset("ab()é0123456789")
    for grammar in (ANBN, BRACKETS):
        expected = [[0] * len(grammar), 0, 0, 0]
        for line in dict.fromkeys(corpus):
            uses, failures, failed_bytes, corpus_bytes = _toolkit.derivation_counts(grammar, terminals, "S", [line])
            times = corpus.count(line)
            expected = [[a + times * b for a, b in zip(expected[0], uses)], expected[1] + times * failures,
                        expected[2] + times * failed_bytes, expected[3] + times * corpus_bytes]
        assert list(_toolkit.derivation_counts(grammar, terminals, "S", corpus)) == expected


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: _toolkit.pair_stats("ab"), TypeError),
        (lambda: _toolkit.merge_pair_stats([(b"", b"\0" * 15)]), ValueError),
        (lambda: _toolkit.merge_pair_stats([(b"", "")]), TypeError),
        (lambda: _toolkit.candidates((b"",), ["a"]), ValueError),
        (lambda: _toolkit.derivation_counts(ANBN, {"a"}, "S", [b"ab"]), TypeError),
        (lambda: _toolkit.merge_derivation_counts([([1, 2], 0, 0, 0), ([1], 0, 0, 0)]), ValueError),
        (lambda: _toolkit.prune(ANBN, ([1], 0, 0, 0)), ValueError),
        (lambda: _toolkit.score_metrics(ANBN, {"a"}, ([1, -1], 0, 0, 0)), OverflowError),
        (lambda: _toolkit.score_metrics(ANBN, {"a"}, ([1, 2**64], 0, 0, 0)), OverflowError),
        (lambda: _toolkit.score_metrics(ANBN, {"a"}, ([1, 1.0], 0, 0, 0)), TypeError),
        (lambda: _toolkit.merge_floor_counts([(([1, 2], 0, 0, 0), 0, [1]), (([1, 2], 0, 0, 0), 0, [])]),
         ValueError),
        (lambda: _toolkit.pruning_floor(ANBN, {"a"}, "S", (([1], 0, 0, 0), 0, [])), ValueError),
        (lambda: _toolkit.pruning_floor(ANBN, {"a"}, "S", (([1, 2], 0, 0, 0), 0)), ValueError),
        (lambda: _toolkit.cannot_beat("1", 1.0), TypeError),
        (lambda: _toolkit.select([("wrap", ANBN, 1)]), TypeError),
        (lambda: _toolkit.select([("wrap", ANBN)]), ValueError),
        (lambda: _toolkit.estimate_parse(ANBN_RULES, "S", -1), OverflowError),
        (lambda: _toolkit.estimate_parse(ANBN_RULES, "S", 2**64), OverflowError),
        (lambda: _toolkit.estimate_parse(ANBN_RULES, "S", 10.0), TypeError),
        (lambda: _toolkit.estimate_parse(ANBN_RULES, b"S", 10), TypeError),
        (lambda: _toolkit.estimate_parse(ANBN, "S", 10), ValueError),
        (lambda: _toolkit.estimate_parse(ANBN_RULES, "S"), TypeError),
        (lambda: _toolkit.pair_stats(), TypeError),
        (lambda: _toolkit.pair_stats(lines=[], extra=1), TypeError),
    ],
)
def test_toolkit_module_rejects_bad_arguments(call, error):
    with pytest.raises(error):
        call()


def test_toolkit_module_round_trip_keeps_first_counted_order():
    # "ba" is counted before "ab"; equal counts must rank in that order after a merge.
    first, second = _toolkit.pair_stats(["ba"]), _toolkit.pair_stats(["ab", "ba"])
    merged = _toolkit.merge_pair_stats([first, second])
    assert merged == _toolkit.pair_stats(["ba", "ab", "ba"])
    assert _toolkit.merge_pair_stats([]) == (b"", b"")
    wrap, _ = _toolkit.candidates(_toolkit.pair_stats(["ab", "ba"] * 3), ["a", "b"])
    assert wrap == ("wrap", [("S", ["a", "S", "b"]), ("S", ["a", "b"]), ("S", ["b", "S", "a"]),
                             ("S", ["b", "a"]), ("S", ["S", "S"])], "S")


def _toolkit_calls():
    stats = _toolkit.pair_stats(["ab", "aabb", "ab"] * 3)
    counts = _toolkit.derivation_counts(ANBN, {"a", "b"}, "S", ["ab", "ba", "aabb"])
    yield lambda: _toolkit.pair_stats(["ab", "aabb", "é", ""])
    yield lambda: _toolkit.merge_pair_stats([stats, stats])
    yield lambda: _toolkit.candidates(stats, ["a", "b"])
    yield lambda: _toolkit.derivation_counts(ANBN, {"a", "b"}, "S", ["ab", "ba"])
    yield lambda: _toolkit.merge_derivation_counts([counts, counts])
    yield lambda: _toolkit.prune(ANBN, counts)
    yield lambda: _toolkit.score_metrics(ANBN, {"a", "b"}, counts)
    yield lambda: _toolkit.select([("wrap", ANBN, 1.5), ("chain", ANBN, 1.5)])
    floor = _toolkit.floor_counts(ANBN, {"a", "b"}, "S", ["ab", "ba", "aabb"])
    yield lambda: _toolkit.merge_floor_counts([floor, floor])
    yield lambda: _toolkit.pruning_floor(ANBN, {"a", "b"}, "S", floor)
    yield lambda: _toolkit.cannot_beat(2.5, 2.0)
    # Error paths: a bad item deep inside each kind of argument.
    yield lambda: _toolkit.merge_pair_stats([stats, (b"", b"x")])
    yield lambda: _toolkit.merge_derivation_counts([counts, ([1], 0, 0, -1)])
    yield lambda: _toolkit.score_metrics(ANBN, {"a"}, ([1, 2], 0, 0, "x"))
    yield lambda: _toolkit.select([("wrap", [("S", ["a", 1])], 1.0)])
    yield lambda: _toolkit.derivation_counts(ANBN, {"a"}, "S", ["ab", None])
    yield lambda: _toolkit.merge_floor_counts([floor, (counts, 0, [-1])])


def test_toolkit_module_keeps_no_references():
    import gc

    def blocks_after(rounds):
        for _ in range(rounds):
            for call in _toolkit_calls():
                try:
                    call()
                except Exception:  # noqa: BLE001 - the error paths are measured too
                    pass
        gc.collect()
        return sys.getallocatedblocks()

    before = blocks_after(50)
    assert blocks_after(1000) - before < 100
