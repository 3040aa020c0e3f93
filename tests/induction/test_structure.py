"""The structure method: structure recovered from lines sampled from known
grammars (bracketing F1 of the induced grammar's trees against the generating
trees, above the left- and right-branching baselines), the balanced-bracket
grammar on the default corpus, every line derived, the same grammar every run,
and the layout steps it rests on."""

from __future__ import annotations

import subprocess
import sys
import warnings

import pytest

from grammar_engine import _native, induce
from grammar_engine.induction.structure.layout import Layout, Split, separators_of
from grammar_engine.induction.structure.method import induce_structure, split_word
from grammar_engine.induction.structure.rules import as_grammar
from grammar_engine.induction.structure.tokens import Group, Token, detect_delimiters, text_of
from grammar_engine.text.default_corpus import default_corpus
from tests.support import planted
from tests.support.tool import ENV

BRACKET_GRAMMAR = [
    ("S", ("(", "S", ")")),
    ("S", ("(", ")")),
    ("S", ("[", "S", "]")),
    ("S", ("[", "]")),
    ("S", ("S", "S")),
]


def _induced(lines: list[str]):
    return as_grammar(induce_structure(lines).grammar)


# Structure recovery ------------------------------------------------------------

# Seeds of their own: the variants differ from those the method was developed on
# in operators, separators, column types, keys, spacing and list direction.
PLANTED = [(kind, seed) for kind in ("arith", "csv", "json", "brackets", "english") for seed in (11, 23)]


@pytest.fixture(scope="module")
def recovered() -> dict[tuple[str, int], tuple[float, float]]:
    """(F1, better baseline) per planted variant: 400 lines to learn from, 100 to test."""
    out = {}
    for kind, seed in PLANTED:
        samples = planted.FAMILIES[kind](seed * 101).sample(500, seed)
        grammar = _induced([line for line, _ in samples[:400]])
        held_out = samples[400:]
        out[(kind, seed)] = (planted.bracketing(grammar, held_out), max(planted.baselines(held_out).values()))
    return out


@pytest.mark.parametrize("variant", PLANTED, ids=[f"{kind}-{seed}" for kind, seed in PLANTED])
def test_planted_structure_is_recovered_well_above_the_baselines(recovered, variant):
    f1, baseline = recovered[variant]
    assert f1 >= baseline + 0.2, (f1, baseline)


def test_planted_structure_is_recovered_on_average(recovered):
    values = [f1 for f1, _ in recovered.values()]
    assert sum(values) / len(values) >= 0.7


def test_default_corpus_gives_the_balanced_bracket_grammar():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = induce(default_corpus(), method="structure")
    assert (result.method, result.strategy) == ("structure", "balanced")
    assert [(lhs, tuple(rhs)) for lhs, rhs in result.grammar.productions] == BRACKET_GRAMMAR
    assert result.test_lines_parsed == result.test_lines
    engine = induce(default_corpus(), method="engine")
    assert result.bits_per_byte == engine.bits_per_byte  # the same grammar scores the same


# Every line derives ------------------------------------------------------------


def test_unseen_lines_derive_through_the_fallback():
    train = [f"{a},{b},x{a * b}" for a in range(1, 30) for b in range(1, 8)]
    grammar = as_grammar(induce_structure(train, alphabet=["#", "é"]).grammar)
    for line in ["3,4,x12", "99999,1,x1", "x,,,", "#é#", ",", "1"]:
        assert grammar.parse(line) is not None, line
    tree = grammar.parse("3,4,x12")
    assert tree.children[0].label == "LINE"  # a seen shape is written by the structure
    # The grammar reads top-down with the structure first and the fallback last.
    sides = [lhs for lhs, _ in grammar.productions]
    assert sides[0] == "S" and sides[-1] == "CHAR"
    assert set(sides[sides.index("OTHER"):]) == {"OTHER", "CHAR"}


