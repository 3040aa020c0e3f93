"""The benchmark grammars, each with the strings it derives.

- `small`: balanced brackets and a^n b^n, with strings of any length drawn from them
  (the side-by-side report against other parsers, the chunked runs).
- `text`: character-level grammars of JSON, arithmetic expressions and a small
  programming language, with generated texts they derive (long texts, short strings).
- `random_grammars`: random grammars of many nonterminals and a sampler of their
  strings (the many-nonterminal benchmark).
"""
