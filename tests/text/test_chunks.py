"""Corpora in chunks: files streamed by byte ranges with the line rules of a
whole file, and corpora read more than once."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _engine
from grammar_engine.scoring.chunked import score_in_chunks
import grammar_engine.text.chunks as chunks_module
from grammar_engine.text.chunks import (
    EveryKth,
    DEFAULT_CHUNK_LINES,
    LARGEST_CHUNK_LINES,
    RereadableCorpus,
    fitted_chunk_lines,
    iter_chunks,
)
from tests.support.chunk_cases import ANBN


@pytest.mark.parametrize("ending", [b"", b"\n", b"\r\n"])
def test_files_are_streamed_with_the_tool_line_rules(tmp_path, ending):
    path = tmp_path / "corpus.txt"
    # Byte-order mark, Windows line endings, blank lines, a lone "\r" kept inside a line.
    path.write_bytes(b"\xef\xbb\xbfab\r\n\r\naabb\n\n(a)\nb\ra\n\n" + b"ab" + ending)
    lines = ["ab", "aabb", "(a)", "b\ra", "ab"]
    expected = _engine.grammar_bpc(ANBN, lines, {"a", "b"}, "S")
    for chunk_lines in (1, 2, 3, 100):
        for workers in (1, 2):
            assert score_in_chunks(
                ANBN, {"a", "b"}, "S", path, chunk_lines=chunk_lines, workers=workers
            ) == expected
        by_value = list(iter_chunks(str(path), chunk_lines))
        by_reference = list(iter_chunks(path, chunk_lines, by_reference=True))
        assert [line for chunk in by_value for line in chunk.read()] == lines
        assert [line for chunk in by_reference for line in chunk.read()] == lines
        assert by_reference[-1].last_line == 8
    assert [(c.first_line, c.last_line) for c in iter_chunks(str(path), 2)] == [
        (1, 3), (5, 6), (8, 8)]
    assert [(c.first_line, c.last_line) for c in iter_chunks(path, 3, by_reference=True)] == [
        (1, 3), (4, 6), (7, 8)]


def test_a_corpus_read_once_is_kept_for_later_passes(tmp_path):
    with RereadableCorpus(iter(["a", "b", "c", "d", "e"])) as once:
        assert list(once) == ["a", "b", "c", "d", "e"]
        assert list(once.view(lambda i: i % 2 == 1)) == ["b", "d"]
        assert list(once) == ["a", "b", "c", "d", "e"]
    path = tmp_path / "lines.txt"
    path.write_text("a\n\nb\nc\n")
    from_file = RereadableCorpus(path)
    assert from_file.source == str(path)
    assert list(from_file.view(lambda i: i != 1)) == ["a", "c"]
    started = RereadableCorpus(iter(["a", "b"]))
    next(iter(started))
    with pytest.raises(RuntimeError, match="cannot be read again"):
        iter(started)


def test_chunks_fitted_to_the_corpus_when_no_size_is_given(tmp_path):
    """A quarter of each worker's share, between the default and the largest size;
    a file's lines are estimated from its size; the default when nothing is known."""
    assert fitted_chunk_lines(["a"] * 50, 2) == DEFAULT_CHUNK_LINES
    assert fitted_chunk_lines(["a"] * 200_000, 2) == 25_000
    assert fitted_chunk_lines(["a"] * 10**6, 1) == LARGEST_CHUNK_LINES
    path = tmp_path / "lines.txt"
    path.write_bytes(b"0123456789\n" * 400_000)
    assert fitted_chunk_lines(str(path), 2) == 50_000
    assert fitted_chunk_lines(iter(["a"] * 10**6), 2) == DEFAULT_CHUNK_LINES
    assert fitted_chunk_lines(str(tmp_path / "missing.txt"), 2) == DEFAULT_CHUNK_LINES


@given(lines=st.lists(st.text(max_size=2), max_size=30), every=st.integers(2, 5), first=st.integers(0, 12))
def test_a_selection_keeps_by_slicing_what_its_predicate_keeps(lines, every, first):
    for selection in (EveryKth(every, kth=False), EveryKth(every, kth=True)):
        before = list(lines)
        assert selection.select(lines, first) == [line for k, line in enumerate(lines) if selection(first + k)]
        assert lines == before


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    pieces=st.lists(st.sampled_from([b"a", b"b", b"\n", b"\r\n", b"\r", "é".encode()]), max_size=40),
    mark=st.booleans(),
    chunk_lines=st.integers(1, 5),
    block=st.integers(1, 7),
    every=st.integers(2, 4),
)
def test_a_selection_of_a_files_lines_goes_by_byte_ranges(tmp_path, monkeypatch, pieces, mark, chunk_lines, block, every):
    """Every k-th non-blank line, or the others, read by whoever reads a byte range:
    the same lines as a pass over the file, whatever blank lines, line ends, byte
    order mark and block boundaries lie between."""
    monkeypatch.setattr(chunks_module, "_BLOCK_BYTES", block)
    path = tmp_path / "lines.txt"
    path.write_bytes(b"\xef\xbb\xbf" * mark + b"".join(pieces))
    base = RereadableCorpus(str(path))
    lines = list(base)
    for selection in (EveryKth(every, kth=False), EveryKth(every, kth=True)):
        chunks = list(iter_chunks(base.view(selection, selection.share), chunk_lines, by_reference=True))
        assert all(chunk.lines is None for chunk in chunks)
        assert [line for chunk in chunks for line in chunk.read()] == [
            line for index, line in enumerate(lines) if selection(index)
        ]
        # The second selection's chunks come from the first one's scan, as a scan of their own makes them.
        chunks_module._SCANS.clear()
        assert list(iter_chunks(base.view(selection, selection.share), chunk_lines, by_reference=True)) == chunks


def test_chunks_read_in_turn_by_one_thread_each_give_only_their_own_lines(tmp_path, monkeypatch):
    # A thread reads every chunk into one buffer: a short chunk after a long one
    # must not see the long one's bytes, in whatever order they come, kept or not.
    path = tmp_path / "corpus.txt"
    lines = [("ab" * (1 + number % 7)) + str(number) for number in range(300)]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    chunks = list(iter_chunks(path, 37, by_reference=True))
    for kept in (1 << 25, 64):
        monkeypatch.setattr(chunks_module, "KEPT_READ_BUFFER_BYTES", kept)
        for order in (chunks, chunks[::-1], sorted(chunks, key=lambda chunk: -chunk.size)):
            assert {chunk.index: chunk.read() for chunk in order} == {
                chunk.index: lines[chunk.first_line - 1 : chunk.last_line] for chunk in chunks
            }
    # A file that lost bytes since the scan is refused, not read from stale bytes.
    path.write_text("\n".join(lines[:100]) + "\n", encoding="utf-8")
    with pytest.raises(chunks_module.InputError):
        chunks[-1].read()