def test_whole_lines_that_recur_get_one_production():
    train = ["import os, sys"] * 40 + [f"x = {k} + y{k % 7}" for k in range(120)]
    result = induce_structure(train)
    whole = [rhs for lhs, rhs, _ in result.grammar.rules if lhs == "S" and len(rhs) == 1 and rhs[0][1]]
    assert whole == [(("import os, sys", True),)]


AGENT = '"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"'


def _leaves(tree) -> list[str]:
    out, stack = [], [tree]
    while stack:
        node = stack.pop()
        for child in reversed(node.children):
            if isinstance(child, str):
                out.append(child)
            else:
                stack.append(child)
    return out


def test_recurring_groups_and_fixed_width_digits_are_written_compactly():
    """A quoted text that recurs verbatim is one terminal (one decision), quoted
    texts that vary keep their structure; a year column's digits get a
    distribution per position where that pays (fixed-width ids, here all
    starting with 1)."""
    lines = [
        f'2024-03-{day:02d} "GET /item/1{k * 37 % 1000:03d}" {AGENT}' for k in range(1200) for day in [1 + k % 28]
    ] + [f'2024-04-{k % 28 + 1:02d} "POST /cart" "curl/8.4.0"' for k in range(240)]
    grammar = _induced(lines)
    tree = grammar.parse(f'2024-03-09 "GET /item/1077" {AGENT}')
    assert tree is not None and AGENT in _leaves(tree)
    assert '"GET /item/1077"' not in _leaves(tree)  # varying quoted text is not listed whole
    for line in ['1999-03-09 "GET /item/5" "Linux"', '2024-13-99 "POST /x" "curl/8.4.0"']:
        assert grammar.parse(line) is not None, line  # unseen values still derive
    positional = [lhs for lhs, _ in grammar.productions if lhs.startswith("DIGIT_4_")]
    assert positional, "the year's digits are not spelled by position"
    first = [rhs for lhs, rhs in grammar.productions if lhs == "DIGIT_4_1"]
    assert first == [("1",)]


def test_rare_ideographs_are_spelled_and_still_derive():
    """Ideographs seen once are not listed one by one beside the structure (that
    swamped small corpora); lines holding them still derive, in orders never
    seen too."""
    common = "的是在了不和有大这"
    train = [common[k % 9] + common[(k * 4) % 9] + chr(0x4E00 + 300 + k) + "。" for k in range(200)]
    grammar = _induced(train)
    listed = {rhs[0] for lhs, rhs in grammar.productions if lhs.startswith("CAT") and len(rhs) == 1}
    assert chr(0x4E00 + 301) not in listed and "的" in listed
    for line in [train[1], "的" + chr(0x4E00 + 450) + "。", "是" + chr(0x4E00 + 300) + "在"]:
        assert grammar.parse(line) is not None, line


def test_identifiers_not_listed_are_written_in_pieces():
    """Identifiers too rare to list are put together from pieces that recur
    (`get`, `_`, `config`), the rest of a piece spelled; every word still derives."""
    stems = ["get", "set", "load", "parse", "read", "write"]
    nouns = ["config", "value", "item", "name", "path", "table", "buffer"]
    lines = [f"x = {stems[k % 6]}_{nouns[k * 5 % 7]}{k}({nouns[k % 7]})" for k in range(900)]
    grammar = _induced(lines)
    pieces = {rhs[0] for lhs, rhs in grammar.productions if lhs == "WORD_PIECE" and len(rhs) == 1}
    assert {"get", "_", "config"} <= pieces
    tree = grammar.parse("x = read_table4242(path)")
    assert tree is not None and "table" in _leaves(tree)
    assert [split_word(w) for w in ["get_config_vars", "HTTPServer", "test3297", "__init__", "naïveCase"]] == [
        ["get", "_", "config", "_", "vars"], ["H", "T", "T", "P", "Server"], ["test", "3297"],
        ["__", "init", "__"], ["naïve", "Case"],
    ]


