"""AsyncQueue never loses a message silently: refused pushes are counted
(stats(), qsize()), block_on_full pushes wait for room (shutdown() ends those
still waiting, a closed loop's leave quietly), a consumer that is cancelled
after its wake-up passes it on, and `async with` shuts down."""

import asyncio
import copy
import gc
import weakref

import pytest

from conftest import new_loop
from corvane_layout import field
from vestrel import _testing
from vestrel.spsc_queue.spsc_queue import SPSCQueue
from vestrel.utils.corvane.corvane import AsyncQueue

REFUSALS = ("refused_full", "refused_too_long", "refused_stopped", "refused_other_format")

# Each push method with a message maker of the type it takes.
PUSHES = [
    ("push_buf", lambda i: b"%d" % i),
    ("push_obj", lambda i: bytearray(b"%d" % i)),
    ("push_str", lambda i: "%d" % i),
]


async def settle(rounds=5):
    for _ in range(rounds):
        await asyncio.sleep(0)


async def until(predicate, rounds=1000):
    """Gives the loop turns until `predicate()` holds; fails after `rounds`."""
    for _ in range(rounds):
        if predicate():
            return
        await asyncio.sleep(0)
    raise AssertionError("condition not reached")


def refused(stats):
    return sum(stats[k] for k in REFUSALS)


# ------------------------------------------------------------ counted drops


@pytest.mark.parametrize("method, make", PUSHES)
@pytest.mark.parametrize("consumer", ["pop", "dispatch"])
def test_refused_pushes_are_counted(run_async, method, make, consumer):
    async def body():
        q = AsyncQueue(None, 8, 4)
        push = getattr(q, method)
        attempts = 0
        for i in range(10):
            await push(make(i))
            attempts += 1
        for _ in range(2):
            await push(make(10**9 + 1))  # ten bytes: longer than a slot
            attempts += 1
        stats = q.stats()
        assert (stats["pushed"], stats["refused_full"], stats["refused_too_long"]) == (4, 6, 2)
        assert (stats["stored"], stats["popped"], stats["push_waits"]) == (4, 0, 0)
        assert q.qsize() == 4
        got = []
        if consumer == "pop":
            while q.qsize():
                got.append(await q.pop())
        else:
            async def cb(msg):
                got.append(msg)

            q.start_dispatcher(cb)
            await until(lambda: len(got) == 4)
            await q.shutdown()
        stats = q.stats()
        assert got == [b"0", b"1", b"2", b"3"]
        assert stats["popped"] == len(got) and q.qsize() == 0
        assert stats["popped"] + refused(stats) == attempts

    run_async(body)


@pytest.mark.parametrize("block_on_full", [False, True])
def test_overwrite_counts_what_it_drops_and_never_waits(run_async, block_on_full):
    async def body():
        q = AsyncQueue(None, 8, 4, overwrite=True, block_on_full=block_on_full)
        for i in range(10):
            await q.push_buf(b"%d" % i)  # with nobody popping: must not wait
        stats = q.stats()
        assert (stats["pushed"], stats["dropped"], refused(stats), stats["push_waits"]) == (
            10, 6, 0, 0)
        got = [await q.pop() for _ in range(q.qsize())]
        assert got == [b"6", b"7", b"8", b"9"]
        stats = q.stats()
        assert stats["popped"] + stats["dropped"] == stats["pushed"]

    run_async(body)


def test_too_long_message_is_refused_at_once_even_when_pushes_wait(run_async):
    async def body():
        q = AsyncQueue(None, 8, 1, block_on_full=True)
        await q.push_buf(b"full")
        await q.push_buf(b"x" * 9)  # would never fit: no wait
        stats = q.stats()
        assert (stats["refused_too_long"], stats["push_waits"], q.qsize()) == (1, 0, 1)

    run_async(body)


# ------------------------------------------------------------ waiting pushes


