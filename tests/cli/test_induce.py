"""grammar-engine induce: the summary, JSON, and the grammar file it writes."""

from __future__ import annotations

import importlib.util
import json
import os
import subprocess

import pytest

from grammar_engine import Grammar
from tests.support.tool import ENV, HANG_GUARD_SECONDS, TOOL, needs_engine, run_tool, write

# Pairs of 60 characters: the chain candidate wins, with a rule per character.
LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRTUVWXYZ0123456789"
PAIRS = "\n".join(LETTERS[i % 60] + LETTERS[(i * 7 + 3) % 60] for i in range(300)) + "\n"


def test_induce_with_the_structure_method_finds_the_bracket_grammar(tmp_path):
    result = run_tool(tmp_path, "induce", "--method", "structure")
    assert result.returncode == 0, result.stderr
    # Its grammar is scored by the toolkit's code only, and shown with the
    # probabilities fitted on the training lines, which that score used.
    assert result.stdout.splitlines() == [
        "training: default corpus (balanced brackets), 206 lines",
        "test: default corpus (balanced brackets), 68 lines",
        "strategy: balanced",
        "bits per byte: 2.2748",
        "test lines parsed: 68 of 68 (100.0%)",
        "grammar (5 productions):",
        "  S -> '(' S ')' [0.1321]",
        "  S -> '(' ')' [0.2346]",
        "  S -> '[' S ']' [0.1368]",
        "  S -> '[' ']' [0.2280]",
        "  S -> S S [0.2685]",
    ]


@needs_engine
def test_induce_with_the_auto_method_says_which_method_it_kept(tmp_path):
    # On the brackets both methods find the same grammar: a tie keeps the engine's.
    result = run_tool(tmp_path, "induce", "--method", "auto")
    assert result.returncode == 0, result.stderr
    assert "method: engine (bits per byte of each: engine 2.2748, structure 2.2748)" in result.stdout.splitlines()
    write(tmp_path, "pairs.txt", PAIRS)
    shown = json.loads(run_tool(tmp_path, "induce", "--train", "pairs.txt", "--method", "auto", "--json").stdout)
    assert shown["method"] == min(shown["compared"], key=shown["compared"].get)
    assert shown["bits_per_byte"] == min(shown["compared"].values())


@needs_engine
def test_induce_on_the_default_corpus_finds_the_bracket_grammar(tmp_path):
    # The engine method is the default.
    result = run_tool(tmp_path, "induce")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:3] == [
        "training: default corpus (balanced brackets), 206 lines",
        "test: default corpus (balanced brackets), 68 lines",
        "strategy: wrap",
    ]
    assert lines[3:6] == [
        "bits per byte: 2.2748",
        "test lines parsed: 68 of 68 (100.0%)",
        "engine bits per byte: 1.6281 (engine lines parsed: 68)",
    ]
    assert lines[6:] == [
        "grammar (5 productions):",
        "  S -> '(' S ')'",
        "  S -> '(' ')'",
        "  S -> '[' S ']'",
        "  S -> '[' ']'",
        "  S -> S S",
    ]


@needs_engine
def test_induce_json_and_the_round_trip_through_a_grammar_file(tmp_path):
    write(tmp_path, "train.txt", "ab\naabb\naaabbb\nab\naab\n")
    write(tmp_path, "test.txt", "aabb\nab\nabab\n")
    files = ["--train", "train.txt", "--test", "test.txt", "--alphabet", "abx", "--method", "engine"]
    as_json = run_tool(tmp_path, "induce", *files, "--json", "--grammar-out", "g.cfg")
    assert as_json.returncode == 0, as_json.stderr
    result = json.loads(as_json.stdout)
    code = {key: result.pop(key) for key in ("bits_per_byte", "grammar_bits", "data_bits", "test_lines_derived")}
    assert code["test_lines_derived"] == 3
    assert code["bits_per_byte"] == (code["grammar_bits"] + code["data_bits"]) / len(b"aabbababab")
    assert result == {
        "strategy": "wrap",
        "bpc": result["bpc"],
        "grammar": ["S->aSb", "S->ab", "S->SS"],
        "productions": [["S", ["a", "S", "b"]], ["S", ["a", "b"]], ["S", ["S", "S"]]],
        "notation": ["S -> 'a' S 'b'", "S -> 'a' 'b'", "S -> S S"],
        "test_lines": 3,
        "test_lines_parsed": 3,
        "warnings": ["only 3 test lines: a score on so little text says little"],
    }
    # 'x' is in no production, but stays in the terminal set, so the score agrees.
    assert "#%terminals 'x'\n" in (tmp_path / "g.cfg").read_text(encoding="utf-8")
    scored = run_tool(tmp_path, "score", "g.cfg", "test.txt", "--engine")
    assert scored.returncode == 0, scored.stderr
    assert f"bpc_with_lib     {result['bpc']:.4f}\n" in scored.stdout
    # The file holds the fitted probabilities: scoring it gives induce's own figure.
    assert f"bits per byte: {code['bits_per_byte']:.4f}\n" in scored.stdout
    assert run_tool(tmp_path, "parse", "g.cfg", "aabb").returncode == 0


