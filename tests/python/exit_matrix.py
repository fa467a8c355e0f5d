"""The lifecycles a user can write, each run to the end of its process.

Every case is a short program: make a dispatcher (or queue), maybe start a
native producer, maybe close, then leave the interpreter one of four ways.
A run is good when the process ends with the status plain Python gives for
that way out, prints to stderr only what the program itself caused (a
raising callback's report, the uncaught exception's traceback), and ends
within its time limit. The test suite runs each case a few times; the soak
script (tools/exit_soak.py) runs them hundreds of times.
"""

import functools
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field

# Exit wait for readers still inside a callback, plus interpreter start-up,
# on a loaded machine.
RUN_TIMEOUT = 60

PRELUDE = """
import asyncio, os, sys, threading, time
from vestrel import _testing
from vestrel.utils.corvane.corvane import (AsyncDispatcher, AsyncQueue, SyncDispatcher,
                                           ThreadedDispatcher)

def settle(seconds=0.05):
    time.sleep(seconds)
"""

# What other threads do while the main thread forks over and over: set up
# and close ThreadedDispatchers (readers ending), or join finished
# producers. Each text defines churn(), which runs until `stop` is set
# (tools/fork_stress.py runs the first too).
FORK_CHURNS = {
    "readers-end": """
        def churn():
            while not stop.is_set():
                t = ThreadedDispatcher(lambda m: None, capacity=64, slot_size=64)
                t.setup()
                _testing.ring_of(t).put(b'x' * 16)
                t.close()
    """,
    "producers-joined": """
        def churn():
            t = ThreadedDispatcher(lambda m: None)
            t.setup()
            while not stop.is_set():
                assert _testing.start(t, 50, 64).join(30)
            t.close()
    """,
}

# fork() from the main thread, the child's way out, and the parent's check
# of the child: it must exit cleanly and promptly. The child's "end" runs
# the rest of the program, as a forked child does. Forking a process with
# threads is what these cases are about: 3.12+ warns about it.
FORK = """
import warnings
warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)

def wait_child(pid, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            if code != 0:
                raise SystemExit(f"the child exited with {code}")
            return
        time.sleep(0.005)
    os.kill(pid, 9)
    raise SystemExit(f"the child did not exit within {timeout} s")
"""

# Interpreter bugs that a case runs into, by the version they appear in.
CPYTHON_BUGS = {
    (3, 15): "CPython 3.15: a fork() while another thread is in its first PyGILState_Ensure "
             "leaves the child's count of interpreter guards at 1, and the child's "
             "Py_Finalize waits for it for good (reproduced without vestrel)",
}

# Notes when a reader's error has been reported (printed, then handed on),
# for cases that must see the report before they leave.
REPORT_WATCH = """
reported = threading.Event()
_hooks = (sys.unraisablehook, threading.excepthook)
def _unraisable(u):
    _hooks[0](u)
    reported.set()
def _excepthook(a):
    _hooks[1](a)
    reported.set()
sys.unraisablehook, threading.excepthook = _unraisable, _excepthook
"""

# Callbacks: the plain form for Sync/Threaded, the async form for the rest.
CALLBACKS = {
    "fast": ("def cb(m):\n    pass", "async def cb(m):\n    pass"),
    "slow": ("def cb(m):\n    time.sleep(0.01)", "async def cb(m):\n    time.sleep(0.01)"),
    # Sleeps in a GIL-releasing call far longer than exit waits.
    "blocking": ("def cb(m):\n    time.sleep(30)", "async def cb(m):\n    time.sleep(30)"),
    "raising": ("def cb(m):\n    raise ValueError('boom')",
                "async def cb(m):\n    raise ValueError('boom')"),
    "print": ("cb = print", None),
    # Slower than the producers: the ring fills and they wait for room. Each
    # message is counted in `got`, for the cases that check what reached the
    # callback.
    "1ms": ("got = []\ndef cb(m):\n    got.append(1)\n    time.sleep(0.001)",
            "got = []\nasync def cb(m):\n    got.append(1)\n    time.sleep(0.001)"),
}

