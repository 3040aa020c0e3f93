"""The structure induction: a grammar whose nonterminals say how the lines are
built.

1. Tokens and matched delimiters give each line its first bracketing
   (`tokens`); separators, templates and lists lay the contexts out (`layout`).
2. Tokens worth listing are listed; the rest are spelled by a nonterminal of
   their class (words, digits, spaces). Whole lines that recur often enough get
   one production under the start symbol.
3. Items (listed tokens, spelled classes, groups) are clustered into categories
   by the contexts they occur in (native exchange clustering).
4. Each leaf bucket becomes a right-linear chain over categories (a class
   bigram model written as productions), with a backoff for transitions never
   seen; a bucket that is mostly one item is a category of its own.
5. Lines that are nothing but nested groups of one context get the
   balanced-bracket grammar `S -> open S close | open close | S S`.
6. A fallback spells, a character at a time, what the structure cannot write.

Every count here is a count of the training lines, so probabilities follow
directly from them.
"""

from __future__ import annotations

import math
import re
from collections import Counter, defaultdict
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass

from ... import _native
from .kinds import SUFFIX, base_of, line_kinds, suffix_of
from .layout import LINE, BucketKey, Layout, Leaf, Node, Settings, Split, leaves, walk
from .rules import CountedGrammar, CountedRule, RuleBuilder, Symbol, finish, identifier, named, normal_form_size
from .tokens import DIGITS, SINGLE, SPACES, WORD, Delimiters, Group, Item, Token, detect_delimiters, text_of

CLASS_NAMES = {WORD: "WORD", DIGITS: "DIGITS", SPACES: "SPACES", SINGLE: "CHAR"}
GROUP_NAMES = {"()": "PARENS", "[]": "BRACKETS", "{}": "BRACES", "<>": "ANGLES"}
SPELL_BITS = {WORD: 5.0, DIGITS: 3.6, SPACES: 1.5}
CLUSTER_SWEEPS = 6
# The layout, the categories and the chains are learnt from at most this many
# training lines, evenly spaced through the corpus, which bounds the time and
# memory of the Python steps; whole lines and characters are counted on all.
SAMPLE_LINES = 20_000
# ... and at most about this many characters: the layout's steps cost by the
# item, and long lines (JSON records) hold many (10^5 JSON lines: 72 s with
# 20,000 lines of them, 45 s with 10,000, 1.4% more bits).
SAMPLE_CHARACTERS = 2_000_000
# Its probabilities are fitted in one Viterbi round (a second moved the code by
# less than 0.1%) on at most this many training lines, evenly spaced: the fit's
# chart is most of the method's time, and more lines move the rarer productions
# only, whose frequencies cost about as much in the grammar as they save.
FIT_LINES = 5_000
FIT_ROUNDS = 1
# At most this many productions in the normal form the parser reads (as
# `normal_form_size` counts them; the form refuses more than a million).
NORMAL_FORM_BUDGET = 900_000
# Digit runs up to this long may get a distribution per position.
POSITIONAL_MAX = 12
# What a production is reckoned to cost in the grammar's serialisation.
PRODUCTION_BITS = 24.0
# What a character chain's saving on the training words is reckoned to keep on
# fresh ones: spelled words are the rare ones, and measured on held-out source
# the chain saved a third to a half of what it saved on the words it was made from.
LETTER_SAVING_KEPT = 1 / 3
# A chain's counts are multiplied by this, so that the shares of a state's uses
# its backoff takes (see `_chain`) stay whole numbers.
CHAIN_SCALE = 16
# Least share of a list's elements that must be keyed for the list to be a chain
# over their keys.
KEYED_LIST_SHARE = 0.5
# What a byte inside a group is reckoned to cost when the structure writes it.
GROUP_BITS_PER_BYTE = 2.0
# ... and a byte of a position's whole text.
WHOLE_BITS_PER_BYTE = 2.0

Progress = Callable[[str], None]
# The steps `progress` is told about, in order (the caller adds the last two).
STEPS = ("tokens", "layout", "categories", "grammar", "scoring", "done")

# An item of a chain: a listed token, a spelled class, a group or an empty group.
ItemKey = tuple[str, str, str]


@dataclass(frozen=True)
class StructureInduction:
    grammar: CountedGrammar
    form: str  # "balanced" or "structure"
    delimiters: Delimiters
    layout: Layout


def _discount(counts: Counter[str] | Counter[tuple[str, str]] | Counter[tuple[str, str, bool]]) -> float:
    """Kneser-Ney's absolute discount N1 / (N1 + 2 N2): what a count of one is
    worth less in fresh text."""
    n1 = sum(1 for v in counts.values() if v == 1)
    n2 = sum(1 for v in counts.values() if v == 2)
    return n1 / (n1 + 2 * n2) if n1 + n2 else 1.0


