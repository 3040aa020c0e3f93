"""grammar-engine parse: the tree in every format, the grammar's own names, and
what is said when nothing parses."""

from __future__ import annotations

import json

import pytest

from tests.support.tool import needs_engine, run_tool, write

ANBN = "S -> 'a' S 'b' | 'a' 'b'\n"
BRACKETS = "S -> '(' S ')' | '(' ')' | S S\n"


@needs_engine
@pytest.mark.parametrize(
    "args, code, stdout",
    [
        (["ab"], 0, "S\n├── 'a'\n└── 'b'\n"),
        (["aabb"], 0, "S\n├── 'a'\n├── S\n│   ├── 'a'\n│   └── 'b'\n└── 'b'\n"),
        (["ba"], 1, "no parse\n"),
        (["", "--start", "S"], 1, "no parse\n"),
    ],
)
def test_parse_draws_the_tree(tmp_path, args, code, stdout):
    write(tmp_path, "g.cfg", ANBN)
    result = run_tool(tmp_path, "parse", "g.cfg", *args)
    assert (result.returncode, result.stdout, result.stderr) == (code, stdout, "")


@needs_engine
def test_parse_keeps_the_grammars_names_apart_from_the_engines(tmp_path):
    # A nonterminal named like the conversion's auxiliaries is the user's own.
    write(tmp_path, "aux.cfg", "S -> 'a' _AUX1\n_AUX1 -> 'b'\n")
    parsed = run_tool(tmp_path, "parse", "aux.cfg", "ab")
    assert (parsed.returncode, parsed.stdout, parsed.stderr) == (0, "S\n├── 'a'\n└── _AUX1\n    └── 'b'\n", "")
    assert run_tool(tmp_path, "parse", "aux.cfg", "aa").stdout == "no parse\n"


@needs_engine
def test_parse_formats(tmp_path):
    write(tmp_path, "g.cfg", ANBN)
    outputs = {
        form: run_tool(tmp_path, "parse", "g.cfg", "aabb", "--format", form).stdout
        for form in ("pretty", "bracket", "dot", "json")
    }
    assert outputs["pretty"] == run_tool(tmp_path, "parse", "g.cfg", "aabb").stdout
    assert outputs["pretty"].startswith("S\n├── 'a'\n├── S\n")
    assert outputs["bracket"] == "(S a (S a b) b)\n"
    assert outputs["dot"] == run_tool(tmp_path, "parse", "g.cfg", "aabb", "--dot").stdout
    assert outputs["dot"].startswith("digraph")
    assert json.loads(outputs["json"]) == {
        "label": "S",
        "children": ["a", {"label": "S", "children": ["a", "b"]}, "b"],
    }
    # A deep tree would draw quadratically many characters: the default is then
    # the bracketed form, which grows with the tree.
    depth = 500
    write(tmp_path, "b.cfg", BRACKETS)
    deep = run_tool(tmp_path, "parse", "b.cfg", "(" * depth + ")" * depth)
    assert deep.returncode == 0
    assert deep.stdout.startswith('(S "(" (S "(" ') and len(deep.stdout) < 20 * depth
    assert "bracketed form" in deep.stderr
    as_json = run_tool(tmp_path, "parse", "b.cfg", "(" * depth + ")" * depth, "--format", "json")
    assert json.loads(as_json.stdout)["label"] == "S"



@needs_engine
def test_no_parse_names_the_characters_no_terminal_matches(tmp_path):
    write(tmp_path, "g.cfg", "S -> NP 'saw' NP\nNP -> 'I' | 'you'\n")
    spaced = run_tool(tmp_path, "parse", "g.cfg", "I saw you")
    assert (spaced.returncode, spaced.stdout) == (1, "no parse\n")
    assert "no terminal of the grammar matches ' ' of the string" in spaced.stderr
    # Every character is some terminal's: no note, just the answer.
    wrong_order = run_tool(tmp_path, "parse", "g.cfg", "sawIyou")
    assert (wrong_order.returncode, wrong_order.stdout, wrong_order.stderr) == (1, "no parse\n", "")
    assert run_tool(tmp_path, "parse", "g.cfg", "Isawyou").returncode == 0
    # A misspelt name leaves a nonterminal undefined: said when nothing parses.
    write(tmp_path, "typo.cfg", "S -> NP 'saw' Np\nNP -> 'I' | 'you'\n")
    typo = run_tool(tmp_path, "parse", "typo.cfg", "Isawyou")
    assert typo.returncode == 1 and "the nonterminal Np is used but never defined" in typo.stderr


