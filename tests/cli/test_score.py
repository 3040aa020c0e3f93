"""grammar-engine score: the table, the grammar as written or normalised, and
long lines parsed or noted."""

from __future__ import annotations

from tests.support.tool import needs_engine, run_tool, write

ANBN = "S -> 'a' S 'b' | 'a' 'b'\n"
BRACKETS = "S -> '(' S ')' | '(' ')' | S S\n"
# Nested lists: one derivation per text, so only spans of whole values are stored.
LISTS = "V -> '[' E ']' | '[' ']' | 'n'\nE -> V | V ',' E\n"


@needs_engine
def test_score_prints_a_table(tmp_path):
    write(tmp_path, "g.cfg", ANBN)
    write(tmp_path, "c.txt", "ab\naabb\n\nba\n")
    result = run_tool(tmp_path, "score", "g.cfg", "c.txt", "--engine")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (
        "grammar: g.cfg (2 productions, start S)\n"
        "corpus: c.txt (3 lines, 8 bytes)\n"
        "bits per byte: 26.1981\n"
        "grammar bits: 176\n"
        "data bits: 33.58\n"
        "lines parsed: 2 of 3 (66.7%)\n"
        "lines spelled out: 1\n"
        "engine metric     value\n"
        "bpc_with_lib     2.3444\n"
        "l_library         14.00\n"
        "l_data             4.75\n"
        "parse_failures        1\n"
        "total_decisions       3\n"
        "engine lines parsed: 2 of 3 (66.7%)\n"
    )
    # Without --engine, the toolkit's own figures only.
    plain = run_tool(tmp_path, "score", "g.cfg", "c.txt")
    assert plain.stdout == result.stdout.split("engine metric")[0]


@needs_engine
def test_score_normalize_and_warnings_on_standard_error(tmp_path):
    write(tmp_path, "g.cfg", "S -> A 'b' | A\nA -> 'a'\n")
    write(tmp_path, "c.txt", "ab\na\n")
    written = run_tool(tmp_path, "score", "g.cfg", "c.txt", "--engine")
    assert written.returncode == 0
    # The toolkit reads the grammar as meant; the engine as written.
    assert "\nlines parsed: 2 of 2 (100.0%)" in written.stdout
    assert "engine lines parsed: 1 of 2 (50.0%)" in written.stdout
    assert "grammar-engine: warning: 1 production can never apply" in written.stderr
    normalised = run_tool(tmp_path, "score", "g.cfg", "c.txt", "--normalize", "--engine")
    assert "engine lines parsed: 2 of 2 (100.0%)" in normalised.stdout
    assert "normalised equivalent" in normalised.stderr
    # Without --engine nothing is said about how the engine would read it: its
    # "no line parses" beside the toolkit's 2 of 2 would only mislead.
    plain = run_tool(tmp_path, "score", "g.cfg", "c.txt")
    assert (plain.returncode, plain.stderr) == (0, "")


@needs_engine
def test_long_low_ambiguity_lines_are_parsed(tmp_path):
    write(tmp_path, "lists.cfg", LISTS)
    write(tmp_path, "lists.txt", "[" + ",".join(["[n,[n,n],[]]"] * 2_000) + "]\n")
    parsed = run_tool(tmp_path, "score", "lists.cfg", "lists.txt", "--normalize")
    assert parsed.returncode == 0 and "lines parsed: 1 of 1 (100.0%)" in parsed.stdout
    # Deep nesting, a^n b^n: the worst case takes hours, but the probe sees a quick
    # parse, so there is neither a refusal nor a note.
    write(tmp_path, "b.cfg", BRACKETS)
    write(tmp_path, "deep.txt", "(" * 60_000 + ")" * 60_000 + "\n")
    deep = run_tool(tmp_path, "score", "b.cfg", "deep.txt")
    assert deep.returncode == 0 and "lines parsed: 1 of 1 (100.0%)" in deep.stdout
    assert "note:" not in deep.stderr and "--force" not in deep.stderr



@needs_engine
def test_coverage_is_100_or_0_percent_only_when_it_is(tmp_path):
    write(tmp_path, "g.cfg", "S -> 'a' S | 'a'\n")
    write(tmp_path, "most.txt", "a\n" * 2000 + "b\n")
    write(tmp_path, "few.txt", "a\n" + "b\n" * 2000)
    assert "lines parsed: 2000 of 2001 (99.95%)" in run_tool(tmp_path, "score", "g.cfg", "most.txt").stdout
    assert "lines parsed: 1 of 2001 (0.05%)" in run_tool(tmp_path, "score", "g.cfg", "few.txt").stdout
    write(tmp_path, "some.txt", "a\nb\nc\n")
    assert "lines parsed: 1 of 3 (33.3%)" in run_tool(tmp_path, "score", "g.cfg", "some.txt").stdout