# An AsyncDispatcher made and set up on a loop that runs in another thread.
MAKE_ON_THE_LOOP = """\
async def make():
    return {make}(cb{ring})
d = asyncio.run_coroutine_threadsafe(make(), loop).result(10)
"""
START_ON_THE_LOOP = """
started = threading.Event()
async def start():
    d.setup()
    started.set()
# Not .result(): a callback that blocks the loop holds up the hand-over.
asyncio.run_coroutine_threadsafe(start(), loop)
assert started.wait(10)
"""

# How each kind of program starts its consumer. `{make}` is the class,
# `{ring}` the ring's arguments; the code leaves the dispatcher in `d`.
SETUPS = {
    # Nothing made here: the case's own lines do it.
    "bare": ("sync", "", ""),
    "sync-daemon": ("sync", "d = {make}(cb{ring}, daemon=True)\n", "d.setup()\n"),
    "sync": ("sync", "d = {make}(cb{ring})\n", "d.setup()\n"),
    "threaded": ("sync", "d = {make}(cb{ring})\n", "d.setup()\n"),
    # The loop runs in the main thread and returns to the program.
    "async-main": ("async", """
loop = asyncio.new_event_loop()
async def make():
    global d
    d = {make}(cb{ring})
""", """
async def start():
    d.setup()
loop.run_until_complete(start())
loop.run_until_complete(asyncio.sleep(0.05))
"""),
    # The loop runs forever in a daemon thread.
    "async-daemon-loop": ("async", """
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
""" + MAKE_ON_THE_LOOP, START_ON_THE_LOOP),
    # The loop runs in a non-daemon thread and is stopped (not closed) before
    # the end.
    "async-stopped-loop": ("async", """
loop = asyncio.new_event_loop()
loop_thread = threading.Thread(target=loop.run_forever)
loop_thread.start()
""" + MAKE_ON_THE_LOOP, START_ON_THE_LOOP),
}

PRODUCERS = {
    "none": "",
    # Still pushing when the program ends.
    "pushing": "p = _testing.start(d, 10**9, 64)\n",
    "pushing-retry": "p = _testing.start(d, 10**9, 64, retry=True)\n",
    # vestrel_push_wait without a time limit: the producer a library writes.
    "api-wait": "p = _testing.start(d, 10**9, 64, via='api-wait')\n",
    # The shipped producer example (see build_example), kept in a global of
    # the library's module, which finalization wipes: its deallocation then
    # joins its thread with the GIL released, while that thread waits for
    # room in a ring nobody reads. (A global of the program's own may
    # outlive finalization: the callback's globals close a cycle through the
    # example's Producer, which the GC does not track.)
    "example": "sys.path.insert(0, sys.argv[1])\nimport producer_example\n"
               "producer_example.kept = producer_example.start(d, 10**9)\n",
    # Twenty messages waiting before the reader starts.
    "queued": "for i in range(20):\n    _testing.ring_of(d).put(b'x' * 16)\n",
    "done": "p = _testing.start(d, 1000, 64)\nassert p.join(30)\n",
}

CLOSES = {
    "open": "",
    "closed": "d.close()\n",
    # AsyncDispatcher closed from the main thread while its loop runs in
    # another one.
    "closed-other-thread": "d.close()\nsettle()\n",
    # close() and the wait for the reader's end, which a producer still
    # pushing must not hold up; then the producer's end. The text depends on
    # the class (CLOSE_AND_JOIN_THREAD, CLOSE_AND_AWAIT below).
    "closed-joined": None,
    # The program's last reference goes while the reader delivers: the
    # producer holds one until it is cancelled and its handle dropped. A
    # ThreadedDispatcher's reader holds none, so the dispatcher closes there
    # and its reader delivers what the ring held; the others' readers keep
    # theirs alive and go on delivering.
    "dropped": """
del d
settle()
p.cancel()
assert p.join(10), "the cancelled producer did not end"
pushed = p.pushed
del p
deadline = time.monotonic() + 20
while len(got) < pushed and time.monotonic() < deadline:
    settle(0.01)
assert len(got) == pushed, f"{len(got)} of {pushed} stored messages delivered"
""",
}

