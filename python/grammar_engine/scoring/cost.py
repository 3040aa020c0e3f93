"""What one parse will cost, estimated before it starts.

A parse takes per-call tables (a few bit rows per symbol of the converted grammar,
and a few words per character) whatever the string, and stores chart rows only
where a symbol derives something a parse of the whole string can use. How much
that is depends on the grammar and on the text: a low-ambiguity grammar on the text
it was written for grows about linearly, a grammar under which most spans are
derivable approaches n² bytes and n³ steps. So the estimate looks at what the chart
does rather than at the grammar alone: it fills the parser's predicting chart for
the text itself, for at most `PROBE_SECONDS`. The chart is filled from the last
position back, each row being the row the real parse fills, so the time and memory
after 16, 32, 64, ... rows show how the fill grows; the last doubling's growth
exponent (time between n and n³, memory between n and n²) carries the last
checkpoint to the whole length. A fill that ends within the probe is measured, not
estimated. The weighted parse (`Grammar.parse`) fills the same chart and then a
weighted chart over the spans it keeps, which the probe counts: each span is taken
to cost `ITEM_SECONDS` and `ITEM_BYTES` more (measured on the benchmark grammars). The parser's own memory guard (it stops a fill
whose rows pass half of physical memory, or are set to at the rate so far) is met
by the probe too, and reported as such.

Given only a length, the probe text is a sentence the grammar generates (the
longest of a few draws, as long as the length allows): the estimate then assumes
text like the grammar's own sentences. A grammar that draws none long enough gets
the worst case (every span derivable).
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Any, Iterable, Sequence

from .. import _native

# Beyond this estimate a parse gets a note ("may take minutes"), beyond the second
# it is refused unless forced: it cannot be expected to finish.
SLOW_SECONDS = 60.0
HOPELESS_SECONDS = 7 * 86400.0
PROBE_SECONDS = 0.25
# The weighted pass's cost per span the chart keeps.
ITEM_SECONDS = 250e-9
ITEM_BYTES = 32.0
# Checkpoints taken before this time are too short to time growth from.
_SHORTEST_TIMED = 0.002


@dataclass(frozen=True)
class LineCost:
    """The estimated cost of parsing one string: `chart_bytes` (peak bytes, tables
    included) and `seconds`, from a probe of the parser's chart (see `basis`);
    `worst_bytes` and `worst_seconds` are the bounds with every span derivable."""

    length: int  # characters
    wide: int  # wide nonterminals of the converted grammar
    chart_bytes: int  # estimated: tables plus stored rows at their peak
    seconds: float  # estimated
    memory_limit: int  # what the parser may hold for one string (half of physical memory)
    table_bytes: int = 0  # taken whatever the string
    basis: str = "every span derivable"  # what the estimate assumed
    worst_bytes: int = 0
    worst_seconds: float = 0.0
    refused_by_parser: bool = False  # the probe met the parser's memory guard

    @property
    def row_bytes(self) -> int:
        """The estimated chart rows."""
        return max(0, self.chart_bytes - self.table_bytes)

    @property
    def fits(self) -> bool:
        """Whether the memory taken for sure can be held."""
        return self.table_bytes <= self.memory_limit

    @property
    def may_exhaust(self) -> bool:
        """Whether the estimate passes what the parser may hold."""
        return self.refused_by_parser or self.chart_bytes > self.memory_limit

    @property
    def slow(self) -> bool:
        return self.seconds > SLOW_SECONDS

    @property
    def hopeless(self) -> bool:
        """Whether the parse cannot be expected to finish: beyond memory, or beyond a week."""
        return self.may_exhaust or self.seconds > HOPELESS_SECONDS

    def problem(self) -> str | None:
        """Why the string should not be parsed without being forced, or None."""
        what = f"a string of {self.length:,} characters"
        if not self.fits:
            return (
                f"{what} needs tables of about {_size(self.table_bytes)} before any parsing, "
                f"more than the {_size(self.memory_limit)} the parser may use on this machine"
            )
        if self.refused_by_parser:
            return (
                f"{what} is set to outgrow the {_size(self.memory_limit)} the parser may use on this "
                f"machine: its chart grows too fast over the first rows ({self.basis})"
            )
        if self.hopeless:
            return (
                f"{what} is estimated to take about {_size(self.chart_bytes)} and {_hours(self.seconds)} "
                f"to parse, more than this machine allows ({_size(self.memory_limit)} for the parser, "
                f"a week at most; {self.basis})"
            )
        return None

    def note(self) -> str | None:
        """What to say before a string that may be costly but is parsed, or None."""
        if self.problem() is not None or not self.slow:
            return None
        return (
            f"a string of {self.length:,} characters is estimated to take about {_size(self.chart_bytes)} "
            f"and {_hours(self.seconds)} to parse ({self.basis})"
        )


def line_cost(
    length: int, cnf_rules: Sequence[tuple[str, Sequence[str], int]], start: str,
    probe: str | None = None, *, weighted: bool = True,
) -> LineCost:
    """The estimated cost of parsing `length` characters with tagged CNF rules:
    from a probe of the chart on `probe` (the text itself, or a sample of the
    grammar's sentences), or the worst case when there is none. `weighted`: for the
    weighted parse (`Grammar.parse`), else for the engine's."""
    table, rows, worst_seconds = _native.estimate_parse(cnf_rules, start, length)
    worst = LineCost(
        length=length,
        wide=wide_nonterminals(cnf_rules),
        chart_bytes=_bytes(table + rows),
        seconds=worst_seconds,
        memory_limit=physical_memory() // 2,
        table_bytes=_bytes(table),
        worst_bytes=_bytes(table + rows),
        worst_seconds=worst_seconds,
    )
    if probe is None:
        return worst
    sample = len(probe) < length
    try:
        probed, finished, points = _native.probe_parse(cnf_rules, start, probe, PROBE_SECONDS)
    except MemoryError:
        return _replace(worst, refused_by_parser=True, basis=_basis(sample, "refused by the parser's memory guard"))
    if not points:
        # Refused before any chart: a character no rule derives, a length the start
        # symbol cannot derive. Such a parse is immediate.
        return _replace(worst, chart_bytes=_bytes(table), seconds=0.0, basis=_basis(sample, "no chart needed"))
    factor_seconds, factor_bytes = (ITEM_SECONDS, ITEM_BYTES) if weighted else (0.0, 0.0)

    def work(point: Sequence[float]) -> tuple[float, float]:
        # (seconds, bytes) of the whole parse up to this checkpoint.
        return point[1] + factor_seconds * point[3], point[2] + factor_bytes * point[3]

    last = points[-1]
    if finished and probed >= length:
        seconds, peak = work(last)
        how = f"measured: the chart's fill ended within {PROBE_SECONDS:g} s"
    else:
        timed = [p for p in points if p[1] >= _SHORTEST_TIMED and p[0] > 0] or points[-1:]
        end = timed[-1]
        before = next((p for p in reversed(timed[:-1]) if p[0] * 2 <= end[0]), None)
        end_seconds, end_bytes = work(end)
        time_exponent, memory_exponent = 1.0, 1.0
        if before is not None and before[0] > 0:
            span = math.log(end[0] / before[0])
            before_seconds, before_bytes = work(before)
            time_exponent = _clamp(math.log(max(end_seconds, 1e-9) / max(before_seconds, 1e-9)) / span, 1.0, 3.0)
            memory_exponent = _clamp(math.log(max(end_bytes, 1.0) / max(before_bytes, 1.0)) / span, 1.0, 2.0)
        scale = length / max(end[0], 1)
        seconds = end_seconds * scale**time_exponent
        peak = end_bytes * scale**memory_exponent
        how = (
            f"{end[0]:,} rows of the chart filled in {end[1]:.3g} s, growing with the "
            f"{time_exponent:.2f} power of the rows in time and the {memory_exponent:.2f} power in memory"
        )
    return _replace(
        worst,
        chart_bytes=_bytes(max(float(table), min(peak, float(worst.worst_bytes) * 4))),
        seconds=seconds,
        basis=_basis(sample, how),
    )


def _basis(sample: bool, how: str) -> str:
    source = "a sentence the grammar generates, as no text was given" if sample else "the text itself"
    return f"probed on {source}: {how}"


def _clamp(value: float, low: float, high: float) -> float:
    return min(high, max(low, value))


def _replace(cost: LineCost, **changes: Any) -> LineCost:
    from dataclasses import replace

    return replace(cost, **changes)


def induction_cost(length: int, lines: Iterable[str], text: str | None = None) -> LineCost:
    """The costliest of the engine's induction candidates for `lines`, at `length`
    (probed on `text`, the longest line, when given).

    The candidates are built from the lines' character-pair counts as induction
    builds them; the costliest by estimated memory, then time, is returned.
    """
    corpus = list(lines)
    alphabet = sorted(set("".join(corpus)))
    found = _native.candidates(_native.pair_stats(corpus), alphabet)
    costs = [
        line_cost(length, _native.to_cnf_tagged(productions, set(alphabet)), start, text, weighted=False)
        for _, productions, start in found
    ]
    if not costs:
        return line_cost(length, [], "S")
    return max(costs, key=lambda cost: (cost.chart_bytes, cost.seconds))


def wide_nonterminals(cnf_rules: Iterable[Sequence[Any]]) -> int:
    """The number of distinct left-hand sides of two-symbol rules."""
    return len({rule[0] for rule in cnf_rules if len(rule[1]) == 2})


def physical_memory() -> int:
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return 1 << 34  # 16 GiB when the system cannot say


def process_memory_limit() -> int | None:
    """The most memory this process may map (its address-space or data limit,
    `ulimit -v` or `ulimit -d`), or None when it has no such limit."""
    try:
        import resource
    except ImportError:
        return None
    limits = []
    for name in ("RLIMIT_AS", "RLIMIT_DATA"):
        kind = getattr(resource, name, None)
        if kind is None:
            continue
        soft, _ = resource.getrlimit(kind)
        if soft != resource.RLIM_INFINITY:
            limits.append(soft)
    return min(limits) if limits else None


def _bytes(value: float) -> int:
    return int(min(value, 2.0**63))


def _hours(seconds: float) -> str:
    if seconds >= 48 * 3600:
        return f"{seconds / 86400:,.0f} days"
    if seconds >= 3600:
        return f"{seconds / 3600:.1f} hours"
    return f"{max(1.0, seconds / 60):.0f} minutes"


def _size(size: int) -> str:
    for unit, factor in (("TB", 1e12), ("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if size >= factor:
            return f"{size / factor:,.1f} {unit}"
    return f"{size} bytes"
