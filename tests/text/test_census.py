"""The census of a corpus made chunk by chunk is that of the whole list."""

from hypothesis import given
from hypothesis import strategies as st

from grammar_engine.chunked.runner import ChunkRunner
from grammar_engine.text.census import alphabet_of, census_of, merge_censuses
from tests.support.chunk_cases import chunk_sizes, corpora


@given(train=corpora, chunk_lines=chunk_sizes)
def test_census_in_chunks_agrees_with_the_whole_list(train, chunk_lines):
    terminals = frozenset("ab()")
    with ChunkRunner(1, chunk_lines, None) as runner:
        found = runner.reduce(census_of, (terminals,), train, "reading", merge_censuses)
    assert found.lines == len(train)
    assert found.characters == tuple(dict.fromkeys("".join(train)))
    assert found.missing_lines == sum(1 for line in train if set(line) - terminals)
    assert sum(found.missing.values()) == sum(1 for char in "".join(train) if char not in terminals)


@given(lines=st.lists(st.text(), max_size=8))
def test_the_alphabet_is_in_order_of_first_occurrence(lines):
    assert alphabet_of(lines) == list(dict.fromkeys("".join(lines)))
