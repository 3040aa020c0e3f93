"""Ctrl-C latency in the API and the parse cost estimate against the parse.

    python -m bench.scale.interrupt [--interrupts N] [--lengths 1000,10000,...]

Latency: a long `_native.parse_cnf` (the toolkit's stoppable form) is interrupted
N times by SIGINT sent from a helper thread once the call is entered; the time
from the signal to the KeyboardInterrupt reaching Python is recorded. Estimate:
`Grammar.parse_cost(text)` against `Grammar.parse(text)` on the benchmark
grammars, processor time (the call's threads included) and peak resident growth,
each length in a child process of its own. Writes bench/results/interrupt.md.
"""

from __future__ import annotations

import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

RESULTS = Path(__file__).resolve().parents[1] / "results" / "interrupt.md"
DENSE = [("S", ["a", "S", "b"]), ("S", ["a", "b"]), ("S", ["S", "S"])]


def latencies(count: int) -> list[float]:
    import _grammar_toolkit

    from grammar_engine import _native

    rules = _native.to_cnf_tagged(DENSE, {"a", "b"})
    signal.signal(signal.SIGINT, signal.default_int_handler)
    found = []
    for _ in range(count):
        entered = threading.Event()
        sent = [0.0]

        def watch(frame, event, arg):
            if event == "c_call" and arg is _grammar_toolkit.parse_cnf:
                entered.set()

        def send():
            entered.wait()
            time.sleep(0.05)  # well inside the call
            sent[0] = time.perf_counter()
            os.kill(os.getpid(), signal.SIGINT)

        helper = threading.Thread(target=send)
        helper.start()
        sys.setprofile(watch)
        try:
            _native.parse_cnf("ab" * 40_000, rules, "S")
        except KeyboardInterrupt:
            found.append(time.perf_counter() - sent[0])
        finally:
            sys.setprofile(None)
            helper.join()
    return found


def cases(length: int):
    from bench.common.grammars import text as texts
    from bench.common.grammars.random_grammars import ALPHABET, random_grammar
    from grammar_engine import Grammar

    for grammar in texts.GRAMMARS:
        yield grammar.name, Grammar(list(grammar.natural), grammar.terminals, grammar.start), grammar.text(1, length)
    dense = random_grammar(20, 80, 1)
    text = "".join(random.Random(1).choice(ALPHABET) for _ in range(length))
    yield "random", Grammar(dense.production_list(), dense.terminals, dense.start), text


def one_estimate(name: str, length: int) -> str:
    """Runs in a child: 'estimated s, estimated bytes, taken s, peak growth bytes, basis'."""
    for case, grammar, text in cases(length):
        if case != name:
            continue
        grammar.parse(text[:2])
        cost = grammar.parse_cost(text)
        Path("/proc/self/clear_refs").write_text("5")
        rss = _status("VmRSS:")
        started = time.process_time()
        try:
            grammar.parse(text)
            outcome = ""
        except MemoryError:
            outcome = " (MemoryError)"
        taken = time.process_time() - started
        return f"{cost.seconds}\t{cost.chart_bytes}\t{taken}\t{_status('VmHWM:') - rss}\t{cost.basis}{outcome}"
    raise LookupError(name)


def _status(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field):
            return int(line.split()[1]) * 1024
    return 0


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--interrupts", type=int, default=20)
    parser.add_argument("--lengths", default="1000,10000,100000")
    parser.add_argument("--cap", type=float, default=120.0)
    parser.add_argument("--child", nargs=2)
    args = parser.parse_args()
    if args.child:
        print(one_estimate(args.child[0], int(args.child[1])))
        return
    found = latencies(args.interrupts)
    lines = ["# Ctrl-C in the API and the parse cost estimate", "",
             f"Run {time.strftime('%Y-%m-%d %H:%M:%S')} on {os.cpu_count()} cores (shared).", "",
             f"## Ctrl-C latency ({len(found)} interrupts of a long `parse_cnf`)", "",
             "| median | max |", "|---:|---:|",
             f"| {statistics.median(found) * 1000:.1f} ms | {max(found) * 1000:.1f} ms |", "",
             "## Estimate against the parse (`Grammar.parse`, processor time, peak resident growth)", "",
             "| grammar | characters | estimated | taken | ratio | estimated memory | peak growth | basis |",
             "|---|---:|---:|---:|---:|---:|---:|---|"]
    print("\n".join(lines), flush=True)
    for length in map(int, args.lengths.split(",")):
        for name in ("json", "arith", "program", "random"):
            if name == "random" and length > 1000:
                row = f"| {name} | {length:,} | | | | | | n³ growth: beyond the cap |"
            else:
                try:
                    out = subprocess.run([sys.executable, "-m", "bench.scale.interrupt", "--child", name, str(length)],
                                         capture_output=True, text=True, timeout=args.cap)
                    est, est_bytes, taken, grown, basis = out.stdout.strip().split("\t", 4)
                    ratio = float(est) / max(float(taken), 1e-6)
                    row = (f"| {name} | {length:,} | {float(est):.3f} s | {float(taken):.3f} s | {ratio:.2f} | "
                           f"{int(est_bytes) / 1e6:.1f} MB | {int(grown) / 1e6:.1f} MB | {basis} |")
                except subprocess.TimeoutExpired:
                    row = f"| {name} | {length:,} | | > {args.cap:g} s | | | | stopped |"
            print(row, flush=True)
            lines.append(row)
    RESULTS.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
