"""The structure induction on real and realistic corpora, and on planted grammars.

    python -m bench.structure.run [--sizes 1000,10000,100000] [--corpora source,prose,json,csv,logs,cjk]
                                  [--f1] [--out FILE]

(the sizes default to 1000,10000,100000)

For each corpus and training size n, the first ceil(4n/3) lines are split as
everywhere in the toolkit (every fourth line held out) and `induce(...,
method="structure")` runs in a child process of its own, so that its time, CPU
time and peak memory are its own; the CPU time is split into the induction of
the grammar and the fit and score of it (told apart by the method's progress). Reported beside it, on the same held-out lines
(bits per UTF-8 byte of the lines, line breaks not counted): zlib -9, bz2 -9, xz
-9e alone, and xz given the training lines (|xz(train + test)| - |xz(train)|).

With --f1, the bracketing F1 of the induced grammar's trees against the
generating trees of planted grammars (arithmetic, CSV, JSON, brackets, toy
English; seeds of the benchmark's own), beside the better of the left- and
right-branching baselines.
"""

from __future__ import annotations

import argparse
import json
import lzma
import resource
import subprocess
import sys
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def _xz(data: bytes) -> int:
    return len(lzma.compress(data, preset=9 | lzma.PRESET_EXTREME))


def child(name: str, size: int) -> dict[str, object]:
    from bench.common import realistic as corpora
    from grammar_engine import induce
    from grammar_engine.induction.report import compressor_bits

    train, test = corpora.take(name, size)
    marks: dict[str, float] = {}

    def progress(done: int, total: int, what: str) -> None:
        marks.setdefault(what, time.process_time())

    started, cpu = time.perf_counter(), time.process_time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = induce(train, test, method="structure", progress=progress)
    seconds, cpu_seconds = time.perf_counter() - started, time.process_time() - cpu
    induction_cpu = marks.get("scoring", time.process_time()) - cpu
    size_bytes = sum(len(line.encode()) for line in test)
    joined_train = "\n".join(train).encode()
    given = _xz(joined_train + b"\n" + "\n".join(test).encode()) - _xz(joined_train)
    return {
        "corpus": name,
        "train_lines": len(train),
        "bits_per_byte": result.bits_per_byte,
        "grammar_bpb": result.grammar_bits / size_bytes,
        "data_bpb": result.data_bits / size_bytes,
        **compressor_bits(test),
        "xz_given_train": 8 * given / size_bytes,
        "productions": len(result.grammar.productions) if result.grammar else 0,
        "seconds": seconds,
        "cpu_seconds": cpu_seconds,
        "induction_cpu": induction_cpu,
        "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
    }


def planted_f1() -> list[dict[str, object]]:
    from tests.support import planted

    from grammar_engine.induction.structure.method import induce_structure
    from grammar_engine.induction.structure.rules import as_grammar

    rows = []
    for kind in planted.FAMILIES:
        for seed in (31, 47, 59):
            samples = planted.FAMILIES[kind](seed * 97).sample(1000, seed)
            grammar = as_grammar(induce_structure([line for line, _ in samples[:800]]).grammar)
            base = planted.baselines(samples[800:])
            rows.append({
                "kind": kind,
                "seed": seed,
                "f1": planted.bracketing(grammar, samples[800:]),
                "left": max(base["left"], base["left_tok"]),
                "right": max(base["right"], base["right_tok"]),
            })
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--corpora", default="source,prose,json,csv,logs,cjk")
    parser.add_argument("--f1", action="store_true")
    parser.add_argument("--out")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child[0], int(args.child[1]))))
        return
    lines = []
    if args.f1:
        lines += ["| planted | seed | F1 | left | right |", "|---|---|---|---|---|"]
        for row in planted_f1():
            lines.append(f"| {row['kind']} | {row['seed']} | {row['f1']:.3f} | {row['left']:.3f} | {row['right']:.3f} |")
            print(lines[-1], flush=True)
    lines += [
        "| corpus | train lines | structure | grammar | data | zlib | bz2 | xz | xz given train | productions "
        "| s | CPU s | induction CPU s | peak MB |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name in args.corpora.split(","):
        for size in map(int, args.sizes.split(",")):
            out = subprocess.run(
                [sys.executable, "-m", "bench.structure.run", "--child", name, str(size)],
                capture_output=True, text=True, cwd=ROOT,
            )
            if out.returncode != 0:
                print(f"{name} {size}: failed\n{out.stderr[-2000:]}", file=sys.stderr)
                continue
            r = json.loads(out.stdout.splitlines()[-1])
            lines.append(
                f"| {r['corpus']} | {r['train_lines']:,} | {r['bits_per_byte']:.3f} | {r['grammar_bpb']:.3f} | {r['data_bpb']:.3f} "
                f"| {r['zlib']:.3f} | {r['bz2']:.3f} | {r['xz']:.3f} | {r['xz_given_train']:.3f} | {r['productions']:,} "
                f"| {r['seconds']:.1f} | {r['cpu_seconds']:.1f} | {r['induction_cpu']:.1f} | {r['peak_mb']:.0f} |"
            )
            print(lines[-1], flush=True)
    if args.out:
        Path(args.out).write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