def _kept_tokens(counts: Counter[tuple[str, str]], scale: float) -> set[tuple[str, str]]:
    """Tokens whose expected uses in fresh text pay for writing them into the
    grammar: (n - D) * scale * (spelling bits - member bits) > 8 * (bytes + 3)."""
    discount = _discount(counts)
    total = sum(counts.values())
    kept = set()
    for (text, cls), n in counts.items():
        if cls == SINGLE and text.isascii():
            continue
        spelling = SPELL_BITS.get(cls, 6.0) * len(text) + 3.0
        member = math.log2(total / n)
        if (n - discount) * scale * (spelling - member) > 8 * (len(text.encode()) + 3):
            kept.add((text, cls))
    return kept


def _kept_lines(counts: Counter[str], scale: float) -> Counter[str]:
    """Whole lines worth one decision each, by the same reckoning (a line written
    by the chains costs about two bits a byte)."""
    discount = _discount(counts)
    total = sum(counts.values())
    kept: Counter[str] = Counter()
    for line, n in counts.items():
        size = len(line.encode())
        if (n - discount) * scale * (2.0 * size - math.log2(total / n)) > 8 * (0.6 * size + 3):
            kept[line] = n
    return kept


def _group_texts(items: Sequence[Item], counts: Counter[str]) -> None:
    stack = [items]
    while stack:
        for x in stack.pop():
            if isinstance(x, Group) and x.items:
                counts[text_of((x,))] += 1
                stack.append(x.items)


def _kept_groups(counts: Counter[str], scale: float, per_byte: float = GROUP_BITS_PER_BYTE) -> frozenset[str]:
    """Bracketed and quoted texts that recur verbatim (a user agent, a status
    word in quotes, a fixed argument list), each written as one terminal where
    its expected uses pay for it: one decision instead of the group's inside,
    reckoned at `per_byte` bits a byte."""
    discount = _discount(counts)
    total = sum(counts.values())
    kept = set()
    for text, n in counts.items():
        size = len(text.encode())
        if (n - discount) * scale * (per_byte * size - math.log2(total / n)) > 8 * (size + 3):
            kept.add(text)
    return frozenset(kept)


def class_count(lines: int) -> int:
    """Categories for the chains, for a corpus of `lines` training lines: every
    category adds chain states and transitions to the grammar (and to every
    chart), which the data bits pay back only over much text. 16 did best up to
    10,000 lines; at 75,000 lines 48 saved 0.5-2.4% over 24 on source, prose,
    JSON and logs, where 32 at 7,500 lost 1-2%."""
    return int(min(128, max(16, 8 * round(2 * (lines / 7_500) ** 0.48))))


_PIECE = re.compile(r"_+|[0-9]+|[^\W\d_][^\W\dA-Z_]*")


def split_word(text: str) -> list[str]:
    """A word's pieces: runs of underscores, runs of digits, and runs of letters
    cut before each capital (ASCII), as identifiers are put together."""
    parts = _PIECE.findall(text)
    return parts if "".join(parts) == text else [text]


