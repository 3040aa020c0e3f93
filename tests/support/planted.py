"""Known probabilistic grammars for the structure tests, lines sampled from them with their generating
trees, and unlabelled bracketing F1 against those trees.

Five kinds, each a family drawn from a seed so that variants differ in
operators, delimiters, separators, spacing, lexicon, column types and in the
direction of list recursion: arithmetic with precedence and parentheses, JSON
values, CSV rows with typed columns, two kinds of nested brackets, and a
word-level toy English grammar.

A grammar is a dict: nonterminal -> list of (weight, rhs); an rhs item is a
terminal str or a nonterminal written "$NAME". Nonterminals listed in
`lexical` are tokens: their node is kept but their inside is not (a number is
one constituent, not a chain of digits).

What F1 counts (both for generating and for induced trees): the span of every
node, internal nodes and terminal leaves alike, with spaces trimmed from both
ends, that covers at least two characters and is not the whole (trimmed) line;
each line's spans form a set (unit chains count once). F1 is micro-averaged
over the lines: matched spans over all predicted and over all gold spans.
Baselines: left-branching (every proper prefix of two or more units) and
right-branching (every proper suffix), over characters and, stronger, over
tokens (runs of letters, runs of digits, runs of spaces, each other character
alone).
"""

from __future__ import annotations

import random
import re
import string
from dataclasses import dataclass, field

Tree = tuple  # (label, start, end, children); a leaf is (str, start, end, ())


@dataclass
class Planted:
    kind: str
    name: str
    rules: dict
    start: str
    lexical: set = field(default_factory=set)
    max_len: int = 200

    def _min_height(self) -> dict:
        h = {nt: 10**9 for nt in self.rules}
        changed = True
        while changed:
            changed = False
            for nt, alts in self.rules.items():
                for _, rhs in alts:
                    v = 1 + max((h[s[1:]] for s in rhs if s.startswith("$")), default=0)
                    if v < h[nt]:
                        h[nt] = v
                        changed = True
        return h

    def sample(self, n: int, seed: int) -> list[tuple[str, Tree]]:
        r = random.Random(seed)
        heights = self._min_height()
        out = []
        while len(out) < n:
            parts: list[str] = []
            try:
                tree = self._expand(self.start, r, parts, 0, heights, [0])
            except _TooLong:
                continue
            line = "".join(parts)
            if 0 < len(line) <= self.max_len and line.strip() == line:
                out.append((line, tree))
        return out

    def _expand(self, nt, r, parts, depth, heights, size):
        alts = self.rules[nt]
        if depth > 12 or size[0] > self.max_len:
            best = min(1 + max((heights[s[1:]] for s in rhs if s.startswith("$")), default=0) for _, rhs in alts)
            alts = [(w, rhs) for w, rhs in alts
                    if 1 + max((heights[s[1:]] for s in rhs if s.startswith("$")), default=0) == best]
            if size[0] > 4 * self.max_len:
                raise _TooLong
        total = sum(w for w, _ in alts)
        x = r.random() * total
        for w, rhs in alts:
            x -= w
            if x <= 0:
                break
        start = sum(len(p) for p in parts)
        children = []
        for sym in rhs:
            if sym.startswith("$"):
                children.append(self._expand(sym[1:], r, parts, depth + 1, heights, size))
            else:
                s0 = sum(len(p) for p in parts)
                parts.append(sym)
                size[0] += len(sym)
                children.append((sym, s0, s0 + len(sym), ()))
        end = sum(len(p) for p in parts)
        if nt in self.lexical:
            children = []
        return (nt, start, end, tuple(children))


class _TooLong(Exception):
    pass


# ---------------------------------------------------------------------------
# Spans and F1


def _trim(line: str, i: int, j: int) -> tuple[int, int]:
    while i < j and line[i] == " ":
        i += 1
    while j > i and line[j - 1] == " ":
        j -= 1
    return i, j


def multi_token(line: str, spans: set) -> set:
    """The spans that cover two tokens or more (structure beyond the tokens)."""
    starts = {}
    for k, (i, j) in enumerate(tokens(line)):
        for x in range(i, j):
            starts[x] = k
    return {(a, b) for a, b in spans if starts[a] != starts[b - 1]}


def spans_of(line: str, tree) -> set:
    """Spans of a tree in the generating form (label, start, end, children)."""
    whole = _trim(line, 0, len(line))
    out = set()
    stack = [tree]
    while stack:
        _, i, j, children = stack.pop()
        a, b = _trim(line, i, j)
        if b - a >= 2 and (a, b) != whole:
            out.add((a, b))
        stack.extend(children)
    return out


def tokens(line: str) -> list[tuple[int, int]]:
    return [m.span() for m in re.finditer(r"[A-Za-z_]+|[0-9]+| +|.", line)]


