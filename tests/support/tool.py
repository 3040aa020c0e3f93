"""Running the grammar-engine command and other child processes from the tests.

A child must find the same `grammar_engine` and `_engine` as the tests, also
from another working directory: `ENV` puts their directories first, absolute.
"""

from __future__ import annotations

import importlib.util
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path
from typing import IO, AnyStr

import pytest


def _engine_has(*names: str) -> bool:
    try:
        import _engine
    except ImportError:
        return False
    return all(hasattr(_engine, name) for name in names)


needs_engine = pytest.mark.skipif(
    not _engine_has("to_cnf_tagged", "parse_cnf", "grammar_bpc", "induce_full"),
    reason="the native module _engine is not built with all four functions",
)

# A process started with Ctrl-C ignored (a background job of a script) passes that
# on to its children, which then rightly keep ignoring it: nothing to test there.
interruptible = pytest.mark.skipif(
    signal.getsignal(signal.SIGINT) is signal.SIG_IGN, reason="started with SIGINT ignored"
)

# Generous bounds that only keep a hung child from hanging the suite; no test
# asserts how long anything takes.
HANG_GUARD_SECONDS = 300


def _subprocess_env() -> dict[str, str]:
    paths = []
    for name in ("grammar_engine", "_engine"):
        spec = importlib.util.find_spec(name)
        if spec is not None and spec.origin is not None:
            origin = Path(spec.origin).resolve()
            paths.append(str(origin.parent.parent if spec.submodule_search_locations else origin.parent))
    inherited = os.environ.get("PYTHONPATH", "")
    paths += [str(Path(entry).resolve()) for entry in inherited.split(os.pathsep) if entry]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(paths), "PYTHONIOENCODING": "utf-8"}


ENV = _subprocess_env()
TOOL = [sys.executable, "-m", "grammar_engine"]


def run_tool(cwd: Path, *args: str, stdin: str | None = None) -> subprocess.CompletedProcess:
    """The tool run with `args` in `cwd` (with `stdin` as its standard input), its output as text."""
    return subprocess.run(
        [*TOOL, *args],
        cwd=cwd,
        env=ENV,
        input=stdin,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=HANG_GUARD_SECONDS,
    )


def next_line(stream: IO[AnyStr]) -> AnyStr:
    """The next line a child writes to `stream` (empty once the child has ended);
    the test fails if the child neither writes one nor ends."""
    lines: list[AnyStr] = []
    reader = threading.Thread(target=lambda: lines.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(HANG_GUARD_SECONDS)
    if not lines:
        pytest.fail("the child neither wrote the line it was to write nor ended")
    return lines[0]


def interrupt_after(
    process: subprocess.Popen[AnyStr], line: AnyStr, *, times: int = 1
) -> tuple[int, AnyStr | None, AnyStr | None]:
    """Waits until the child writes `line` to its standard error, sends it SIGINT
    (`times` times), and returns its exit status and the rest of its output once it
    has ended; the child is killed if anything fails on the way. Lines before `line`
    are passed over: a note that depends on the machine's speed (the parse-cost
    estimate is timed) may come first on a slow or loaded machine."""
    assert process.stderr is not None
    try:
        while (written := next_line(process.stderr)) != line:
            assert written, "the child ended before it could be interrupted"
        for _ in range(times):
            process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=HANG_GUARD_SECONDS)
    finally:
        process.kill()
        process.wait()
    return process.returncode, out, err


def write(directory: Path, name: str, content: str | bytes) -> str:
    path = directory / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content, encoding="utf-8")
    return name


def tool_after(prelude: str, *args: str) -> list[str]:
    """The command line of a child that runs `prelude` (Python code) and then the
    tool with `args`: the prelude can let the test know where the tool has got to."""
    script = prelude + "\nimport sys\nfrom grammar_engine.cli import main\nsys.exit(main(sys.argv[1:]))\n"
    return [sys.executable, "-c", script, *args]


def announcing_tool(function: str, *args: str, endless: bool = False, module: str = "_engine") -> list[str]:
    """The command line of a child that runs the tool with `args` and writes
    "inside" to standard error, flushed, when the tool calls `<module>.<function>`,
    just before the call: a test can then act while the tool is inside that call.
    With `endless` the call is made again and again and never returns, so that
    only a signal ends the child."""
    prelude = (
        f"import sys, {module} as _engine\n"
        f"real = _engine.{function}\n"
        "def announced(*args):\n"
        "    print('inside', file=sys.stderr, flush=True)\n"
        f"    while {endless}:\n"
        "        real(*args)\n"
        "    return real(*args)\n"
        f"_engine.{function} = announced\n"
    )
    return tool_after(prelude, *args)
