"""The builds a benchmark measures: a snapshot build of its own (so that a rebuild of
build/dev cannot disturb a run), an earlier build to run beside it, and the
straightforward build `_naive_engine` the engine is compared with."""

from __future__ import annotations

import argparse
import importlib
import subprocess
import sys
from pathlib import Path
from types import ModuleType

from .report import ROOT, log

DEFAULT_BUILD = ROOT / "build" / "bench"

# The parser before the work on real corpora, many nonterminals and long texts: the
# default baseline of the harnesses that run an earlier build beside the current one.
BASELINE_REVISION = "35a05ca"

ENGINE_FUNCTIONS = ("to_cnf_tagged", "parse_cnf", "grammar_bpc", "induce_full")


def add_build_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--build", type=Path, default=DEFAULT_BUILD,
                        help="directory holding _engine and _naive_engine (default build/bench, "
                             "configured and built from the sources when it is the default)")
    parser.add_argument("--label", default="", help="suffix of the results file, e.g. 'baseline'")


def _configure(build: Path) -> None:
    if not (build / "CMakeCache.txt").exists():
        log(f"configuring {build} ...")
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={sys.executable}", "-DENGINE_TOOLS=ON", "-DENGINE_PYTHON_MODULE=ON"],
                       check=True, stdout=subprocess.DEVNULL)


def prepare_build(build: Path) -> list[str]:
    """Builds the default snapshot if needed and puts `build` first on this process's
    path; returns the path entries that select it in a child."""
    build = build.resolve()
    if build == DEFAULT_BUILD.resolve():
        _configure(build)
        subprocess.run(["cmake", "--build", str(build), "--target", "_engine", "_naive_engine"], check=True,
                       stdout=subprocess.DEVNULL)
    if not any(build.glob("_engine*.so")):
        sys.exit(f"no _engine module in {build}")
    sys.path.insert(0, str(build))
    importlib.invalidate_caches()
    return [str(build)]


def prepare_baseline(baseline: str) -> str:
    """A directory holding an earlier `_engine`: `baseline` itself when it is one,
    else a git revision whose sources are extracted and built under build/."""
    if Path(baseline).is_dir():
        return str(Path(baseline).resolve())
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", baseline], check=True,
                            capture_output=True, text=True).stdout.strip()
    folder = ROOT / "build" / f"baseline-{commit}"
    sources, build = folder / "src", folder / "build"
    if not (sources / "CMakeLists.txt").exists():
        sources.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", commit], check=True, capture_output=True)
        subprocess.run(["tar", "-x", "-C", str(sources)], input=archive.stdout, check=True)
    if not any(build.glob("_engine*.so")):
        log(f"... building the baseline {commit} in {build}")
        subprocess.run(["cmake", "-S", str(sources), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build), "--target", "_engine"], check=True, stdout=subprocess.DEVNULL)
    return str(build)


def load_naive() -> ModuleType:
    """Imports `_naive_engine`; unless it is already on the path, (re)builds it with
    CMake into build/bench first (an up-to-date build costs one ninja check)."""
    try:
        return importlib.import_module("_naive_engine")
    except ImportError:
        pass
    _configure(DEFAULT_BUILD)
    subprocess.run(["cmake", "--build", str(DEFAULT_BUILD), "--target", "_naive_engine"],
                   check=True, stdout=subprocess.DEVNULL)
    # Appended, so that an installed `_engine` still wins over any built here.
    sys.path.append(str(DEFAULT_BUILD))
    importlib.invalidate_caches()
    return importlib.import_module("_naive_engine")


def load_engine(name: str) -> ModuleType:
    try:
        module = importlib.import_module(name)
    except ImportError as error:
        sys.exit(f"cannot import {name}: {error} (run `make install` or put a build dir on PYTHONPATH)")
    missing = [f for f in ENGINE_FUNCTIONS if not hasattr(module, f)]
    if missing:
        sys.exit(f"{name} lacks {', '.join(missing)}; the benchmark needs all four functions")
    return module
