"""The grammar part of the toolkit's code: a compact serialisation of a grammar.

What a decoder needs and nothing else: the terminals, the productions over
numbered nonterminals and each production's frequency in the code (see
`weighted.code_frequencies`). Nonterminal names are not needed to decode, so
they are not stored; a grammar read back names its nonterminals N0, N1, ...
(the start symbol is N0... as numbered by first appearance) and has the
probabilities its frequencies give.

Layout, every number an unsigned LEB128 varint: the terminal count, then each
terminal as its UTF-8 length and bytes (in the grammar's terminal order); the
nonterminal count and the start's number; the production count, then per
production its left-hand side, its right-hand length, each right-hand symbol
(2 * nonterminal number, or 2 * terminal number + 1) and its frequency. The
first byte says how the rest is stored: 0 as it stands, 1 compressed with LZMA2
(raw, preset 9), 2 the same numbers in columns, compressed with LZMA2: the
counts, the terminals' lengths, their bytes, then per production its left-hand
side (0 for the same as the production before, else its number + 1), then the
right-hand lengths, the right-hand symbols and the frequencies, each a column
of its own (alike numbers side by side compress better). The shortest is kept.
"""

from __future__ import annotations

import lzma
from typing import Sequence

from ..errors import InputError

_FILTERS = [{"id": lzma.FILTER_LZMA2, "preset": 9}]
_PLAIN = 0
_LZMA = 1
_COLUMNS = 2

Production = tuple[str, tuple[str, ...]]


def _varint(value: int, out: bytearray) -> None:
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return


class _Reader:
    def __init__(self, data: bytes):
        self.data = data
        self.at = 0

    def varint(self) -> int:
        value = 0
        shift = 0
        while True:
            if self.at >= len(self.data):
                raise InputError("truncated grammar bytes")
            byte = self.data[self.at]
            self.at += 1
            value |= (byte & 0x7F) << shift
            if not byte & 0x80:
                return value
            shift += 7
            if shift > 63:
                raise InputError("malformed grammar bytes: a number is too long")

    def take(self, count: int) -> bytes:
        if self.at + count > len(self.data):
            raise InputError("truncated grammar bytes")
        self.at += count
        return self.data[self.at - count : self.at]


def grammar_bytes(
    productions: Sequence[Production],
    quoted: Sequence[Sequence[bool]],
    terminal_order: Sequence[str],
    start: str,
    frequencies: Sequence[int],
) -> bytes:
    """The serialisation described in the module's description."""
    terminals = {symbol: number for number, symbol in enumerate(terminal_order)}
    numbers: dict[str, int] = {start: 0}
    for lhs, _ in productions:
        numbers.setdefault(lhs, len(numbers))
    for (_, rhs), marks in zip(productions, quoted):
        for symbol, terminal in zip(rhs, marks):
            if not terminal:
                numbers.setdefault(symbol, len(numbers))
    out = bytearray()
    _varint(len(terminal_order), out)
    for symbol in terminal_order:
        encoded = symbol.encode("utf-8", "surrogatepass")
        _varint(len(encoded), out)
        out += encoded
    _varint(len(numbers), out)
    _varint(0, out)
    _varint(len(productions), out)
    for ((lhs, rhs), marks), frequency in zip(zip(productions, quoted), frequencies):
        _varint(numbers[lhs], out)
        _varint(len(rhs), out)
        for symbol, terminal in zip(rhs, marks):
            _varint(_code(symbol, terminal, terminals, numbers), out)
        _varint(frequency, out)
    plain = bytes([_PLAIN]) + bytes(out)
    packed = bytes([_LZMA]) + lzma.compress(bytes(out), format=lzma.FORMAT_RAW, filters=_FILTERS)
    columns = bytes([_COLUMNS]) + lzma.compress(
        _columns(productions, quoted, terminal_order, terminals, numbers, frequencies),
        format=lzma.FORMAT_RAW, filters=_FILTERS,
    )
    return min((plain, packed, columns), key=len)  # the first of equals


def _columns(
    productions: Sequence[Production],
    quoted: Sequence[Sequence[bool]],
    terminal_order: Sequence[str],
    terminals: dict[str, int],
    numbers: dict[str, int],
    frequencies: Sequence[int],
) -> bytes:
    encoded = [symbol.encode("utf-8", "surrogatepass") for symbol in terminal_order]
    out = bytearray()
    for count in (len(terminal_order), len(numbers), 0, len(productions)):
        _varint(count, out)
    for text in encoded:
        _varint(len(text), out)
    for text in encoded:
        out += text
    previous = -1
    for lhs, _ in productions:
        number = numbers[lhs]
        _varint(0 if number == previous else number + 1, out)
        previous = number
    for _, rhs in productions:
        _varint(len(rhs), out)
    for (_, rhs), marks in zip(productions, quoted):
        for symbol, terminal in zip(rhs, marks):
            _varint(_code(symbol, terminal, terminals, numbers), out)
    for frequency in frequencies:
        _varint(frequency, out)
    return bytes(out)


