"""The asyncio bridge: C++ coroutines awaited from Python and awaiting Python."""

import asyncio
import collections.abc
import gc
import sys
import traceback
import types
import weakref

import pytest
import pytest_asyncio

from tavik_testing import aio_testmod as m


@pytest.fixture(autouse=True)
def no_guard_leaks():
    before = m.live_guards()
    yield
    gc.collect()
    assert m.live_guards() == before


def later(value, delay=0.01, exc=None):
    """A future of the running loop, resolved after `delay`."""
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    if exc is None:
        loop.call_later(delay, fut.set_result, value)
    else:
        loop.call_later(delay, fut.set_exception, exc)
    return fut


async def python_coro(value):
    await asyncio.sleep(0.001)
    return value


class YieldingAwaitable:
    """An awaitable whose __await__ is a plain generator that waits on two futures."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        first = yield from later("a").__await__()
        second = yield from later("b").__await__()
        return (first, second, self.value)


@types.coroutine
def generator_coro(value):
    yield  # bare yield: one pass of the loop
    return value


# --- awaiting C++ from Python, and Python from C++ ---------------------------


def test_coroutine_object_is_a_coroutine():
    coro = m.answer()
    try:
        assert isinstance(coro, collections.abc.Coroutine)
        assert asyncio.iscoroutine(coro)
        assert coro.__await__() is coro
        assert not coro.cr_running
    finally:
        coro.close()


@pytest.mark.asyncio
async def test_await_cpp_results():
    assert await m.answer() == 42
    assert await m.add_nested(1) == 43
    assert await asyncio.gather(m.answer(), m.add_nested(2), m.sleep_then(0.001, 5)) == [42, 44, 5]


AWAITABLES = {
    "pending future": lambda: later(1),
    "done future": lambda: _done_future(2),
    "task": lambda: asyncio.ensure_future(python_coro(3)),
    "python coroutine": lambda: python_coro(4),
    "sleep with result": lambda: asyncio.sleep(0.001, 5),
    "custom __await__": lambda: YieldingAwaitable(6),
    "generator coroutine": lambda: generator_coro(7),
    "C++ coroutine": lambda: m.sleep_then(0.001, 8),
    "wait_for": lambda: asyncio.wait_for(python_coro(9), 1),
}
EXPECTED = [1, 2, 3, 4, 5, ("a", "b", 6), 7, 8, 9]


def _done_future(value):
    fut = asyncio.get_running_loop().create_future()
    fut.set_result(value)
    return fut


@pytest.mark.asyncio
@pytest.mark.parametrize("depth", [0, 1, 4])
@pytest.mark.parametrize("kind,expected", list(zip(AWAITABLES, EXPECTED)))
async def test_wait_on_any_awaitable(kind, expected, depth):
    awaitable = AWAITABLES[kind]()
    if depth == 0:
        assert await m.await_value(awaitable) == expected
    else:
        assert await m.nested(awaitable, depth) == expected


@pytest.mark.asyncio
async def test_awaits_that_complete_at_once_keep_the_stack_flat():
    # A million hand-overs between C++ coroutines without one suspension: each
    # must return to the driver, not nest on the machine stack (unoptimised
    # builds do not turn the transfer into a tail call).
    done = asyncio.get_running_loop().create_future()
    done.set_result(1)
    assert await m.count_sync_awaits(1_000_000, done) == 1_000_000


@pytest.mark.asyncio
async def test_tasks_built_from_temporaries_inside_await():
    assert await m.temporaries(python_coro("d")) == "abcd-z"


@pytest.mark.asyncio
async def test_wait_on_non_awaitable_raises_type_error():
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        await m.await_value(42)


# --- exceptions --------------------------------------------------------------


class Marker(Exception):
    pass


async def raising(box):
    await asyncio.sleep(0)
    box.append(Marker("from python"))
    raise box[-1]


@pytest.mark.asyncio
@pytest.mark.parametrize("depth", [0, 1, 3])
async def test_python_exception_crosses_cpp_unchanged(depth):
    box = []
    coro = raising(box)
    with pytest.raises(Marker) as info:
        if depth == 0:
            await m.await_value(coro)
        else:
            await m.nested(coro, depth)
    assert info.value is box[0]
    frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "raising" in frames  # the frame that raised is still on the traceback


@pytest.mark.asyncio
async def test_failed_future_raises_its_exception_object():
    exc = Marker("from future")
    with pytest.raises(Marker) as info:
        await m.nested(later(None, exc=exc), 2)
    assert info.value is exc


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "factory,exc_type,text",
    [
        (lambda: m.raise_value_error("bad value"), ValueError, "bad value"),
        (lambda: m.raise_cpp("registered"), m.CppError, "registered"),
        (lambda: m.raise_std(), IndexError, "index out of range"),
    ],
)
async def test_cpp_exceptions_are_translated(factory, exc_type, text):
    with pytest.raises(exc_type, match=text):
        await factory()


@pytest.mark.asyncio
async def test_cpp_catches_python_exceptions_at_the_await():
    assert await m.catch_from(raising([])) == ("Marker", "from python", False)
    fut = later(None, delay=10)
    asyncio.get_running_loop().call_later(0.01, fut.cancel)
    assert await m.catch_from(fut) == ("CancelledError", "", True)


async def raise_stop_iteration():
    await asyncio.sleep(0)
    raise StopIteration


@pytest.mark.asyncio
async def test_stop_iteration_escaping_becomes_runtime_error():
    # As in Python: a coroutine must not leak StopIteration to its awaiter.
    async def wrapper():
        return await m.await_value(raise_stop_iteration())

    with pytest.raises(RuntimeError):
        await wrapper()


# --- cancellation --------------------------------------------------------------


def _held_lock():
    lock = asyncio.Lock()
    lock._locked = True  # held by "someone else"
    return lock


SUSPENSIONS = {
    "wait": lambda: later(None, delay=10),
    "nested": lambda: later(None, delay=10),
    "sleep": lambda: 10.0,
    "sleep0": lambda: None,
    "lock": _held_lock,
    "event": asyncio.Event,
}


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", list(SUSPENSIONS))
async def test_cancel_at_each_kind_of_await_unwinds_guards(kind):
    arg = SUSPENSIONS[kind]()
    base = m.live_guards()
    task = asyncio.create_task(m.guarded_at(kind, arg))
    for _ in range(3):
        await asyncio.sleep(0)
    assert m.live_guards() > base  # suspended inside, guard alive
    task.cancel("stop it")
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert m.live_guards() == base
    if kind == "lock":
        assert arg.locked() and not arg._waiters  # still the other holder's, no waiter left
    if kind in ("wait", "nested"):
        assert arg.cancelled()  # the loop cancels what the coroutine waited on


@pytest.mark.asyncio
async def test_wait_for_timeout_cancels_cpp_coroutine():
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(m.guarded_at("sleep", 10.0), 0.01)
    with pytest.raises(asyncio.TimeoutError):
        await m.wait_for(asyncio.sleep(10), 0.01)
    assert await m.wait_for(python_coro(3), 1.0) == 3


@pytest.mark.asyncio
async def test_create_task_from_cpp():
    assert await m.task_of_nested(0.001, 3) == 3
    task = asyncio.create_task(m.sleep_then(0.001, 4), name="t")
    assert "sleep_then" in repr(task)
    assert await task == 4


@pytest.mark.asyncio
@pytest.mark.parametrize("cancel_in", ["pause", "busy"])
async def test_interruptible_wait_inside_uncancellable_section(cancel_in):
    log = []
    busy = lambda: asyncio.sleep(0.02)  # noqa: E731
    task = asyncio.create_task(m.guarded_retry(log, busy, 10.0))
    await asyncio.sleep(0.03 if cancel_in == "pause" else 0.005)
    loop = asyncio.get_running_loop()
    start = loop.time()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The busy part always completes; the pause gives way at once.
    assert log == [0]
    assert loop.time() - start < 0.5


async def _awaits(aw):
    return await aw


@pytest.mark.asyncio
@pytest.mark.parametrize("inner", ["an interruptible pause", "a section before its commit"])
async def test_a_committed_section_lets_a_cancellation_in_only_at_an_interruptible_wait_at_any_depth(inner):
    # Python code inside a section committed from its start awaits another section,
    # which runs in a task of its own.
    loop = asyncio.get_running_loop()
    log = []
    fut = loop.create_future()
    if inner == "an interruptible pause":
        section = m.guarded_retry(log, lambda: asyncio.sleep(0.02), 10.0)
    else:
        section = m.guarded_section("guarded before commit", fut, log)
    caller = asyncio.create_task(m.host._atomicCancellable(_awaits(section)))
    await asyncio.sleep(0.05)
    start = loop.time()
    caller.cancel()
    with pytest.raises(asyncio.CancelledError):
        await caller
    assert loop.time() - start < 0.5
    fut.set_result("answer")
    for _ in range(5):
        await asyncio.sleep(0)
    # The pause gave way; the section that had not committed was not touched.
    assert log == ([0] if inner == "an interruptible pause" else ["got answer", "end"])


# --- a cancellation that meets its answer ---------------------------------------


async def _py_section(fut, log):
    v = await fut
    log.append(f"got {v}")
    await asyncio.sleep(0)
    log.append("end")
    return v


def _section(kind, fut, log):
    if kind == "from start":
        return m.host._atomicCancellable(_py_section(fut, log))
    return m.guarded_section(kind, fut, log)


# Where the caller's cancellation lands ("cancelled") and how far the section gets.
# A section that its caller lets go runs on in its own task: its steps and the
# caller's are in no fixed order.
LET_GO = ["cancelled", "got answer", "end"]
MEETS_ANSWER = {
    "plain": ["cancelled"],
    "guarded before commit": ["cancelled"],
    "interruptible": ["cancelled"],
    "guarded": LET_GO,
    "from start": LET_GO,
    "uncancellable": ["got answer", "end", "cancelled"],
}


async def _cancel_as_answer_arrives(make, trigger, log):
    """Runs `make()` in a task whose cancellation comes in the same pass of the loop
    as the answer the section waits on; returns what the task's next awaits gave."""
    loop = asyncio.get_running_loop()
    timeouts = []

    async def caller():
        try:
            if trigger == "asyncio.timeout":
                async with asyncio.timeout(None) as cm:
                    timeouts.append(cm)
                    await make()
            else:
                await make()
        except (asyncio.CancelledError, TimeoutError):
            log.append("cancelled")
        # The awaits that follow are the caller's own: that cancellation is over.
        await asyncio.sleep(0)
        return await later("next", delay=0.001)

    task = asyncio.create_task(caller())
    for _ in range(3):
        await asyncio.sleep(0)
    return task, timeouts