@needs_engine
def test_parse_all_count_and_generate(tmp_path):
    write(tmp_path, "b.cfg", "S -> '(' S ')' [0.2] | '(' ')' [0.5] | S S [0.3]\n")
    ranked = run_tool(tmp_path, "parse", "b.cfg", "()()()", "--all", "5")
    lines = ranked.stdout.splitlines()
    assert ranked.returncode == 0 and len(lines) == 2
    assert [line.split("\t")[1] for line in lines] == [
        '(S (S "(" ")") (S (S "(" ")") (S "(" ")")))',
        '(S (S (S "(" ")") (S "(" ")")) (S "(" ")"))',
    ]
    counted = run_tool(tmp_path, "parse", "b.cfg", "()()()", "--count")
    assert counted.stdout.splitlines()[0] == "derivations: 2"
    assert run_tool(tmp_path, "parse", "b.cfg", ")(", "--count").returncode == 1
    write(tmp_path, "w.cfg", "S -> 'the' N [1.0]\nN -> 'cat' [0.5] | 'dog' [0.5]\n")
    drawn = run_tool(tmp_path, "generate", "w.cfg", "-n", "4", "--tokens", "--seed", "3")
    assert drawn.returncode == 0
    assert set(drawn.stdout.splitlines()) <= {"the cat", "the dog"} and len(drawn.stdout.splitlines()) == 4
    assert run_tool(tmp_path, "parse", "w.cfg", "the dog", "--tokens", "--format", "bracket").stdout == "(S the (N dog))\n"


@needs_engine
@pytest.mark.parametrize("options", [[], ["--workers", "2", "--chunk-lines", "2"]])
def test_parse_lines_prints_one_tree_per_line_in_order(tmp_path, options):
    write(tmp_path, "g.cfg", ANBN)
    (tmp_path / "lines.txt").write_bytes(b"\xef\xbb\xbfab\naabb\n\nba\r\naaabbb\r\nab")
    bracket = run_tool(tmp_path, "parse", "g.cfg", "--lines", "lines.txt", *options)
    assert bracket.stdout.splitlines() == [
        "(S a b)", "(S a (S a b) b)", "no parse", "no parse", "(S a (S a (S a b) b) b)", "(S a b)",
    ]
    assert bracket.returncode == 1 and "2 of 6 lines did not parse" in bracket.stderr
    as_json = run_tool(tmp_path, "parse", "g.cfg", "--lines", "-", "--format", "json", *options, stdin="ab\nx\n")
    assert [json.loads(line) for line in as_json.stdout.splitlines()] == [
        {"label": "S", "children": ["a", "b"]}, None,
    ]
    assert as_json.returncode == 1
    every = run_tool(tmp_path, "parse", "g.cfg", "--lines", "-", *options, stdin="ab\naabb\n")
    assert (every.returncode, every.stdout, every.stderr) == (0, "(S a b)\n(S a (S a b) b)\n", "")


@needs_engine
def test_parse_lines_refuses_what_does_not_go_with_it(tmp_path):
    write(tmp_path, "g.cfg", ANBN)
    (tmp_path / "bad.txt").write_bytes(b"ab\n\xff\n")
    for args in (
        ["ab", "--lines", "-"], ["--lines", "-", "--format", "pretty"], ["ab", "--workers", "2"],
        ["--lines", "-", "--tokens"], ["--lines", "-", "--count"], ["--lines", "-", "--all", "2"],
    ):
        result = run_tool(tmp_path, "parse", "g.cfg", *args, stdin="ab\n")
        assert result.returncode == 2 and result.stderr.startswith("grammar-engine: "), args
    bad = run_tool(tmp_path, "parse", "g.cfg", "--lines", "bad.txt")
    assert bad.returncode == 2 and "bad.txt:2" in bad.stderr and bad.stdout == "(S a b)\n"


@needs_engine
def test_a_string_argument_is_parsed_as_given_and_read_text_without_its_line_end(tmp_path):
    write(tmp_path, "g.cfg", ANBN)
    given = run_tool(tmp_path, "parse", "g.cfg", "aabb\n", "--format", "bracket")
    assert given.returncode == 1 and given.stdout == "no parse\n" and "'\\n'" in given.stderr
    read = run_tool(tmp_path, "parse", "g.cfg", "--format", "bracket", stdin="aabb\n")
    assert (read.returncode, read.stdout) == (0, "(S a (S a b) b)\n")


@needs_engine
@pytest.mark.parametrize("args", [[], ["--lines", "-"]])
def test_reading_from_a_terminal_says_so_before_waiting(tmp_path, args):
    import os
    import pty
    import subprocess

    from tests.support.tool import ENV, TOOL, next_line

    write(tmp_path, "g.cfg", ANBN)
    controller, terminal = pty.openpty()
    process = subprocess.Popen(
        [*TOOL, "parse", "g.cfg", "--format", "bracket", *args],
        cwd=tmp_path, env=ENV, stdin=terminal, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    os.close(terminal)
    try:
        assert "reading the" in next_line(process.stderr) and process.poll() is None
        os.write(controller, b"aabb\n\x04")  # the line, then end of input
        assert next_line(process.stdout) == "(S a (S a b) b)\n"
        assert process.wait(timeout=300) == 0
    finally:
        process.kill()
        process.wait()
        os.close(controller)
