"""Honest held-out bits per byte of every induction method against general-purpose
compressors, on the induction-quality benchmark's corpora.

    python -m bench.pcfg.held_out [--corpora source,prose,cjk,dna] [--train-lines 1000]

Each corpus is split as everywhere in the toolkit (every fourth line held out).
For the grammars, the figure is `Induction.bits_per_byte`: the grammar's own
bytes (`Grammar.to_bytes`, probabilities fitted on the training lines) plus the
held-out lines coded with it (`Grammar.compress` writes exactly that code), per
byte of held-out text; the engine's own `bpc` is shown beside it. "order-0" is
the character loop S -> c S | c with its probabilities fitted on the training
lines, scored the same way. The compressors code the held-out lines joined by
line breaks: alone, and for xz also given the training lines (the bytes xz adds
for the test lines after the training lines).
"""

from __future__ import annotations

import argparse
import bz2
import lzma
import sys
import time
import warnings
import zlib

from bench.common import corpora
from grammar_engine import Grammar, induce
from grammar_engine.errors import GrammarEngineWarning

LOADERS = {
    "source": corpora.source_lines,
    "prose": corpora.english_prose,
    "cjk": corpora.cjk_lines,
    "dna": corpora.dna_like,
}


def bits_per_byte(size_in_bytes: int, text_bytes: int) -> float:
    return 8 * size_in_bytes / text_bytes


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpora", default="source,prose,cjk,dna")
    parser.add_argument("--train-lines", type=int, default=1000)
    args = parser.parse_args()
    warnings.simplefilter("ignore", GrammarEngineWarning)
    print("| corpus | train lines | test bytes | engine method (its bpc) | deep (its bpc) | order-0 "
          "| zlib -9 | bz2 -9 | xz -9 | xz given training | time: engine / deep |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for name in args.corpora.split(","):
        lines = LOADERS[name]((args.train_lines * 4 + 2) // 3)
        train, test = corpora.split(lines)
        test_bytes = sum(len(line.encode("utf-8")) for line in test)
        joined = "\n".join(test).encode("utf-8")
        started = time.process_time()
        engine = induce(train, test, method="engine")
        engine_seconds = time.process_time() - started
        started = time.process_time()
        deep = induce(train, test, method="deep")
        deep_seconds = time.process_time() - started
        characters = sorted({c for line in train for c in line})
        loop = Grammar.from_string(
            "S -> C S | C\nC -> " + " | ".join(repr(c) if "'" not in c else f'"{c}"' for c in characters)
        ).fit(train, smoothing=0.5, iterations=1)
        order0 = loop.score(test, engine=False).bits_per_byte
        before = "\n".join(train).encode("utf-8") + b"\n"
        given = len(lzma.compress(before + joined, preset=9)) - len(lzma.compress(before, preset=9))
        row = [
            name, f"{len(train):,}", f"{test_bytes:,}",
            f"{engine.bits_per_byte:.3f} ({engine.bpc:.3f})",
            f"{deep.bits_per_byte:.3f} ({deep.bpc:.3f})",
            f"{order0:.3f}",
            f"{bits_per_byte(len(zlib.compress(joined, 9)), test_bytes):.3f}",
            f"{bits_per_byte(len(bz2.compress(joined, 9)), test_bytes):.3f}",
            f"{bits_per_byte(len(lzma.compress(joined, preset=9)), test_bytes):.3f}",
            f"{bits_per_byte(given, test_bytes):.3f}",
            f"{engine_seconds:.1f} s / {deep_seconds:.1f} s",
        ]
        print("| " + " | ".join(row) + " |", flush=True)


if __name__ == "__main__":
    main()
