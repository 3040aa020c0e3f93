"""Chunked runs on real text: one call against one and two workers and a Dask
LocalCluster of two worker processes, for the engine's score, the toolkit's
(honest) score and the engine method's induction.

    python -m bench.chunked [--lines N] [--honest-lines N] [--induce-lines N]
                            [--chunk-lines N] [--repeats N] [--skip-dask] [--package DIR] [--out FILE]

The corpus is the standard library's source lines followed by English prose
(docstrings and licence texts) up to the number of lines, written to a file; the
grammar scored is the one the engine method induces from its first 20,000 lines.
Each run is a fresh child process (bench.common.child) reporting its wall time,
the CPU time of itself and of its worker processes, and the peak resident size
of itself and of its largest worker (for Dask, read from the workers after the
run). The one-call runs read their lists inside the timed call, as a caller
would. Every run of a workload must give the one-call result (last column).
With `--repeats N` each way runs in N fresh children, in turn with the other
ways, and the one with the least CPU-time view is kept: on a shared machine a
process's CPU time grows with what else runs beside it.

`--package DIR` imports grammar_engine from DIR instead (to measure another
checkout's Python code against the same native modules).
"""

from __future__ import annotations

import argparse
import os
import resource
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

from bench.common.child import measure_in_child
from bench.common.corpora import english_lines, source_lines
from bench.common.report import table as markdown_table

CAP_SECONDS = 3600.0
HOWS = ("one call", "workers 1", "workers 2", "dask 2 processes")


def _worker_figures() -> dict[str, float]:
    """A Dask worker's own CPU time and peak resident size (run on each worker)."""
    peak = 0.0
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                peak = int(line.split()[1]) / 1024
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return {"cpu": usage.ru_utime + usage.ru_stime, "rss": peak}


def workload(kind: str, how: str, corpus: str, grammar_path: str, chunk_lines: int | None) -> Callable[[], Any]:
    """Setup in the child: the call that runs one workload one way."""
    import warnings

    from grammar_engine import _native
    from grammar_engine.grammar.model import Grammar
    from grammar_engine.induction.induce import induce
    from grammar_engine.scoring.chunked import score_in_chunks
    from grammar_engine.text.lines import read_corpus

    warnings.simplefilter("ignore")
    grammar = Grammar.from_file(grammar_path)
    form = grammar.engine_form(False)
    productions = [(lhs, list(rhs)) for lhs, rhs in form.productions]
    options: dict[str, Any] = {}
    cluster = client = None
    if how == "workers 1":
        options = {"workers": 1}
    elif how == "workers 2":
        options = {"workers": 2}
    elif how.startswith("dask"):
        from distributed import Client, LocalCluster

        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
        options = {"workers": 2, "client": client}
    if options and chunk_lines is not None:
        options["chunk_lines"] = chunk_lines

    def run() -> Any:
        before = client.run(_worker_figures) if client is not None else {}
        if kind == "engine score":
            if options:
                result: Any = score_in_chunks(productions, set(form.terminals), form.start, corpus,
                                              progress=False, **options)
            else:
                result = _native.grammar_bpc(productions, read_corpus(corpus).lines, set(form.terminals), form.start)
        elif kind == "honest score":
            score = grammar.score(corpus, engine=False, **options)
            result = (score.bits_per_byte, score.data_bits, score.lines_derived)
        else:
            found = induce(corpus, **options)
            result = (found.bpc, found.bits_per_byte, str(found.grammar))
        workers = {}
        if client is not None:
            after = client.run(_worker_figures)
            workers = {
                "cpu": sum(after[w]["cpu"] - before.get(w, {"cpu": 0.0})["cpu"] for w in after),
                "rss": max(figures["rss"] for figures in after.values()),
            }
        return result, workers

    return run


def run_child(kind: str, how: str, corpus: Path, grammar: Path, chunk_lines: int | None,
              package: str | None) -> dict[str, Any]:
    outcome = measure_in_child("bench.chunked:workload", (kind, how, str(corpus), str(grammar), chunk_lines),
                               cap=CAP_SECONDS, repeats=1, pythonpath=[package] if package else None)
    if outcome.status != "ok":
        raise SystemExit(f"{kind}, {how} failed ({outcome.status}): {outcome.error}")
    result, dask_workers = outcome.result
    cpu_workers = dask_workers.get("cpu", outcome.children_cpu_seconds or 0.0)
    return {
        "wall": outcome.seconds or 0.0,
        "cpu_main": outcome.cpu_seconds or 0.0,
        "cpu_workers": cpu_workers,
        "rss_main": outcome.peak_rss_mb or 0.0,
        "rss_worker": dask_workers.get("rss", outcome.children_peak_rss_mb or 0.0),
        "result": result,
    }


