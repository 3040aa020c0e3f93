"""The benchmarks' corpora, each as ordered lines.

From the machine, read in sorted path order, depending only on the interpreter's
installation (and, for one of the prose corpora, on the licence texts the system
ships): lines of the standard library's source, two English prose corpora, and
the CJK codec samples. Generated with a fixed seed: DNA-like lines with planted
motifs, and bracket lines with some noise.

Lines holding a capital "S" are left out of the real corpora: as a terminal it
would shadow the induced grammar's nonterminal S.
"""

from __future__ import annotations

import ast
import random
import re
import sys
import sysconfig
import warnings
from pathlib import Path
from typing import Callable

from .grammars.small import SHORT_MOTIFS

LICENCE_DIR = Path("/usr/share/common-licenses")
PACKAGE_DOC_DIR = Path("/usr/share/doc")  # each package's copyright file: mostly licence prose


def stdlib_dir() -> Path:
    return Path(sysconfig.get_paths()["stdlib"])


def stdlib_files(*, tests: bool = True) -> list[Path]:
    """The standard library's .py files in sorted path order, third-party packages left out
    (and the test suites, unless `tests`)."""
    root = stdlib_dir()
    left_out = {"site-packages"} | (set() if tests else {"test", "tests", "idle_test"})
    return sorted(p for p in root.rglob("*.py") if not left_out & set(p.relative_to(root).parts))


def read_text(path: Path) -> str | None:
    try:
        return path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError):
        return None


def source_lines(limit: int) -> list[str]:
    """Non-blank lines of the standard library's source, lines holding a capital S left out
    (as a terminal it would shadow the induced grammar's nonterminal S)."""
    out: list[str] = []
    for path in stdlib_files():
        text = read_text(path)
        if text is None:
            continue
        out += [line for line in text.splitlines() if usable(line)]
        if len(out) >= limit:
            break
    return out[:limit]


def usable(line: str) -> bool:
    return line.strip() != "" and "S" not in line


def prose_lines(text: str) -> list[str]:
    return [line.strip().lower() for line in text.splitlines() if line.strip()]


def docstrings(path: Path) -> list[str]:
    text = read_text(path)
    if text is None:
        return []
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tree = ast.parse(text)
    except (SyntaxError, ValueError):
        return []
    out = []
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            doc = ast.get_docstring(node)
            if doc:
                out.append(doc)
    return out


def licence_texts() -> list[Path]:
    """The system's licence texts, then its packages' copyright files, each file once."""
    paths = sorted(LICENCE_DIR.iterdir()) if LICENCE_DIR.is_dir() else []
    if PACKAGE_DOC_DIR.is_dir():
        paths += sorted(PACKAGE_DOC_DIR.glob("*/copyright"))
    seen: set[Path] = set()
    out = []
    for path in paths:
        real = path.resolve()
        if real not in seen and real.is_file():
            seen.add(real)
            out.append(real)
    return out


def english_lines(limit: int) -> list[str]:
    """The prose of the scaling benchmark (bench.scale.corpus). Lower-cased, stripped, non-blank lines of English prose: the licence shipped with
    Python, the interpreter's help topics, the standard library's docstrings (test
    suites left out), then the system's licence and copyright texts, up to `limit`."""
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    out = prose_lines(read_text(Path(sys.base_prefix) / "lib" / version / "LICENSE.txt") or "")
    try:
        from pydoc_data.topics import topics
    except ImportError:
        topics = {}
    for key in sorted(topics):
        out += prose_lines(topics[key])
    for path in stdlib_files(tests=False):
        if len(out) >= limit:
            break
        for doc in docstrings(path):
            out += prose_lines(doc)
    for path in licence_texts():
        if len(out) >= limit:
            break
        out += prose_lines(read_text(path) or "")
    return out[:limit]


_COMMENT = re.compile(r"#\s?(.*)$")


def _prose_line(text: str) -> str | None:
    text = text.strip().lower()
    return text if len(text.split()) >= 3 and text.isascii() and usable(text) else None


