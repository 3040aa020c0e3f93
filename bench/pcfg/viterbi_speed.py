"""The corpus Viterbi pass, fitting and the honest score of induced grammars, with
the toolkit's native module of this tree against an older build of it.

    python -m bench.pcfg.viterbi_speed --before DIR [--corpora source,prose,json]
        [--engine-lines 10000] [--structure-lines 1000] [--out FILE]
    python -m bench.pcfg.viterbi_speed --build-before COMMIT

`--build-before COMMIT` builds the native modules of that commit (read with
`git archive`, so the working tree is left alone) into build/bench-before/COMMIT
and prints the directory to give as `--before`.

For each corpus (bench/structure/corpora.py, every fourth line held out) two
grammars are induced once with this tree: the engine method's on
`--engine-lines` training lines and the structure method's on
`--structure-lines`. Each is then timed in a child process per build, the same
Python package over either native module: one Viterbi pass over the training
lines (`viterbi_corpus` through `code_counts`, the grammar's own
probabilities), `Grammar.fit` as `induce` runs it (3 Viterbi rounds, +0.5
smoothing) and `Grammar.score` of the fitted grammar on the test lines (the
toolkit's score only). Times are CPU seconds of the child. Each child checks
the figures it computes; the parent checks both builds agree on them.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

from bench.common.report import ROOT, machine_description

BUILD_BEFORE = ROOT / "build" / "bench-before"

# Run in the child: argv = grammar file, train file, test file. Prints JSON.
CHILD = r"""
import json, sys, time, warnings
from grammar_engine import Grammar
from grammar_engine.errors import GrammarEngineWarning
from grammar_engine.scoring.honest import code_counts
warnings.simplefilter("ignore", GrammarEngineWarning)
grammar = Grammar.from_string(open(sys.argv[1], encoding="utf-8").read())
train = open(sys.argv[2], encoding="utf-8").read().split("\n")
test = open(sys.argv[3], encoding="utf-8").read().split("\n")
source, _ = grammar._native(False, coded=True)
start = time.process_time()
counts = code_counts(source, train)
viterbi = time.process_time() - start
start = time.process_time()
fitted = grammar.fit(train, iterations=3, smoothing=0.5)
fit = time.process_time() - start
start = time.process_time()
score = fitted.score(test, engine=False)
scored = time.process_time() - start
print(json.dumps({"viterbi": viterbi, "fit": fit, "score": scored, "data_bits": counts.data_bits,
                  "bits_per_byte": score.bits_per_byte}))
"""


def build_before(commit: str) -> Path:
    """The native modules of `commit`, built into build/bench-before/COMMIT."""
    source = BUILD_BEFORE / commit / "src"
    build = BUILD_BEFORE / commit / "build"
    if not source.is_dir():
        source.mkdir(parents=True)
        archive = subprocess.run(["git", "archive", commit], cwd=ROOT, capture_output=True, check=True).stdout
        subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
    subprocess.run(
        ["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         f"-DPython_EXECUTABLE={sys.executable}"],
        check=True, stdout=subprocess.DEVNULL,
    )
    subprocess.run(["cmake", "--build", str(build), "--target", "toolkit_module"], check=True)
    return build


def measure(module_dir: Path, grammar: Path, train: Path, test: Path) -> dict[str, float]:
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(module_dir), str(ROOT / "python"), str(ROOT)])}
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(grammar), str(train), str(test)],
        env=env, capture_output=True, text=True, check=True,
    )
    figures: dict[str, float] = json.loads(done.stdout.strip().splitlines()[-1])
    return figures


def grammars(name: str, engine_lines: int, structure_lines: int, folder: Path) -> list[tuple[str, Path, Path, Path]]:
    """(label, grammar file, train file, test file) of the corpus's two grammars."""
    from bench.structure.corpora import take
    from grammar_engine import induce
    from grammar_engine.errors import GrammarEngineWarning

    out = []
    for method, lines in (("engine", engine_lines), ("structure", structure_lines)):
        train, test = take(name, lines)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", GrammarEngineWarning)
            found = induce(train, test, method=method).grammar if method == "engine" else _structure(train)
        files = [folder / f"{name}-{method}.{kind}" for kind in ("cfg", "train", "test")]
        files[0].write_text(found.to_string(), encoding="utf-8")
        files[1].write_text("\n".join(train), encoding="utf-8")
        files[2].write_text("\n".join(test), encoding="utf-8")
        out.append((f"{name}, {method} ({len(train):,} lines)", *files))
    return out


def _structure(train: list[str]):  # type: ignore[no-untyped-def]
    """The structure method's grammar, with the probabilities of its counts (what
    induce fits from), without induce's own fitting and scoring."""
    from grammar_engine.induction.structure.method import induce_structure
    from grammar_engine.induction.structure.rules import as_grammar

    found = induce_structure(train, list(dict.fromkeys("".join(train))))
    return as_grammar(found.grammar)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", type=Path, help="directory of the older build's native modules")
    parser.add_argument("--build-before", metavar="COMMIT", help="build COMMIT's native modules and stop")
    parser.add_argument("--after", type=Path, default=ROOT / "build" / "dev")
    parser.add_argument("--corpora", default="source,prose,json")
    parser.add_argument("--engine-lines", type=int, default=10_000)
    parser.add_argument("--structure-lines", type=int, default=1_000)
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    if args.build_before:
        print(build_before(args.build_before))
        return
    if args.before is None:
        parser.error("give --before DIR (see --build-before)")
    rows = []
    started = time.time()
    with tempfile.TemporaryDirectory() as folder:
        for name in args.corpora.split(","):
            for label, grammar, train, test in grammars(name, args.engine_lines, args.structure_lines, Path(folder)):
                before = measure(args.before, grammar, train, test)
                after = measure(args.after, grammar, train, test)
                for key in ("data_bits", "bits_per_byte"):
                    if before[key] != after[key]:
                        raise SystemExit(f"{label}: {key} differs: {before[key]!r} before, {after[key]!r} after")
                rows.append((label, before, after))
                print(label, before, after, file=sys.stderr)
    lines = [
        "| corpus, grammar (training lines) | Viterbi pass before | after | fit before | after | score before | after | speed-up (fit + score) |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for label, before, after in rows:
        speedup = (before["fit"] + before["score"]) / max(after["fit"] + after["score"], 1e-9)
        lines.append(
            f"| {label} | {before['viterbi']:.2f} s | {after['viterbi']:.2f} s | {before['fit']:.2f} s | "
            f"{after['fit']:.2f} s | {before['score']:.2f} s | {after['score']:.2f} s | {speedup:.1f}x |"
        )
    lines += ["", f"Identical data bits and bits per byte in both builds. {time.time() - started:.0f} s in all.", ""]
    lines += machine_description()
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        args.out.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
