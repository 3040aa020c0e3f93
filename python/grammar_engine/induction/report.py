"""`Report`: what an induction found, for a reader: the grammar from the start
symbol down with the share of each production, the most used nonterminals with
an example of what each derives, a few test lines parsed into trees, and the
bits split into grammar and data beside general-purpose compressors on the
same test lines. Text in a terminal (`str`), HTML in a notebook."""

from __future__ import annotations

import bz2
import html
import re
import lzma
import zlib
from collections import Counter
from collections.abc import Sequence
from dataclasses import dataclass

from ..grammar.model import Grammar
from ..grammar.notation import quote_terminal

SHOWN_PRODUCTIONS = 40
SHOWN_NONTERMINALS = 12
SHOWN_TREES = 3


def compressor_bits(lines: Sequence[str]) -> dict[str, float]:
    """zlib, bz2 and xz at their strongest on the lines joined by line breaks, in
    bits per UTF-8 byte of the lines (line breaks not counted)."""
    data = "\n".join(lines).encode("utf-8")
    size = sum(len(line.encode("utf-8")) for line in lines) or 1
    return {
        "zlib": 8 * len(zlib.compress(data, 9)) / size,
        "bz2": 8 * len(bz2.compress(data, 9)) / size,
        "xz": 8 * len(lzma.compress(data, preset=9 | lzma.PRESET_EXTREME)) / size,
    }


@dataclass(frozen=True)
class Report:
    grammar: Grammar
    counts: tuple[int, ...] | None
    bits_per_byte: float
    grammar_bits: float
    data_bits: float
    test_bytes: int
    compressors: dict[str, float]
    examples: tuple[str, ...]

    def _production_lines(self) -> list[str]:
        out = []
        for k, probability in enumerate(self.grammar.probabilities[:SHOWN_PRODUCTIONS]):
            text = re.sub(r" \[[^\]]*\]$", "", self.grammar.production_text(k))
            out.append(f"{text}  [{probability:.2f}]")
        hidden = len(self.grammar.productions) - SHOWN_PRODUCTIONS
        if hidden > 0:
            out.append(f"... and {hidden} more")
        return out

    def _most_used(self) -> list[tuple[str, int, str]]:
        """(nonterminal, uses, an example it derives) of the most used ones."""
        if self.counts is None:
            return []
        uses: Counter[str] = Counter()
        first: dict[str, int] = {}
        for k, ((lhs, _), n) in enumerate(zip(self.grammar.productions, self.counts)):
            uses[lhs] += n
            first.setdefault(lhs, k)
        examples = _examples(self.grammar, self.counts)
        ranked = sorted(uses, key=lambda name: (-uses[name], first[name]))[:SHOWN_NONTERMINALS]
        return [(name, uses[name], examples.get(name, "")) for name in ranked]

    def _trees(self) -> list[tuple[str, str | None]]:
        out = []
        for line in self.examples[:SHOWN_TREES]:
            tree = self.grammar.parse(line)
            out.append((line, tree.pretty() if tree is not None else None))
        return out

    def _bits_lines(self) -> list[str]:
        size = self.test_bytes or 1
        rows = [
            f"grammar: {self.grammar_bits / size:.3f} bits per byte ({self.grammar_bits:,.0f} bits)",
            f"data:    {self.data_bits / size:.3f} bits per byte ({self.data_bits:,.0f} bits)",
            f"total:   {self.bits_per_byte:.3f} bits per byte on {self.test_bytes:,} bytes of test lines",
        ]
        rows += [f"{name + ':':8} {value:.3f} bits per byte" for name, value in self.compressors.items()]
        return rows

    def __str__(self) -> str:
        parts = ["Grammar (from the start symbol down):"]
        parts += ["  " + line for line in self._production_lines()]
        used = self._most_used()
        if used:
            parts.append("Most used nonterminals:")
            parts += [f"  {name} ({n:,} uses), e.g. {quote_example(example)}" for name, n, example in used]
        parts.append("Test lines parsed:")
        for line, tree in self._trees():
            parts.append(f"  {line!r}")
            parts += ["    " + row for row in (tree or "(does not parse)").splitlines()]
        parts.append("Bits:")
        parts += ["  " + row for row in self._bits_lines()]
        return "\n".join(parts)

    def _repr_html_(self) -> str:
        def pre(lines: Sequence[str]) -> str:
            return "<pre>" + html.escape("\n".join(lines)) + "</pre>"

        parts = ["<h4>Grammar</h4>", pre(self._production_lines())]
        used = self._most_used()
        if used:
            rows = "".join(
                f"<tr><td>{html.escape(name)}</td><td>{n:,}</td><td><code>{html.escape(quote_example(example))}</code></td></tr>"
                for name, n, example in used
            )
            parts.append(f"<h4>Most used nonterminals</h4><table><tr><th>nonterminal</th><th>uses</th><th>example</th></tr>{rows}</table>")
        parts.append("<h4>Test lines parsed</h4>")
        for line, tree in self._trees():
            parts.append(f"<p><code>{html.escape(line)}</code></p>" + pre([tree or "(does not parse)"]))
        parts.append("<h4>Bits</h4>" + pre(self._bits_lines()))
        return "".join(parts)


def quote_example(text: str) -> str:
    try:
        return quote_terminal(text)
    except ValueError:
        return repr(text)


def _examples(grammar: Grammar, counts: Sequence[int], limit: int = 24) -> dict[str, str]:
    """A short string each nonterminal derives, through its most used productions."""
    order = sorted(range(len(counts)), key=lambda k: -counts[k])
    done: dict[str, str] = {}
    changed = True
    while changed:
        changed = False
        for k in order:
            lhs, rhs = grammar.productions[k]
            if lhs in done:
                continue
            parts = []
            for position, symbol in enumerate(rhs):
                if grammar.is_terminal(k, position):
                    parts.append(symbol)
                elif symbol in done:
                    parts.append(done[symbol])
                else:
                    break
            else:
                done[lhs] = "".join(parts)[:limit]
                changed = True
    return done