def stdlib_prose(
    limit: int,
    line: Callable[[str], str | None],
    licence_line: Callable[[str], str | None],
    *,
    topics: bool = False,
) -> list[str]:
    """Prose from the interpreter's installation, until `limit` lines: the lines of
    LICENSE.txt (each through `licence_line`), the help topics if `topics`, the
    standard library's comment lines (the text after "#"), then its docstrings'
    lines; every line but the licence's goes through `line`, None leaves it out."""
    lines = [kept for text in (read_text(stdlib_dir() / "LICENSE.txt") or "").splitlines() if (kept := licence_line(text))]
    if topics:
        try:
            from pydoc_data.topics import topics as help_topics
        except ImportError:
            help_topics = {}
        for key in sorted(help_topics):
            lines.extend(kept for text in help_topics[key].splitlines() if (kept := line(text)))
    for path in stdlib_files():
        if len(lines) >= limit:
            return lines[:limit]
        for text in (read_text(path) or "").splitlines():
            match = _COMMENT.search(text.strip())
            if text.strip().startswith("#") and match and (kept := line(match.group(1))):
                lines.append(kept)
    for path in stdlib_files():
        if len(lines) >= limit:
            break
        for doc in docstrings(path):
            lines.extend(kept for text in doc.splitlines() if (kept := line(text)))
    return lines[:limit]


def english_prose(limit: int) -> list[str]:
    """The prose of the induction-quality benchmark: the interpreter's LICENSE.txt,
    lower-cased; then the standard library's comment lines (the text after "#"),
    then its docstrings, lower-cased and of three words or more, until `limit` lines."""
    return stdlib_prose(limit, _prose_line, lambda text: text.lower() if text.strip() and usable(text.lower()) else None)


def cjk_lines(limit: int) -> list[str]:
    """The codec test samples in UTF-8 (Chinese, Japanese, Korean): all their lines,
    at most `limit`."""
    lines: list[str] = []
    for path in sorted((stdlib_dir() / "test" / "cjkencodings").glob("*-utf8.txt")):
        lines.extend(line for line in (read_text(path) or "").splitlines() if usable(line))
    return lines[:limit]


MOTIFS = ("GATTACA", "TATAAT", "CCGCGG", "AGGAGG", "TTGACA", "GCGCATGC")


def dna_like(limit: int, seed: int = 20261208) -> list[str]:
    """Random ACGT lines of 40 to 120 bases with the motifs above planted at random
    places (fixed seed)."""
    rng = random.Random(seed)
    lines = []
    for _ in range(limit):
        length = rng.randint(40, 120)
        parts: list[str] = []
        size = 0
        while size < length:
            if rng.random() < 0.3:
                piece = rng.choice(MOTIFS)
            else:
                piece = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 8)))
            parts.append(piece)
            size += len(piece)
        lines.append("".join(parts))
    return lines


BRACKET_PIECES = ("()", "[]", "(())", "([])", "[()]")


def write_bracket_lines(path: Path, lines: int, seed: int) -> None:
    """Balanced bracket strings of one to six pieces, a tenth of them with a stray
    opening bracket at the end (about 11 characters a line), written one a line."""
    rng = random.Random(seed)
    with open(path, "w", encoding="utf-8") as out:
        for _ in range(lines):
            text = "".join(rng.choice(BRACKET_PIECES) for _ in range(rng.randint(1, 6)))
            if rng.random() < 0.1:
                text += rng.choice("([")
            out.write(text + "\n")


# Generated lines of the comparison with the straightforward build (bench.run):
# each derived by, or a near miss of, one of the small grammars.

