"""The examples of the README and of docs/ run as they are written, so the pages
cannot drift from the code.

- A ```python block holding `>>>` prompts is a doctest. The blocks of one page
  share their names, in page order, and run in a fresh temporary directory.
- A ```console block is a shell session: each `$ command` runs with bash in the
  page's directory, `grammar-engine` being this interpreter's
  `python -m grammar_engine`, and what it prints (standard output and standard
  error together) must be the lines that follow, up to the next `$`.
- A fenced block right after a line `<!-- file: NAME -->` is written to NAME in
  that directory before the page's sessions run, so the pages show the files
  their commands read.

Any other ```python block fails the test: a Python example that cannot run has
no place in the pages.
"""

from __future__ import annotations

import doctest
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

from tests.support.tool import ENV, HANG_GUARD_SECONDS

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

FENCE = re.compile(r"^```(?P<info>[^\n`]*)\n(?P<body>.*?)^```[ \t]*$", re.M | re.S)
FILE_MARK = re.compile(r"<!--\s*file:\s*(?P<name>\S+)\s*-->\s*\n$")


@dataclass
class Block:
    info: str
    body: str
    line: int  # of the opening fence, 1-based
    file: str | None  # the name a preceding file mark gives it


def blocks(page: Path) -> list[Block]:
    text = page.read_text(encoding="utf-8")
    found = []
    for match in FENCE.finditer(text):
        mark = FILE_MARK.search(text, 0, match.start())
        name = mark["name"] if mark and mark.end() == match.start() else None
        line = text.count("\n", 0, match.start()) + 1
        found.append(Block(match["info"].strip(), match["body"], line, name))
    return found


def page_id(page: Path) -> str:
    return str(page.relative_to(ROOT))


@dataclass
class Session:
    commands: list[tuple[str, str, int]]  # (command, expected output, line)


def sessions(block: Block) -> Session:
    commands: list[tuple[str, str, int]] = []
    for offset, line in enumerate(block.body.splitlines()):
        if line.startswith("$ "):
            commands.append((line[2:], "", block.line + 1 + offset))
        elif commands:
            command, expected, at = commands[-1]
            commands[-1] = (command, expected + line + "\n", at)
        elif line.strip():
            raise AssertionError(f"console block at line {block.line} starts with output, not `$`")
    return Session(commands)


def write_files(page: Path, directory: Path) -> None:
    for block in blocks(page):
        if block.file is not None:
            (directory / block.file).write_text(block.body, encoding="utf-8")


def test_python_blocks_are_runnable_examples():
    """A ```python block without prompts would never run: every one must be a doctest."""
    bare = [
        f"{page_id(page)}:{block.line}"
        for page in PAGES
        for block in blocks(page)
        if block.info == "python" and ">>>" not in block.body
    ]
    assert bare == []


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_python_examples(page, tmp_path, monkeypatch):
    examples = [block for block in blocks(page) if block.info == "python"]
    if not examples:
        pytest.skip("no Python examples")
    monkeypatch.chdir(tmp_path)
    write_files(page, tmp_path)
    parser = doctest.DocTestParser()
    globs: dict[str, object] = {"__name__": "__docs__"}
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for block in examples:
        test = parser.get_doctest(block.body, globs, page_id(page), str(page), block.line)
        runner.run(test, clear_globs=False)
        globs = test.globs  # a doctest works on a copy: the next block goes on from this one's names
    result = runner.summarize(verbose=False)
    assert result.failed == 0, f"{result.failed} of {result.attempted} examples failed in {page_id(page)}"


def shell_prelude() -> str:
    python = sys.executable
    return f'grammar-engine() {{ "{python}" -m grammar_engine "$@"; }}\nexport -f grammar-engine\n'


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_console_examples(page, tmp_path):
    consoles = [block for block in blocks(page) if block.info == "console"]
    if not consoles:
        pytest.skip("no console examples")
    write_files(page, tmp_path)
    env = dict(ENV, COLUMNS="80")
    env.pop("PYTHONWARNINGS", None)
    for block in consoles:
        for command, expected, line in sessions(block).commands:
            run = subprocess.run(
                ["bash", "-c", shell_prelude() + command],
                cwd=tmp_path,
                env=env,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
                stdin=subprocess.DEVNULL,
                timeout=HANG_GUARD_SECONDS,
            )
            assert run.stdout == expected, f"{page_id(page)}:{line}: $ {command}"


LINK = re.compile(r"\]\((?P<target>[^)\s]+)\)")


def anchor(heading: str) -> str:
    """The anchor a heading gets on the page: lower case, punctuation dropped, spaces as hyphens."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(page: Path) -> set[str]:
    text = FENCE.sub("", page.read_text(encoding="utf-8"))
    return {anchor(line.lstrip("#")) for line in text.splitlines() if line.startswith("#")}


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_links_reach_their_files_and_headings(page):
    broken = []
    for match in LINK.finditer(page.read_text(encoding="utf-8")):
        target = match["target"]
        if "://" in target:
            continue
        path, _, fragment = target.partition("#")
        file = (page.parent / path).resolve() if path else page
        if not file.exists():
            broken.append(target)
        elif fragment and file.suffix == ".md" and fragment not in anchors(file):
            broken.append(target)
    assert broken == []