def branching_spans(line: str, side: str, by_tokens: bool) -> set:
    units = tokens(line) if by_tokens else [(i, i + 1) for i in range(len(line))]
    whole = _trim(line, 0, len(line))
    out = set()
    n = len(units)
    for k in range(2, n):
        i, j = (units[0][0], units[k - 1][1]) if side == "left" else (units[n - k][0], units[-1][1])
        a, b = _trim(line, i, j)
        if b - a >= 2 and (a, b) != whole:
            out.add((a, b))
    return out


@dataclass
class F1:
    matched: int = 0
    predicted: int = 0
    gold: int = 0

    def add(self, pred: set, gold: set) -> None:
        self.matched += len(pred & gold)
        self.predicted += len(pred)
        self.gold += len(gold)

    @property
    def value(self) -> float:
        p = self.matched / self.predicted if self.predicted else 0.0
        r = self.matched / self.gold if self.gold else 0.0
        return 2 * p * r / (p + r) if p + r else 0.0


def baselines(samples, phrases_only: bool = False) -> dict[str, float]:
    res = {}
    for side in ("left", "right"):
        for by_tokens in (False, True):
            f = F1()
            for line, tree in samples:
                pred, gold = branching_spans(line, side, by_tokens), spans_of(line, tree)
                if phrases_only:
                    pred, gold = multi_token(line, pred), multi_token(line, gold)
                f.add(pred, gold)
            res[f"{side}{'_tok' if by_tokens else ''}"] = f.value
    return res


# ---------------------------------------------------------------------------
# The families

SYLLABLES = [a + b for a in "bdfgklmnprstvz" for b in "aeiou"]


def pseudo_words(r: random.Random, n: int, lo=1, hi=3) -> list[str]:
    seen: list[str] = []
    while len(seen) < n:
        w = "".join(r.choice(SYLLABLES) for _ in range(r.randint(lo, hi)))
        if len(w) >= 2 and w not in seen:
            seen.append(w)
    return seen


def zipf_weights(n: int, s: float = 1.0) -> list[float]:
    return [1.0 / (k + 1) ** s for k in range(n)]


def _alts(words, s=1.0):
    return [(w, [x]) for w, x in zip(zipf_weights(len(words), s), words)]


def _digits_rules(r, max_digits):
    # a number of 1..max_digits digits, first digit non-zero unless single
    lengths = [(1.0 / (k + 1), ["$NZ"] + ["$DG"] * k) for k in range(max_digits)]
    return {
        "NUMBER": [(1.0, ["$DG"])] + lengths[1:],
        "NZ": [(1.0, [d]) for d in "123456789"],
        "DG": [(1.0, [d]) for d in "0123456789"],
    }


def arithmetic(seed: int) -> Planted:
    r = random.Random(seed)
    paren = r.choice(["()", "[]", "()", "{}"])
    sp = r.choice(["", " "])
    add_ops = r.sample(["+", "-"], r.randint(1, 2))
    mul_ops = r.sample(["*", "/", "%"], r.randint(1, 2))
    three = r.random() < 0.5
    variables = pseudo_words(r, r.randint(3, 12), 1, 2) if r.random() < 0.6 else list(r.sample(string.ascii_lowercase, r.randint(2, 8)))
    rules = {
        "E": [(0.4, ["$E", sp, "$ADD", sp, "$T"]), (0.6, ["$T"])],
        "T": [(0.35, ["$T", sp, "$MUL", sp, "$F"]), (0.65, ["$F"])],
        "ADD": _alts(add_ops),
        "MUL": _alts(mul_ops),
        "VAR": _alts(variables, 0.8),
    }
    atom = "$P" if three else "$F"
    if three:
        rules["F"] = [(0.2, ["$P", sp, "^", sp, "$F"]), (0.8, ["$P"])]
    rules[atom[1:]] = [(0.2, [paren[0], "$E", paren[1]]), (0.45, ["$NUMBER"]), (0.35, ["$VAR"])]
    if r.random() < 0.5:
        fname = pseudo_words(r, 3, 2, 3)
        rules["FN"] = _alts(fname)
        rules[atom[1:]].append((0.1, ["$FN", "(", "$E", ")"]))
    for k in list(rules):
        rules[k] = [(w, [x for x in rhs if x != ""]) for w, rhs in rules[k]]
    rules.update(_digits_rules(r, r.randint(2, 4)))
    return Planted("arith", f"arith{seed}", rules, "E", {"NUMBER"}, 80)