# closed-joined: for SyncDispatcher and ThreadedDispatcher close() is a
# cutoff: the reader delivers what was stored before it, nothing after, and
# ends; the producer is refused (a waiting one answered) and ends.
CLOSE_AND_JOIN_THREAD = """
d.close()
assert d.join(10), "the reader did not end after close()"
assert p.join(10), "the producer was not refused after close()"
assert len(got) == p.pushed, f"{len(got)} delivered, {p.pushed} stored"
"""
# AsyncDispatcher: close() ends the reader and leaves the ring open; once
# the reader has ended a wait for room is answered at once, while a producer
# that retries a full ring goes on until it is cancelled.
CLOSE_AND_AWAIT = """
async def finish():
    d.close()
    await asyncio.wait_for(d.wait_closed(), 10)
"""
AWAIT_ON = {
    "async-daemon-loop": "asyncio.run_coroutine_threadsafe(finish(), loop).result(20)\n",
    "async-main": "loop.run_until_complete(finish())\n",
}
ASYNC_PRODUCER_AFTER_CLOSE = {
    "api-wait": 'assert p.join(10), "the waiting producer was not answered after close()"\n',
    "pushing-retry": 'assert not p.done, "the ring was stopped: the retrying producer was refused"\n'
                     'p.cancel()\nassert p.join(10), "the cancelled producer did not end"\n',
}

SIGNAL_WAIT = """for _ in range(2000):
    settle(0.01)
sys.exit("SIGTERM did not end the program")
"""

EXITS = {
    "end": ("", 0),
    "sys-exit": ("sys.exit(3)\n", 3),
    "raise": ("raise RuntimeError('the program gives up')\n", 1),
    # An uncaught KeyboardInterrupt ends the process as SIGINT would; on
    # Windows that is the status STATUS_CONTROL_C_EXIT.
    "interrupt": ("raise KeyboardInterrupt\n",
                  0xC000013A if sys.platform == "win32" else -signal.SIGINT),
    # SIGTERM sent by the program to itself (POSIX): the default action ends
    # the process at once; a handler that calls sys.exit ends it as sys.exit
    # does, from wherever the main thread was. The loop gives a handler its
    # turn (the main thread runs handlers between bytecodes); a program
    # still alive after it failed.
    "sigterm": ("import signal\nos.kill(os.getpid(), signal.SIGTERM)\n" + SIGNAL_WAIT,
                -signal.SIGTERM),
    "sigterm-handled": ("import signal\n"
                        "signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(143))\n"
                        "os.kill(os.getpid(), signal.SIGTERM)\n" + SIGNAL_WAIT, 143),
}

EXIT_TRACEBACKS = {
    "raise": "RuntimeError: the program gives up",
    "interrupt": "KeyboardInterrupt",
}

# A ring the producers fill at once behind a 1 ms callback, and that the
# reader drains within a moment when it must.
SMALL_RING = "capacity=64, slot_size=64"

# A subinterpreter case's main program, around the program it runs.
SUBINTERP_OUTER = """
import os, sys, time
import _testcapi

def settle(seconds=0.05):
    time.sleep(seconds)

"""
SUBINTERP_RUN = """
# 0 once the program has run and the subinterpreter has ended; -1 when the
# program raised (its traceback printed).
assert _testcapi.run_in_subinterp(inner) == 0, "the subinterpreter's program failed"
print("the subinterpreter has ended")
"""

# Marks of a run that went wrong, whatever else stderr holds.
CRASH_MARKS = re.compile(
    r"FATAL|Fatal Python error|terminate called|Segmentation|Aborted|core dumped|"
    r"AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer|runtime error:")

