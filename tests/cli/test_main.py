"""The command's exit statuses and errors: bad input in one line with status 2,
lines too costly refused, output that cannot be written, a reader that goes
away, and the version."""

from __future__ import annotations

import subprocess
from pathlib import Path

import pytest

import grammar_engine
from tests.support.tool import ENV, HANG_GUARD_SECONDS, TOOL, needs_engine, run_tool, write

ANBN = "S -> 'a' S 'b' | 'a' 'b'\n"
BRACKETS = "S -> '(' S ')' | '(' ')' | S S\n"


@pytest.mark.parametrize(
    "files, args, message",
    [
        ({}, ["score", "missing.cfg", "c.txt"], "missing.cfg: no such file"),
        ({"g.cfg": ANBN}, ["score", "g.cfg", "missing.txt"], "missing.txt: no such file"),
        ({}, ["induce", "--train", "missing.txt"], "missing.txt: no such file"),
        ({"t.txt": b"ab\nab\xff\n"}, ["induce", "--train", "t.txt"], "t.txt:2: not valid UTF-8 (byte 0xff at byte 3)"),
        ({"g.cfg": b"S -> 'a'\nS -> '\xe9'\n"}, ["cnf", "g.cfg"], "g.cfg:2: not valid UTF-8 (byte 0xe9 at byte 7)"),
        ({"g.cfg": "S -> 'a'\n\nS 'b'\n"}, ["cnf", "g.cfg"], "g.cfg:3: malformed production: expected '->' after S, found \"'b'\""),
        ({"g.cfg": "S -> 'a' |\n", "s.txt": "a"}, ["parse", "g.cfg", "a", "--file", "s.txt"], "give the string either on the command line or with --file, not both"),
        ({"g.cfg": ANBN, "s.txt": b"a\xffb\n"}, ["parse", "g.cfg", "--file", "s.txt"], "s.txt: not valid UTF-8 (byte 0xff at byte 2)"),
        ({"g.cfg": ANBN, "c.txt": "\n\n"}, ["score", "g.cfg", "c.txt"], "c.txt: empty corpus: no non-blank lines"),
        ({"t.txt": ""}, ["induce", "--train", "t.txt"], "t.txt: empty corpus: no non-blank lines"),
        ({"g.cfg": ANBN}, ["parse", "g.cfg", "ab", "--start", "T"], "g.cfg: no production has the start symbol T (from --start) on its left"),
    ],
)
def test_bad_input_gets_one_line_and_exit_code_2(tmp_path, files, args, message):
    for name, content in files.items():
        write(tmp_path, name, content)
    result = run_tool(tmp_path, *args)
    assert (result.returncode, result.stdout, result.stderr) == (2, "", f"grammar-engine: {message}\n")


@needs_engine
def test_hopeless_lines_are_refused_unless_forced(tmp_path):
    # Brackets side by side make most spans of "()()..." derivable: a million
    # characters would need far more memory than any machine and months.
    write(tmp_path, "b.cfg", BRACKETS)
    write(tmp_path, "huge.txt", "()" * 500_000 + "\n")
    refused = run_tool(tmp_path, "parse", "b.cfg", "--file", "huge.txt")
    assert (refused.returncode, refused.stdout) == (2, "")
    assert "1,000,000 characters" in refused.stderr and "--force" in refused.stderr
    assert "probed on the text itself" in refused.stderr  # says what the estimate assumed
    scored = run_tool(tmp_path, "score", "b.cfg", "huge.txt")
    assert scored.returncode == 2 and "--force" in scored.stderr
    induced = run_tool(tmp_path, "induce", "--train", "huge.txt", "--test", "huge.txt")
    assert induced.returncode == 2 and "--force" in induced.stderr


def test_version():
    result = run_tool(Path.cwd(), "--version")
    assert (result.returncode, result.stdout) == (0, f"grammar-engine {grammar_engine.__version__}\n")


@needs_engine
def test_closed_pipe_ends_quietly(tmp_path):
    depth = 600
    write(tmp_path, "b.cfg", BRACKETS)
    process = subprocess.Popen(
        [*TOOL, "parse", "b.cfg", "(" * depth + ")" * depth, "--format", "pretty"],
        cwd=tmp_path,
        env=ENV,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert process.stdout.read(10) == "S\n├── '('".encode()[:10]
    process.stdout.close()
    code = process.wait(timeout=HANG_GUARD_SECONDS)
    assert (code, process.stderr.read()) == (141, b"")



@needs_engine
@pytest.mark.skipif(not Path("/dev/full").exists(), reason="needs /dev/full")
@pytest.mark.parametrize("unbuffered", ["1", ""])
def test_output_that_cannot_be_written_is_an_error_not_no_result(tmp_path, unbuffered):
    write(tmp_path, "g.cfg", "S -> 'a' S 'b' | 'a' 'b'\n")
    with open("/dev/full", "w") as full:
        result = subprocess.run(
            [*TOOL, "parse", "g.cfg", "aabb"],
            cwd=tmp_path,
            env={**ENV, "PYTHONUNBUFFERED": unbuffered},
            stdout=full,
            stderr=subprocess.PIPE,
            text=True,
            timeout=HANG_GUARD_SECONDS,
        )
    assert result.returncode == 2
    assert result.stderr == "grammar-engine: cannot write to standard output: No space left on device\n"


def test_an_alphabet_argument_that_is_not_utf8_is_bad_input(tmp_path):
    result = subprocess.run(
        [*TOOL, "induce", "--alphabet", b"()\xff"],
        cwd=tmp_path,
        env=ENV,
        capture_output=True,
        timeout=HANG_GUARD_SECONDS,
    )
    assert (result.returncode, result.stderr) == (2, b"grammar-engine: --alphabet is not valid UTF-8\n")