def json_values(seed: int) -> Planted:
    r = random.Random(seed)
    comma = r.choice([",", ", "])
    colon = r.choice([":", ": "])
    keys = pseudo_words(r, r.randint(5, 25), 1, 3)
    words = pseudo_words(r, r.randint(10, 40), 1, 3)
    left = r.random() < 0.5
    members = [(0.55, ["$PAIR"]), (0.45, ["$MEMBERS", comma, "$PAIR"] if left else ["$PAIR", comma, "$MEMBERS"])]
    elements = [(0.5, ["$VALUE"]), (0.5, ["$ELEMENTS", comma, "$VALUE"] if left else ["$VALUE", comma, "$ELEMENTS"])]
    rules = {
        "VALUE": [(0.25, ["$OBJECT"]), (0.12, ["$ARRAY"]), (0.25, ["$STRING"]), (0.25, ["$NUMBER"]),
                  (0.05, ["true"]), (0.04, ["false"]), (0.04, ["null"])],
        "OBJECT": [(0.9, ["{", "$MEMBERS", "}"]), (0.1, ["{", "}"])],
        "MEMBERS": members,
        "PAIR": [(1.0, ["$KEY", colon, "$VALUE"])],
        "ARRAY": [(0.9, ["[", "$ELEMENTS", "]"]), (0.1, ["[", "]"])],
        "ELEMENTS": elements,
        "KEY": [(w, ['"' + k + '"']) for w, (_, [k]) in zip(zipf_weights(len(keys)), _alts(keys))],
        "STRING": [(w, ['"' + k + '"']) for w, (_, [k]) in zip(zipf_weights(len(words)), _alts(words))],
    }
    if r.random() < 0.5:
        rules["NUMBER"] = [(0.7, ["$INT"]), (0.3, ["$INT", ".", "$DG", "$DG"])]
        rules["INT"] = [(0.3, ["$DG"]), (0.4, ["$NZ", "$DG"]), (0.3, ["$NZ", "$DG", "$DG"])]
        rules.update({k: v for k, v in _digits_rules(r, 3).items() if k != "NUMBER"})
        lexical = {"NUMBER", "KEY", "STRING"}
    else:
        rules.update(_digits_rules(r, r.randint(2, 5)))
        lexical = {"NUMBER", "KEY", "STRING"}
    top = r.choice(["OBJECT", "OBJECT", "VALUE"])
    return Planted("json", f"json{seed}", rules, top, lexical, 160)


def csv_rows(seed: int) -> Planted:
    r = random.Random(seed)
    sep = r.choice([",", ";", "\t", "|", ","])
    n_cols = r.randint(3, 8)
    rules: dict = {}
    rules.update(_digits_rules(r, 4))
    row = []
    lexical = {"NUMBER"}
    for c in range(n_cols):
        kind = r.choice(["int", "float", "date", "enum", "name", "quoted", "code", "optional"])
        col = f"C{c}"
        if kind == "int":
            rules[col] = [(1.0, ["$NUMBER"])]
        elif kind == "float":
            rules[col] = [(0.8, ["$NUMBER", ".", "$DG", "$DG"]), (0.2, ["-", "$NUMBER", ".", "$DG", "$DG"])]
        elif kind == "date":
            y = str(r.randint(1990, 2024))
            rules[col] = [(1.0, ["$Y" + col, "-", "$M" + col, "-", "$D" + col])]
            rules["Y" + col] = _alts([str(int(y) + k) for k in range(r.randint(1, 5))])
            rules["M" + col] = _alts([f"{m:02d}" for m in range(1, 13)], 0.2)
            rules["D" + col] = _alts([f"{d:02d}" for d in range(1, 29)], 0.1)
            lexical |= {"Y" + col, "M" + col, "D" + col}
        elif kind == "enum":
            rules[col] = _alts(pseudo_words(r, r.randint(2, 8), 1, 3))
            lexical.add(col)
        elif kind == "name":
            rules[col] = [(1.0, ["$FIRST" + col, " ", "$LAST" + col])]
            rules["FIRST" + col] = _alts([w.title() for w in pseudo_words(r, r.randint(5, 20), 1, 2)])
            rules["LAST" + col] = _alts([w.title() for w in pseudo_words(r, r.randint(5, 20), 2, 3)])
            lexical |= {"FIRST" + col, "LAST" + col}
        elif kind == "quoted":
            ws = pseudo_words(r, 15, 1, 2)
            rules["W" + col] = _alts(ws)
            rules["WS" + col] = [(0.5, ["$W" + col]), (0.5, ["$W" + col, " ", "$WS" + col])]
            rules[col] = [(1.0, ['"', "$WS" + col, '"'])]
            lexical.add("W" + col)
        elif kind == "code":
            pre = r.choice(["ID", "X", "AB", "K"])
            rules[col] = [(1.0, [pre + "-", "$NUMBER"])]
        else:
            rules[col] = [(0.6, ["$NUMBER"]), (0.4, ["-"])]
        row += ["$" + col, sep]
    rules["ROW"] = [(1.0, row[:-1])]
    return Planted("csv", f"csv{seed}", rules, "ROW", lexical, 200)