def read_grammar_bytes(
    data: bytes,
) -> tuple[list[Production], list[tuple[bool, ...]], list[str], str, list[int]]:
    """(productions, quoted marks, terminal order, start, frequencies) of `grammar_bytes` output."""
    if not data:
        raise InputError("empty grammar bytes")
    if data[0] in (_LZMA, _COLUMNS):
        try:
            body = lzma.decompress(data[1:], format=lzma.FORMAT_RAW, filters=_FILTERS)
        except lzma.LZMAError as error:
            raise InputError(f"malformed grammar bytes: {error}") from None
        if data[0] == _COLUMNS:
            return _read_columns(_Reader(body))
    elif data[0] == _PLAIN:
        body = data[1:]
    else:
        raise InputError(f"malformed grammar bytes: unknown storage {data[0]}")
    reader = _Reader(body)
    terminals: list[str] = []
    for _ in range(reader.varint()):
        terminals.append(_terminal(reader, reader.varint()))
    names = _names(reader.varint(), reader)
    start_number = reader.varint()
    if start_number >= len(names):
        raise InputError("malformed grammar bytes: the start symbol is out of range")

    def name(number: int) -> str:
        if number >= len(names):
            raise InputError("malformed grammar bytes: a nonterminal is out of range")
        return names[number]

    productions: list[Production] = []
    quoted: list[tuple[bool, ...]] = []
    frequencies: list[int] = []
    for _ in range(reader.varint()):
        lhs = name(reader.varint())
        rhs: list[str] = []
        marks: list[bool] = []
        for _ in range(reader.varint()):
            symbol, terminal = _symbol(reader.varint(), terminals, names)
            rhs.append(symbol)
            marks.append(terminal)
        productions.append((lhs, tuple(rhs)))
        quoted.append(tuple(marks))
        frequencies.append(reader.varint())
    if reader.at != len(body):
        raise InputError("malformed grammar bytes: bytes are left over")
    return productions, quoted, terminals, names[start_number], frequencies


def _code(symbol: str, terminal: bool, terminals: dict[str, int], numbers: dict[str, int]) -> int:
    """A right-hand symbol as written: 2 * terminal number + 1, or 2 * nonterminal number."""
    return 2 * terminals[symbol] + 1 if terminal else 2 * numbers[symbol]


def _symbol(code: int, terminals: list[str], names: list[str]) -> tuple[str, bool]:
    """The right-hand symbol a code stands for, and whether it is a terminal."""
    table, kind = (terminals, "terminal") if code & 1 else (names, "nonterminal")
    if code >> 1 >= len(table):
        raise InputError(f"malformed grammar bytes: a {kind} is out of range")
    return table[code >> 1], bool(code & 1)


def _terminal(reader: _Reader, length: int) -> str:
    try:
        return reader.take(length).decode("utf-8")
    except UnicodeDecodeError:
        raise InputError("malformed grammar bytes: a terminal is not UTF-8") from None


def _names(count: int, reader: _Reader) -> list[str]:
    # Every nonterminal but the start is written somewhere, in a byte at least:
    # more than the bytes allow is malformed, not a list to run out of memory on.
    if count > len(reader.data) + 1:
        raise InputError("malformed grammar bytes: more nonterminals than the bytes hold")
    return [f"N{number}" for number in range(count)]


def _read_columns(
    reader: _Reader,
) -> tuple[list[Production], list[tuple[bool, ...]], list[str], str, list[int]]:
    terminal_count, name_count, start_number, production_count = (reader.varint() for _ in range(4))
    lengths = [reader.varint() for _ in range(terminal_count)]
    terminals = [_terminal(reader, length) for length in lengths]
    if start_number >= name_count:
        raise InputError("malformed grammar bytes: the start symbol is out of range")
    names = _names(name_count, reader)
    sides: list[str] = []
    previous = -1
    for _ in range(production_count):
        code = reader.varint()
        number = previous if code == 0 else code - 1
        if not 0 <= number < name_count:
            raise InputError("malformed grammar bytes: a nonterminal is out of range")
        sides.append(names[number])
        previous = number
    sizes = [reader.varint() for _ in range(production_count)]
    productions: list[Production] = []
    quoted: list[tuple[bool, ...]] = []
    for lhs, size in zip(sides, sizes):
        rhs: list[str] = []
        marks: list[bool] = []
        for _ in range(size):
            symbol, terminal = _symbol(reader.varint(), terminals, names)
            rhs.append(symbol)
            marks.append(terminal)
        productions.append((lhs, tuple(rhs)))
        quoted.append(tuple(marks))
    frequencies = [reader.varint() for _ in range(production_count)]
    if reader.at != len(reader.data):
        raise InputError("malformed grammar bytes: bytes are left over")
    return productions, quoted, terminals, names[start_number], frequencies