# The last line of a traceback: the exception's name, maybe its message.
EXCEPTION_LINE = re.compile(r"^[A-Za-z_][\w.]*(Error|Exception|Interrupt|Exit)\b(:.*)?$", re.M)


@dataclass(frozen=True)
class Case:
    setup: str
    producer: str = "none"
    callback: str = "fast"
    close: str = "open"
    exit: str = "end"
    # Time the program runs before it closes or leaves.
    run_for: float = 0.05
    extra: str = ""
    id: str = field(default="", compare=False)
    forks: bool = False  # runs only where os.fork exists
    # From this CPython version on, an interpreter bug breaks the case (see
    # CPYTHON_BUGS): the case is skipped there, with the reason.
    broken_from: tuple = ()
    # The dispatcher's ring arguments, e.g. SMALL_RING.
    ring: str = ""
    # Made but never set up: a ring nobody reads.
    unread: bool = False
    # The program up to its close runs in a subinterpreter
    # (_testcapi.run_in_subinterp), which ends with it; the main interpreter
    # then leaves as `exit` says.
    subinterp: bool = False

    @property
    def name(self):
        if self.id:
            return self.id
        parts = ["subinterp" if self.subinterp else "none", self.setup,
                 "unread" if self.unread else "none", self.producer, self.callback, self.close,
                 self.exit]
        return "-".join(p for p in parts if p not in ("none", "fast", "open", "end"))

    def script(self):
        if not self.subinterp:
            return self._program() + EXITS[self.exit][0]
        # vestrel loads into one interpreter per process: the main one never
        # imports it here.
        return (SUBINTERP_OUTER + f"inner = {self._program()!r}\n" + SUBINTERP_RUN
                + EXITS[self.exit][0])

    def _program(self):
        """The program up to its way out."""
        kind, make, start = SETUPS[self.setup]
        plain, coro = CALLBACKS[self.callback]
        cb = coro if kind == "async" else plain
        if cb is None:
            raise ValueError(f"{self.name}: no {self.callback} callback for {kind}")
        cls = {"sync-daemon": "SyncDispatcher", "sync": "SyncDispatcher",
               "threaded": "ThreadedDispatcher"}.get(self.setup, "AsyncDispatcher")
        ring = f", {self.ring}" if self.ring else ""
        body = [PRELUDE, cb, "\n", textwrap.dedent(make).format(make=cls, ring=ring)]
        if self.callback == "raising" and kind != "async":
            body.append(REPORT_WATCH)
        if self.setup == "async-main":
            body.append("loop.run_until_complete(make())\n")
        queued = self.producer == "queued"
        if queued:
            body.append(PRODUCERS["queued"])
        if not self.unread:
            body.append(textwrap.dedent(start))
        if not queued:
            body.append(PRODUCERS[self.producer])
        body.append(f"settle({self.run_for})\n")
        if self.callback == "raising" and kind != "async":
            # The report is part of what the case checks: on a loaded machine
            # the reader may not have reached the first message yet.
            body.append("reported.wait(20)\n")
        body.append(self.extra)
        body.append(self._close())
        if self.setup == "async-stopped-loop":
            body.append("loop.call_soon_threadsafe(loop.stop)\nloop_thread.join(30)\n")
        return "".join(body)

    def _close(self):
        if self.close != "closed-joined":
            return CLOSES[self.close]
        if SETUPS[self.setup][0] != "async":
            return CLOSE_AND_JOIN_THREAD
        return CLOSE_AND_AWAIT + AWAIT_ON[self.setup] + ASYNC_PRODUCER_AFTER_CLOSE[self.producer]

    def unmet(self, python=sys.executable):
        """Why the case cannot run with `python` on this platform, or None."""
        if self.forks and not hasattr(os, "fork"):
            return "no fork() on this platform"
        if self.exit.startswith("sigterm") and sys.platform == "win32":
            return "SIGTERM to itself is a POSIX program's way out"
        if self.subinterp and not _runs_subinterpreters(python):
            return ("this interpreter has no _testcapi.run_in_subinterp (a build without "
                    "CPython's test modules)")
        return None

    def expected_status(self):
        return EXITS[self.exit][1]

    def judge(self, status, stderr):
        """None when the run is good, else what was wrong."""
        if status != self.expected_status():
            return f"status {status}, expected {self.expected_status()}"
        if CRASH_MARKS.search(stderr):
            return "crash marks in stderr"
        # What the program itself causes: the callback's error (reported by
        # the reader; an asyncio task's only if it is collected in time) and
        # the exception the program leaves with.
        required, allowed = set(), set()
        if self.callback == "raising":
            allowed.add("ValueError: boom")
            if SETUPS[self.setup][0] != "async":
                required.add("ValueError: boom")
            else:
                # asyncio logs the failed task when it is collected, which
                # may be during finalization, when 3.12+ can no longer
                # import what formatting the traceback needs: a plain
                # Python task fails the same way.
                allowed.add("ImportError: sys.meta_path is None, Python is likely shutting down")
        if self.exit in EXIT_TRACEBACKS:
            required.add(EXIT_TRACEBACKS[self.exit])
        allowed |= required
        lines = {m.group(0) for m in EXCEPTION_LINE.finditer(stderr)}
        if lines - allowed:
            return f"unexpected error in stderr: {sorted(lines - allowed)}"
        if required - lines:
            return f"stderr lacks {sorted(required - lines)}"
        if not allowed and stderr:
            return "unexpected stderr"
        return None


