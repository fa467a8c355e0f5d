"""A Cython producer module, built against the shipped .pxd files as a user
builds one (clients/feed.pyx): it cimports every class with no warning,
subclasses each dispatcher with fields of its own, and pushes from native
threads through every producer entry. Each case runs in a fresh interpreter
under -X dev -W error, where a size mismatch at import is an error."""

import os

import pytest

from conftest import HERE
from native_build import build_extension, cythonize

N = 100_000

# The ring each case needs: try_push retries into a small one (the reader's
# pace sets the producer's), the others push into one that holds the run.
CASES = [
    # via, variable size, capacity, extra constructor arguments
    ("push", False, 1 << 17, {}),
    ("push_var", True, 1 << 17, {}),
    ("push_fn", True, 1 << 17, {}),
    ("push_fn", False, 1 << 17, {}),
    ("try_push", False, 256, {"batch": 16}),
]

SCRIPT = """
import asyncio, sys, threading
sys.path.insert(0, BUILD)
import feed
from vestrel.utils.corvane import corvane

base = getattr(corvane, CLASS)
sub = getattr(feed, CLASS.replace("Dispatcher", "Feed"))
# The subclass's fields sit right after the described ones.
assert sub.__basicsize__ == base.__basicsize__ + 16, (sub.__basicsize__, base.__basicsize__)

TAG, NUMBER = object(), -0x123456789ABCDEF
got, bad = [], []
done = threading.Event()

def take(msg):
    for m in (msg if isinstance(msg, list) else [msg]):
        seq, intact = feed.decode(m)
        got.append(seq)
        if not intact:
            bad.append(seq)
    if len(got) >= N:
        done.set()

def check_fields(d, when):
    assert d.tag is TAG and d.number == NUMBER, (when, d.tag, d.number)
    assert feed.ring_of(d) is not None, when

def make(callback):
    d = sub(callback, CAPACITY, 64, variable_size=VARIABLE, **EXTRA)
    d.tag, d.number = TAG, NUMBER
    check_fields(d, "construction")
    return d

def check_delivery(d):
    assert not bad, bad[:5]
    assert got == list(range(N)), (len(got), got[:5])
    stats = d.stats()
    check_fields(d, "stats()")
    assert stats["delivered"] == N and stats["stored"] == N, stats
    if "wakes_sent" in stats:
        assert stats["wakes_sent"] + stats["wake_failures"] <= N, stats

def run_threads():
    d = make(take)
    feed.table_setup(d)
    check_fields(d, "setup")
    p = feed.Producer(d, VIA, N, VARIABLE)
    p.start()
    p.join()
    assert done.wait(60), len(got)
    check_fields(d, "delivery")
    check_delivery(d)
    feed.table_close(d)
    check_fields(d, "close")

async def run_async():
    loop = asyncio.get_running_loop()
    # -X dev turns on asyncio's debug mode, which logs a step that a loaded
    # machine kept from the CPU for 100 ms; how long steps take is not what
    # this test is about (the exit matrix's starved-loop case is).
    loop.slow_callback_duration = 60
    async def callback(msg):
        take(msg)
    d = make(callback)
    feed.table_setup(d)
    check_fields(d, "setup")
    p = feed.Producer(d, VIA, N, VARIABLE)
    p.start()
    await loop.run_in_executor(None, p.join)
    for _ in range(6000):
        if done.is_set():
            break
        await asyncio.sleep(0.01)
    assert done.is_set(), len(got)
    check_fields(d, "delivery")
    check_delivery(d)
    feed.table_close(d)
    check_fields(d, "close")

if CLASS == "AsyncDispatcher":
    asyncio.run(run_async())
else:
    run_threads()
print("ok")
"""


@pytest.fixture(scope="module")
def feed_build(tmp_path_factory):
    out = tmp_path_factory.mktemp("feed")
    c_file = cythonize(os.path.join(HERE, "clients", "feed.pyx"), str(out))
    build_extension("feed", [c_file], str(out))
    return str(out)


@pytest.mark.parametrize("cls", ["AsyncDispatcher", "SyncDispatcher", "ThreadedDispatcher"])
@pytest.mark.parametrize("via, variable, capacity, extra", CASES,
                         ids=[f"{c[0]}-{'var' if c[1] else 'fixed'}" for c in CASES])
def test_cython_subclass_receives_every_message(feed_build, run_python, cls, via, variable,
                                                capacity, extra):
    if via == "try_push" and cls != "ThreadedDispatcher":
        extra = {**extra, "idle_wakes": True}
    settings = (f"BUILD = {feed_build!r}; CLASS = {cls!r}; VIA = {via!r}; N = {N}; "
                f"VARIABLE = {variable}; CAPACITY = {capacity}; EXTRA = {extra!r}\n")
    done = run_python(settings + SCRIPT, "-X", "dev", "-W", "error", timeout=240)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


def test_cimport_alone_is_silent(feed_build, run_python):
    # Every class of the three modules is imported with its size checked;
    # any "size changed" warning is an error here.
    done = run_python(f"import sys; sys.path.insert(0, {feed_build!r}); import feed; print('ok')",
                      "-W", "error")
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")
