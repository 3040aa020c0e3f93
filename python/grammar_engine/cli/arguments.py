"""The grammar-engine command's arguments: one parser with a subcommand each for
induce, score, parse and cnf."""

from __future__ import annotations

import argparse

from .._version import __version__
from ..induction.held_out import DEFAULT_TEST_SHARE
from .output import PROG, SHOWN_PRODUCTIONS


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Induce context-free grammars from text, score them, and parse with them.",
        epilog="Grammar files use NLTK's notation: S -> 'a' S 'b' | 'a' 'b'. A corpus "
        "file holds one string per line; '-' reads it from standard input. Exit status: "
        "0 success, 1 no parse or no grammar chosen, 2 bad input, refused line, engine "
        "failure or unwritable output, 141 closed output pipe.",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    induce_ = commands.add_parser(
        "induce",
        help="induce a grammar from a corpus (one string per line)",
        description="Induce a grammar from training lines and score it on test lines in "
        "bits per byte. Without files it uses the default corpus shipped with the package "
        "(balanced brackets). Without --test, every fourth line of the training corpus is "
        "held out for testing (at least one line).",
    )
    induce_.add_argument("--train", metavar="FILE", help="training corpus, one string per line ('-': standard input)")
    induce_.add_argument("--test", metavar="FILE", help="test corpus, one string per line ('-': standard input)")
    induce_.add_argument(
        "--alphabet",
        metavar="CHARS",
        help="the terminal characters (default: the characters of the training lines)",
    )
    induce_.add_argument(
        "--test-share",
        metavar="SHARE",
        type=float,
        help=f"share of the training lines held out for testing without --test (default {DEFAULT_TEST_SHARE}: every fourth line)",
    )
    induce_.add_argument("--deep", action="store_true", help="the deep method: phrases found by merging pairs, kept where they lower the held-out score")
    induce_.add_argument("--method", choices=("engine", "deep", "structure", "auto"), default=None,
        help="the induction method (default engine; --deep is --method deep; auto keeps the better of engine and structure)")
    induce_.add_argument("--json", action="store_true", help="print the result as JSON")
    induce_.add_argument("--all", action="store_true", help=f"print every production (default: at most {SHOWN_PRODUCTIONS})")
    induce_.add_argument(
        "--grammar-out",
        metavar="FILE",
        help="also write the whole grammar to FILE as a grammar file ('-': standard output, before the summary)",
    )
    induce_.add_argument("--force", action="store_true", help="run even on lines estimated too long")
    add_chunk_options(induce_)

    score = commands.add_parser(
        "score",
        help="score a grammar on a corpus in bits per byte",
        description="Score a grammar file on a corpus file in bits per byte of corpus text: "
        "the length of a real code of the corpus, the grammar's own bytes plus each line "
        "coded by its most probable derivation (lines the grammar does not derive are "
        "spelled out at a price set by the text alone). --engine adds the engine's own "
        "figures, for which the grammar is read as the engine reads it unless --normalize "
        "(productions that can never apply are named in a warning).",
    )
    score.add_argument("grammar", metavar="GRAMMAR", help="grammar file")
    score.add_argument("corpus", metavar="CORPUS", help="corpus file, one string per line ('-': standard input)")
    score.add_argument("--start", metavar="S", help="start symbol (default: the first left-hand side)")
    score.add_argument("--tokens", action="store_true", help="read the lines as tokens separated by white space")
    score.add_argument("--engine", action="store_true", help="also print the engine's own figures (bpc_with_lib, ...)")
    score.add_argument("--normalize", action="store_true", help="give the engine the normalised equivalent of the grammar")
    score.add_argument("--force", action="store_true", help="score even lines estimated too long")
    add_chunk_options(score)

    parse = commands.add_parser(
        "parse",
        help="draw the derivation of one string",
        description="Parse one string and draw its derivation over the grammar's productions. "
        "The string comes from the command line, from --file, or else from standard input "
        "(one trailing line break dropped).",
    )
    parse.add_argument("grammar", metavar="GRAMMAR", help="grammar file")
    parse.add_argument("string", metavar="STRING", nargs="?", help="the string to parse")
    parse.add_argument("--file", metavar="FILE", help="read the string from FILE ('-': standard input)")
    parse.add_argument("--start", metavar="S", help="start symbol (default: the first left-hand side)")
    parse.add_argument(
        "--format",
        choices=("pretty", "bracket", "dot", "json"),
        help="pretty: box drawing (the default, unless the drawing would be huge); "
        "bracket: one line, (S a (S a b) b); dot: Graphviz; json: nested objects",
    )
    parse.add_argument("--dot", dest="format", action="store_const", const="dot", help="the same as --format dot")
    parse.add_argument("--tokens", action="store_true", help="read the string as tokens separated by white space")
    parse.add_argument(
        "--all", metavar="K", type=positive_int, nargs="?", const=10,
        help="print the K most probable derivations (default 10), each with its log2 probability",
    )
    parse.add_argument(
        "--count", action="store_true",
        help="print the number of derivations and the string's log2 probability (the sum over them)",
    )
    parse.add_argument("--force", action="store_true", help="parse even a string estimated too long")
    parse.add_argument(
        "--lines", metavar="FILE",
        help="parse each line of FILE ('-': standard input) and print one tree per line "
        "(--format bracket, the default here, or json); a line without a parse prints "
        "'no parse' (json: null), and the run then ends with status 1",
    )
    add_chunk_options(parse)

    generate = commands.add_parser(
        "generate",
        help="draw random strings from a grammar",
        description="Draw strings from a grammar file, each production taken with its "
        "probability (uniform among a left-hand side's productions without them).",
    )
    generate.add_argument("grammar", metavar="GRAMMAR", help="grammar file")
    generate.add_argument("-n", type=positive_int, default=10, metavar="N", help="how many strings (default 10)")
    generate.add_argument("--seed", type=int, default=0, help="seed of the generator (default 0)")
    generate.add_argument("--max-length", type=positive_int, metavar="N", help="draw again any string longer than N units")
    generate.add_argument("--tokens", action="store_true", help="terminals are tokens: print them separated by spaces")
    generate.add_argument("--start", metavar="S", help="start symbol (default: the first left-hand side)")

    cnf = commands.add_parser(
        "cnf",
        help="print the tagged Chomsky-normal-form rules of a grammar",
        description="Print the binarised rules of a grammar file, each with its tag: the "
        "index of the production it stands for, or -1 for a rule the conversion added.",
    )
    cnf.add_argument("grammar", metavar="GRAMMAR", help="grammar file")
    cnf.add_argument("--normalize", action="store_true", help="convert the normalised equivalent")
    return parser


def add_chunk_options(command: argparse.ArgumentParser) -> None:
    group = command.add_argument_group(
        "chunked run", "read the corpora in chunks, counted on every core or on a Dask cluster, "
        "with the same result (the estimate of a line's parse cost is then skipped)"
    )
    group.add_argument(
        "--workers", type=positive_int, metavar="N",
        help="count N chunks at a time, in this process and N - 1 worker processes (default: every core)",
    )
    group.add_argument("--chunk-lines", type=positive_int, metavar="N", help="lines per chunk (default 10000, up to 131072 for a large corpus)")
    group.add_argument("--dask", metavar="ADDRESS", help="count on the workers of the Dask scheduler at ADDRESS")
    group.add_argument(
        "--dask-timeout", type=positive_seconds, metavar="SECONDS",
        help="give up connecting to the Dask scheduler after SECONDS (default 10)",
    )


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def positive_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, not {text}")
    return value