def brackets(seed: int) -> Planted:
    r = random.Random(seed)
    pairs = r.sample(["()", "[]", "{}", "<>"], 2)
    atoms = r.random() < 0.6
    left = r.random() < 0.5
    seq = [(0.55, ["$ITEM"]), (0.45, ["$SEQ", "$ITEM"] if left else ["$ITEM", "$SEQ"])]
    item = []
    for p in pairs:
        item += [(0.3, [p[0], "$SEQ", p[1]]), (0.12, [p[0], p[1]])]
    rules = {"SEQ": seq, "ITEM": item}
    lexical = set()
    if atoms:
        ws = pseudo_words(r, r.randint(3, 10), 1, 2) if r.random() < 0.5 else list("abcdefgh"[: r.randint(2, 6)])
        rules["ATOM"] = _alts(ws)
        item.append((0.5, ["$ATOM"]))
        if r.random() < 0.5:
            sepc = r.choice([",", " "])
            rules["SEQ"] = [(0.55, ["$ITEM"]), (0.45, ["$SEQ", sepc, "$ITEM"] if left else ["$ITEM", sepc, "$SEQ"])]
        lexical.add("ATOM")
    return Planted("brackets", f"brackets{seed}", rules, "SEQ", lexical, 60)


def english(seed: int) -> Planted:
    r = random.Random(seed)
    real = r.random() < 0.5
    if real:
        pool = """dog cat bird man woman child teacher student farmer king queen house tree car book
        river city friend doctor horse apple letter garden window song""".split()
        verbs = "saw liked found took gave heard loved chased helped watched met knew".split()
        adjs = "big small old young red happy sad tall quiet bright".split()
        r.shuffle(pool), r.shuffle(verbs), r.shuffle(adjs)
        nouns, verbs, adjs = pool[: r.randint(8, 20)], verbs[: r.randint(4, 10)], adjs[: r.randint(3, 8)]
        dets = ["the", "a", "every", "some"][: r.randint(2, 4)]
        preps = ["in", "on", "with", "near", "under"][: r.randint(2, 5)]
        ivs = ["slept", "ran", "laughed", "arrived"][: r.randint(2, 4)]
    else:
        ws = pseudo_words(r, 60, 1, 3)
        nouns, verbs, adjs = ws[:15], ws[15:25], ws[25:32]
        dets, preps, ivs = ws[32:35], ws[35:39], ws[39:42]
    rules = {
        "S": [(1.0, ["$NP", " ", "$VP"])],
        "NP": [(0.45, ["$DET", " ", "$N"]), (0.2, ["$DET", " ", "$ADJ", " ", "$N"]), (0.15, ["$NP", " ", "$PP"]),
               (0.2, ["$NAME"])],
        "VP": [(0.45, ["$V", " ", "$NP"]), (0.2, ["$IV"]), (0.2, ["$VP", " ", "$PP"]), (0.15, ["$V", " ", "that", " ", "$S"])],
        "PP": [(1.0, ["$P", " ", "$NP"])],
        "DET": _alts(dets), "N": _alts(nouns), "V": _alts(verbs), "ADJ": _alts(adjs), "P": _alts(preps),
        "IV": _alts(ivs),
        "NAME": _alts([w.title() for w in pseudo_words(r, 6, 2, 3)]),
    }
    return Planted("english", f"english{seed}", rules, "S", set(), 120)


FAMILIES = {
    "arith": arithmetic,
    "json": json_values,
    "csv": csv_rows,
    "brackets": brackets,
    "english": english,
}


def suite(seeds=(1, 2, 3)) -> list[Planted]:
    return [make(seed * 7919 + k) for k, make in enumerate(FAMILIES.values()) for seed in seeds]



def tree_spans(line: str, tree) -> set:
    """Spans of a `grammar_engine.Tree` of `line`, counted as for generating trees:
    every node and every leaf of two characters or more."""
    whole = _trim(line, 0, len(line))
    out = set()

    def visit(node, position: int) -> int:
        start = position
        for child in node.children:
            if isinstance(child, str):
                a, position = position, position + len(child)
                out.add(_trim(line, a, position))
            else:
                position = visit(child, position)
        out.add(_trim(line, start, position))
        return position

    visit(tree, 0)
    return {(a, b) for a, b in out if b - a >= 2 and (a, b) != whole}


def bracketing(grammar, samples) -> float:
    """Bracketing F1 of the grammar's trees of the sampled lines against the
    generating trees (a line that does not parse predicts no span)."""
    f = F1()
    for line, tree in samples:
        parsed = grammar.parse(line)
        f.add(tree_spans(line, parsed) if parsed is not None else set(), spans_of(line, tree))
    return f.value
