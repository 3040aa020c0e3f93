"""Times NLTK's ViterbiParser on the word-level workload pcfg_bench dumps, and checks
that it finds the same most probable log2 probabilities.

    build/cpp-test/bench/pcfg/pcfg_bench dump DIR
    python bench/pcfg/nltk_compare.py DIR [SENTENCES]

NLTK takes seconds per sentence at this grammar size, so only the first SENTENCES
(default 5) are parsed; the native rate to set against it is pcfg_bench's.
"""

import math
import pathlib
import sys
import time

import nltk


def main() -> None:
    directory = pathlib.Path(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    grammar = nltk.PCFG.fromstring(directory.joinpath("grammar.pcfg").read_text())
    sentences = [line.split() for line in directory.joinpath("sentences.txt").read_text().splitlines()]
    native = [tuple(map(float, line.split())) for line in directory.joinpath("log2_probabilities.txt").read_text().splitlines()]
    try:
        parser = nltk.ViterbiParser(grammar, max_time=None)  # newer NLTK stop at 5 s by default
    except TypeError:
        parser = nltk.ViterbiParser(grammar)
    seconds = 0.0
    worst = 0.0
    for sentence, (best, _inside) in list(zip(sentences, native))[:count]:
        started = time.process_time()
        trees = list(parser.parse(sentence))
        seconds += time.process_time() - started
        found = trees[0].logprob() if trees else -math.inf
        worst = max(worst, abs(found - best))
        print(f"{len(sentence):3d} tokens: NLTK {found:.6f}, native {best:.6f}")
    tokens = sum(len(s) for s in sentences[:count]) / count
    print(f"NLTK ViterbiParser: {count / seconds:.3f} sentences/s (CPU time) on {count} sentences of "
          f"{tokens:.1f} tokens on average; largest log2 difference {worst:.2e}")


if __name__ == "__main__":
    main()
