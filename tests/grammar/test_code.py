"""The toolkit's score is a code: compress/decompress round-trip every corpus,
their sizes are the score's bits, and no grammar or alphabet beats the escape."""

from __future__ import annotations

import pathlib
import pickle
import sysconfig

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from grammar_engine import Grammar
from grammar_engine.errors import InputError
from tests.support.tool import needs_engine

pytestmark = [needs_engine, pytest.mark.filterwarnings("ignore")]

ARITHMETIC = """
E -> E '+' T | T
T -> T '*' F | F
F -> '(' E ')' | N
N -> N G | G
G -> '0' | '1' | '2' | '3' | '4' | '5' | '6' | '7' | '8' | '9'
"""
CHARACTER_LOOP = "S -> C S | C\nC -> " + " | ".join(repr(c) for c in "0123456789+*()") + "\n"


def stdlib_lines(name: str, count: int) -> list[str]:
    path = pathlib.Path(sysconfig.get_path("stdlib")) / name
    return path.read_text(encoding="utf-8").splitlines()[:count]


def assert_is_the_code(grammar: Grammar, lines: list[str], tokenize=None) -> None:
    code = grammar.compress(lines, tokenize=tokenize)
    back = grammar.decompress(code)
    assert back == (lines if tokenize is None else [line.split() for line in lines])
    non_blank = [line for line in lines if line.strip()]
    if non_blank == lines and lines:
        score = grammar.score(lines, tokenize=tokenize)
        # One byte says characters or tokens; the coder adds a byte or two.
        assert abs(8 * len(code) - score.data_bits) <= 0.005 * score.data_bits + 8 * 4
        assert score.grammar_bits == 8 * len(grammar.to_bytes())


def test_round_trips_on_real_text():
    source = stdlib_lines("textwrap.py", 200)
    prose = ["Call me Ishmael. Some years ago, never mind how long precisely,",
             "having little or no money in my purse, and nothing particular to interest me"]
    cjk = ["吾輩は猫である。名前はまだ無い。", "どこで生れたかとんと見当がつかぬ。", "𝔸𝔹ℂ and emoji 🙂 too"]
    fitted = Grammar.from_string(CHARACTER_LOOP).fit(["1+2*3", "(4+5)*6"])
    for grammar in (fitted, Grammar.from_string("S -> 'a'"), Grammar.from_string(ARITHMETIC)):
        for lines in (source, prose, cjk, ["1+2", "", "x 1+2", "(3)*4"]):
            assert_is_the_code(grammar, lines)
    words = Grammar.from_string("S -> W S | W\nW -> 'the' | 'cat' | 'sat'").fit(["the cat sat"], tokenize="whitespace")
    assert_is_the_code(words, ["the cat sat", "the mat sat here", "cat"], tokenize="whitespace")


@settings(max_examples=40, deadline=None)
@given(st.lists(st.text(alphabet=st.sampled_from("ab()+1 é漢\t"), max_size=12), max_size=8))
def test_round_trips_on_any_corpus(lines):
    grammar = Grammar.from_string("S -> '(' S ')' S | 'a' S | 'b' |")
    assert grammar.decompress(grammar.compress(lines)) == lines


def test_grammar_bytes_read_back():
    grammar = Grammar.from_string(ARITHMETIC).fit(["1+2*3", "(4+5)*6", "7"])
    back = Grammar.from_bytes(grammar.to_bytes())
    assert back.to_bytes() == grammar.to_bytes()
    assert len(back.productions) == len(grammar.productions)
    assert back.parse("(1+2)*3") is not None
    for corrupt in (b"", b"\x07", grammar.to_bytes()[:-3]):
        with pytest.raises(InputError):
            Grammar.from_bytes(corrupt)
    with pytest.raises(ValueError):
        grammar.decompress(b"\x00" + bytes(range(40)) * 3)