@pytest.mark.parametrize("method, make", PUSHES)
def test_waiting_pushes_lose_nothing_and_leave_the_loop_running(run_async, method, make):
    async def body():
        q = AsyncQueue(None, 16, 16, block_on_full=True)
        push = getattr(q, method)
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)

        async def producer():
            for i in range(40):
                await push(make(i))

        got = []

        async def consumer():
            for _ in range(40):
                got.append(await q.pop())
                await asyncio.sleep(0)

        t = asyncio.ensure_future(ticker())
        p = asyncio.ensure_future(producer())
        await until(lambda: q.stats()["push_waits"] > 0)
        assert q.qsize() == 16 and not p.done()
        before = ticks
        await settle(20)
        # The push waits for a future: other tasks keep running meanwhile.
        assert ticks >= before + 20 and not p.done() and q.qsize() == 16
        await asyncio.wait_for(asyncio.gather(p, consumer()), 5)
        t.cancel()
        await asyncio.wait({t})
        assert got == [b"%d" % i for i in range(40)]
        stats = q.stats()
        assert refused(stats) == 0 and stats["dropped"] == 0
        assert (stats["pushed"], stats["popped"], stats["stored"]) == (40, 40, 40)

    run_async(body)


def test_waiting_pushes_store_in_arrival_order(run_async):
    async def body():
        q = AsyncQueue(None, 8, 2, block_on_full=True)
        await q.push_buf(b"f0")
        await q.push_buf(b"f1")
        pushes = []
        for name in (b"p1", b"p2", b"p3"):
            pushes.append(asyncio.ensure_future(q.push_buf(name)))
            await settle()
        assert q.stats()["push_waits"] == 3 and not any(p.done() for p in pushes)
        got = []
        for _ in range(5):
            got.append(await q.pop())
            await settle()
        assert all(p.done() for p in pushes)
        return got

    assert run_async(body) == [b"f0", b"f1", b"p1", b"p2", b"p3"]


def cancel_before_wake(first, msg):
    first.cancel()


def grow_past_a_slot(first, msg):
    msg.extend(b"x" * 16)  # converted again once woken: now too long


@pytest.mark.parametrize("before_pop, after_pop, cancelled, refused_too_long", [
    pytest.param(cancel_before_wake, None, True, 0, id="cancelled while waiting"),
    # Woken by the pop, cancelled before it runs: the slot it was woken for
    # goes to the next push in line.
    pytest.param(None, lambda first: first.cancel(), True, 0, id="cancelled once woken"),
    pytest.param(grow_past_a_slot, None, False, 1, id="too long once woken"),
])
def test_a_waiting_push_that_stores_nothing_leaves_its_room_to_the_next(
        run_async, before_pop, after_pop, cancelled, refused_too_long):
    async def body():
        q = AsyncQueue(None, 8, 2, block_on_full=True)
        await q.push_buf(b"f0")
        await q.push_buf(b"f1")
        msg = bytearray(b"first")
        first = asyncio.ensure_future(q.push_buf(msg))
        await settle()
        second = asyncio.ensure_future(q.push_buf(b"second"))
        await settle()
        assert q.stats()["push_waits"] == 2
        if before_pop:
            before_pop(first, msg)
            await settle()
        assert await q.pop() == b"f0"
        if after_pop:
            after_pop(first)
        await until(lambda: second.done())
        await asyncio.wait({first})
        assert first.cancelled() == cancelled
        stats = q.stats()
        assert (stats["pushed"], stats["refused_too_long"], q.qsize()) == (3, refused_too_long, 2)
        return [await q.pop(), await q.pop()]

    assert run_async(body) == [b"f1", b"second"]


def made_waiting():
    return AsyncQueue(None, 8, 1, block_on_full=True)


def restored_around_a_waiting_ring():
    # A ring made elsewhere, restored into a queue: adopted at first use.
    q = AsyncQueue()
    state = list(q.__reduce__()[2])
    state[4] = SPSCQueue(8, 1, False, False, True)
    q.__setstate__(tuple(state))
    return q