def evenly_spaced(lines: Sequence[str], most: int) -> list[str]:
    """At most `most` of `lines`, evenly spaced, in their order."""
    if len(lines) <= most:
        return list(lines)
    return [lines[i * len(lines) // most] for i in range(most)]


def _tokens_in(items: Sequence[Item], counts: Counter[tuple[str, str]]) -> None:
    stack = [items]
    while stack:
        for x in stack.pop():
            if isinstance(x, Token):
                counts[(x.text, x.cls)] += 1
            else:
                stack.append(x.items)


class _Items:
    """Item ids for the chains, and the spellings of the tokens not listed."""

    def __init__(self, kept: set[tuple[str, str]], literals: frozenset[str] = frozenset()):
        self.kept = kept
        self.literals = literals
        self.keys: list[ItemKey] = []
        self.index: dict[ItemKey, int] = {}
        self.spelled: dict[str, Counter[str]] = defaultdict(Counter)

    def id(self, x: Item, context: str = "") -> int:
        """`context`: that of a group's inside."""
        if isinstance(x, Token):
            # Punctuation is always listed; an ideograph or other symbol only
            # where it pays, else it is spelled as any character.
            if (x.cls == SINGLE and x.text.isascii()) or (x.text, x.cls) in self.kept:
                key: ItemKey = ("tok", x.text, x.cls)
            else:
                key = ("rare", "", x.cls)
                self.spelled[x.cls][x.text] += 1
        else:
            text = text_of((x,))
            if text in self.literals:
                key = ("tok", text, "")
            else:
                key = ("grp", x.kind, context) if x.items else ("egrp", x.kind, "")
        if key not in self.index:
            self.index[key] = len(self.keys)
            self.keys.append(key)
        return self.index[key]


def _bucket_hint(key: BucketKey) -> str:
    kind, level, path = key
    base = "LINE" if base_of(kind) == LINE else "IN_" + GROUP_NAMES.get(base_of(kind), "QUOTED")
    base += suffix_of(kind).replace(SUFFIX, "_")
    parts = []
    for p in path:
        if p == "*":
            parts.append("ITEM")
        elif isinstance(p, tuple):
            parts.append("".join(c for c in p[1] if c.isalnum() or c == "_")[:16].upper() or "KEY")
        else:
            parts.append(str(p))
    return "_".join([base] + parts) + (f"_{level}" if level and not path else "")


def _clusters(sequences: list[list[int]], items: int, classes: int) -> list[int]:
    """The category of every item; the sequence begin and end markers keep
    classes 0 and 1 to themselves."""
    begin, end = items, items + 1
    flat: list[int] = []
    for s in sequences:
        flat.append(begin)
        flat.extend(s)
        flat.append(end)
        flat.append(-1)
    frequency = Counter(x for x in flat if x >= 0 and x < items)
    # native ids: the two markers first
    native = [-1 if x < 0 else (0 if x == begin else 1 if x == end else x + 2) for x in flat]
    initial = [0, 1] + [0] * items
    ranked = sorted(range(items), key=lambda x: (-frequency.get(x, 0), x))
    for rank, x in enumerate(ranked):
        initial[x + 2] = 2 + min(rank, classes - 3)
    found = _native.exchange_classes(native, initial, 2, classes, CLUSTER_SWEEPS)
    return found[2:]


class _Builder:
    def __init__(
        self, layout: Layout, items: _Items, alphabet: Sequence[str], characters: Counter[str], scale: float
    ):
        self.layout = layout
        self.scale = scale
        self.items = items
        self.rules = RuleBuilder()
        self.start = self.rules.nonterminal("S")
        self.any = self.rules.nonterminal("CHAR")
        self.bucket_nt: dict[BucketKey, int] = {}
        self.item_nt: dict[int, int] = {}
        self.separator_nt: dict[tuple[str, str], int] = {}
        self.separator_texts: dict[tuple[str, str], Counter[str]] = {}
        for ch in sorted(set(alphabet) | set(characters), key=lambda c: (-characters.get(c, 0), c)):
            self.rules.add(self.any, [ch], characters.get(ch, 0) or 1)

    def bucket(self, key: BucketKey) -> int:
        if key not in self.bucket_nt:
            self.bucket_nt[key] = self.rules.nonterminal(_bucket_hint(key))
        return self.bucket_nt[key]

    def item_symbol(self, x: int) -> Symbol:
        kind, text, cls = self.items.keys[x]
        if kind == "tok":
            return text
        if x not in self.item_nt:
            if kind == "grp":
                nt = self.rules.nonterminal(GROUP_NAMES.get(text, "QUOTED"))
                self.rules.add(nt, [text[0], self.bucket((cls, 0, ())), text[1]])
            elif kind == "egrp":
                nt = self.rules.nonterminal("EMPTY_" + GROUP_NAMES.get(text, "QUOTED"))
                self.rules.add(nt, [text[0], text[1]])
            elif cls == SINGLE:
                nt = self.any
            elif cls == WORD:
                nt = self.rules.nonterminal(CLASS_NAMES[cls])
                self._pieces(nt, self.items.spelled[cls])
            else:
                nt = self.rules.nonterminal(CLASS_NAMES[cls])
                self._spell(nt, cls, self.items.spelled[cls])
            self.item_nt[x] = nt
        return self.item_nt[x]

    def _pieces(self, nt: int, members: Counter[str]) -> None:
        """Words not listed, as a chain of pieces: `get_config_vars` is `get`, `_`,
        `config`, `_`, `vars`, and `HTTPServer` `H`, `T`, `T`, `P`, `Server`
        (`split_word`). Pieces whose expected uses pay for them are listed (as
        tokens are); the others are spelled a character at a time. Words of
        one piece (prose) keep their spelling as it was."""
        pieces: Counter[str] = Counter()
        lengths: Counter[int] = Counter()
        for text, n in members.items():
            parts = split_word(text)
            lengths[len(parts)] += n
            for part in parts:
                pieces[part] += n
        kept = {text for text, _ in _kept_tokens(Counter({(t, WORD): n for t, n in pieces.items()}), self.scale)}
        if not kept:
            self._letters(nt, members)
            return
        piece = self.rules.nonterminal("WORD_PIECE")
        spelled = self.rules.nonterminal("WORD_SPELLED")
        more = sum((k - 1) * n for k, n in lengths.items())
        self.rules.add(nt, [piece, nt], more)
        self.rules.add(nt, [piece], sum(lengths.values()))
        rest: Counter[str] = Counter()
        for text, n in sorted(pieces.items(), key=lambda kv: (-kv[1], kv[0])):
            if text in kept:
                self.rules.add(piece, [text], n)
            else:
                rest[text] += n
        self.rules.add(piece, [spelled], sum(rest.values()) + 1)
        self._letters(spelled, rest or Counter({"_": 1}))

    def _letters(self, nt: int, members: Counter[str]) -> None:
        """Spelled words as a chain over their characters: each character is
        coded given the one before (`_chain`), which sees that `q` is followed
        by `u` and that words end after `s` more than after `q`; where that does
        not pay for its productions (little text), one distribution for every
        character (`_spell`)."""
        if not self._letters_pay(members):
            self._spell(nt, WORD, members)
            return
        alphabet = sorted({c for text in members for c in text})
        index = {c: k for k, c in enumerate(alphabet)}
        spellings = [[index[c] for c in text] for text, n in members.items() for _ in range(n)]
        self._chain(nt, "LETTER", spellings, dict(enumerate(alphabet)), priced=True)

    def _letters_pay(self, members: Counter[str]) -> bool:
        """Whether the transitions `_chain` would keep save more in the text
        scored than the productions the chain adds (its states and a unigram
        that knows where words end) cost, as `_chain` prices them."""
        transitions: Counter[tuple[str, str, bool]] = Counter()
        unigram: Counter[tuple[str, bool]] = Counter()
        leaving: Counter[str] = Counter()
        for text, n in members.items():
            previous = ""
            for k, c in enumerate(text):
                last = k == len(text) - 1
                transitions[(previous, c, last)] += n
                unigram[(c, last)] += n
                leaving[previous] += n
                previous = c
        every = sum(unigram.values())
        discount = _discount(transitions)
        saved, kept = 0.0, 0
        for (p, c, last), n in transitions.items():
            # What fresh text is expected to save: a count is worth less there.
            fresh = n - discount
            gain = fresh * math.log2(fresh * every / (leaving[p] * unigram[(c, last)])) if fresh > 0 else 0.0
            if n * self.scale >= 1 and gain * self.scale >= PRODUCTION_BITS:
                saved += gain
                kept += 1
        # The chain's backoff knows where words end from each character alone; one
        # distribution for every character and one for the lengths know it better.
        lengths, characters = _spelling_counts(members)
        words = sum(lengths.values())
        flat = sum(n * math.log2(every / n) for n in characters.values())
        flat += sum(n * math.log2(words / n) for n in lengths.values())
        backoff = sum(n * math.log2(every / n) for n in unigram.values())
        saved -= backoff - flat
        states = len({c for _, c, _ in transitions})
        added = kept + 2 * states + len(unigram) - len(characters) - 9
        return LETTER_SAVING_KEPT * saved * self.scale > PRODUCTION_BITS * added

    def _spell(self, nt: int, cls: str, members: Counter[str]) -> None:
        """Spelled tokens: one production per length up to 8 (the length is one
        decision), longer ones through a chain."""
        ch = self.rules.nonterminal(CLASS_NAMES[cls] + "_CHAR")
        lengths, characters = _spelling_counts(members)
        positional = self._positional(nt, members) if cls == DIGITS else set()
        for k in range(1, 9):
            # A length spelled position by position keeps this way for digits that
            # position never had.
            self.rules.add(nt, [ch] * k, 1 if k in positional else lengths.get(k, 0) + 1)
        tail = self.rules.nonterminal(CLASS_NAMES[cls] + "_TAIL")
        self.rules.add(nt, [ch] * 8 + [tail], lengths.get(9, 0) + 1)
        self.rules.add(tail, [ch, tail], 1)
        self.rules.add(tail, [ch], 1)
        for c, n in sorted(characters.items(), key=lambda kv: (-kv[1], kv[0])):
            self.rules.add(ch, [c], n)

    def _positional(self, nt: int, members: Counter[str]) -> set[int]:
        """Digit runs of one length spelled with a distribution per position, where
        that pays for its productions: years, months, hours and fixed-width ids
        keep their leading digits nearly constant, which one distribution for
        every digit cannot see."""
        by_length: dict[int, list[Counter[str]]] = {}
        uses: Counter[int] = Counter()
        characters: Counter[str] = Counter()
        for text, n in members.items():
            for c in text:
                characters[c] += n
            if len(text) > POSITIONAL_MAX:
                continue
            columns = by_length.setdefault(len(text), [Counter() for _ in text])
            for column, c in zip(columns, text):
                column[c] += n
            uses[len(text)] += n
        total = sum(characters.values())
        shared = {c: -math.log2(n / total) for c, n in characters.items()}
        done: set[int] = set()
        for length in sorted(by_length):
            columns, n = by_length[length], uses[length]
            saved = 0.0
            for column in columns:
                for c, k in column.items():
                    saved += k * (shared[c] + math.log2(k / n))
            productions = sum(len(column) for column in columns)
            if saved * self.scale <= PRODUCTION_BITS * (productions + 1):
                continue
            rhs: list[Symbol] = []
            for position, column in enumerate(columns):
                p = self.rules.nonterminal(f"DIGIT_{length}_{position + 1}")
                for c, k in sorted(column.items(), key=lambda kv: (-kv[1], kv[0])):
                    self.rules.add(p, [c], k)
                rhs.append(p)
            self.rules.add(nt, rhs, n)
            done.add(length)
        return done

    def splits(
        self, separator_texts: dict[tuple[str, str], Counter[str]], lists: dict[BucketKey, list[list[str | None]]]
    ) -> None:
        """The list and template productions of the buckets that split; `lists`: the
        keys of the elements of each list laid out (None for an element of none)."""
        self.separator_texts = separator_texts
        for key in sorted(self.layout.buckets, key=str):
            bucket = self.layout.buckets[key]
            if bucket.separator is None:
                continue
            kind, level, path = key
            me = self.bucket(key)
            sep = self._separator(kind, bucket.separator)
            child_key: BucketKey = (kind, level + 1, path + ("*",))
            child = self.bucket(child_key)
            listed = me
            if bucket.template >= 0:
                listed = self.rules.nonterminal(_bucket_hint(key) + "_LIST")
                rhs: list[Symbol] = []
                for k in range(bucket.template + 1):
                    if k:
                        rhs.append(sep)
                    rhs.append(self.bucket((kind, level + 1, path + (k,))))
                self.rules.add(me, rhs, bucket.as_template)
                for literal, n in sorted(bucket.by_key.items(), key=lambda kv: (-kv[1], kv[0])):
                    self.rules.add(me, self._keyed(key, sep, literal), n)
                self.rules.add(me, [listed], bucket.as_other)
            if _keyed_share(lists.get(key, [])) >= KEYED_LIST_SHARE:
                self._key_chain(listed, key, sep, child_key, lists[key])
            else:
                self.rules.add(listed, [listed, sep, child], bucket.list_more)
                self.rules.add(listed, [child], bucket.list_one)

    def wholes(self, texts: dict[BucketKey, Counter[str]]) -> None:
        """Texts a position (below the line) takes whole again and again (an
        address from a pool, a fixed message), each one terminal beside the
        position's structure where its expected uses pay for it."""
        for key in sorted(texts, key=str):
            for text in sorted(_kept_groups(texts[key], self.scale, WHOLE_BITS_PER_BYTE)):
                self.rules.add(self.bucket(key), [text], texts[key][text])

    def _separator(self, kind: str, separator: str) -> int:
        """The nonterminal of a context's separator level, and its texts."""
        sep_key = (kind, separator)
        if sep_key not in self.separator_nt:
            self.separator_nt[sep_key] = sep = self.rules.nonterminal("SEP_" + identifier(separator[0]))
            for text, n in sorted(self.separator_texts.get(sep_key, Counter({separator[0]: 1})).items()):
                self.rules.add(sep, [text], n)
        return self.separator_nt[sep_key]

    def _keyed(self, key: BucketKey, sep: int, literal: str) -> list[Symbol]:
        """A keyed template's production for `literal`: the literal, then the
        template's positions of its own."""
        kind, level, path = key
        keyed: list[Symbol] = [literal]
        for k in range(1, self.layout.buckets[key].template + 1):
            keyed += [sep, self.bucket((kind, level + 1, path + (("k", literal, k),)))]
        return keyed

    def _key_chain(
        self, listed: int, key: BucketKey, sep: int, child_key: BucketKey, sequences: list[list[str | None]]
    ) -> None:
        """A list whose elements are mostly keyed (a JSON object's members), as a
        chain over their keys: each key is chosen given the one before, which
        costs nothing where records keep their keys in one order. Elements of no
        key are the element bucket's own; a list with a step the training lines
        never took is written by the plain list, one decision away."""
        child = self.bucket(child_key)
        element = self.layout.buckets.get(child_key)
        keyed_by: dict[str, int] = {}

        def of(literal: str | None) -> Symbol:
            if literal is None or element is None or element.separator is None or literal not in element.by_key:
                return child
            if literal not in keyed_by:
                keyed_by[literal] = nt = self.rules.nonterminal("MEMBER_" + identifier(literal.strip("\"'`")))
                self.rules.add(nt, self._keyed(child_key, self._separator(child_key[0], element.separator), literal))
            return keyed_by[literal]

        steps: Counter[tuple[Symbol | None, Symbol, bool]] = Counter()
        for keys in sequences:
            before: Symbol | None = None
            for k, literal in enumerate(keys):
                now = of(literal)
                steps[(before, now, k == len(keys) - 1)] += 1
                before = now
        after: dict[Symbol, int] = {}
        for (_, now, _) in steps:
            if now not in after:
                after[now] = self.rules.nonterminal(_bucket_hint(key) + "_AFTER?")
        for (before, now, last), n in sorted(steps.items(), key=lambda kv: (-kv[1], str(kv[0]))):
            if before is None:
                self.rules.add(listed, [now] if last else [now, after[now]], n)
            else:
                self.rules.add(after[before], [sep, now] if last else [sep, now, after[now]], n)
        plain = self.rules.nonterminal(_bucket_hint(key) + "_ANY")
        self.rules.add(listed, [plain], 1)
        self.rules.add(plain, [plain, sep, child], 1)
        self.rules.add(plain, [child], 1)

    def chains(self, sequences: dict[BucketKey, list[list[int]]], classes: list[int]) -> None:
        category: dict[int, Symbol] = {}
        members: dict[int, Counter[int]] = defaultdict(Counter)
        for seqs in sequences.values():
            for s in seqs:
                for x in s:
                    members[classes[x]][x] += 1
        for c in sorted(members):
            ranked = sorted(members[c].items(), key=lambda kv: (-kv[1], kv[0]))
            category[c] = nt = self.rules.nonterminal("CAT?")
            for x, n in ranked:
                self.rules.add(nt, [self.item_symbol(x)], n)
        for key in sorted(sequences, key=str):
            top = self.bucket(key)
            # An empty field (a template's position left empty) derives the empty string.
            empty = sum(1 for s in sequences[key] if not s)
            if empty:
                self.rules.add(top, [], empty)
            seqs = [s for s in sequences[key] if s]
            if not seqs:
                continue
            singles = Counter(s[0] for s in seqs if len(s) == 1)
            if sum(singles.values()) >= 0.5 * len(seqs):
                # Mostly one item: the position is a category of its own (a typed
                # column, a key, a value); a chain writes the rest.
                for x, n in sorted(singles.items(), key=lambda kv: (-kv[1], kv[0])):
                    self.rules.add(top, [self.item_symbol(x)], n)
                rest = self.rules.nonterminal(_bucket_hint(key) + "_SEQ")
                self.rules.add(top, [rest], len(seqs) - sum(singles.values()) + 1)
                self._chain(rest, _bucket_hint(key), [[classes[x] for x in s] for s in seqs], category)
            else:
                self._chain(top, _bucket_hint(key), [[classes[x] for x in s] for s in seqs], category)
        # Buckets no training sequence reached still derive something.
        have = {rule.lhs for rule in self.rules.rules}
        for nt in list(self.bucket_nt.values()):
            if nt not in have:
                self.rules.add(nt, [self.any, nt], 1)
                self.rules.add(nt, [self.any], 1)

    def _chain(
        self, top: int, hint: str, seqs: list[list[int]], category: dict[int, Symbol], priced: bool = False
    ) -> None:
        """A right-linear chain over categories: the state is the category before;
        transitions never seen, or too rare to pay for a production, go through a
        backoff to the bucket's unigram. `priced`: a transition is kept only where
        what it saves over the backoff in the text scored pays for its production."""
        transitions: Counter[tuple[int, int, bool]] = Counter()
        unigram: Counter[tuple[int, bool]] = Counter()
        for s in seqs:
            previous = -1
            for k, c in enumerate(s):
                last = k == len(s) - 1
                transitions[(previous, c, last)] += 1
                unigram[(c, last)] += 1
                previous = c
        if not unigram:
            self.rules.add(top, [self.any, top], 1)
            self.rules.add(top, [self.any], 1)
            return
        state: dict[int, int] = {}
        for _, c, _ in sorted(transitions):
            if c not in state:
                state[c] = self.rules.nonterminal(f"{hint}_AFTER?")
        back = self.rules.nonterminal(f"{hint}_ANY")
        outs: Counter[int] = Counter()
        pruned: Counter[int] = Counter()
        leaving: Counter[int] = Counter()
        for (p, _, _), n in transitions.items():
            leaving[p] += n
        every = sum(unigram.values())
        kept: list[tuple[int, int, bool, int]] = []
        totals: Counter[int] = Counter()
        for (p, c, last), n in sorted(transitions.items()):
            lhs = top if p < 0 else state[p]
            saved = n * math.log2(n * every / (leaving[p] * unigram[(c, last)])) if priced else 0.0
            totals[lhs] += n
            if n * self.scale < 1 or (priced and saved * self.scale < PRODUCTION_BITS):
                # Not expected once in the text scored: a production of its own
                # would not pay for its place, the backoff writes it.
                pruned[lhs] += n
                continue
            kept.append((lhs, c, last, n))
            outs[lhs] += 1
        # What a state leaves to the backoff: half a use per transition it keeps
        # (for those never seen) and the uses of those it does not.
        backoff = {lhs: max(1, outs[lhs] // 2) + pruned[lhs] for lhs in [top] + list(state.values())}
        self.rules.add(top, [back], backoff[top] * CHAIN_SCALE)

        def emit(lhs: int, c: int, last: bool, n: int) -> None:
            # A state's backoff is chosen as it is entered, beside the item before
            # it: `A -> CAT B_ANY` rather than `B -> B_ANY`, a unit production,
            # which the normal form would replace by a copy of the backoff's
            # productions in every state.
            if last:
                self.rules.add(lhs, [category[c]], n * CHAIN_SCALE)
                return
            after = state[c]
            share = backoff[after] / (totals[after] + backoff[after] - pruned[after])
            self.rules.add(lhs, [category[c], after], max(1, round(n * CHAIN_SCALE * (1 - share))))
            self.rules.add(lhs, [category[c], back], max(1, round(n * CHAIN_SCALE * share)))

        for lhs, c, last, n in kept:
            emit(lhs, c, last, n)
        for (c, last), n in sorted(unigram.items()):
            emit(back, c, last, n)


def _spelling_counts(members: Counter[str]) -> tuple[Counter[int], Counter[str]]:
    """How often each length (9 for 9 and more) and each character is spelled."""
    lengths: Counter[int] = Counter()
    characters: Counter[str] = Counter()
    for text, n in members.items():
        lengths[min(len(text), 9)] += n
        for c in text:
            characters[c] += n
    return lengths, characters


def _balanced(layout: Layout, line_nodes: list[Node], lines: int) -> list[tuple[str, int]] | None:
    """The delimiter kinds when every line is nothing but nested groups written
    in the line's own context, with no separators: then the balanced-bracket
    grammar says it all."""
    if layout.separators.get(LINE):
        return None
    kinds: Counter[str] = Counter()
    for node in line_nodes:
        for leaf in leaves(node):
            for x in leaf.items:
                if not isinstance(x, Group) or base_of(layout.context(x.kind)) != LINE or x.kind[0] == x.kind[1]:
                    return None
                kinds[x.kind] += 1
    return sorted(kinds.items()) if kinds else None


def induce_structure(
    train: Sequence[str],
    alphabet: Sequence[str] = (),
    *,
    test_share: float = 0.25,
    settings: Settings = Settings(),
    progress: Progress | None = None,
    sample_lines: int = SAMPLE_LINES,
) -> StructureInduction:
    """A structured grammar for `train`; `alphabet` adds characters the
    fallback spells besides those of the lines."""
    say = progress or (lambda what: None)
    say("tokens")
    whole_lines = Counter(train)
    characters = Counter(ch for line in train for ch in line)
    total = len(train)
    characters_in = sum(characters.values())
    if characters_in > SAMPLE_CHARACTERS:
        sample_lines = min(sample_lines, max(1_000, SAMPLE_CHARACTERS * total // characters_in))
    train = evenly_spaced(train, sample_lines)
    # Counts of the sample stand for the corpus: `scale` says how many uses in the
    # text the grammar will be charged on one use in the sample is worth.
    scale = test_share / (1 - test_share) * total / len(train)
    delimiters = detect_delimiters(train)
    lines_items = [delimiters.items(line) for line in train]
    counts: Counter[tuple[str, str]] = Counter()
    for items in lines_items:
        _tokens_in(items, counts)
    group_counts: Counter[str] = Counter()
    for items in lines_items:
        _group_texts(items, group_counts)
    whole_lines = _kept_lines(whole_lines, test_share / (1 - test_share))
    say("layout")
    kinds = line_kinds(lines_items)
    layout = Layout(lines_items, settings, kinds=kinds)
    nodes = [layout.line(items, suffix) for items, suffix in zip(lines_items, kinds)]
    for node in nodes:
        layout.count(node)

    pairs = _balanced(layout, nodes, len(train))
    if pairs is not None and all(ch in characters for ch in alphabet):
        nested = RuleBuilder()
        top = nested.nonterminal("S")
        for kind, n in pairs:
            nested.add(top, [kind[0], top, kind[1]], n)
            nested.add(top, [kind[0], kind[1]], n)
        nested.add(top, [top, top], total)
        return StructureInduction(named(finish(nested, top), nested.hints, top), "balanced", delimiters, layout)

    say("categories")
    # What pays for its place in the grammar is reckoned on `scale`; where the
    # normal form the parser reads would outgrow its budget (categories copied
    # into every chain state that can end with them), less is listed, as if for
    # less text, until it fits.
    listing = scale
    while True:
        built = _structure(layout, nodes, kinds, alphabet, characters, whole_lines, total, counts, group_counts, listing)
        if normal_form_size(built[0]) <= NORMAL_FORM_BUDGET or listing < 1e-3 * scale:
            break
        listing /= 2
    say("grammar")
    rules, hints, start = built
    return StructureInduction(named(rules, hints, start), "structure", delimiters, layout)


def _structure(
    layout: Layout,
    nodes: list[Node],
    kinds: Sequence[str],
    alphabet: Sequence[str],
    characters: Counter[str],
    whole_lines: Counter[str],
    total: int,
    counts: Counter[tuple[str, str]],
    group_counts: Counter[str],
    scale: float,
) -> tuple[list[CountedRule], list[str], int]:
    """The structure's rules (with their nonterminals' hints and the start), what
    is listed reckoned on `scale`."""
    table = _Items(_kept_tokens(counts, scale), _kept_groups(group_counts, scale))
    separator_texts: dict[tuple[str, str], Counter[str]] = defaultdict(Counter)
    sequences: dict[BucketKey, list[list[int]]] = defaultdict(list)
    lists: dict[BucketKey, list[list[str | None]]] = defaultdict(list)
    wholes: dict[BucketKey, Counter[str]] = defaultdict(Counter)
    for node in nodes:
        _collect(node, layout, table, sequences, separator_texts, lists, wholes)
    all_sequences = [s for key in sorted(sequences, key=str) for s in sequences[key]]
    classes = _clusters(all_sequences, len(table.keys), class_count(total)) if table.keys else []
    builder = _Builder(layout, table, alphabet, characters, scale)
    start = builder.start
    for line, n in sorted(whole_lines.items(), key=lambda kv: (-kv[1], kv[0])):
        builder.rules.add(start, [line], n)
    # Whole lines are counted on the corpus, so the structure's share is too: the
    # kinds divide it as they divide the lines laid out.
    shares = Counter(kinds)
    for suffix in sorted(shares):
        n = max(1, round(total * shares[suffix] / len(kinds)))
        builder.rules.add(start, [builder.bucket((layout.context(LINE + suffix), 0, ()))], n)

    other = builder.rules.nonterminal("OTHER")
    builder.rules.add(start, [other], 1)
    builder.rules.add(other, [builder.any, other], 1)
    builder.rules.add(other, [builder.any], 1)
    builder.splits(separator_texts, lists)
    builder.wholes(wholes)
    builder.chains(sequences, classes)
    return finish(builder.rules, start, last=(other, builder.any)), builder.rules.hints, start


def _collect(
    node: Node,
    layout: Layout,
    items: _Items,
    sequences: dict[BucketKey, list[list[int]]],
    separator_texts: dict[tuple[str, str], Counter[str]],
    lists: dict[BucketKey, list[list[str | None]]],
    wholes: dict[BucketKey, Counter[str]],
) -> None:
    for n in walk(node, items.literals):
        # A keyed element is written by its key's production, whose positions
        # have whole texts of their own.
        if n.key is not None and n.key[1] > 0 and (n.literal is None if isinstance(n, Split) else len(n.items) > 1):
            wholes[n.key][_text(n)] += 1
        if isinstance(n, Split):
            kind = n.key[0]
            separator = layout.buckets[n.key].separator
            assert separator is not None
            for sep in n.separators:
                separator_texts[(kind, separator)][text_of(sep)] += 1
            if not n.template:
                lists[n.key].append([p.literal if isinstance(p, Split) else None for p in n.parts])
        elif isinstance(n, Leaf) and n.key is not None:
            sequences[n.key].append(
            [items.id(x, _context(inside)) for x, inside in zip(n.items, n.insides)]
        )


def _text(node: Node) -> str:
    """The text a node lays out."""
    if isinstance(node, Leaf):
        return text_of(node.items)
    out = [_text(node.parts[0])]
    for separator, part in zip(node.separators, node.parts[1:]):
        out += [text_of(separator), _text(part)]
    return "".join(out)


def _keyed_share(sequences: list[list[str | None]]) -> float:
    """The share of a list's elements that are keyed."""
    elements = sum(len(keys) for keys in sequences)
    return sum(1 for keys in sequences for k in keys if k is not None) / elements if elements else 0.0


def _context(node: Node | None) -> str:
    """The context a group's inside is laid out in ("" for none)."""
    return node.key[0] if node is not None and node.key is not None else ""