def _cases():
    c = []
    # The daemon SyncDispatcher: idle, pushing, slow with a backlog, blocked
    # in a callback, raising, closed; every way out.
    c += [Case("sync-daemon", callback="print", close="closed"),
          Case("sync-daemon", producer="pushing"),
          Case("sync-daemon", producer="pushing", close="closed"),
          Case("sync-daemon", producer="queued", callback="slow"),
          Case("sync-daemon", producer="pushing", callback="slow"),
          Case("sync-daemon", producer="queued", callback="blocking"),
          Case("sync-daemon", producer="queued", callback="raising"),
          Case("sync-daemon", producer="done")]
    c += [Case("sync-daemon", producer="pushing", callback="slow", exit=e)
          for e in ("sys-exit", "raise", "interrupt")]
    # Non-daemon SyncDispatcher: left open, exit lets it drain and end.
    c += [Case("sync", producer="queued", callback="slow"),
          Case("sync", producer="pushing"),
          Case("sync", producer="pushing", close="closed"),
          Case("sync", producer="done", exit="sys-exit"),
          Case("sync", producer="queued", callback="raising", exit="raise")]
    # ThreadedDispatcher: delivering, slow, outlasting the exit wait, idle,
    # and a producer blocked on a full ring nobody reads.
    c += [Case("threaded", producer="pushing-retry"),
          Case("threaded", producer="pushing-retry", callback="slow"),
          Case("threaded", producer="queued", callback="blocking"),
          Case("threaded", callback="print"),
          Case("threaded", producer="queued", callback="raising"),
          Case("threaded", producer="pushing-retry", close="closed"),
          Case("threaded", producer="pushing-retry", callback="slow", exit="interrupt")]
    c.append(Case("threaded", id="threaded-blocked-producer", extra=textwrap.dedent("""
        blocked = ThreadedDispatcher(None, capacity=8, slot_size=64, block_on_full=True)
        bp = _testing.start(blocked, 10**9)
        settle(0.02)
    """)))
    # AsyncDispatcher: loop in the main thread, in a daemon thread (busy,
    # slow, blocked, raising, closed from the main thread), stopped
    # without close.
    c += [Case("async-main", producer="pushing"),
          Case("async-main", producer="queued", callback="slow", exit="sys-exit"),
          Case("async-daemon-loop", producer="pushing"),
          Case("async-daemon-loop", producer="pushing", callback="slow"),
          Case("async-daemon-loop", producer="queued", callback="slow"),
          Case("async-daemon-loop", producer="queued", callback="blocking"),
          Case("async-daemon-loop", producer="queued", callback="raising"),
          Case("async-daemon-loop", producer="pushing", close="closed-other-thread"),
          Case("async-daemon-loop", producer="pushing", callback="slow", exit="raise"),
          Case("async-stopped-loop", producer="pushing"),
          Case("async-stopped-loop", producer="queued", callback="slow", exit="interrupt")]
    # AsyncQueue's dispatcher task on a loop in a daemon thread, fed by a
    # task of that loop.
    for cb in ("fast", "slow", "blocking"):
        c.append(Case("async-daemon-loop", callback=cb, id=f"queue-daemon-loop-{cb}",
                      extra=textwrap.dedent("""
            async def feed():
                q = AsyncQueue(capacity=256, slot_size=64)
                q.start_dispatcher(cb)
                for i in range(10**9):
                    await q.push_obj(b'm' * 32)
                    if i % 64 == 0:
                        await asyncio.sleep(0)
            asyncio.run_coroutine_threadsafe(feed(), loop)
            settle()
        """)))
    c += _producer_end_cases()
    c += _fork_cases()
    c += _consumer_cases()
    # Daemon threads of the program's own blocked in the ring's waits
    # (GIL released) and calling into it while the interpreter finalizes.
    c.append(Case("bare", id="ring-daemon-threads", extra=textwrap.dedent("""
        from vestrel.spsc_queue.spsc_queue import SPSCQueue
        q = SPSCQueue(slot_size=16, capacity=8, block_on_full=True)
        def consume():
            while True:
                q.take()
                q.release()
        def produce():
            while True:
                q.put(b'x' * 16)
        idle = SPSCQueue(slot_size=16, capacity=8)
        for body in (consume, produce, idle.take):
            threading.Thread(target=body, daemon=True).start()
        settle()
    """)))
    return c


