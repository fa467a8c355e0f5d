"""Every lifecycle of the exit matrix (exit_matrix.py) ends cleanly: the
status plain Python gives for that way out, nothing on stderr the program
did not cause, no hang. Exit crashes are races, so each case runs a few
times here; tools/exit_soak.py runs them hundreds of times."""

import os
import sys

import pytest

from exit_matrix import CASES, CPYTHON_BUGS, run_case

RUNS = 3
no_fork = pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() on this platform")


def marks(case):
    m = [no_fork] if case.forks else []
    if case.broken_from and sys.version_info >= case.broken_from:
        m.append(pytest.mark.skip(reason=CPYTHON_BUGS[case.broken_from]))
    return m


@pytest.mark.parametrize("case", [pytest.param(c, id=c.name, marks=marks(c)) for c in CASES])
def test_exit_is_clean(case):
    bad = [why for why in (run_case(case) for _ in range(RUNS)) if why]
    assert not bad, f"{len(bad)} of {RUNS} runs: {bad[0]}"