WORDS = (
    "the of and to in is was that for on it with as his they at be this from have "
    "or by one had not but what all were when we there can an your which their said "
    "if do will each about how up out them then she many some so these would other "
    "into has more her two like him see time could no make than first been its who now "
    "people my made over did down only way find use may water long little very after "
    "words called just where most know get through back much before go good new write "
    "our used me man too any day same right look think also around another came come "
    "work three word must because does part even place well such here take why things "
    "help put years different away again off went old number great tell men say small "
    "every found still between name should home big give air line set own under read "
    "last never us left end along while might next sound below saw something thought "
    "both few those always looked show large often together asked house world going "
    "café naïve rôle façade"  # a few characters of two bytes: lengths count code points
).split()


def anbn_strings(rng: random.Random, count: int) -> list[str]:
    out = []
    for _ in range(count):
        k = rng.randint(1, 32)
        s = "a" * k + "b" * k
        if rng.random() < 0.2:  # a near miss: one character flipped
            i = rng.randrange(len(s))
            s = s[:i] + ("b" if s[i] == "a" else "a") + s[i + 1:]
        out.append(s)
    return out


def balanced_string(rng: random.Random, length: int) -> str:
    """A random balanced string of () and [] with `length` (even) characters."""
    out, stack, opens_left = [], [], length // 2
    while opens_left or stack:
        if opens_left and (not stack or rng.random() < 0.5):
            c = rng.choice("([")
            out.append(c)
            stack.append(")" if c == "(" else "]")
            opens_left -= 1
        else:
            out.append(stack.pop())
    return "".join(out)


def bracket_strings(rng: random.Random, count: int) -> list[str]:
    out = []
    for _ in range(count):
        s = balanced_string(rng, 2 * rng.randint(1, 32))
        if rng.random() < 0.2:
            i = rng.randrange(len(s))
            s = s[:i] + rng.choice("()[]") + s[i + 1:]
        out.append(s)
    return out


def text_line(rng: random.Random, lo: int = 20, hi: int = 120) -> str:
    """Words from WORDS up to a random length in [lo, hi], ending with a period.

    Lower case only: a capital S in the alphabet would be a terminal that shadows the
    candidates' nonterminal "S", and no string would parse with the induced grammar.
    """
    target = rng.randint(lo, hi)
    words: list[str] = []
    length = 0
    while length < target:
        word = rng.choice(WORDS) + ("," if rng.random() < 0.08 else "")
        words.append(word)
        length += len(word) + 1
    return " ".join(words)[: target - 1].rstrip(" ,") + "."


def text_lines(rng: random.Random, count: int, lo: int = 20, hi: int = 120) -> list[str]:
    return [text_line(rng, lo, hi) for _ in range(count)]


def dna_string(rng: random.Random, length: int, failure_rate: float = 0.05) -> str:
    chars = [rng.choice("ACGT") for _ in range(length)]
    for _ in range(max(1, length // 40)):  # plant motifs
        motif = rng.choice(SHORT_MOTIFS)
        at = rng.randrange(0, length - len(motif) + 1)
        chars[at:at + len(motif)] = motif
    if rng.random() < failure_rate:  # an unknown base: no parse
        chars[rng.randrange(length)] = "N"
    return "".join(chars)


def dna_strings(rng: random.Random, count: int, lo: int, hi: int) -> list[str]:
    return [dna_string(rng, rng.randint(lo, hi)) for _ in range(count)]


TEST_EVERY = 4


def split(lines: list[str]) -> tuple[list[str], list[str]]:
    """Every fourth line (the 4th, 8th, ...) for testing, the rest for training."""
    train = [line for index, line in enumerate(lines) if index % TEST_EVERY != TEST_EVERY - 1]
    test = [line for index, line in enumerate(lines) if index % TEST_EVERY == TEST_EVERY - 1]
    return train, test


def alphabet_of(*corpora: list[str]) -> list[str]:
    return sorted({c for corpus in corpora for s in corpus for c in s})


# The scaling benchmark's corpora and the induction-quality benchmark's, by name.
CORPORA = {"source": source_lines, "english": english_lines}
QUALITY_CORPORA = {"prose": english_prose, "source": source_lines, "cjk": cjk_lines, "dna": dna_like}
