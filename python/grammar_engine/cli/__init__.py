"""The grammar-engine command: induce, score, parse and convert grammars from the shell.

Argument parsing and printing only, over the Python API: `main` (the entry
point: exit statuses, errors as one line), `arguments` (the parser), `commands`
(what each command asks of the API and prints), `inputs` (files and standard
input named on the command line), `calls` (running an API call from the
shell) and `output` (writing results)."""

from .main import main

__all__ = ["main"]