def test_every_storage_of_grammar_bytes_reads_back_and_the_shortest_is_kept():
    """Grammar bytes come as they stand (0), compressed (1) or compressed in
    columns (2); all three read back to the same grammar, the shortest is the one
    written, and a malformed one is an InputError, never a crash or a huge list."""
    import lzma

    from grammar_engine.grammar import serial

    words = [f"W{k} -> '{k}' | W{k} 'x' | 'y' W{(k * 7) % 50}" for k in range(50)]
    for grammar in (Grammar.from_string("S -> 'a'"), Grammar.from_string("S -> W0\n" + "\n".join(words))):
        parts = serial.read_grammar_bytes(grammar.to_bytes())
        productions, quoted, terminals, start, frequencies = parts
        numbers = {start: 0}
        for lhs, rhs in productions:
            numbers.setdefault(lhs, len(numbers))
        body = serial._columns(productions, quoted, terminals, {t: k for k, t in enumerate(terminals)},
                               numbers, frequencies)
        packed = bytes([2]) + lzma.compress(body, format=lzma.FORMAT_RAW, filters=serial._FILTERS)
        assert serial.read_grammar_bytes(packed) == parts
        assert len(grammar.to_bytes()) <= len(packed)
        for cut in (1, len(body) // 2, len(body) - 1):
            broken = bytes([2]) + lzma.compress(body[:cut], format=lzma.FORMAT_RAW, filters=serial._FILTERS)
            with pytest.raises(InputError):
                serial.read_grammar_bytes(broken)
    big = Grammar.from_string("S -> W0\n" + "\n".join(words))
    assert big.to_bytes()[0] == 2  # the columns pay on a grammar of this size
    # Two nonterminal counts no bytes could hold: refused before anything is made.
    for storage in (0, 2):
        huge = bytes([0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0])
        data = huge if storage == 0 else bytes([2]) + lzma.compress(
            bytes([0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0]), format=lzma.FORMAT_RAW, filters=serial._FILTERS)
        with pytest.raises(InputError, match="more nonterminals"):
            serial.read_grammar_bytes(data)


def test_a_grammar_read_back_codes_with_the_frequencies_it_was_written_with():
    # Frequencies 1 and 4096: read back as 1/4097 and 4096/4097, quantised again they
    # would be 1 and 4095, a different code.
    grammar = Grammar.from_string("S -> 'a' S [0.0001] | 'b' [0.9999]")
    back = Grammar.from_bytes(grammar.to_bytes())
    lines = ["b", "ab", "aaab"] * 3
    assert back.code_frequencies() == grammar.code_frequencies() == (1, 4096)
    assert back.to_bytes() == grammar.to_bytes()
    assert back.score(lines).data_bits == grammar.score(lines).data_bits
    assert back.decompress(grammar.compress(lines)) == lines
    # Workers get the grammar pickled: the same code there (and in chunks).
    assert pickle.loads(pickle.dumps(back)).code_frequencies() == (1, 4096)
    assert back.score(lines, chunk_lines=2, workers=1).data_bits == grammar.score(lines).data_bits
    # A refitted grammar codes with its own probabilities again.
    assert back.with_probabilities([0.5, 0.5]).code_frequencies() == (2048, 2048)


def test_no_grammar_or_alphabet_beats_the_escape():
    arithmetic = Grammar.from_string(ARITHMETIC)
    lines = arithmetic.generate(400, seed=5, max_length=30)
    fitted = arithmetic.fit(lines)
    zero = Grammar.from_string("S -> '0'")
    loop = Grammar.from_string(CHARACTER_LOOP).fit(lines)
    scores = {name: g.score(lines) for name, g in
              (("arithmetic", fitted), ("zero", zero), ("loop", loop))}
    assert scores["arithmetic"].bits_per_byte < scores["loop"].bits_per_byte < scores["zero"].bits_per_byte
    # A grammar that derives nothing pays the escape for every line and its own bytes on
    # top; shrinking the terminals changes nothing in what the lines cost.
    nothing = Grammar.from_string("S -> 'q' 'q' 'q'")
    for grammar in (nothing, Grammar.from_string("S -> 'x' | 'y' S"), Grammar.from_string("S -> 'z'")):
        score = grammar.score(lines)
        assert score.lines_derived == 0
        assert score.data_bits == pytest.approx(scores_of_escape(lines))
        assert score.bits_per_byte > score.data_bits / score.bytes
    for grammar in (zero, Grammar.from_string("S -> '0' | '1'")):
        assert grammar.score(lines).bits_per_byte > 8.0


def scores_of_escape(lines: list[str]) -> float:
    """Every line escaped whole: gamma(N+1) + gamma(N+1) + the lines' escape bits."""
    import math

    def gamma(n: int) -> int:
        return 2 * int(math.log2(n)) + 1

    def character(c: str) -> int:
        return {1: 9, 2: 13, 3: 18, 4: 23}[len(c.encode("utf-8"))]

    n = len(lines)
    return 2 * gamma(n + 1) + sum(gamma(len(line) + 1) + sum(character(c) for c in line) for line in lines)


def test_score_in_chunks_is_the_same():
    lines = Grammar.from_string(ARITHMETIC).generate(300, seed=2, max_length=30)
    grammar = Grammar.from_string(ARITHMETIC).fit(lines[:100])
    whole = grammar.score(lines)
    chunked = grammar.score(lines, chunk_lines=70, workers=1)
    assert (chunked.bits_per_byte, chunked.data_bits, chunked.lines_escaped) == (
        whole.bits_per_byte, whole.data_bits, whole.lines_escaped,
    )


def test_the_coder_gets_the_productions_of_the_tree_the_user_sees():
    from grammar_engine import _native
    from grammar_engine.grammar import weighted

    cases = [
        (ARITHMETIC, ["(1+2)*3", "4", "5*6+7"]),
        ("S -> A B | B\nA -> 'a' A |\nB -> C | 'b'\nC -> 'c' | 'cc'", ["c", "aab", "acc"]),
        ("S -> A A A A A B A 'x' A | 'y' S A\nA -> 'a' |\nB -> 'b' | A", ["x", "aabx", "yxa"]),
    ]
    for text, lines in cases:
        grammar = Grammar.from_string(text)
        form = grammar.engine_form(True)
        index = weighted.ProductionIndex.of(
            grammar.productions,
            [[grammar.is_terminal(i, j) for j in range(len(rhs))] for i, (_, rhs) in enumerate(grammar.productions)],
        )
        templates = weighted.derivation_templates(form, index)
        _, native = grammar._native(False, coded=False)
        for line in lines:
            derivations = _native.best_derivations(native, line, 3)
            assert derivations
            for _, tags in derivations:
                assert weighted.expand(templates, tags) == index.derivation(form.tree(tags, line))
