"""Every lifecycle of the exit matrix (exit_matrix.py) ends cleanly: the
status plain Python gives for that way out, nothing on stderr the program
did not cause, no hang. Exit crashes are races, so each case runs a few
times here, side by side (most of a run is waiting: start-up, a settle, a
slow callback); tools/exit_soak.py runs them hundreds of times."""

import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from exit_matrix import CASES, CPYTHON_BUGS, build_example, run_case

RUNS = 3


def marks(case):
    m = []
    unmet = case.unmet()
    if unmet:
        m.append(pytest.mark.skip(reason=unmet))
    if case.broken_from and sys.version_info >= case.broken_from:
        m.append(pytest.mark.skip(reason=CPYTHON_BUGS[case.broken_from]))
    return m


@pytest.fixture(scope="session")
def example_dir(tmp_path_factory):
    """The producer example, built once for the cases that run it."""
    built = build_example(sys.executable, str(tmp_path_factory.mktemp("producer_example")))
    if built is None:
        pytest.skip("no C compiler with pthreads to build the producer example")
    return built


@pytest.mark.parametrize("case", [pytest.param(c, id=c.name, marks=marks(c)) for c in CASES])
def test_exit_is_clean(case, request):
    example = request.getfixturevalue("example_dir") if case.producer == "example" else None
    with ThreadPoolExecutor(RUNS) as pool:
        runs = list(pool.map(lambda _: run_case(case, example_dir=example), range(RUNS)))
    bad = [why for why in runs if why]
    assert not bad, f"{len(bad)} of {RUNS} runs: {bad[0]}"