def test_spelled_words_follow_their_characters_only_where_that_pays(monkeypatch):
    """Words that are each seen once are spelled; with enough of them, each
    character is coded given the one before, and that lowers the score the
    method reports against one distribution for every character; with few
    words the chain would not pay for its productions and is left out."""
    import random

    from grammar_engine.induction.structure import method

    rng = random.Random(5)
    syllables = ["ka", "ri", "to", "mu", "se", "no", "pa", "li", "du", "ge"]

    def word() -> str:  # each consonant says which vowel follows
        return "".join(rng.choice(syllables) for _ in range(rng.randint(3, 5)))

    lines = [f"{word()} = {word()}" for _ in range(4000)]

    def chain_states(found) -> int:
        return sum(1 for name in found.grammar.nonterminals if name.startswith("LETTER"))

    with_chain = induce(lines, method="structure")
    monkeypatch.setattr(method, "LETTER_SAVING_KEPT", 0.0)
    without = induce(lines, method="structure")
    assert chain_states(with_chain) > 0 and chain_states(without) == 0
    assert with_chain.bits_per_byte < without.bits_per_byte
    monkeypatch.undo()
    assert chain_states(induce(lines[:40], method="structure")) == 0


def test_the_normal_form_stays_within_its_budget(monkeypatch):
    """Where what pays for listing would make the parser's normal form too large
    (at 10^6 lines it passed the million productions the form allows), less is
    listed until it fits; the count it goes by is never below the form's own."""
    from grammar_engine.induction.structure import method

    stems = ["get", "set", "load", "parse", "read", "write", "open", "close"]
    lines = [f"x{k % 7} = {stems[k % 8]}_{stems[k * 3 % 8]}({k % 13}, y{k % 5})" for k in range(600)]
    sizes = []
    for budget in (None, 0):
        if budget is not None:
            budget = sizes[0] * 7 // 8
            monkeypatch.setattr(method, "NORMAL_FORM_BUDGET", budget)
        grammar = as_grammar(induce_structure(lines).grammar)
        sizes.append(len(grammar.engine_form(normalize=True).productions))
        assert all(grammar.parse(line) is not None for line in lines[:50])
    assert sizes[1] <= budget < sizes[0]


def _records(count: int) -> list[str]:
    """Log lines of two formats, interleaved unevenly."""
    out = []
    for k in range(count):
        if k % 5 < 3:
            out.append(
                f"2024-03-05 08:{k // 60 % 60:02d}:{k % 60:02d},{k * 37 % 1000:03d} {['INFO', 'WARN', 'DEBUG'][k % 3]}"
                f" [worker-{k % 7}] job {k * 131 % 9973} done in {k * 17 % 300} ms"
            )
        else:
            out.append(f'10.0.{k % 5}.{k * 7 % 31} - - "GET /items/{k * 13 % 500} HTTP/1.1" {[200, 404, 500][k % 3]} {k * 97 % 20000}')
    return out


def test_lines_of_several_kinds_are_laid_out_apart(monkeypatch):
    """Record types are told apart by how their lines begin and laid out each in
    contexts of its own, which lowers the held-out code; a corpus where most
    lines are of no common beginning is left whole."""
    from grammar_engine.induction.structure import method
    from grammar_engine.induction.structure.kinds import line_kinds

    lines = _records(1000)
    delimiters = detect_delimiters(lines)
    kinds = line_kinds([delimiters.items(line) for line in lines])
    assert len(set(kinds)) == 2 and "" not in kinds
    assert all((kinds[k] == kinds[0]) == (k % 5 < 3) for k in range(len(lines)))
    varied = [f"{word} {k}" for k in range(300) for word in [f"w{k % 150}"]]
    assert set(line_kinds([delimiters.items(line) for line in varied])) == {""}

    bits = {}
    for apart in (True, False):
        if not apart:
            monkeypatch.setattr(method, "line_kinds", lambda items: [""] * len(items))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = induce(lines, method="structure")
        bits[apart] = result.bits_per_byte
        assert result.test_lines_derived == result.test_lines
    assert bits[True] < 0.9 * bits[False], bits