def cpu_view(how: str, figures: dict[str, Any]) -> float:
    """What a run would take with the machine's two cores to itself: at least the
    CPU time of its busiest process (this one, or a worker process, the work
    spread evenly over them) and at least its whole CPU time over both cores."""
    main, workers = figures["cpu_main"], figures["cpu_workers"]
    if how in ("one call", "workers 1"):
        return main + workers
    processes = 2 if how.startswith("dask") else 1
    return max(main, workers / processes, (main + workers) / 2)


def write_corpus(path: Path, lines: int) -> None:
    source = source_lines(lines)
    prose = english_lines(lines - len(source)) if len(source) < lines else []
    path.write_text("\n".join(source + prose) + "\n", encoding="utf-8")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=10**6, help="lines for the engine score")
    parser.add_argument("--honest-lines", type=int, default=10**6, help="lines for the toolkit's score")
    parser.add_argument("--induce-lines", type=int, default=10**6, help="lines for the induction")
    parser.add_argument("--chunk-lines", type=int, default=None,
                        help="lines per chunk (default: the toolkit's, fitted to the corpus)")
    parser.add_argument("--repeats", type=int, default=1, help="children per way; the least CPU-time view is kept")
    parser.add_argument("--skip-dask", action="store_true", help="no Dask runs")
    parser.add_argument("--package", help="import grammar_engine from this directory")
    parser.add_argument("--out", help="also write the table to this Markdown file")
    args = parser.parse_args()

    load_before = os.getloadavg()
    started = time.time()
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        base = Path(folder)
        sizes = {"engine score": args.lines, "honest score": args.honest_lines, "induce": args.induce_lines}
        corpora: dict[int, Path] = {}
        for lines in sorted(set(sizes.values()) | {20_000}):
            corpora[lines] = base / f"corpus-{lines}.txt"
            write_corpus(corpora[lines], lines)
        grammar = base / "grammar.cfg"
        from grammar_engine.induction.induce import induce

        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            found = induce(str(corpora[20_000]))
        assert found.grammar is not None
        grammar.write_text(str(found.grammar), encoding="utf-8")

        for kind, lines in sizes.items():
            hows = [how for how in HOWS if not (args.skip_dask and how.startswith("dask"))]
            # A corpus cut into fewer than about forty chunks leaves workers idle
            # at its end: smaller corpora get smaller chunks.
            chunk_lines = None if args.chunk_lines is None else min(args.chunk_lines, max(1_000, lines // 40))
            figures: dict[str, dict[str, Any]] = {}
            results: dict[str, list[Any]] = {how: [] for how in hows}
            for _ in range(max(1, args.repeats)):
                for how in hows:
                    run = run_child(kind, how, corpora[lines], grammar, chunk_lines, args.package)
                    print(kind, how, {k: v for k, v in run.items() if k != "result"}, flush=True)
                    results[how].append(run["result"])
                    if how not in figures or cpu_view(how, run) < cpu_view(how, figures[how]):
                        figures[how] = run
            one = figures["one call"]
            for how in hows:
                f = figures[how]
                free = cpu_view(how, f)
                rows.append([
                    kind, f"{lines:,}", how, f"{f['wall']:.1f}", f"{one['wall'] / f['wall']:.2f}x",
                    f"{f['cpu_main']:.1f}", f"{f['cpu_workers']:.1f}", f"{free:.1f}",
                    f"{cpu_view('one call', one) / free:.2f}x",
                    f"{f['rss_main']:.0f}", f"{f['rss_worker']:.0f}",
                    "yes" if all(result == results["one call"][0] for result in results[how] + results["one call"]) else "NO",
                ])
    header = ["workload", "lines", "run", "wall s", "wall speed-up", "main CPU s", "workers CPU s",
              "CPU-time view s", "CPU-time speed-up", "peak RSS main MB", "peak RSS worker MB", "same result"]
    text = "\n".join(markdown_table(header, [[str(c) for c in row] for row in rows], aligned=True)).rstrip("\n")
    load_after = os.getloadavg()
    best = f"the least CPU-time view of {args.repeats} children each; " if args.repeats > 1 else ""
    chunks = ("the toolkit's default chunks" if args.chunk_lines is None else
              f"chunks of at most {args.chunk_lines:,} lines (a fortieth of a smaller corpus, at least 1,000)")
    text += (f"\n\n{chunks[0].upper()}{chunks[1:]}; {best}load average {load_before[0]:.1f} before and "
             f"{load_after[0]:.1f} after; {time.time() - started:.0f} s in all.\n")
    print(text)
    if args.out:
        Path(args.out).write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