@needs_engine
def test_induce_shows_forty_productions_unless_all(tmp_path):
    write(tmp_path, "t.txt", PAIRS)
    short = run_tool(tmp_path, "induce", "--method", "engine", "--train", "t.txt", "--grammar-out", "g.cfg")
    assert short.returncode == 0, short.stderr
    listed = [line for line in short.stdout.splitlines() if line.startswith("  ")]
    total = int(short.stdout.split("grammar (")[1].split(" ")[0])
    assert total > 40 and len(listed) == 41
    assert listed[-1] == f"  ... and {total - 40} more (--all prints them, --grammar-out writes them)"
    full = run_tool(tmp_path, "induce", "--method", "engine", "--train", "t.txt", "--all")
    assert len([line for line in full.stdout.splitlines() if line.startswith("  ")]) == total
    written = [line for line in (tmp_path / "g.cfg").read_text(encoding="utf-8").splitlines() if "->" in line]
    assert len(written) == total


@pytest.mark.skipif(
    importlib.util.find_spec("grammar_engine.induction.deep") is not None,
    reason="the deep method is installed",
)
def test_induce_deep_without_the_method(tmp_path):
    result = run_tool(tmp_path, "induce", "--deep")
    assert result.returncode == 2
    assert "deep induction method is not available" in result.stderr


@needs_engine
def test_grammar_out_dash_is_standard_output_and_test_share_with_test_warns(tmp_path):
    write(tmp_path, "t.txt", "ab\naabb\nab\naaabbb\naabb\n")
    result = run_tool(tmp_path, "induce", "--train", "t.txt", "--grammar-out", "-")
    assert result.returncode == 0 and not (tmp_path / "-").exists()
    # Standard output is the grammar file alone; the summary is on standard error.
    assert Grammar.from_string(result.stdout).productions
    assert "test lines parsed" in result.stderr and "test lines parsed" not in result.stdout
    shared = run_tool(tmp_path, "induce", "--train", "t.txt", "--test", "t.txt", "--test-share", "0.5")
    assert shared.returncode == 0 and "--test-share is ignored" in shared.stderr
    plain = run_tool(tmp_path, "induce", "--train", "t.txt", "--test", "t.txt")
    assert "--test-share" not in plain.stderr



@needs_engine
def test_grammar_out_is_written_when_the_reader_goes_away(tmp_path):
    write(tmp_path, "t.txt", PAIRS)
    read_end, write_end = os.pipe()
    os.close(read_end)  # the reader is gone before the first line
    try:
        result = subprocess.run(
            [*TOOL, "induce", "--method", "engine", "--train", "t.txt", "--all", "--grammar-out", "g.cfg"],
            cwd=tmp_path,
            env={**ENV, "PYTHONUNBUFFERED": "1"},
            stdout=write_end,
            stderr=subprocess.PIPE,
            timeout=HANG_GUARD_SECONDS,
        )
    finally:
        os.close(write_end)
    assert result.returncode == 141, result.stderr
    written = (tmp_path / "g.cfg").read_text(encoding="utf-8")
    assert written.startswith("# Induced by") and "S -> 'a'" in written


@needs_engine
def test_a_grammar_that_cannot_be_written_still_shows_the_result(tmp_path):
    # The wrap candidate encloses S in "[" "]", which --alphabet leaves out, so
    # the grammar names them as nonterminals, which a file cannot hold.
    result = run_tool(tmp_path, "induce", "--method", "engine", "--alphabet", "()", "--grammar-out", "g.cfg")
    assert result.returncode == 2
    assert "bits per byte:" in result.stdout
    assert "g.cfg: cannot write the grammar" in result.stderr
    assert not (tmp_path / "g.cfg").exists()


@needs_engine
def test_induce_json_tells_the_terminal_s_from_the_nonterminal(tmp_path):
    write(tmp_path, "t.txt", "SSxx\nSx\nS\nSSSxxx\nSxSx\n")
    result = json.loads(run_tool(tmp_path, "induce", "--method", "engine", "--train", "t.txt", "--json").stdout)
    assert ["S", ["S", "S", "x"]] in result["productions"]
    assert "S -> 'S' S 'x'" in result["notation"] and "S -> S S" in result["notation"]


def test_induce_with_the_structure_method(tmp_path):
    rows = "".join(f"{1990 + k % 9},{'abc'[k % 3]}{k},{k * 3 % 17}\n" for k in range(80))
    write(tmp_path, "rows.txt", rows)
    result = run_tool(
        tmp_path, "induce", "--train", "rows.txt", "--method", "structure", "--all", "--grammar-out", "g.cfg"
    )
    assert result.returncode == 0, result.stderr
    assert "strategy: structure" in result.stdout
    assert "LINE -> LINE_0 SEP_COMMA LINE_1 SEP_COMMA LINE_2" in result.stdout
    # The probabilities shown are those scored and written: the fitted ones.
    shown = [line[2:] for line in result.stdout.splitlines() if line.startswith("  ") and " -> " in line]
    written = Grammar.from_file(tmp_path / "g.cfg")
    assert shown == [
        f"{text.rsplit(' [', 1)[0]} [{p:.4f}]" for text, p in
        zip((written.production_text(k) for k in range(len(written.productions))), written.probabilities)
    ]
    default = run_tool(tmp_path, "induce", "--method", "structure")
    assert "strategy: balanced" in default.stdout and "S -> '(' S ')'" in default.stdout
    both = run_tool(tmp_path, "induce", "--deep", "--method", "structure")
    assert both.returncode != 0 and "--deep and --method structure" in both.stderr
