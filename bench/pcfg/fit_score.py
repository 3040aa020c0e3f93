"""The honest code's fit and score on induced grammars, this build against a baseline.

    python -m bench.pcfg.fit_score --baseline DIR [--sizes 1000,10000] [--corpora source,prose,json]
                                   [--methods engine,structure] [--induce 30000] [--out FILE]

For each method, corpus and training size n, the grammar `induce(..., method=...)`
finds on the first ceil(4n/3) lines (split as everywhere: every fourth line held
out) is made once, with this build, and kept in build/bench-corpora/fit_score/.
Then, in child processes of their own, each build fits it to the training lines
(`Grammar.fit`, the iterations and smoothing `induce` uses) and scores the fitted
grammar on the held-out lines (`score(engine=False)`); the table gives each
step's CPU time under both builds and the score both give (they must agree to
the last digit; the score's grammar is the fitted one as this build fits it, in
the file notation). A step past CAP seconds is reported "stopped". With --induce N, `induce` end to end on N training and N / 3
test lines of source under both builds.

DIR holds the baseline: its native modules (*.so) and its python/ directory, for
example a worktree of the earlier commit after `make dev`, with DIR its
build/dev and python/ copied beside each other.
"""

from __future__ import annotations

import argparse
import warnings
from pathlib import Path
from typing import Any, Callable

from bench.common.child import Outcome, measure_in_child
from bench.common.report import fmt_time, header_lines, log, results_path, table, write_report

ROOT = Path(__file__).resolve().parents[2]
GRAMMARS = ROOT / "build" / "bench-corpora" / "fit_score"
CAP = 150.0  # per step: a baseline past it is reported as "stopped"


def _lines(corpus: str, size: int) -> tuple[list[str], list[str]]:
    from bench.common import realistic

    return realistic.take(corpus, size)


def grammar_path(method: str, corpus: str, size: int) -> Path:
    return GRAMMARS / f"{method}-{corpus}-{size}.grammar"


def make_grammar(method: str, corpus: str, size: int) -> Path:
    """The induced grammar, written once in the file notation."""
    path = grammar_path(method, corpus, size)
    if not path.exists():
        from grammar_engine import induce

        train, test = _lines(corpus, size)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            grammar = induce(train, test=test, method=method).grammar
        assert grammar is not None
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"{grammar.start}\n{grammar.to_string()}", encoding="utf-8")
    fitted = path.with_suffix(".fitted")
    if not fitted.exists():
        fitted.write_text(f"{_grammar(str(path)).start}\n{_fitted(str(path), corpus, size).to_string()}",
                          encoding="utf-8")
    return path


def _fitted(path: str, corpus: str, size: int) -> Any:
    from grammar_engine.induction import induce as induction

    train, _ = _lines(corpus, size)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return _grammar(path).fit(train, iterations=induction.FIT_ITERATIONS, smoothing=induction.FIT_SMOOTHING)


def _grammar(path: str) -> Any:
    from grammar_engine import Grammar

    start, text = Path(path).read_text(encoding="utf-8").split("\n", 1)
    return Grammar.from_string(text, start)


def fit_job(path: str, corpus: str, size: int) -> Callable[[], Any]:
    from grammar_engine.induction import induce as induction

    grammar = _grammar(path)
    train, _ = _lines(corpus, size)
    warnings.simplefilter("ignore")
    return lambda: grammar.fit(
        train, iterations=induction.FIT_ITERATIONS, smoothing=induction.FIT_SMOOTHING
    ).probabilities


def score_job(path: str, corpus: str, size: int) -> Callable[[], Any]:
    # The fitted grammar as this build fitted it (written beside the induced one).
    _, test = _lines(corpus, size)
    warnings.simplefilter("ignore")
    fitted = _grammar(str(Path(path).with_suffix(".fitted")))
    return lambda: fitted.score(test, engine=False).bits_per_byte


def induce_job(size: int) -> Callable[[], Any]:
    from bench.common import realistic
    from grammar_engine import induce

    lines = realistic.lines_of("source", size + size // 3)
    warnings.simplefilter("ignore")
    return lambda: induce(lines[:size], test=lines[size:]).bits_per_byte


def _cpu(outcome: Outcome) -> str:
    if outcome.status != "ok":
        return outcome.status
    return fmt_time((outcome.cpu_seconds or 0.0) + (outcome.children_cpu_seconds or 0.0))


def _paths(baseline: Path | None) -> list[tuple[str, list[str]]]:
    builds = [("this build", [str(ROOT / "build" / "dev"), str(ROOT / "python")])]
    if baseline is not None:
        builds.append(("baseline", [str(baseline), str(baseline / "python")]))
    return builds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", type=Path)
    parser.add_argument("--sizes", default="1000,10000")
    parser.add_argument("--corpora", default="source,prose,json")
    parser.add_argument("--methods", default="engine,structure")
    parser.add_argument("--induce", type=int, default=0)
    parser.add_argument("--out", type=Path, default=results_path("fit_score"))
    args = parser.parse_args()
    builds = _paths(args.baseline)
    names = [name for name, _ in builds]
    header = ["method", "corpus", "train lines", "productions"]
    header += [f"fit ({name})" for name in names] + [f"score ({name})" for name in names] + ["bits/byte"]
    rows = []
    for method in args.methods.split(","):
        for corpus in args.corpora.split(","):
            for size in (int(s) for s in args.sizes.split(",")):
                log(f"{method} {corpus} {size}: inducing")
                path = make_grammar(method, corpus, size)
                productions = sum(1 for line in path.read_text(encoding="utf-8").splitlines()[1:] if "->" in line)
                fits, scores = [], []
                for name, pythonpath in builds:
                    log(f"  {name}")
                    job = (str(path), corpus, size)
                    fits.append(measure_in_child("bench.pcfg.fit_score:fit_job", job, cap=CAP, repeats=1,
                                                 pythonpath=pythonpath))
                    scores.append(measure_in_child("bench.pcfg.fit_score:score_job", job, cap=CAP, repeats=1,
                                                   pythonpath=pythonpath))
                results = {repr(s.result) for s in scores if s.status == "ok"}
                fitted = {repr(f.result) for f in fits if f.status == "ok"}
                agree = "" if len(results) <= 1 and len(fitted) <= 1 else " (builds differ)"
                bits = f"{next(iter(results)) if results else '-'}"[:8] + agree
                rows.append([method, corpus, f"{size:,}", f"{productions:,}", *map(_cpu, fits),
                             *map(_cpu, scores), bits])
    lines = header_lines("Fit and score of induced grammars", "build/dev", [
        "- CPU seconds in a child process each (fit: `Grammar.fit` with the iterations and smoothing"
        " `induce` uses; score: `score(engine=False)` of the fitted grammar on the held-out lines);"
        " bits/byte: the score, the same under both builds",
    ])
    lines += table(header, rows)
    if args.induce:
        log(f"induce end to end on {args.induce} source lines")
        ends = [measure_in_child("bench.pcfg.fit_score:induce_job", (args.induce,), cap=CAP, repeats=1,
                                 pythonpath=pythonpath) for _, pythonpath in builds]
        lines += ["", f"`induce` end to end (engine method) on {args.induce:,} + {args.induce // 3:,} source lines:", ""]
        lines += table(["build", "CPU", "wall", "bits/byte"],
                       [[name, _cpu(o), fmt_time(o.seconds), f"{o.result}"[:8]] for name, o in zip(names, ends)])
    write_report(args.out, lines)


if __name__ == "__main__":
    main()