@pytest.mark.asyncio
@pytest.mark.parametrize("trigger", ["task.cancel()", "asyncio.timeout"])
@pytest.mark.parametrize("kind", list(MEETS_ANSWER))
async def test_cancellation_in_the_pass_its_answer_arrives(kind, trigger, loop_reports):
    fut = asyncio.get_running_loop().create_future()
    log = []
    task, timeouts = await _cancel_as_answer_arrives(lambda: _section(kind, fut, log), trigger, log)
    assert log == [] and not task.done()
    if trigger == "asyncio.timeout":
        timeouts[0].reschedule(asyncio.get_running_loop().time() - 1)  # cancels first in the next pass
        fut.set_result("answer")
    else:
        fut.set_result("answer")
        assert task.cancel()
    assert await asyncio.wait_for(task, 1) == "next"
    for _ in range(5):
        await asyncio.sleep(0)
    if MEETS_ANSWER[kind] is LET_GO:
        assert "cancelled" in log and [e for e in log if e != "cancelled"] == ["got answer", "end"]
    else:
        assert log == MEETS_ANSWER[kind]
    assert loop_reports == []


@pytest.mark.asyncio
async def test_a_section_whose_task_cannot_be_made_fails_before_it_runs(loop_reports):
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    log = []
    task = asyncio.create_task(m.guarded_section("guarded", fut, log))

    def refuse(loop, coro, **kwargs):
        raise MemoryError("no task for you")

    loop.set_task_factory(refuse)
    try:
        with pytest.raises(MemoryError, match="no task for you"):
            await task
    finally:
        loop.set_task_factory(None)
    assert log == [] and not fut.done() and loop_reports == []