def _producer_end_cases():
    """A native producer pushes until the end, faster than the callback, so
    that it waits for room (vestrel_push_wait, no time limit) or retries a
    full ring (try_push) when the end comes: a close and the wait for the
    reader's end, the last reference dropped, each way out of the program, a
    subinterpreter's end. None of them may wait for the producer, nor leave
    it waiting."""
    c = []
    threads = ("sync-daemon", "sync", "threaded")
    for producer in ("api-wait", "pushing-retry"):
        for setup in threads + ("async-daemon-loop", "async-main"):
            c.append(Case(setup, producer, "1ms", "closed-joined", ring=SMALL_RING))
        # async-main's loop does not run between the program's steps.
        for setup in threads + ("async-daemon-loop",):
            c.append(Case(setup, producer, "1ms", "dropped", ring=SMALL_RING))
            c += [Case(setup, producer, "1ms", exit=e, ring=SMALL_RING)
                  for e in ("end", "sys-exit", "raise", "sigterm", "sigterm-handled")]
        c += [Case(setup, producer, "1ms", ring=SMALL_RING, subinterp=True) for setup in threads]
    # A library's producer object joins its thread when it is deallocated:
    # one left in a module global is deallocated at finalization, when its
    # thread waits for room that no reader will make (readers stopped, or
    # never set up). Exit must answer that wait, else the join never returns.
    c += [Case(setup, "example", "1ms", ring=SMALL_RING)
          for setup in threads + ("async-daemon-loop", "async-main")]
    c += [Case(setup, "example", "1ms", ring=SMALL_RING, unread=True)
          for setup in ("sync", "threaded", "async-daemon-loop")]
    return c


