"""The grammar-engine commands: what each asks of the API (`induce`,
`Grammar.score`, `Grammar.parse`, `Grammar.cnf`) and how it prints the answer."""

from __future__ import annotations

import argparse
import contextlib
import itertools
import json
import math
import os
import re
import stat
import sys

from .._version import __version__
from ..errors import InputError
from ..grammar.analysis import undefined_warnings, unmatched_characters
from ..grammar.model import Grammar
from ..induction.held_out import DEFAULT_TEST_SHARE
from ..induction.induce import Induction, induce
from ..scoring.cost import induction_cost
from ..scoring.score import Score
from ..text.default_corpus import DEFAULT_CORPUS_NAME, default_corpus
from .calls import call, refuse_if_costly
from .inputs import (
    STDIN,
    check_utf8,
    chunk_options,
    chunked,
    corpus_argument,
    corpus_name,
    load_grammar,
    string_to_parse,
    text_lines,
)
from .output import (
    EXIT_NO_RESULT,
    EXIT_OK,
    PRETTY_LIMIT,
    PROG,
    SHOWN_PRODUCTIONS,
    STDOUT,
    count,
    display_rule,
    number,
    pretty_size,
    progress_line,
    share,
    tree_json,
    warn,
    write_file,
    write_out,
)

# Characters a "no parse" note names before the rest is left out.
SHOWN_UNMATCHED = 8


def run(args: argparse.Namespace) -> int:
    """Runs the command `args` name; returns the exit status."""
    commands = {
        "induce": run_induce, "score": run_score, "parse": run_parse, "cnf": run_cnf, "generate": run_generate,
    }
    return commands[args.command](args)


def run_induce(args: argparse.Namespace) -> int:
    if args.train == STDIN and args.test == STDIN:
        raise InputError("standard input can hold only one of --train and --test")
    if args.alphabet is not None:
        check_utf8(args.alphabet, "--alphabet")
    if args.test is not None and args.test_share is not None:
        warn("warning: --test-share is ignored: --test gives the test lines")
    _refuse_output_onto_input(args.grammar_out, [args.train, args.test])
    in_chunks = chunked(args)
    if args.train is not None:
        source, source_name = corpus_argument(args.train, in_chunks), corpus_name(args.train)
    else:
        source, source_name = default_corpus(), DEFAULT_CORPUS_NAME
    test = corpus_argument(args.test, in_chunks) if args.test is not None else None
    test_name = corpus_name(args.test) if args.test is not None else source_name
    if not args.force and not in_chunks:
        longest = max(itertools.chain(source, test or []), key=len)
        refuse_if_costly(induction_cost(len(longest), source, longest))
    method = args.method or ("deep" if args.deep else "engine")
    if args.deep and method != "deep":
        raise InputError(f"--deep and --method {method} ask for different methods")
    show_progress = method != "engine" and sys.stderr.isatty()
    with chunk_options(args) as options:
        result = call(
            lambda: induce(
                source,
                test,
                args.alphabet,
                test_share=DEFAULT_TEST_SHARE if args.test_share is None else args.test_share,
                method=method,
                progress=progress_line() if show_progress else None,
                **options,
            ),
            at_once=not in_chunks,
        )
    if show_progress:
        print(file=sys.stderr)
    grammar = result.grammar

    # The file first: a reader of the summary that stops early (`| head`) must not cost it.
    not_written: InputError | None = None
    if args.grammar_out is not None and grammar is not None:
        # The grammar with the probabilities fitted on the training lines: `score` of
        # the file on the test lines gives the bits per byte printed here.
        written = result.pcfg or grammar
        comments = [
            f"Induced by {PROG} {__version__}: strategy {result.strategy}, "
            f"{number(result.bits_per_byte, 4)} bits per byte on the test lines "
            f"(engine's score {number(result.bpc, 4)})",
            f"training: {source_name}, {count(result.train_lines, 'line')}; "
            f"test: {test_name}, {count(result.test_lines, 'line')}",
        ]
        try:
            _write_text(args.grammar_out, written.to_string(comments))
        except InputError as error:
            not_written = error
        except ValueError as error:
            not_written = InputError(f"cannot write the grammar: {error}", args.grammar_out)

    # With the grammar on standard output, the summary goes to standard error, so that
    # standard output is a grammar file as it stands.
    summary = sys.stderr if args.grammar_out == STDOUT else sys.stdout
    with contextlib.redirect_stdout(summary):
        if args.json:
            print(json.dumps(_induction_json(result), ensure_ascii=False))
        else:
            _print_induction(result, source_name, test_name, args.all)

    if not_written is not None:
        raise not_written
    if args.grammar_out is not None and grammar is None:
        target = "standard output" if args.grammar_out == STDOUT else args.grammar_out
        warn(f"{target}: not written: no grammar was chosen")
        return EXIT_NO_RESULT
    return EXIT_OK


