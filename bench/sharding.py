"""Chunked scoring and induction: speed-up from a second worker, and peak memory of
a streamed file against a list in one call.

    python -m bench.sharding [--lines N] [--repeats N] [--memory-lines N] [--induce-memory-lines N] [--out FILE]

Every measurement runs in a fresh child process (bench.common.child), which reports
its wall time, the CPU time of itself and its workers, and the peak resident set
size of itself and of its largest worker. The streamed and the one-call runs of a workload must give
the same result; the table says so in its last column. One and two workers run in
turn --repeats times each, and the quickest run of each is reported. The corpus is balanced
bracket strings with some noise (about 11 characters a line), written to a
temporary folder.
"""

from __future__ import annotations

import argparse
import os
import tempfile
from pathlib import Path
from typing import Any, Callable

from bench.common.child import measure_in_child
from bench.common.corpora import write_bracket_lines
from bench.common.grammars.small import TWO_BRACKETS
from bench.common.report import table as markdown_table

GRAMMAR = [(lhs, list(rhs)) for lhs, rhs in TWO_BRACKETS]
ALPHABET = ["(", ")", "[", "]"]
# No run is expected to come near this; it only keeps a hung run from hanging the benchmark.
CAP_SECONDS = 3600.0


def workload(kind: str, workers: int, train: str, test: str) -> Callable[[], Any]:
    """Setup in the child: the call that runs one workload."""
    from grammar_engine.induction.engine_method import induce_in_chunks
    from grammar_engine.scoring.chunked import score_in_chunks
    from grammar_engine.text.lines import read_corpus

    import _engine

    if kind == "score-stream":
        return lambda: score_in_chunks(GRAMMAR, set(ALPHABET), "S", train, workers=workers, progress=False)
    # The one-call runs read their lists inside the timed call, as a caller would.
    if kind == "score-list":
        return lambda: _engine.grammar_bpc(GRAMMAR, read_corpus(train).lines, set(ALPHABET), "S")
    if kind == "induce-stream":
        return lambda: induce_in_chunks(train, test, ALPHABET, workers=workers, progress=False)
    if kind == "induce-list":
        return lambda: _engine.induce_full(read_corpus(train).lines, read_corpus(test).lines, ALPHABET)
    raise SystemExit(f"unknown workload {kind}")


def run_child(kind: str, workers: int, train: Path, test: Path) -> dict:
    """Runs one workload in a fresh child and returns its figures and result."""
    outcome = measure_in_child("bench.sharding:workload", (kind, workers, str(train), str(test)),
                               cap=CAP_SECONDS, repeats=1)
    if outcome.status != "ok":
        raise SystemExit(f"{kind} on {workers} worker(s) failed ({outcome.status}): {outcome.error}")
    cpu_main, cpu_workers = outcome.cpu_seconds or 0.0, outcome.children_cpu_seconds or 0.0
    return {
        "wall": outcome.seconds,
        "cpu": cpu_main + cpu_workers,
        "cpu_main": cpu_main,
        "cpu_workers": cpu_workers,
        "rss_main_mb": outcome.peak_rss_mb or 0.0,
        "rss_worker_mb": outcome.children_peak_rss_mb or 0.0,
        "result": outcome.result,
    }


def table(rows: list[list[Any]], header: list[str]) -> str:
    return "\n".join(markdown_table(header, [[str(cell) for cell in row] for row in rows], aligned=True)).rstrip("\n")


