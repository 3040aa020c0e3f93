"""Progress of chunked runs: bars count a file's bytes against its size (a
sequence's lines against its length), the passes of a fit or an induction share
the runner's setting, and Ctrl-C leaves one line saying what was done."""

import multiprocessing
import os
import re
import signal

import pytest

import tqdm.auto

from grammar_engine.chunked.runner import ChunkRunner
from grammar_engine.grammar.model import Grammar
from grammar_engine.induction.induce import induce


class RecordingBar:
    """Stands in for tqdm: records each bar's total, unit and updates."""

    made: list["RecordingBar"] = []

    def __init__(self, *, desc, total=None, unit="it", **_):
        self.desc, self.total, self.unit, self.n = desc, total, unit, 0
        self.closed = False
        RecordingBar.made.append(self)

    def update(self, amount):
        self.n += amount

    def close(self):
        self.closed = True


@pytest.fixture(autouse=True)
def default_interrupt():
    """Ctrl-C raises KeyboardInterrupt here even when the suite was started with SIGINT
    ignored (as a shell starts a background job)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def bars(monkeypatch):
    RecordingBar.made = []
    monkeypatch.setattr(tqdm.auto, "tqdm", RecordingBar)
    return RecordingBar.made


def count_lines(lines):
    return len(lines)


def write(path, text):
    path.write_bytes(text.encode("utf-8"))
    return str(path)


def test_a_file_pass_counts_its_bytes_to_the_file_size(tmp_path, bars):
    # Blank lines, "\r\n", a byte-order mark, non-ASCII text and no final line end.
    text = "\ufeffab\r\n\n\u00e9\u00e9\nxyz\n\n" + "line\n" * 20 + "last"
    path = write(tmp_path / "corpus.txt", text)
    for workers in (1, 2):
        with ChunkRunner(workers, 4, None, True) as runner:
            assert sum(runner.map(count_lines, (), path, "counting")) == 24
    assert len(bars) == 2
    for bar in bars:
        assert (bar.desc, bar.unit) == ("counting", "B")
        assert bar.total == bar.n == os.path.getsize(path)
        assert bar.closed


def test_lines_are_counted_against_a_sequence_and_no_bar_unless_asked(bars):
    lines = ["ab"] * 9 + ["ba"] * 5
    with ChunkRunner(1, 4, None, True) as runner:
        assert list(runner.map(count_lines, (), lines, "counting")) == [4, 4, 4, 2]
    with ChunkRunner(1, 4, None, False) as runner:
        list(runner.map(count_lines, (), lines, "counting"))
    [bar] = bars
    assert (bar.unit, bar.total, bar.n) == (" lines", 14, 14)


def test_every_pass_of_a_fit_and_an_induction_shows_a_bar_sized_by_the_file(tmp_path, bars):
    path = write(tmp_path / "corpus.txt", "\n".join(["()", "(())", "()()", "(()())"] * 30) + "\n")
    size = os.path.getsize(path)
    grammar = Grammar.from_string("S -> '(' S ')' | '(' ')' | S S")
    grammar.fit(path, iterations=2, chunk_lines=16, progress=True)
    assert [(bar.total, bar.n) for bar in bars] == [(size, size)] * 2
    bars.clear()
    found = induce(path, method="engine", progress=True, chunk_lines=16)
    assert found == induce(path, method="engine")
    assert len(bars) >= 6  # the census, pair counts, pruning, test scoring, fit and score
    for bar in bars:
        # A held-out share of the file is sized as that share of its bytes.
        assert bar.total in (size, round(size * 3 / 4), round(size / 4))
        assert 0 < bar.n <= bar.total
        assert bar.closed


def interrupting_step(lines):
    """Sends Ctrl-C to the process running the run, on the chunk holding "stop"."""
    if "stop" in lines:
        parent = multiprocessing.parent_process()
        os.kill(os.getpid() if parent is None else parent.pid, signal.SIGINT)
    return len(lines)


@pytest.mark.parametrize("workers", [1, 2])
def test_ctrl_c_prints_one_line_of_what_was_done(tmp_path, bars, capsys, workers):
    path = write(tmp_path / "corpus.txt", "x\n" * 8 + "stop\n" + "x\n" * 400)
    with ChunkRunner(workers, 3, None, True) as runner, pytest.raises(KeyboardInterrupt):
        list(runner.map(interrupting_step, (), path, "counting"))
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 1
    size = os.path.getsize(path)
    found = re.fullmatch(r"interrupted while counting: ([\d,]+) lines done \(([\d,]+) bytes of ([\d,]+) bytes of (.+) read\)",
                         lines[0])
    assert found, lines
    done, read, total = (int(found[n].replace(",", "")) for n in (1, 2, 3))
    assert done < 409 and read < total == size and found[4] == path
    if workers == 1:
        assert (done, read) == (6, 12)  # two chunks counted before the third stopped the run
    assert bars[0].closed


def test_a_run_without_a_bar_stays_quiet_when_interrupted(capsys):
    with ChunkRunner(1, 3, None, False) as runner, pytest.raises(KeyboardInterrupt):
        list(runner.map(interrupting_step, (), ["x"] * 4 + ["stop"], "counting"))
    assert capsys.readouterr().err == ""


def test_the_line_for_a_sequence_gives_its_length(bars, capsys):
    with ChunkRunner(1, 2, None, True) as runner, pytest.raises(KeyboardInterrupt):
        list(runner.map(interrupting_step, (), ["x"] * 4 + ["stop"] + ["x"] * 5, "scoring"))
    assert capsys.readouterr().err == "interrupted while scoring: 4 of 10 lines done\n"