def _print_induction(result: Induction, train_name: str, test_name: str, show_all: bool) -> None:
    print(f"training: {train_name}, {count(result.train_lines, 'line')}")
    print(f"test: {test_name}, {count(result.test_lines, 'line')}")
    if result.strategy:
        print(f"strategy: {result.strategy}")
    else:
        print("strategy: none (no candidate reached a finite score on the test lines)")
    print(f"bits per byte: {number(result.bits_per_byte, 4)}")
    if result.compared:
        tried = ", ".join(f"{method} {number(bits, 4)}" for method, bits in result.compared)
        print(f"method: {result.method} (bits per byte of each: {tried})")
    print(f"test lines parsed: {share(result.test_lines_derived, result.test_lines)}")
    if result.method in ("engine", "deep"):
        # Only these methods' grammars are scored by the engine as well.
        print(f"engine bits per byte: {number(result.bpc, 4)} (engine lines parsed: {result.test_lines_parsed})")
    grammar = _shown_grammar(result)
    productions = grammar.productions if grammar is not None else ()
    print(f"grammar ({count(len(productions), 'production')}):")
    shown = len(productions) if show_all else min(len(productions), SHOWN_PRODUCTIONS)
    for index in range(shown):
        assert grammar is not None
        print("  " + _rounded(grammar.production_text(index)))
    if shown < len(productions):
        print(f"  ... and {len(productions) - shown} more (--all prints them, --grammar-out writes them)")


def _shown_grammar(result: Induction) -> Grammar | None:
    """The grammar a summary shows: where the method gives probabilities, those
    fitted on the training lines, which the bits per byte are the score of (and
    which --grammar-out writes)."""
    grammar = result.grammar
    if grammar is not None and grammar.has_probabilities and result.pcfg is not None:
        return result.pcfg
    return grammar


_PROBABILITY = re.compile(r"(.*) \[([0-9.e+-]+)\]")


def _rounded(text: str) -> str:
    """A production as the summary shows it: its probability, if it has one, to
    four decimals (the grammar file keeps it exactly)."""
    found = _PROBABILITY.fullmatch(text)
    return text if found is None else f"{found[1]} [{float(found[2]):.4f}]"


def _induction_json(result: Induction) -> dict[str, object]:
    grammar = _shown_grammar(result)
    productions = grammar.productions if grammar is not None else ()
    return {
        "strategy": result.strategy,
        "bits_per_byte": result.bits_per_byte if math.isfinite(result.bits_per_byte) else None,
        "grammar_bits": result.grammar_bits,
        "data_bits": result.data_bits if math.isfinite(result.data_bits) else None,
        "test_lines_derived": result.test_lines_derived,
        "bpc": result.bpc if math.isfinite(result.bpc) else None,
        "grammar": [lhs + "->" + "".join(rhs) for lhs, rhs in productions],
        "productions": [[lhs, list(rhs)] for lhs, rhs in productions],
        # The two lists above cannot tell a terminal 'S' from the nonterminal S; this can.
        "notation": [grammar.production_text(i) for i in range(len(productions))] if grammar else [],
        "test_lines": result.test_lines,
        "test_lines_parsed": result.test_lines_parsed,
        "warnings": list(result.warnings),
        # With --method auto: the method kept, and each method's bits per byte.
        **({"method": result.method, "compared": {method: bits if math.isfinite(bits) else None
                                                  for method, bits in result.compared}}
           if result.compared else {}),
    }


