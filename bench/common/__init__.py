"""What every benchmark harness shares.

- `child`: one measurement in a child process of its own (wall and CPU time, the
  child's peak memory, a time cap that stops the run, the result passed back).
- `corpora`: real corpora from the machine (standard-library source, English prose,
  CJK samples) and generated ones (DNA-like lines, bracket lines with noise).
- `grammars`: the benchmark grammars, each with the texts it generates, and random
  grammars of many nonterminals with a sampler of their strings.
- `build`: the snapshot build a benchmark measures, an earlier build beside it, and
  the straightforward build `_naive_engine`.
- `report`: report formatting (times, ratios, sizes, Markdown tables), the machine's
  description and the report file.

The tests import these as `bench.common...` too (tests/bench), from the top of the
repository.
"""
