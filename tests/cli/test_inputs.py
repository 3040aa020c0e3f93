"""What the command reads: corpora and strings from standard input (`-`) or
files, one trailing line break of a string dropped."""

from __future__ import annotations

from tests.support.tool import needs_engine, run_tool, write

ANBN = "S -> 'a' S 'b' | 'a' 'b'\n"


@needs_engine
def test_standard_input_for_corpora_and_strings(tmp_path):
    write(tmp_path, "g.cfg", ANBN)
    from_file = run_tool(tmp_path, "score", "g.cfg", write(tmp_path, "c.txt", "ab\naabb\nba\n"))
    from_stdin = run_tool(tmp_path, "score", "g.cfg", "-", stdin="ab\naabb\nba\n")
    assert from_stdin.returncode == 0, from_stdin.stderr
    assert from_stdin.stdout == from_file.stdout.replace("c.txt", "standard input")
    induced = run_tool(tmp_path, "induce", "--train", "-", "--test", "c.txt", stdin="ab\naabb\naaabbb\nab\naab\n")
    assert induced.stdout.startswith("training: standard input, 5 lines\ntest: c.txt, 3 lines\n")
    # parse: the string from standard input or --file, one trailing line break dropped.
    assert run_tool(tmp_path, "parse", "g.cfg", "--format", "bracket", stdin="aabb\n").stdout == "(S a (S a b) b)\n"
    write(tmp_path, "s.txt", "ab\r\n")
    assert run_tool(tmp_path, "parse", "g.cfg", "--file", "s.txt", "--format", "bracket").stdout == "(S a b)\n"
    both = run_tool(tmp_path, "induce", "--train", "-", "--test", "-", stdin="x")
    assert both.returncode == 2 and "only one of" in both.stderr