def test_members_are_chosen_given_the_member_before(monkeypatch):
    """Records whose members come in one order, some optional: a chain over the
    members' keys chooses each key given the one before, where a list of
    members would pay for every key; the held-out code is lower for it."""
    from grammar_engine.induction.structure import method

    kinds = ["file", "dir", "link"]
    lines = []
    for k in range(600):
        size = f', "size": {k * 37 % 5000}' if k % 3 else ""
        lines.append(f'{{"id": {k * 7919 % 10007}, "kind": "{kinds[k % 3]}"{size}, "ok": {str(k % 5 > 0).lower()}}}')
    bits = {}
    for chained in (True, False):
        if not chained:
            monkeypatch.setattr(method, "KEYED_LIST_SHARE", 2.0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = induce(lines, method="structure")
        bits[chained] = result.bits_per_byte
        assert result.test_lines_derived == result.test_lines
        members = {lhs for lhs, _ in result.grammar.productions if lhs.startswith("MEMBER_")}
        assert bool(members) == chained
    assert bits[True] < 0.9 * bits[False], bits


# The same grammar every run ----------------------------------------------------


def test_grammar_is_the_same_under_any_hash_seed():
    script = (
        "import warnings; warnings.simplefilter('ignore')\n"
        "from tests.support import planted\n"
        "from grammar_engine import induce\n"
        "lines = [l for k in ('csv', 'json', 'english') for l, _ in planted.FAMILIES[k](5).sample(120, 5)]\n"
        "r = induce(lines, method='structure')\n"
        "print(r.bpc, str(r.grammar))\n"
    )
    outputs = {
        subprocess.run(
            [sys.executable, "-c", script],
            env={**ENV, "PYTHONHASHSEED": str(seed)},
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        for seed in (1, 2)
    }
    assert len(outputs) == 1


# Layout steps ------------------------------------------------------------------


def test_delimiters_group_what_matches_and_leave_the_rest():
    lines = ['f(a, "b(c")', "g((x))", "h(y)"] * 3 + ["oops )("]
    delimiters = detect_delimiters(lines)
    assert delimiters.pairs == ("()",) and delimiters.quotes == ('"',)
    items = delimiters.items('f(a, "b(c")')
    assert items[0] == Token("f", "L")
    group = items[1]
    assert isinstance(group, Group) and group.kind == "()"
    assert Group('""', (Token("b", "L"), Token("(", "P"), Token("c", "L"))) in group.items
    odd = delimiters.items("oops )(")
    assert all(isinstance(x, Token) for x in odd) and text_of(odd) == "oops )("
    for line in lines:
        assert text_of(delimiters.items(line)) == line


def test_separators_make_templates_with_typed_positions():
    rows = [f"{1990 + k % 9};{'abc'[k % 3]}{k};{k * 3 % 17}.5" for k in range(60)]
    delimiters = detect_delimiters(rows)
    items = [delimiters.items(row) for row in rows]
    assert separators_of(items, 0.05)[0] == ";"
    layout = Layout(items)
    node = layout.node(items[0])
    assert isinstance(node, Split) and node.template and len(node.parts) == 3
    grammar = _induced(rows)
    assert ("LINE", ("LINE_0", "SEP_SEMI", "LINE_1", "SEP_SEMI", "LINE_2")) in [
        (lhs, tuple(rhs)) for lhs, rhs in grammar.productions
    ]


def test_values_a_position_takes_whole_again_and_again_are_one_terminal():
    """Addresses from a pool: each is one decision, where the template would
    choose every octet; an address from outside the pool still derives."""
    pool = ["10.1.2.3", "192.168.17.40", "172.16.254.9", "10.250.3.77"]
    rows = [f"{pool[k % 4]};{k % 17};{k * 7 % 100}" for k in range(400)]
    grammar = _induced(rows)
    assert ("LINE_0", ("10.1.2.3",)) in [(lhs, tuple(rhs)) for lhs, rhs in grammar.productions]
    assert "192.168.17.40" in _leaves(grammar.parse("192.168.17.40;3;21"))
    unseen = grammar.parse("10.168.2.40;3;21")  # octets seen, the address not
    assert unseen is not None and unseen.bracketed().startswith("(S (LINE (LINE_0 (LINE_0_0")


def test_rows_with_empty_fields_keep_their_columns():
    """A trailing or doubled separator is an empty field, so rows whose last
    column is mostly empty are still a template of typed columns."""
    cities = ["Paris,FR", "Madrid,ES", "Hamburg,DE"]
    rows = [
        f"{1000 + k},2021-01-{k % 28 + 1:02d},{cities[k % 3]},{'' if k % 9 else 'x'},{k % 5},{'late' if k % 4 == 0 else ''}"
        for k in range(400)
    ]
    delimiters = detect_delimiters(rows)
    items = [delimiters.items(row) for row in rows]
    layout = Layout(items)
    node = layout.node(items[1])
    assert isinstance(node, Split) and node.template and len(node.parts) == 7
    grammar = _induced(rows[:300])
    assert ("LINE", ("LINE_0", "SEP_COMMA", "LINE_1", "SEP_COMMA", "LINE_2", "SEP_COMMA", "LINE_3", "SEP_COMMA",
                     "LINE_4", "SEP_COMMA", "LINE_5", "SEP_COMMA", "LINE_6")) in [
        (lhs, tuple(rhs)) for lhs, rhs in grammar.productions
    ]
    for row in rows[300:] + ["1,2021-01-01,Paris,FR,,3,", "2,2021-01-30,Hamburg,DE,x,4,late"]:
        tree = grammar.parse(row)
        assert tree is not None and tree.bracketed().startswith("(S (LINE (LINE_0"), row


def test_expressions_nest_through_their_brackets():
    lines = ["1+2", "(1+2)*3", "4*(5+(6*7))", "8", "(9)", "2*3+4", "((1))+2"] * 6
    grammar = _induced(lines)
    tree = grammar.parse("3*(4+5)")
    assert '(PARENS "(" (LINE ' in tree.bracketed()  # the inside is written as a whole line
    assert any(rhs == ("(", "LINE", ")") for _, rhs in grammar.productions)


def test_exchange_clustering_binding():
    # 0 and 1 are fixed boundaries whose classes take nothing else: 2 and 3 must
    # leave class 1 for the one class left (the algorithm itself is tested in C++).
    sequence = [0, 2, 1, -1, 0, 3, 1, -1] * 5
    assert _native.exchange_classes(sequence, [0, 1, 1, 2], 2, 3, 5) == [0, 1, 2, 2]
    with pytest.raises(ValueError):
        _native.exchange_classes([0, 7, -1], [0, 1, 2], 0, 3, 1)
    with pytest.raises(ValueError):
        _native.exchange_classes([0, -1], [0, 5], 0, 3, 1)


def test_bits_are_the_score_of_the_returned_grammar_and_a_real_code():
    samples = planted.FAMILIES["csv"](7).sample(240, 7)
    lines = [line for line, _ in samples]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = induce(lines, method="structure")
        test = lines[3::4]
        score = result.pcfg.score(test, engine=False)
    assert result.bits_per_byte == score.bits_per_byte
    assert (result.grammar_bits, result.data_bits) == (score.grammar_bits, score.data_bits)
    assert result.test_lines_parsed == result.test_lines == len(test)
    packed = result.pcfg.compress(test)
    assert result.pcfg.decompress(packed) == test
    assert abs(8 * len(packed) - score.data_bits) <= 0.005 * score.data_bits + 64


def test_report_shows_grammar_trees_and_bits_beside_compressors():
    lines = [f"{1990 + k % 9};{'abc'[k % 3]}{k};{k * 3 % 17}.5" for k in range(80)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = induce(lines, method="structure")
    report = result.report()
    text = str(report)
    assert "LINE -> LINE_0 SEP_SEMI LINE_1 SEP_SEMI LINE_2  [1.00]" in text
    assert f"{result.examples[0]!r}" in text and "└── LINE" in text
    assert set(report.compressors) == {"zlib", "bz2", "xz"}
    assert result.grammar_bits + result.data_bits == pytest.approx(result.bits_per_byte * result.test_bytes, rel=1e-3)
    page = report._repr_html_()
    assert "<h4>Bits</h4>" in page and "<table>" in page
