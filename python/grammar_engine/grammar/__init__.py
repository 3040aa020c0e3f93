"""Grammars as their users write them: `Grammar` (`model`), the file notation
(`notation`), the engine's form of a grammar and the way back from its parses
(`engine_form`), which symbols derive text and which the start reaches
(`symbols`), what is wrong with a grammar as written (`analysis`), and
derivation trees (`tree`).

The user-facing model above the scoring: `Grammar.score` hands the scoring the
engine's form of the grammar as plain values."""
