"""The grammar-engine command's entry point: parses the arguments, runs the
command and turns every failure into an exit status and one line on standard
error, never a traceback.

Exit status: 0 on success; 1 when there is no result (the string does not parse,
or no grammar was chosen to write); 2 for bad input, a refused line, a failure of
the engine or output that cannot be written; 141 when the reader of the output
went away (a closed pipe, as with `| head`); Ctrl-C ends the tool at once, by the
interrupt signal (the shell reports 130). Bad input gets one line on standard
error naming the file and line.
"""

from __future__ import annotations

import os
import sys
from typing import Sequence

# Everything else is imported inside `main`, where Ctrl-C during the imports
# ends the tool quietly like Ctrl-C at any other time.
EXIT_INTERRUPTED = 130


def main(argv: Sequence[str] | None = None) -> int:
    try:
        return _main(argv)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


def _main(argv: Sequence[str] | None) -> int:
    from ..errors import EngineFault, GrammarEngineError
    from .arguments import build_parser
    from .output import EXIT_BROKEN_PIPE, fail

    _tolerate_unencodable_output()
    args = build_parser().parse_args(argv)
    if sys.stdout is None:
        return fail("standard output is closed")
    try:
        # The commands load the API, and with it the native modules: a missing
        # native module is reported below like any other failure.
        from .commands import run

        code = run(args)
        sys.stdout.flush()
        return code
    except EngineFault as error:
        return fail(f"internal error in the engine: {error}")
    except (GrammarEngineError, ValueError, NotImplementedError) as error:
        return fail(str(error))
    except MemoryError as error:
        return fail(f"out of memory: {str(error) or 'the input is too large for the memory this process may use'}")
    except ImportError as error:
        message = str(error).replace("\n", " ")
        return fail(f"the native module _engine cannot be loaded: {message}")
    except BrokenPipeError:
        # The reader went away (for example `| head`); say nothing more, and keep
        # the interpreter's last flush from complaining.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    except OSError as error:
        # Files are read and written with their own messages, so this is standard
        # output failing (a full disk, say): an error, not "no result", and no
        # second failure at the interpreter's last flush.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return fail(f"cannot write to standard output: {error.strerror or error}")


def _tolerate_unencodable_output() -> None:
    """Escape characters the terminal cannot show instead of failing on them."""
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")
