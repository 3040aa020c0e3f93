"""Trees per second of `Grammar.parse`: source lines with an induced grammar, JSON
documents, and word-level sentences (terminals of several characters with spaces
between them).

Each side runs in a child process with its own `grammar_engine` package on the
path and this checkout's native build: this checkout, and with `--baseline-python
DIR` an older package tree (`git archive REV python | tar -x -C DIR`), so the two
differ only in how they build trees. "tags only" is the native parse without any
tree, the floor under both. Times are the process's CPU time (the best of three
runs), which other work on a shared machine does not inflate.

    PYTHONPATH=build/dev:python python bench/scale/trees.py --baseline-python /tmp/base/python
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import ROOT, fmt_ratio, header_lines, log, results_path, table, write_report  # noqa: E402

# Word-level sentences: every word is one terminal, spaces are terminals too.
WORDS = {
    "Det": ["the", "a", "every", "some"],
    "N": ["dog", "cat", "parser", "grammar", "child", "tree", "string"],
    "Adj": ["small", "old", "green", "ambiguous"],
    "V": ["sees", "parses", "likes", "builds"],
    "P": ["with", "near", "under"],
}
WORD_GRAMMAR = """
S -> NP ' ' VP
NP -> Det ' ' Nom | NP ' ' PP
Nom -> N | Adj ' ' Nom
VP -> V ' ' NP | VP ' ' PP | V
PP -> P ' ' NP
""" + "".join(f"{tag} -> " + " | ".join(f"'{w}'" for w in words) + "\n" for tag, words in WORDS.items())


def sentence(rng: random.Random) -> str:
    def np(depth: int) -> str:
        words = [rng.choice(WORDS["Det"])] + [rng.choice(WORDS["Adj"]) for _ in range(rng.randint(0, 2))]
        words.append(rng.choice(WORDS["N"]))
        text = " ".join(words)
        if depth < 2 and rng.random() < 0.3:
            text += " " + rng.choice(WORDS["P"]) + " " + np(depth + 1)
        return text

    return np(0) + " " + rng.choice(WORDS["V"]) + " " + np(0)


def workloads() -> list[tuple[str, object, list[str]]]:
    from grammar_engine import Grammar, induce

    import texts

    rng = random.Random(7)
    source = Path(sysconfig.get_paths()["stdlib"]) / "textwrap.py"
    lines = [line for line in source.read_text(encoding="utf-8").splitlines() if line.strip()]
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        induced = induce(lines).grammar
    json_grammar = Grammar(list(texts.JSON_GRAMMAR.natural), texts.JSON_GRAMMAR.terminals, texts.JSON_GRAMMAR.start)
    return [
        (f"source lines ({source.name}, induced grammar)", induced, lines),
        ("JSON documents of ~1,000 characters", json_grammar, [texts.json_text(rng, 1000) for _ in range(100)]),
        ("one JSON document of 34,000 characters", json_grammar, [texts.json_text(rng, 34000)]),
        ("word-level sentences", Grammar.from_string(WORD_GRAMMAR), [sentence(rng) for _ in range(2000)]),
    ]


def measure(grammar, strings: list[str]) -> dict[str, float]:
    from grammar_engine import _native

    form = grammar.engine_form(True)
    rules = form.cnf_rules
    grammar.parse(strings[0])  # conversion and any per-grammar preparation, outside the timing
    best_parse = best_tags = float("inf")
    trees = 0
    for _ in range(3):
        started = time.process_time()
        results = [grammar.parse(text) for text in strings]
        best_parse = min(best_parse, time.process_time() - started)
        trees = sum(result is not None for result in results)
        started = time.process_time()
        for text in strings:
            _native.parse_cnf(text, rules, form.start)
        best_tags = min(best_tags, time.process_time() - started)
    return {"strings": len(strings), "trees": trees, "parse": best_parse, "tags": best_tags}


def child() -> None:
    rows = [{"name": name, **measure(grammar, strings)} for name, grammar, strings in workloads()]
    print(json.dumps(rows))


def run_side(python_dir: str) -> list[dict]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "build" / "dev"), python_dir])
    out = subprocess.run([sys.executable, __file__, "--child"], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def _ms(seconds: float | None) -> str:
    return "—" if seconds is None else f"{seconds * 1000:,.3f} ms"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline-python", help="an older package tree to compare with")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child()
        return 0
    log("measuring this checkout")
    after = run_side(str(ROOT / "python"))
    before = run_side(args.baseline_python) if args.baseline_python else None
    header = ["workload", "strings", "trees/s before", "trees/s now", "speed-up", "tags only/s",
              "tree building before", "tree building now", "speed-up"]
    rows = []
    for index, row in enumerate(after):
        old = before[index] if before else None
        rate = row["strings"] / row["parse"]
        old_rate = old["strings"] / old["parse"] if old else None
        # Building the trees: the parse less the native parse alone, per string.
        build = max(row["parse"] - row["tags"], 1e-9) / row["strings"]
        old_build = max(old["parse"] - old["tags"], 1e-9) / old["strings"] if old else None
        rows.append([
            row["name"], f"{row['strings']:,}",
            f"{old_rate:,.0f}" if old_rate else "—", f"{rate:,.0f}",
            fmt_ratio(rate / old_rate) if old_rate else "—",
            f"{row['strings'] / row['tags']:,.0f}",
            _ms(old_build), _ms(build),
            fmt_ratio(old_build / build) if old_build else "—",
        ])
    lines = header_lines("Trees per second of Grammar.parse", "build/dev",
                         [f"- before: {args.baseline_python or '(not measured)'}; best of 3 runs"])
    lines += table(header, rows)
    write_report(results_path("trees", ""), lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
