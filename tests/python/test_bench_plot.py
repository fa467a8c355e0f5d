"""bench/plot.py draws the benchmark scripts' rows, and only those."""

import os
import sys

import pytest

from conftest import HERE

BENCH = os.path.join(HERE, "..", "..", "bench")
pytestmark = pytest.mark.skipif(not os.path.exists(os.path.join(BENCH, "plot.py")),
                                reason="run from a source tree")

RESULTS = """\
Python 3.13.0, 2 CPUs, 200,000 messages per run, median of 5 (min-max)
  size  variant                                                    messages/s
   64B  ThreadedDispatcher                                         1,726,071 (1,392,561-1,975,992)
   64B  SimpleQueue                                                926,877 (866,985-1,017,361)
   64B  SyncDispatcher, idle wakes: push, reader busy              15,629,421 (14,242,527-16,957,601)
 1024B  ThreadedDispatcher                                         1,410,901 (1,178,444-1,516,134)
asyncio    64B  AsyncDispatcher                      522,329 (500,000-600,000)
  size  ratio                                             ours/peer
   64B  ThreadedDispatcher / native call                  1.051 (rounds 0.82-1.23)  target >= 0.90: met
"""


@pytest.fixture
def plot():
    sys.path.insert(0, BENCH)
    try:
        import plot
        yield plot
    finally:
        sys.path.remove(BENCH)
        sys.modules.pop("plot", None)


def test_rows_and_figure(plot, tmp_path):
    results = tmp_path / "run.txt"
    results.write_text(RESULTS)
    out = tmp_path / "figure.svg"
    assert plot.main([str(results), "-o", str(out)]) == 0
    rows = plot.rows_of([str(results)], "reader busy")
    assert rows == {
        64: [("ThreadedDispatcher", 1726071, 1392561, 1975992),
             ("SimpleQueue", 926877, 866985, 1017361),
             ("AsyncDispatcher (asyncio)", 522329, 500000, 600000)],
        1024: [("ThreadedDispatcher", 1410901, 1178444, 1516134)],
    }
    svg = out.read_text()
    assert svg.startswith("<svg") and svg.rstrip().endswith("</svg>")
    assert "1.73 M/s" in svg and "reader busy" not in svg and "ratio" not in svg
    # Ours and the peers are told apart.
    assert svg.count('fill="#4878a8"') == 3 and svg.count('fill="#a8a8a8"') == 1


def test_no_rows_is_an_error(plot, tmp_path, capsys):
    empty = tmp_path / "empty.txt"
    empty.write_text("nothing here\n")
    assert plot.main([str(empty), "-o", str(tmp_path / "x.svg")]) == 1
    assert "no rows" in capsys.readouterr().err
