"""The package as a whole: its surface, its layers, its types and its distribution."""

from __future__ import annotations

import ast
import os
import shutil
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

import grammar_engine
from grammar_engine import Grammar

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "python" / "grammar_engine"
ANBN = "S -> 'a' S 'b' | 'a' 'b'\n"

# Bottom to top; a module may import from its own layer and those below.
LAYERS = [
    ("errors", "_version", "_native"),
    ("text",),
    ("chunked",),
    ("scoring",),
    ("grammar",),
    ("induction",),
    ("cli",),
    ("", "__main__"),  # the package's face
]
NATIVE = {"_engine", "_grammar_toolkit"}


def test_package_surface():
    assert grammar_engine.__version__.count(".") == 2
    assert {"Grammar", "Tree", "Score", "Induction", "induce"} <= set(grammar_engine.__all__)
    assert (Path(grammar_engine.__file__).parent / "py.typed").exists()
    cost = Grammar.from_string(ANBN).parse_cost(1000)
    assert cost.problem() is None and cost.note() is None and cost.fits


def _module_name(path: Path) -> str:
    parts = ["grammar_engine", *path.relative_to(PACKAGE).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def _imports(path: Path, name: str) -> set[str]:
    """Every module `path` imports, wherever the import stands (inside functions
    and under TYPE_CHECKING too), with relative imports resolved."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.rsplit(".", node.level - 1)[0] if node.level > 1 else package
                base = f"{anchor}.{base}" if base else anchor
            for alias in node.names:
                submodule = f"{base}.{alias.name}"
                is_module = any(
                    (PACKAGE.parent / submodule.replace(".", "/")).with_suffix(suffix).exists()
                    for suffix in (".py", ".pyi")
                ) or (PACKAGE.parent / submodule.replace(".", "/")).is_dir()
                found.add(submodule if is_module else base)
    return found


def _layer(module: str) -> int:
    inside = module.removeprefix("grammar_engine").lstrip(".").split(".")[0]
    return next(index for index, names in enumerate(LAYERS) if inside in names)


@pytest.mark.skipif(not PACKAGE.is_dir(), reason="the package sources are not beside the tests")
def test_every_module_imports_only_from_its_layer_or_below_and_no_circle():
    graph = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        name = _module_name(path)
        imports = _imports(path, name)
        graph[name] = {module for module in imports if module.startswith("grammar_engine")} - {name}
        # Only _native imports the native modules.
        assert name == "grammar_engine._native" or not imports & NATIVE, name
        for module in graph[name]:
            assert _layer(module) <= _layer(name), f"{name} imports {module} from a layer above"
    # Depth first, with the path so far: an edge back into it closes a circle.
    done: set[str] = set()

    def visit(module: str, path: list[str]) -> None:
        if module in path:
            pytest.fail("circle: " + " -> ".join(path[path.index(module):] + [module]))
        if module in done or module not in graph:
            return
        for imported in sorted(graph[module]):
            visit(imported, path + [module])
        done.add(module)

    for module in sorted(graph):
        visit(module, [])


def test_package_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    if not PACKAGE.is_dir():
        pytest.skip("the package sources are not beside the tests")
    # The native modules' stubs as plain stub files, so a development build
    # (which installs no stub package) is checked against them too.
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for module in ("_engine", "_grammar_toolkit"):
        shutil.copy(ROOT / "python" / f"{module}-stubs" / "__init__.pyi", stubs / f"{module}.pyi")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         "python/grammar_engine"],
        cwd=ROOT,
        env={**os.environ, "MYPYPATH": str(stubs)},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_installed_distribution_carries_the_licence():
    try:
        distribution = metadata.distribution("grammar-engine")
    except metadata.PackageNotFoundError:
        pytest.skip("grammar-engine is not installed (a development build)")
    assert distribution.metadata["License-Expression"] == "MIT"
    shipped = [path for path in distribution.files or () if path.name == "LICENSE"]
    assert len(shipped) == 1
    assert "MIT License" in shipped[0].read_text(encoding="utf-8")