def _fork_cases():
    """fork() while the parent's readers and producers run: the child exits
    cleanly and promptly, by the program's end (it runs the rest of the
    program, close included) or by os._exit; the parent goes on."""
    c = []
    child = {"end": "    pass\n", "os-exit": "    os._exit(0)\n"}
    for setup, producer in (("sync", "pushing"), ("threaded", "pushing-retry"),
                            ("async-daemon-loop", "pushing")):
        for way, body in child.items():
            for close in ("open", "closed"):
                c.append(Case(setup, producer=producer, close=close, forks=True,
                              id=f"fork-{setup}-{producer}-{close}-{way}",
                              extra=FORK + "pid = os.fork()\nif pid:\n    wait_child(pid)\n"
                              "else:\n" + body))
    # Children forked over and over while other threads set up and close
    # ThreadedDispatchers (readers ending), or join finished producers.
    for name, churn in FORK_CHURNS.items():
        # New reader threads take the GIL for the first time while the main
        # thread forks.
        broken = (3, 15) if name == "readers-end" else ()
        c.append(Case("bare", id=f"fork-while-{name}", forks=True, broken_from=broken, extra=FORK + textwrap.dedent(churn) + """
stop = threading.Event()
churners = [threading.Thread(target=churn) for _ in range(2)]
for t in churners:
    t.start()
try:
    for i in range(12):
        settle(0.005)
        pid = os.fork()
        if pid == 0:
            if i % 2:
                os._exit(0)
            sys.exit(0)
        wait_child(pid)
finally:  # a failed child is reported, not turned into a hung parent
    stop.set()
    for t in churners:
        t.join(30)
"""))
    # multiprocessing's fork start method: the child runs threading's exit
    # hooks (ours among them), then os._exit.
    for setup, producer in (("sync", "pushing"), ("threaded", "pushing-retry")):
        c.append(Case(setup, producer=producer, id=f"fork-multiprocessing-{setup}-{producer}",
                      forks=True,
                      extra=FORK + """
import multiprocessing
proc = multiprocessing.get_context("fork").Process(target=print, args=("child",))
proc.start()
proc.join(30)
if proc.exitcode != 0:
    raise SystemExit(f"the child exited with {proc.exitcode}")
"""))
    return c


def _consumer_cases():
    c = []
    # A second consumer of a running SyncDispatcher's ring is refused; the
    # reader goes on and exit is clean.
    c.append(Case("sync", producer="pushing", id="sync-second-consumer", extra="""
deadline = time.monotonic() + 20
while d.stats()["delivered"] == 0 and time.monotonic() < deadline:
    settle(0.001)
refused = []
def second():
    try:
        d._try_pop()
    except RuntimeError as e:
        refused.append(str(e))
t = threading.Thread(target=second)
t.start()
t.join(30)
assert refused and "another reader" in refused[0], refused
before = d.stats()["delivered"]
deadline = time.monotonic() + 20  # a loaded machine takes its time
while d.stats()["delivered"] == before and time.monotonic() < deadline:
    settle(0.005)
assert d.stats()["delivered"] > before
"""))
    # A producer faster than the callback: the loop still gets its turn (a
    # ticker keeps ticking), and close() from another thread ends delivery
    # at once, while the producer still pushes.
    c.append(Case("bare", id="async-starved-loop-closed-other-thread", extra="""
async def busy(m):
    end = time.perf_counter() + 50e-6  # without suspending
    while time.perf_counter() < end:
        pass

async def main():
    d = AsyncDispatcher(busy, capacity=65536, slot_size=64)
    d.setup()
    p = _testing.start(d, 10**9, 64, rate=40000)
    gaps, last = [], time.monotonic()
    async def tick():
        nonlocal last
        while True:
            await asyncio.sleep(0.01)
            now = time.monotonic()
            gaps.append(now - last)
            last = now
    ticker = asyncio.ensure_future(tick())
    started = time.monotonic()
    await asyncio.sleep(0.5)
    slept = time.monotonic() - started
    closer = threading.Thread(target=d.close)
    closer.start()
    while closer.is_alive():
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.2)
    after_close = d.stats()["delivered"]
    await asyncio.sleep(0.3)
    ticker.cancel()
    p.cancel()
    assert p.join(30)
    # Bounds far above the loop's real stall (about a millisecond) and a
    # loaded machine's scheduling, yet a starved loop gets no turn at all
    # while the producer runs (it runs until cancelled).
    assert slept < 5, slept
    assert max(gaps) < 3, max(gaps)
    assert d.stats()["delivered"] == after_close, "delivery went on after close()"

asyncio.run(main())
"""))
    return c


