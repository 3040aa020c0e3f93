"""Scoring: a grammar's description length on a corpus (`score`: `Score`, and
`Grammar.score`'s work on the engine's form of a grammar as plain values), the
same in chunks (`chunked`), the warnings about how much of a corpus a grammar
covers (`coverage`), and what one parse will cost, estimated before it starts
(`cost`).

Nothing here knows `Grammar`: the grammar layer above hands scoring the
engine's productions, terminal set and start symbol."""
