"""Reading corpora: paths, open files, iterables and standard input give the
same lines by the same rules, and what is no corpus is refused clearly."""

from __future__ import annotations

import io

import pytest

from grammar_engine import Grammar, InputError, induce
from grammar_engine.text.lines import STANDARD_INPUT, read_corpus, source_of
from tests.support.tool import needs_engine
from tests.support.warnings import quietly

ANBN = "S -> 'a' S 'b' | 'a' 'b'\n"
BOM = "\ufeff"


def test_a_byte_order_mark_is_dropped_at_the_start_of_a_file_however_it_is_read(tmp_path):
    path = tmp_path / "c.txt"
    path.write_text(BOM + "ab\r\n\naabb\n" + BOM + "ba\n", encoding="utf-8")
    # Only the mark that starts the file goes: one further on is text.
    expected = ["ab", "aabb", BOM + "ba"]
    assert read_corpus(path).lines == expected
    with open(path, encoding="utf-8", newline="") as stream:
        assert read_corpus(stream).lines == expected
    with open(path, encoding="utf-8", newline="") as stream:
        assert list(source_of(stream)) == expected
    with open(path, "rb") as stream:
        assert read_corpus(stream).lines == expected
    assert read_corpus(io.StringIO(BOM + "ab\n\naabb\n" + BOM + "ba\n")).lines == expected
    # Lines given as a list are the caller's own strings, taken as they are.
    assert read_corpus([BOM + "ab"]).lines == [BOM + "ab"]
    # The one call and the chunked path read the file alike.
    grammar = Grammar.from_string(ANBN)
    with open(path, encoding="utf-8") as stream:
        assert quietly(lambda: grammar.score(stream, workers=1, chunk_lines=1)) == quietly(lambda: grammar.score(path))


def test_standard_input_is_read_as_a_file_and_named_so():
    stdin = io.BytesIO(b"\xef\xbb\xbfab\r\n\nba\n")
    assert read_corpus(stdin, name=STANDARD_INPUT).lines == ["ab", "ba"]
    with pytest.raises(InputError) as caught:
        read_corpus(io.BytesIO(b"\n\r\n"), name=STANDARD_INPUT)
    assert str(caught.value) == "standard input: empty corpus: no non-blank lines"
    with pytest.raises(InputError) as caught:
        read_corpus(io.BytesIO(b"ab\n\xe9\n"), name=STANDARD_INPUT)
    assert str(caught.value) == "standard input:2: not valid UTF-8 (byte 0xe9 at byte 1)"


def test_an_item_that_is_no_str_is_named_alike_in_one_call_and_in_chunks():
    grammar = Grammar.from_string(ANBN)
    for options in ({}, {"workers": 1, "chunk_lines": 1}):
        with pytest.raises(TypeError, match="corpus line 2: expected str, not int"):
            grammar.score(["ab", 3], **options)


def test_score_refuses_what_is_no_corpus():
    grammar = Grammar.from_string(ANBN)
    with pytest.raises(InputError, match="empty corpus"):
        grammar.score(["", "\n"])
    with pytest.raises(TypeError):
        grammar.score([b"ab"])
    with pytest.raises(TypeError):
        grammar.score(b"ab")
    with pytest.raises(InputError, match="lone surrogate") as caught:
        grammar.score(["ab", "", "a\udc80b"])
    assert caught.value.line == 3
    # Items keeping their line breaks are the same lines.
    assert grammar.score(["ab\n", "aabb\r\n", "ba"]) == grammar.score(["ab", "aabb", "ba"])



@needs_engine
def test_corpus_text_that_the_engine_cannot_take_is_refused_clearly():
    text = "ab\naabb\n" * 10_000
    with pytest.raises(InputError, match=r"StringIO") as raised:
        Grammar.from_string("S -> 'a' S 'b' | 'a' 'b'").score(text)
    assert len(str(raised.value)) < 200
    with pytest.raises(InputError, match=r"StringIO"):
        induce(text)
    # Lines read with errors="surrogateescape": the line is named, not left to the engine.
    with pytest.raises(InputError, match=r"<lines>:2: .*surrogate.* at character 2"):
        induce(["ab", "a\udcffb", "abab"])


def test_decoding_a_piece_at_a_time_gives_the_lines_of_the_whole_text(monkeypatch):
    from grammar_engine.text import lines as lines_module

    text = BOM + "ab\r\n\n" + "\u00e9" * 7 + "\r\n" + "x" * 40 + "\n\nlast\r"
    expected = text.removeprefix(BOM).split("\n")
    expected = [line.removesuffix("\r") for line in expected]
    data = text.encode("utf-8")
    for piece in (1, 3, 8, 1 << 15):
        monkeypatch.setattr(lines_module, "DECODE_PIECE_BYTES", piece)
        assert lines_module.decode_lines(data, "c.txt") == expected
        assert lines_module.decode_lines(data + b"\n", "c.txt") == expected
        # Further into a file: the mark is text, and a bad byte names its own line.
        assert lines_module.decode_lines(data, "c.txt", at_start=False)[0] == BOM + "ab"
        with pytest.raises(InputError) as caught:
            lines_module.decode_lines(data + b"\nok\nb\xffd\n", "c.txt", first_line=10)
        assert str(caught.value) == "c.txt:17: not valid UTF-8 (byte 0xff at byte 2)"
    assert lines_module.decode_lines(b"", "c.txt") == [] and lines_module.decode_lines(b"\n", "c.txt") == [""]