@pytest.mark.parametrize("make", [made_waiting, restored_around_a_waiting_ring])
def test_copies_share_the_line_of_waiting_pushes(run_async, make):
    async def body():
        q = make()
        other = copy.copy(q)  # the same ring and condition
        await q.push_buf(b"a")
        waiting = asyncio.ensure_future(q.push_buf(b"b"))
        await settle()
        assert not waiting.done() and other.stats()["push_waits"] == 1
        assert await other.pop() == b"a"  # makes room for the push made through q
        await asyncio.wait_for(waiting, 5)
        assert await other.pop() == b"b"
        stats = q.stats()
        assert (stats["pushed"], stats["popped"]) == (2, 2) and other.stats() == stats

    run_async(body)


def test_an_abandoned_waiting_push_is_collected(run_async):
    # The line holds weak references only: a waiting push whose task nobody
    # keeps goes away with its queue, cycle and all.
    async def body():
        class Q(AsyncQueue):
            pass

        # Only the text is kept: the report's context holds the task, and a
        # kept task would keep its queue (3.15's collector honours that).
        reports = []
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reports.append(ctx["message"]))
        q = Q(None, 8, 1, block_on_full=True)
        ring = field(q, "_q")
        await q.push_buf(b"a")
        task = asyncio.ensure_future(q.push_buf(b"b"))
        await settle()
        assert q.stats()["push_waits"] == 1 and not task.done()
        alive = weakref.ref(q)
        del q, task
        gc.collect()
        assert alive() is None
        assert any("pending" in r for r in reports)  # the task's own complaint
        assert len(ring) == 1  # the abandoned push stored nothing

    run_async(body)


# ------------------------------------------------------------ shutdown ends waiting pushes


@pytest.mark.parametrize("then", ["pop", "dispatch"])
def test_shutdown_ends_waiting_pushes_so_their_producer_finishes(run_async, then):
    # The dispatch task hangs in its callback, the producer in pushes that
    # wait for room; after shutdown() the program awaits its producer.
    async def body():
        q = AsyncQueue(None, 8, 2, block_on_full=True)
        got = []

        async def stalled(msg):
            got.append(msg)
            await asyncio.Event().wait()

        q.start_dispatcher(stalled)

        async def producer():
            return await asyncio.gather(*(q.push_buf(b"m%d" % i) for i in range(6)))

        p = asyncio.ensure_future(producer())
        # m0 taken by the dispatch task, m1 and m2 in the ring, m3..m5 waiting.
        await until(lambda: q.stats()["pushed"] == 3)
        await settle()
        assert got == [b"m0"] and not p.done()
        await q.shutdown()
        assert await asyncio.wait_for(p, 5) == [None] * 6
        stats = q.stats()
        assert (stats["pushed"], stats["refused_full"], stats["push_waits"]) == (3, 3, 4)
        # A push that waits after shutdown() waits as before, for the next take.
        late = asyncio.ensure_future(q.push_buf(b"late"))
        await settle()
        assert not late.done() and q.qsize() == 2
        if then == "pop":
            for _ in range(3):
                got.append(await q.pop())
        else:
            q.start_dispatcher(lambda msg: asyncio.sleep(0, got.append(msg)))
            await until(lambda: len(got) == 4)
            await q.shutdown()  # nobody waits: counts nothing more
        await asyncio.wait_for(late, 5)
        assert got == [b"m0", b"m1", b"m2", b"late"]
        stats = q.stats()
        assert (stats["refused_full"], stats["popped"], q.qsize()) == (3, 4, 0)
        assert stats["popped"] + refused(stats) == 7  # every push attempted

    run_async(body)


def woken_by_a_pop(q, first):
    return q.pop()


