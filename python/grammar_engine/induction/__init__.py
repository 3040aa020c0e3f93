"""Induction: `induce` and its result `Induction` (`induce`), which lines are held
out for testing (`held_out`), the engine's method in one call or in chunks
(`engine_method`), and the deep method (`deep`) with its pair merging
(`pair_merging`) and phrase grammars (`phrase_grammar`)."""
