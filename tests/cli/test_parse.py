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