async def room_taken_from_the_ring(q, first):
    # Room the queue has not seen yet: shutdown() gives it out before it
    # ends the rest.
    return _testing.ring_of(q).try_take()


async def cancelled_unwoken(q, first):
    first.cancel()  # its task has not run since: it is still in line
    return b"f0"


@pytest.mark.parametrize("before, first_stores", [
    pytest.param(woken_by_a_pop, True, id="woken by a pop"),
    pytest.param(room_taken_from_the_ring, True, id="room taken from the ring"),
    pytest.param(cancelled_unwoken, False, id="cancelled"),
])
def test_shutdown_ends_only_the_pushes_that_wait_unwoken(run_async, before, first_stores):
    async def body():
        q = AsyncQueue(None, 8, 2, block_on_full=True)
        await q.push_buf(b"f0")
        await q.push_buf(b"f1")
        first = asyncio.ensure_future(q.push_buf(b"first"))
        await settle()
        ended = asyncio.ensure_future(q.push_buf(b"ended"))
        await settle()
        assert await before(q, first) == b"f0"
        assert not ended.done()
        await q.shutdown()  # before `first` runs again
        await asyncio.wait_for(asyncio.wait({first, ended}), 5)
        assert ended.result() is None
        assert first.cancelled() != first_stores
        stats = q.stats()
        # The ended push counts once; a cancelled one is no refusal.
        assert (stats["refused_full"], refused(stats)) == (1, 1)
        assert stats["pushed"] == (3 if first_stores else 2)
        return [await q.pop() for _ in range(q.qsize())]

    assert run_async(body) == ([b"f1", b"first"] if first_stores else [b"f0", b"f1"])


@pytest.mark.parametrize("held_at", ["the lock", "the dispatch task"])
def test_shutdown_ends_waiting_pushes_before_its_first_await(run_async, held_at):
    # Held at the condition's lock, shutdown() is cancelled there; held by a
    # dispatch task slow to end, it has not finished yet. Either way the
    # waiting push has been ended already.
    async def body():
        q = AsyncQueue(None, 8, 1, block_on_full=True)
        lock = field(q, "_lock")
        ending, release = asyncio.Event(), asyncio.Event()

        async def slow_to_end(msg):
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                ending.set()
                await release.wait()
                raise

        if held_at == "the dispatch task":
            q.start_dispatcher(slow_to_end)
            await q.push_buf(b"taken")
            await settle()
        await q.push_buf(b"kept")
        waiting = asyncio.ensure_future(q.push_buf(b"ended"))
        await settle()
        assert q.stats()["push_waits"] == 1 and not waiting.done()
        if held_at == "the lock":
            await lock.acquire()
            shutdown = asyncio.ensure_future(q.shutdown())
            await settle()
            assert not shutdown.done()
            shutdown.cancel()
            await asyncio.wait_for(asyncio.wait({shutdown}), 5)
            assert shutdown.cancelled()
            lock.release()
        else:
            shutdown = asyncio.ensure_future(q.shutdown())
            await asyncio.wait_for(ending.wait(), 5)
        assert await asyncio.wait_for(waiting, 5) is None
        assert q.stats()["refused_full"] == 1
        if held_at == "the dispatch task":
            assert not shutdown.done()
            release.set()
            await asyncio.wait_for(shutdown, 5)
        assert await q.pop() == b"kept"
        stats = q.stats()
        assert stats["popped"] + refused(stats) == stats["pushed"] + 1  # + the ended push

    run_async(body)


@pytest.mark.parametrize("make", [made_waiting, restored_around_a_waiting_ring])
def test_shutdown_of_a_copy_ends_the_pushes_waiting_through_another(run_async, make):
    # The line is the ring's: a copy's shutdown ends every push in it.
    async def body():
        q = make()
        other = copy.copy(q)
        await q.push_buf(b"a")
        waiting = asyncio.ensure_future(q.push_buf(b"b"))
        await settle()
        await other.shutdown()
        assert await asyncio.wait_for(waiting, 5) is None
        assert other.stats()["refused_full"] == q.stats()["refused_full"] == 1
        assert await q.pop() == b"a" and q.qsize() == 0

    run_async(body)


