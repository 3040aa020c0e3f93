"""Report formatting shared by the harnesses: times, ratios, sizes, Markdown tables,
the description of the machine a report was made on, and the report file."""

from __future__ import annotations

import os
import platform
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RESULTS = ROOT / "bench" / "results"


def machine_description() -> list[str]:
    model = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        nproc = len(os.sched_getaffinity(0))
    except AttributeError:
        nproc = os.cpu_count()
    return [
        f"- CPU: {model}",
        f"- nproc: {nproc}",
        f"- load average at start: {', '.join(f'{x:.2f}' for x in os.getloadavg())}",
        f"- Python: {platform.python_version()} ({sys.executable})",
        f"- platform: {platform.platform()}",
    ]


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "—"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def fmt_ratio(ratio: float | None, digits: int | None = None) -> str:
    """`ratio` as "12.3x"; with `digits` always that many decimals, otherwise fewer
    as the ratio grows (0.45x, 12.3x, 1,234x)."""
    if ratio is None:
        return "—"
    if digits is not None:
        return f"{ratio:,.{digits}f}x"
    if ratio >= 100:
        return f"{ratio:,.0f}x"
    if ratio >= 10:
        return f"{ratio:.1f}x"
    return f"{ratio:.2f}x"


def fmt_mb(mb: float | None) -> str:
    return "—" if mb is None else f"{mb:,.0f} MB"


def table(header: list[str], rows: list[list[str]], *, aligned: bool = False) -> list[str]:
    """A Markdown table as lines, with a blank line after it. `aligned` pads every
    column to its widest cell, for reading as plain text too."""
    if not aligned:
        return ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|",
                *("| " + " | ".join(row) + " |" for row in rows), ""]
    widths = [max(len(str(row[i])) for row in [header, *rows]) for i in range(len(header))]

    def line(row: list[str]) -> str:
        return "| " + " | ".join(str(cell).ljust(width) for cell, width in zip(row, widths)) + " |"

    return [line(header), "|" + "|".join("-" * (width + 2) for width in widths) + "|", *map(line, rows), ""]


def header_lines(title: str, engine_file: str, extra: list[str]) -> list[str]:
    lines = [f"# {title}", "", f"Run {time.strftime('%Y-%m-%d %H:%M:%S')}.", ""]
    lines += machine_description()
    lines += [f"- `_engine`: {engine_file}", *extra, ""]
    return lines


def results_path(name: str, label: str = "") -> Path:
    return RESULTS / (f"{name}.{label}.md" if label else f"{name}.md")


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def write_report(path: Path, lines: list[str]) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    print("\n".join(lines))
    log(f"written to {path}")