def _write_text(path: str, text: str) -> None:
    if path == STDOUT:
        write_out(text)
        return
    try:
        write_file(path, text)
    except OSError as error:
        kept = " (the file is left as it was)" if os.path.isfile(path) else ""
        raise InputError(f"cannot write: {error.strerror or error}{kept}", path) from None


def _refuse_output_onto_input(output: str | None, inputs: list[str | None]) -> None:
    """An output file may not be one of the run's input files: writing it would
    destroy the input (found by identity, whatever the paths say)."""
    if output is None or output == STDOUT:
        return
    try:
        target = os.stat(output)
    except OSError:
        return  # not there yet (or unreadable): it cannot be an input
    if not stat.S_ISREG(target.st_mode):
        return
    for name in inputs:
        if name is None or name == STDIN:
            continue
        try:
            source = os.stat(name)
        except OSError:
            continue
        if (source.st_dev, source.st_ino) == (target.st_dev, target.st_ino):
            raise InputError(f"--grammar-out would overwrite the input file {name}", output)


def run_score(args: argparse.Namespace) -> int:
    grammar = load_grammar(args.grammar, args.start)
    in_chunks = chunked(args)
    corpus = corpus_argument(args.corpus, in_chunks)
    if not args.force and not in_chunks:
        refuse_if_costly(grammar.parse_cost(max(corpus, key=len), normalize=args.normalize))
    tokenize = "whitespace" if args.tokens else None
    # The engine's reading of the grammar (and its warnings) only with --engine.
    engine = args.engine and not args.tokens
    with chunk_options(args) as options:
        result: Score = call(
            lambda: grammar.score(corpus, tokenize=tokenize, normalize=args.normalize, engine=engine, **options),
            at_once=not in_chunks,
        )
    print(f"grammar: {args.grammar} ({count(len(grammar.productions), 'production')}, start {grammar.start})")
    print(f"corpus: {corpus_name(args.corpus)} ({count(result.lines, 'line')}, {count(result.bytes, 'byte')})")
    print(f"bits per byte: {number(result.bits_per_byte, 4)}")
    print(f"grammar bits: {result.grammar_bits}")
    print(f"data bits: {number(result.data_bits, 2)}")
    print(f"lines parsed: {share(result.lines_derived, result.lines)}")
    print(f"lines spelled out: {result.lines_escaped}")
    if not args.engine or args.tokens:
        return EXIT_OK
    rows = [
        ("bpc_with_lib", number(result.bpc_with_lib, 4)),
        ("l_library", number(result.l_library, 2)),
        ("l_data", number(result.l_data, 2)),
        ("parse_failures", str(result.parse_failures)),
        ("total_decisions", str(result.total_decisions)),
    ]
    name_width = max(len("engine metric"), *(len(name) for name, _ in rows))
    value_width = max(len("value"), *(len(value) for _, value in rows))
    print(f"{'engine metric':<{name_width}}  {'value':>{value_width}}")
    for name, value in rows:
        print(f"{name:<{name_width}}  {value:>{value_width}}")
    print(f"engine lines parsed: {share(result.lines_parsed, result.lines)}")
    return EXIT_OK


