"""The toolkit's probabilistic parsing through its Python API against NLTK, and the
speed of the corpus code.

    python -m bench.pcfg.api_compare [RULES] [SENTENCES] [NLTK_SENTENCES]

A random word-level PCFG of about RULES productions (default 1,000; binary and
lexical rules, every nonterminal with a word) and SENTENCES sentences of 10-40
tokens drawn from it (default 200). `Grammar.parse` (most probable tree) and
`Grammar.logprob` (inside probability) run on every sentence; NLTK's
`ViterbiParser` and `InsideChartParser` on the first NLTK_SENTENCES (default 3),
which take NLTK seconds each. The answers must agree (relative 1e-9). Then
`compress`/`decompress` throughput on the sentences as lines of characters
through a character grammar fitted to them. Times are CPU seconds of this process.
"""

from __future__ import annotations

import math
import random
import sys
import time

import nltk

from bench.common.grammars.random_grammars import random_word_pcfg
from grammar_engine import Grammar


def random_pcfg(rng: random.Random, rules: int) -> str:
    return random_word_pcfg(rng, max(8, rules // 12), rules // 3, rules, binary_share=0.55, weight_floor=0.1)


def cpu(work):
    started = time.process_time()
    result = work()
    return result, time.process_time() - started


def main() -> None:
    rules = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    nltk_count = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    text = random_pcfg(random.Random(1), rules)
    grammar = Grammar.from_string(text)
    pcfg = nltk.PCFG.fromstring(text)
    drawn = grammar.generate(count * 50, seed=2, tokens=True, max_length=40)
    sentences = [s for s in drawn if len(s) >= 10][:count]
    tokens = sum(map(len, sentences)) / len(sentences)
    print(f"grammar: {len(grammar.productions)} productions; {len(sentences)} sentences, "
          f"{tokens:.1f} tokens on average")

    grammar.parse(sentences[0])  # builds the native grammar once
    trees, parse_seconds = cpu(lambda: [grammar.parse(s) for s in sentences])
    inside, inside_seconds = cpu(lambda: [grammar.logprob(s) for s in sentences])
    ours_parse = len(sentences) / parse_seconds
    ours_inside = len(sentences) / inside_seconds

    viterbi = nltk.ViterbiParser(pcfg)
    chart = nltk.InsideChartParser(pcfg)
    worst = 0.0
    nltk_viterbi_seconds = nltk_inside_seconds = 0.0
    for sentence, tree, total in list(zip(sentences, trees, inside))[:nltk_count]:
        found, seconds = cpu(lambda: next(iter(viterbi.parse(sentence))))
        nltk_viterbi_seconds += seconds
        worst = max(worst, abs(found.logprob() - tree.logprob()) / abs(found.logprob()))
        # InsideChartParser yields every parse with its probability: their sum is the inside.
        parses, seconds = cpu(lambda: list(chart.parse(sentence)))
        nltk_inside_seconds += seconds
        summed = math.log2(math.fsum(p.prob() for p in parses))
        worst = max(worst, abs(summed - total) / abs(summed))
    theirs_parse = nltk_count / nltk_viterbi_seconds
    theirs_inside = nltk_count / nltk_inside_seconds
    print(f"most probable parse: {ours_parse:,.0f} sentences/s; NLTK ViterbiParser {theirs_parse:.3f}/s; "
          f"{ours_parse / theirs_parse:,.0f}x")
    print(f"inside probability:  {ours_inside:,.0f} sentences/s; NLTK InsideChartParser {theirs_inside:.3f}/s; "
          f"{ours_inside / theirs_inside:,.0f}x")
    print(f"largest relative difference of the answers on {nltk_count} sentences: {worst:.1e}")

    lines = [" ".join(s) for s in sentences] * 25
    characters = sorted({c for line in lines for c in line})
    loop = Grammar.from_string("S -> C S | C\nC -> " + " | ".join(repr(c) for c in characters)).fit(lines[:200])
    size = sum(len(line.encode()) for line in lines)
    code, seconds = cpu(lambda: loop.compress(lines))
    back, decode_seconds = cpu(lambda: loop.decompress(code))
    assert back == lines
    score = loop.score(lines, engine=False)
    print(f"compress: {size / seconds / 1e6:.2f} MB/s, decompress {size / decode_seconds / 1e6:.2f} MB/s "
          f"({size:,} bytes of lines; code {8 * (len(code) - 1):,} bits, data_bits {score.data_bits:,.0f})")


if __name__ == "__main__":
    main()
