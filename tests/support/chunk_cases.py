"""Grammars and corpora for the tests of counting in chunks: the results of any
chunking must equal one engine call on the whole corpus."""

from hypothesis import strategies as st

ANBN = [("S", ["a", "S", "b"]), ("S", ["a", "b"])]
BRACKETS = [("S", ["(", "S", ")"]), ("S", ["(", ")"]), ("S", ["S", "S"]), ("S", ["é"])]

# Repeated short lines lift pair counts over the thresholds; other lines are noise.
lines = st.one_of(
    st.sampled_from(["ab", "aabb", "()", "(())", "()()", "a", "ba", "abab", "", "é(", "(é)"]),
    st.text(alphabet="ab()é", max_size=8),
)
corpora = st.lists(lines, max_size=40)
alphabets = st.lists(st.sampled_from(["a", "b", "(", ")", "é", "ab", ""]), max_size=6)
chunk_sizes = st.integers(1, 12)
