"""grammar-engine cnf: each rule of the converted grammar with its tag."""

from __future__ import annotations

from tests.support.tool import needs_engine, run_tool, write


@needs_engine
def test_cnf_and_a_grammar_written_for_nltk(tmp_path):
    write(
        tmp_path,
        "nltk.cfg",
        "# A grammar in NLTK's CFG.fromstring notation\n"
        "S -> NP VP\n"
        "NP -> Det N | 'I'\n"
        "VP -> V NP | V\n"
        'Det -> "the" | \'a\'\n'
        "N -> 'dog' | \"cat's toy\"\n"
        "V -> 'saw'\n",
    )
    result = run_tool(tmp_path, "cnf", "nltk.cfg")
    # As written, the unit production and the terminals of several characters get
    # rules that can never apply, and a warning says so.
    assert result.returncode == 0
    assert result.stderr.startswith("grammar-engine: warning: 10 productions can never apply")
    assert "VP -> V (" in result.stderr and "cnf --normalize" in result.stderr
    assert run_tool(tmp_path, "cnf", "nltk.cfg", "--normalize").stderr == ""
    assert result.stdout.splitlines() == [
        "0  S -> NP VP",
        "1  NP -> Det N",
        "2  NP -> 'I'",
        "3  VP -> V NP",
        "4  VP -> V",
        "5  Det -> 'the'",
        "6  Det -> 'a'",
        "7  N -> 'dog'",
        "8  N -> \"cat's toy\"",
        "9  V -> 'saw'",
    ]
    # A name that is both terminal and nonterminal: the rules show which is which.
    write(tmp_path, "clash.cfg", "S -> 'S' S | 'S'\n")
    clash = run_tool(tmp_path, "cnf", "clash.cfg")
    assert clash.stderr == ""
    assert clash.stdout.splitlines() == [
        "-1  _AUX1 -> 'S'",
        " 0  S -> _AUX1 S",
        " 1  S -> 'S'",
    ]
    write(tmp_path, "abc.cfg", "S -> 'a' S 'b' | 'a' 'b' | 'a'\n")
    assert run_tool(tmp_path, "cnf", "abc.cfg").stdout.splitlines() == [
        "-1  _AUX1 -> 'a'",
        "-1  _AUX2 -> 'b'",
        "-1  _AUX3 -> _AUX1 S",
        " 0  S -> _AUX3 _AUX2",
        " 1  S -> _AUX1 _AUX2",
        " 2  S -> 'a'",
    ]
