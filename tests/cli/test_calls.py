"""Ctrl-C while the engine runs: the interrupt signal takes its default action, so
it ends the tool at once even in the middle of a long engine call; a tool started
with Ctrl-C ignored keeps ignoring it."""

from __future__ import annotations

import signal
import subprocess

from tests.support.tool import ENV, announcing_tool, interrupt_after, interruptible, needs_engine, write

BRACKETS = "S -> '(' S ')' | '(' ')' | S S\n"


@needs_engine
@interruptible
def test_ctrl_c_ends_a_long_parse_at_once(tmp_path):
    write(tmp_path, "b.cfg", BRACKETS)
    write(tmp_path, "long.txt", "()" * 12000)  # many seconds of parsing
    # The engine is called again and again, so the child ends only by a signal;
    # a Python handler would end it with status 130 once a call returned.
    process = subprocess.Popen(
        announcing_tool(
            "best_derivations", "parse", "b.cfg", "--file", "long.txt", endless=True, module="_grammar_toolkit"
        ),
        cwd=tmp_path,
        env=ENV,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    code, _, err = interrupt_after(process, b"inside\n")
    # Ended by the signal, which a shell reports as status 130.
    assert (code, err) == (-signal.SIGINT, b"")


@needs_engine
def test_a_tool_started_with_ctrl_c_ignored_keeps_ignoring_it(tmp_path):
    # As under nohup, or as a background job of a script: Ctrl-C is not the
    # tool's to take, not even while the engine runs.
    write(tmp_path, "b.cfg", BRACKETS)
    write(tmp_path, "long.txt", "()" * 1000)
    process = subprocess.Popen(
        announcing_tool(
            "best_derivations", "parse", "b.cfg", "--file", "long.txt", "--format", "bracket",
            module="_grammar_toolkit",
        ),
        cwd=tmp_path,
        env=ENV,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN),
    )
    code, out, err = interrupt_after(process, b"inside\n", times=3)
    assert (code, err) == (0, b"")
    assert out.startswith(b"(S")