def run_parse(args: argparse.Namespace) -> int:
    if args.lines is not None:
        return run_parse_lines(args)
    if chunked(args):
        raise InputError("--workers, --chunk-lines and --dask go with --lines")
    grammar = load_grammar(args.grammar, args.start)
    text = string_to_parse(args)
    line: str | list[str] = text.split() if args.tokens else text
    if not args.force:
        refuse_if_costly(grammar.parse_cost(line if isinstance(line, str) else len(line)))
    if args.count:
        counted = call(lambda: grammar.count_parses(line))
        print(f"derivations: {counted}")
        print(f"log2 probability: {call(lambda: grammar.logprob(line))!r}")
        return EXIT_OK if counted else EXIT_NO_RESULT
    if args.all is not None:
        trees = call(lambda: grammar.parses(line, args.all))
        for ranked in trees:
            write_out(f"{ranked.logprob()!r}\t{ranked.bracketed()}\n")
        if not trees:
            print("no parse")
        return EXIT_OK if trees else EXIT_NO_RESULT
    tree = call(lambda: grammar.parse(line))
    if tree is None:
        print("no parse")
        unmatched = [] if args.tokens else unmatched_characters(text, grammar.engine_form(True))
        if unmatched:
            # The parser reads characters: a word grammar's spaces are the usual cause.
            shown = ", ".join(map(repr, unmatched[:SHOWN_UNMATCHED]))
            shown += ", ..." if len(unmatched) > SHOWN_UNMATCHED else ""
            warn(f"note: no terminal of the grammar matches {shown} of the string")
        # A name misspelt on a right-hand side is another usual cause.
        for message in undefined_warnings(grammar):
            warn(f"warning: {message}")
        return EXIT_NO_RESULT
    form = args.format
    if form is None:
        form = "pretty"
        if pretty_size(tree) > PRETTY_LIMIT:
            form = "bracket"
            warn("note: the drawing of this tree would be huge; printing the bracketed form (--format pretty forces the drawing)")
    if form == "pretty":
        write_out(tree.pretty())
    elif form == "bracket":
        write_out(tree.bracketed() + "\n")
    elif form == "dot":
        write_out(tree.to_dot())
    else:
        write_out(tree_json(tree) + "\n")
    return EXIT_OK


def run_generate(args: argparse.Namespace) -> int:
    grammar = load_grammar(args.grammar, args.start)
    drawn = call(
        lambda: grammar.generate(args.n, seed=args.seed, max_length=args.max_length, tokens=args.tokens)
    )
    for item in drawn:
        write_out((" ".join(item) if isinstance(item, list) else item) + "\n")
    return EXIT_OK


def run_parse_lines(args: argparse.Namespace) -> int:
    """One tree per line of a file, in the order of the lines; exit 1 if any line has none."""
    if args.string is not None or args.file is not None:
        raise InputError("give either --lines or a string (or --file), not both")
    if args.format not in (None, "bracket", "json"):
        raise InputError("--lines prints trees one per line: --format bracket or json")
    if args.tokens or args.count or args.all is not None:
        raise InputError("--tokens, --all and --count go with one string, not with --lines")
    as_json = args.format == "json"
    grammar = load_grammar(args.grammar, args.start)
    in_chunks = chunked(args)
    failed = 0
    total = 0

    def run() -> None:
        nonlocal failed, total
        # The trees of the lines before a bad one are printed before its error.
        try:
            with text_lines(args.lines) as lines, chunk_options(args) as options:
                for tree in grammar.parse_many(lines, progress=None, **options):
                    total += 1
                    if tree is None:
                        failed += 1
                        sys.stdout.write("null\n" if as_json else "no parse\n")
                    else:
                        sys.stdout.write((tree_json(tree) if as_json else tree.bracketed()) + "\n")
        finally:
            sys.stdout.flush()

    call(run, at_once=not in_chunks)
    if failed:
        warn(f"{failed:,} of {count(total, 'line')} did not parse")
        return EXIT_NO_RESULT
    return EXIT_OK


def run_cnf(args: argparse.Namespace) -> int:
    grammar = Grammar.from_file(args.grammar)
    rules = call(lambda: grammar.cnf(normalize=args.normalize))
    terminals = grammar.cnf_terminals(args.normalize)
    names = grammar.cnf_names(args.normalize)
    width = max((len(str(tag)) for _, _, tag in rules), default=1)
    for lhs, rhs, tag in rules:
        print(f"{tag:>{width}}  {display_rule(lhs, rhs, terminals, names)}")
    return EXIT_OK