def measure_memory(args: argparse.Namespace, files: dict) -> str:
    memory_rows = []
    for workload, lines in (("score", args.memory_lines), ("induce", args.induce_memory_lines)):
        train, test = files[lines]
        streamed = run_child(f"{workload}-stream", 2, train, test)
        listed = run_child(f"{workload}-list", 1, train, test)
        for how, figures in (("file in chunks, 2 workers", streamed), ("list, one call", listed)):
            # Two workers: this process (which counts too) and one worker process.
            total = figures["rss_main_mb"] + figures["rss_worker_mb"]
            memory_rows.append([
                workload, f"{lines:,}", how, f"{figures['wall']:.1f}", f"{figures['rss_main_mb']:.0f}",
                f"{figures['rss_worker_mb']:.0f}", f"{total:.0f}",
                "yes" if streamed["result"] == listed["result"] else "NO",
            ])
    return table(memory_rows, ["workload", "lines", "input", "wall s", "peak RSS main MB",
                                 "peak RSS worker MB", "total MB (main + worker)", "same result"])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=10**6, help="lines for the 1-vs-2-worker runs")
    parser.add_argument("--memory-lines", type=int, default=10**7, help="lines for the scoring memory runs")
    parser.add_argument("--induce-memory-lines", type=int, default=10**6, help="lines for the induction memory runs")
    parser.add_argument("--out", help="also write the tables to this Markdown file")
    parser.add_argument("--skip-memory", action="store_true", help="only the one-against-two-workers runs")
    parser.add_argument("--repeats", type=int, default=5, help="runs of each of one and two workers (quickest kept)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        base = Path(folder)
        files = {}
        sizes = {args.lines} if args.skip_memory else {args.lines, args.memory_lines, args.induce_memory_lines}
        for lines in sorted(sizes):
            train, test = base / f"train-{lines}.txt", base / f"test-{lines}.txt"
            write_bracket_lines(train, lines, seed=1)
            write_bracket_lines(test, max(lines // 10, 1), seed=2)
            files[lines] = (train, test)

        speed_rows = []
        for kind in ("score-stream", "induce-stream"):
            train, test = files[args.lines]
            # One and two workers in turn, each run a fresh child; the quickest of
            # each is kept (the machine's own noise only ever adds time).
            runs: dict[int, list[dict]] = {1: [], 2: []}
            for _ in range(args.repeats):
                for workers in (1, 2):
                    runs[workers].append(run_child(kind, workers, train, test))
            one, two = (min(runs[workers], key=lambda figures: figures["wall"]) for workers in (1, 2))
            if any(figures["result"] != one["result"] for figures in runs[1] + runs[2]):
                two = {**two, "result": None}
            # On a shared machine the wall time says little. With the machine to
            # itself a run takes at least the CPU time of its busiest process (this
            # one, which counts chunks too, or one of the evenly loaded worker
            # processes) and at least its whole CPU time spread over all cores: the
            # larger of the two is its CPU-time view.
            cores = os.cpu_count() or 1
            free = lambda figures, workers: max(
                figures["cpu_main"], figures["cpu_workers"] / max(workers - 1, 1), figures["cpu"] / cores
            )
            for workers, figures in ((1, one), (2, two)):
                speed_rows.append([
                    kind.split("-")[0], f"{args.lines:,}", workers, f"{figures['wall']:.1f}",
                    f"{one['wall'] / figures['wall']:.2f}x", f"{figures['cpu_main']:.1f}",
                    f"{figures['cpu_workers']:.1f}", f"{free(figures, workers):.1f}",
                    f"{free(one, 1) / free(figures, workers):.2f}x",
                    "yes" if figures["result"] == one["result"] else "NO",
                ])
        speed = table(speed_rows, ["workload", "lines", "workers", "wall s", "wall speed-up", "main CPU s",
                                   "workers CPU s", "CPU-time view s", "CPU-time speed-up", "same result"])
        if args.skip_memory:
            memory = "(not measured in this run)"
        else:
            memory = measure_memory(args, files)

    load = os.getloadavg()
    report = (
        f"Machine: {os.cpu_count()} cores, load average {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} "
        "during the run.\n\n### One worker against two\n\n" + speed +
        "\n\n### Peak memory\n\n" + memory + "\n"
    )
    print(report)
    if args.out:
        Path(args.out).write_text(report)


if __name__ == "__main__":
    main()