@pytest.mark.asyncio
@pytest.mark.parametrize("by_hand", ["send", "throw", "close"])
async def test_a_coroutine_driven_by_hand_leaves_a_task_that_can_end(by_hand, loop_reports):
    fut = asyncio.get_running_loop().create_future()
    log = []
    coro = m.guarded_section("guarded", fut, log)
    task = asyncio.create_task(coro)
    for _ in range(3):
        await asyncio.sleep(0)
    try:
        if by_hand == "send":
            coro.send(None)
        elif by_hand == "throw":
            coro.throw(LookupError("by hand"))
        else:
            coro.close()
    except (LookupError, RuntimeError):
        pass
    task.cancel()
    await asyncio.wait([task], timeout=1)
    assert task.done()
    assert task.cancelled() or isinstance(task.exception(), RuntimeError)
    fut.set_result("late")  # a section moved on by the cancel may end now
    for _ in range(5):
        await asyncio.sleep(0)
    assert loop_reports == []


@pytest.mark.asyncio
async def test_cancelling_a_detached_sections_own_task_ends_it_at_once(loop_reports):
    fut = asyncio.get_running_loop().create_future()
    log = []
    task = asyncio.create_task(m.guarded_section("guarded", fut, log))
    for _ in range(3):
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    (background,) = asyncio.all_tasks() - {asyncio.current_task()}
    background.cancel()  # what asyncio.run() does to every task left when main() returns
    await asyncio.wait([background], timeout=1)
    assert background.cancelled() and fut.cancelled() and log == []
    assert loop_reports == []