# ------------------------------------------------------------ waiting pushes of a closed loop


def abandon_waiting_pushes(loop):
    """Runs on `loop`: fills a ring of two and leaves three pushes waiting;
    the queue and their tasks."""

    async def fill():
        q = AsyncQueue(None, 8, 2, block_on_full=True)
        await q.push_buf(b"f0")
        await q.push_buf(b"f1")
        tasks = [asyncio.ensure_future(q.push_buf(b"w%d" % i)) for i in range(3)]
        await settle()
        assert q.stats()["push_waits"] == 3
        return q, tasks

    return loop.run_until_complete(fill())


def queue_around_the_ring(q):
    """A queue of the running loop around the ring of `q`: the same line."""
    other = AsyncQueue()
    state = list(other.__reduce__()[2])
    state[4] = _testing.ring_of(q)
    other.__setstate__(tuple(state))
    return other


async def drain_by_pop(q):
    return [await q.pop() for _ in range(q.qsize())]


async def drain_by_dispatch(q):
    got = []
    other = queue_around_the_ring(q)
    other.start_dispatcher(lambda msg: asyncio.sleep(0, got.append(msg)))
    await until(lambda: q.qsize() == 0)
    await other.shutdown()
    return got


async def shut_down_then_pop(q):
    await q.shutdown()
    return await drain_by_pop(q)


@pytest.mark.parametrize("drain", [drain_by_pop, drain_by_dispatch, shut_down_then_pop])
def test_pushes_left_waiting_on_a_closed_loop_leave_the_line_quietly(
        loop_kind, run_async, unraisable, drain):
    # Loop A is closed with pushes waiting on it; the ring is used later from
    # loop B. Such a push can never run again: waking it must report nothing,
    # and it must hold no room.
    loop_a = new_loop(loop_kind)
    complaints = []
    loop_a.set_exception_handler(lambda loop, ctx: complaints.append(ctx["message"]))
    try:
        q, tasks = abandon_waiting_pushes(loop_a)
    finally:
        loop_a.close()

    async def on_loop_b():
        got = await drain(q)
        # Nobody is left in line: new pushes store at once, every time.
        for i in range(4):
            await asyncio.wait_for(q.push_buf(b"b%d" % i), 5)
            got += await drain_by_pop(q)
        return got

    assert run_async(on_loop_b) == [b"f0", b"f1", b"b0", b"b1", b"b2", b"b3"]
    assert unraisable == []
    stats = q.stats()
    # Abandoned, as a cancelled push is: neither stored nor counted.
    assert (stats["pushed"], stats["push_waits"], refused(stats)) == (6, 3, 0)
    assert not any(t.done() for t in tasks)
    del tasks
    gc.collect()
    assert all("pending" in c for c in complaints)  # asyncio's own, for the tasks


def test_a_closed_loop_left_with_waiting_pushes_prints_nothing(run_python):
    code = """
        import asyncio, gc
        from vestrel.utils.corvane.corvane import AsyncQueue

        loop_a = asyncio.new_event_loop()
        loop_a.set_exception_handler(lambda loop, ctx: None)

        async def fill():
            q = AsyncQueue(None, 8, 2, block_on_full=True)
            await q.push_buf(b"f0")
            await q.push_buf(b"f1")
            tasks = [asyncio.ensure_future(q.push_buf(b"w%d" % i)) for i in range(3)]
            for _ in range(5):
                await asyncio.sleep(0)
            return q, tasks

        q, tasks = loop_a.run_until_complete(fill())
        loop_a.close()

        async def later():
            got = [await q.pop() for _ in range(2)]
            for i in range(3):
                await asyncio.wait_for(q.push_buf(b"b%d" % i), 5)
                got.append(await q.pop())
            await q.shutdown()
            return got

        print(asyncio.run(later()))
        del tasks
        gc.collect()
    """
    done = run_python(code, "-X", "dev", "-W", "error")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "[b'f0', b'f1', b'b0', b'b1', b'b2']\n"