CASES = _cases()


def stacks_of(pid):
    """Every thread's native stack of a hung process, when gdb is at hand."""
    gdb = shutil.which("gdb")
    if not gdb:
        return ""
    try:
        out = subprocess.run([gdb, "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                             capture_output=True, text=True, timeout=60).stdout
    except subprocess.TimeoutExpired:
        return ""
    frames = [line for line in out.splitlines() if line.startswith(("Thread", "#"))]
    return " | ".join(frames[:60])


@functools.lru_cache(maxsize=None)
def _runs_subinterpreters(python):
    code = "import _testcapi; _testcapi.run_in_subinterp"
    if python == sys.executable:
        try:
            exec(code, {})
        except (ImportError, AttributeError):
            return False
        return True
    return subprocess.run([python, "-c", code], capture_output=True,
                          timeout=60).returncode == 0


# The shipped example's wait for room, and the one the cases build: no time
# limit, as a library may well wait (the example's own 5 s limit would end a
# wait that exit failed to answer, and hide it).
EXAMPLE_WAIT = ("vestrel_push_wait(p->target, msg, (size_t)n, 5.0)",
                "vestrel_push_wait(p->target, msg, (size_t)n, -1.0)")


def build_example(python, out_dir):
    """Builds the shipped producer example (vestrel.get_example()) for
    `python` into `out_dir` with the README's command, its wait made
    unlimited; `out_dir`, or None where it cannot be built (no C compiler,
    no pthreads)."""
    cc = shutil.which("cc")
    if sys.platform == "win32" or not cc:
        return None
    asked = subprocess.run([python, "-m", "vestrel", "--includes", "--extension-suffix",
                            "--example"], capture_output=True, text=True, timeout=120, check=True)
    includes, suffix, example = asked.stdout.splitlines()
    with open(example, encoding="utf-8") as f:
        source = f.read()
    assert source.count(EXAMPLE_WAIT[0]) == 1, "the example's wait for room has changed"
    src = os.path.join(out_dir, "producer_example.c")
    with open(src, "w", encoding="utf-8") as f:
        f.write(source.replace(*EXAMPLE_WAIT))
    built = subprocess.run([cc, "-O2", "-shared", "-fPIC", "-pthread", *includes.split(), src,
                            "-o", os.path.join(out_dir, "producer_example" + suffix)],
                           capture_output=True, text=True, timeout=300)
    if built.returncode != 0:
        raise RuntimeError(f"building the producer example failed:\n{built.stderr}")
    return out_dir


def run_case(case, python=sys.executable, timeout=RUN_TIMEOUT, env=None, example_dir=None):
    """Runs `case` once in a fresh interpreter; None when good, else why not.
    A case with the example producer needs `example_dir` (build_example)."""
    env = dict(os.environ if env is None else env)
    env.pop("PYTHONWARNINGS", None)
    args = [python, "-c", case.script()]
    if case.producer == "example":
        if example_dir is None:
            raise ValueError(f"{case.name} needs the built producer example")
        args.append(example_dir)
    # A session of its own: a forked child that hangs holds the output pipes
    # open after its parent is gone, and is killed with it.
    posix = sys.platform != "win32"
    with subprocess.Popen(args, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, env=env, start_new_session=posix,
                          cwd=os.path.dirname(os.path.abspath(__file__))) as proc:
        try:
            _, stderr = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # What it hangs in is what a fix needs.
            stacks = stacks_of(proc.pid)
            if posix:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            proc.kill()
            proc.communicate()
            return f"no exit within {timeout} s" + (f"; stacks: {stacks}" if stacks else "")
    why = case.judge(proc.returncode, stderr)
    if why:
        tail = stderr.strip().splitlines()[-6:]
        return why + (": " + " | ".join(tail) if tail else "")
    return None