# --- the coroutine protocol, driven by hand ----------------------------------


@pytest.mark.asyncio
async def test_close_suspended_coroutine_raises_generator_exit_inside():
    fut = asyncio.get_running_loop().create_future()
    coro = m.guarded_at("nested", fut)
    assert coro.send(None) is fut  # the future itself goes to the loop
    assert coro.cr_await is fut
    assert m.live_guards() >= 4  # guarded_at plus three nested frames
    coro.close()
    coro.close()  # a second close does nothing
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)
    fut.cancel()


@pytest.mark.asyncio
async def test_close_closes_the_inner_python_iterator():
    closed = []

    async def inner():
        try:
            await asyncio.sleep(10)
        finally:
            closed.append(True)

    coro = m.nested(inner(), 2)
    coro.send(None)
    coro.close()
    assert closed == [True]


@pytest.mark.asyncio
async def test_coroutine_ignoring_generator_exit():
    fut = asyncio.get_running_loop().create_future()
    coro = m.stubborn(fut)
    coro.send(None)
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        coro.close()
    coro.close()  # the second GeneratorExit ends it
    fut.cancel()


@pytest.mark.asyncio
async def test_protocol_errors():
    coro = m.answer()
    with pytest.raises(TypeError, match="non-None"):
        coro.send(1)
    with pytest.raises(KeyError):
        coro.throw(KeyError("thrown before start"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    coro = m.answer()
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == 42
    # Finished: what is thrown in is not raised back, as for a Python coroutine.
    async def one():
        return 1

    for finished in (coro, one()):
        if finished is not coro:
            with pytest.raises(StopIteration):
                finished.send(None)
        with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
            finished.throw(KeyError("after its end"))
        finished.close()

    with pytest.raises(TypeError):
        m.Coroutine()


@pytest.mark.asyncio
async def test_throw_forms_reach_the_await():
    for args in [(Marker("x"),), (Marker,), (Marker, Marker("y")), (Marker, "z")]:
        coro = m.catch_from(later(None, delay=10))
        fut = coro.send(None)
        with pytest.raises(StopIteration) as info:
            coro.throw(*args)
        assert info.value.value[0] == "Marker"
        fut.cancel()


def test_an_interrupt_met_where_no_coroutine_can_raise_it_leaves_the_run_from_the_next_step():
    # A suspended coroutine that holds a lock is dropped by a loop callback, and a
    # KeyboardInterrupt lands in the lock's release: no coroutine of its own is left to
    # raise it, so the next C++ coroutine that steps in that run does.
    loop = asyncio.new_event_loop()
    try:
        lock = asyncio.Lock()
        holder = [m.under_lock(lock, loop.create_future())]
        holder[0].send(None)  # holds the lock, waits on the future
        release = type(lock).release.__code__

        def interruptRelease(frame, event, arg):
            if event == "call" and frame.f_code is release:
                sys.settrace(None)
                raise KeyboardInterrupt
            return None

        def drop():
            sys.settrace(interruptRelease)
            holder.clear()

        loop.call_soon(drop)
        try:
            with pytest.raises(KeyboardInterrupt):
                loop.run_until_complete(m.count_sleeps(10))
        finally:
            sys.settrace(None)
        assert not lock.locked()
    finally:
        loop.close()


def test_dropped_coroutines_leave_nothing_behind():
    # Never started: closed silently (no "never awaited" warning: warnings are errors here).
    m.guarded_at("sleep", 1.0)
    # Started and dropped while suspended: closed, guards unwound.
    loop = asyncio.new_event_loop()
    try:
        fut = loop.create_future()
        coro = m.guarded_at("wait", fut)
        coro.send(None)
        assert m.live_guards() == 1
        del coro
        gc.collect()
        assert m.live_guards() == 0
    finally:
        loop.close()


@pytest.mark.asyncio
async def test_coroutine_keeps_its_owner_alive():
    owner = m.Owner()
    ref = weakref.ref(owner)
    fut = later(None, delay=0.01)
    coro = owner.get(fut)
    del owner
    gc.collect()
    assert ref() is not None
    assert await coro == 7
    del coro
    gc.collect()
    assert ref() is None


@pytest.mark.asyncio
async def test_reference_cycle_through_owner_is_collected():
    owner = m.Owner()
    ref = weakref.ref(owner)
    fut = asyncio.get_running_loop().create_future()
    owner.coro = owner.get(fut)  # owner -> coroutine -> owner
    owner.coro.send(None)
    del owner
    gc.collect()
    assert ref() is None
    fut.cancel()


# --- wrappers --------------------------------------------------------------------


@pytest.mark.asyncio
async def test_lock_guard_releases_on_exception_and_cancellation():
    lock = asyncio.Lock()
    with pytest.raises(Marker):
        await m.under_lock(lock, raising([]))
    assert not lock.locked()

    task = asyncio.create_task(m.under_lock(lock, later(None, delay=10)))
    await asyncio.sleep(0.001)
    assert lock.locked()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not lock.locked()
    assert await m.guarded_at("lock", lock) is True  # locked() seen while held
    assert not lock.locked()


@pytest.mark.asyncio
async def test_lock_serialises_waiters_in_order():
    lock = asyncio.Lock()
    order = []

    async def step(name, delay):
        await asyncio.sleep(delay)
        order.append(name)

    await asyncio.gather(*(m.under_lock(lock, step(i, 0.002 * (3 - i))) for i in range(3)))
    assert order == [0, 1, 2]


@pytest.mark.asyncio
async def test_event_wrapper():
    assert await m.set_and_wait(asyncio.Event()) is True
    ev = asyncio.Event()
    task = asyncio.create_task(m.guarded_at("event", ev))
    await asyncio.sleep(0)
    assert not task.done()
    ev.set()
    assert await task is True


# --- streams -----------------------------------------------------------------------


@pytest_asyncio.fixture
async def server():
    """An asyncio server that runs `server.script(reader, writer)` per connection."""

    class Server:
        script = None

    srv = Server()
    handlers = []

    async def handle(reader, writer):
        handlers.append(asyncio.current_task())
        try:
            await srv.script(reader, writer)
        finally:
            writer.close()

    s = await asyncio.start_server(handle, "127.0.0.1", 0)
    srv.port = s.sockets[0].getsockname()[1]
    yield srv
    s.close()
    await s.wait_closed()
    await asyncio.wait_for(asyncio.gather(*handlers, return_exceptions=True), 5)


@pytest.mark.asyncio
async def test_stream_round_trip(server):
    async def echo(reader, writer):
        writer.write(await reader.readexactly(5))
        await writer.drain()
        await reader.read()

    server.script = echo
    assert await m.exchange("127.0.0.1", server.port, b"hello", 5) == b"hello"


@pytest.mark.asyncio
async def test_read_exactly_waits_for_pieces(server):
    async def pieces(reader, writer):
        for chunk in (b"0123456789", b"abcdefghij"):
            writer.write(chunk)
            await writer.drain()
            await asyncio.sleep(0.01)

    server.script = pieces
    assert await m.read_only("127.0.0.1", server.port, 20) == b"0123456789abcdefghij"


@pytest.mark.asyncio
async def test_read_exactly_at_end_of_stream(server):
    async def short(reader, writer):
        writer.write(b"abc")
        await writer.drain()

    server.script = short
    with pytest.raises(asyncio.IncompleteReadError) as info:
        await m.read_only("127.0.0.1", server.port, 10)
    assert info.value.partial == b"abc"


@pytest.mark.asyncio
async def test_open_connection_refused():
    s = await asyncio.start_server(lambda r, w: None, "127.0.0.1", 0)
    port = s.sockets[0].getsockname()[1]
    s.close()
    await s.wait_closed()
    with pytest.raises(ConnectionRefusedError):
        await m.read_only("127.0.0.1", port, 1)


@pytest.mark.asyncio
async def test_a_second_await_is_refused_and_leaves_the_first_alone():
    fut = asyncio.get_running_loop().create_future()
    coro = m.nested(fut, 2)
    first = asyncio.create_task(coro)
    await asyncio.sleep(0)
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        await coro
    fut.set_result(7)
    assert await asyncio.wait_for(first, 1) == 7