# ------------------------------------------------------------ consumers pass wake-ups on


@pytest.mark.parametrize("victim", ["woken pop", "other pop", "woken dispatch task"])
def test_a_cancelled_consumer_passes_its_wake_up_on(run_async, victim):
    # A push wakes one waiting consumer; cancelled before it runs, that one
    # must hand the message on (Python 3.9's asyncio.Condition does not).
    async def body():
        q = AsyncQueue()
        got = []
        if victim == "woken dispatch task":
            async def cb(msg):
                got.append(msg)

            q.start_dispatcher(cb)  # waits first, so it is the one woken
            await settle()
            first = field(q, "_task")
        else:
            first = asyncio.ensure_future(q.pop())
            await settle()
        second = asyncio.ensure_future(q.pop())
        await settle()
        await q.push_buf(b"m")  # wakes `first`, which has not run yet
        cancelled, survivor = (second, first) if victim == "other pop" else (first, second)
        cancelled.cancel()
        assert await asyncio.wait_for(survivor, 5) == b"m"
        await asyncio.wait({cancelled})
        assert cancelled.cancelled() and got == [] and q.qsize() == 0
        assert q.stats()["popped"] == 1

    run_async(body)


# ------------------------------------------------------------ async with, qsize, ring_of


@pytest.mark.parametrize("raises", [False, True])
def test_async_with_gives_the_queue_and_shuts_down(run_async, raises):
    async def body():
        calls = []

        class Q(AsyncQueue):
            async def shutdown(self, *excinfo):
                calls.append(excinfo)
                await super().shutdown()

        q = Q()
        try:
            async with q as entered:
                assert entered is q
                q.start_dispatcher(lambda m: asyncio.sleep(0))
                task = field(q, "_task")
                await settle()
                if raises:
                    raise KeyError("body")
        except KeyError as e:
            assert raises and e.args == ("body",)
        else:
            assert not raises
        assert calls == [()] and task.cancelled()
        async with AsyncQueue() as plain:
            await plain.push_str("still a queue")
            assert await plain.pop() == b"still a queue"

    run_async(body)


def test_qsize_follows_pushes_and_pops(run_async):
    async def body():
        q = AsyncQueue(None, 8, 4)
        sizes = [q.qsize()]
        for i in range(5):
            await q.push_buf(b"%d" % i)
            sizes.append(q.qsize())
        for _ in range(4):
            await q.pop()
            sizes.append(q.qsize())
        return sizes

    assert run_async(body) == [0, 1, 2, 3, 4, 4, 3, 2, 1, 0]


@pytest.mark.parametrize("call", [lambda q: q.stats(), lambda q: q.qsize()])
def test_queue_without_ring_refuses_stats_and_qsize(call):
    with pytest.raises(RuntimeError, match="AsyncQueue has no ring"):
        call(AsyncQueue.__new__(AsyncQueue))


def test_ring_of_gives_the_queue_ring(run_async):
    async def body():
        q = AsyncQueue(None, 8, 4)
        ring = _testing.ring_of(q)
        assert ring is field(q, "_q") and type(ring) is SPSCQueue
        await q.push_buf(b"seen")
        assert len(ring) == q.qsize() == 1
        stats = q.stats()
        assert {k: stats[k] for k in ring.stats()} == ring.stats()
        assert _testing.ring_of(AsyncQueue.__new__(AsyncQueue)) is None
        with pytest.raises(TypeError, match="expected a vestrel dispatcher"):
            _testing.ring_of(object())

    run_async(body)
