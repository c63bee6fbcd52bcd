"""Host utility services: change signal, background-task wrapper, cancellation guard,
exception text."""

import asyncio
import ctypes
import gc
import time
import weakref
import logging
import struct

import pytest

from tavik_testing import aio_testmod as m

host = m.host


# --- Signal ---------------------------------------------------------------------


def test_signal_calls_slots_in_connection_order_at_every_emit():
    sig = host.Signal()
    calls = []
    sig.connect(lambda: calls.append("a"))
    sig.connect(lambda: calls.append("b"))
    sig.emit()
    sig.emit()
    m.emit_cpp(sig, 2)  # the C++ emit() reaches the same slots
    assert calls == ["a", "b"] * 4


def test_signal_duplicates_and_disconnect():
    sig = host.Signal()
    calls = []

    class Listener:
        def on(self):
            calls.append("method")

    listener = Listener()
    slot = lambda: calls.append("f")  # noqa: E731
    sig.connect(slot)
    sig.connect(slot)
    sig.connect(listener.on)
    sig.emit()
    assert calls == ["f", "f", "method"]

    calls.clear()
    sig.disconnect(slot)  # removes one of the two connections
    sig.disconnect(listener.on)  # an equal bound method, not the same object
    sig.emit()
    assert calls == ["f"]

    with pytest.raises(ValueError, match="not connected"):
        sig.disconnect(listener.on)
    sig.disconnect()  # all
    sig.emit()
    assert calls == ["f"] and len(sig) == 0


def test_signal_rejects_non_callable():
    with pytest.raises(TypeError):
        host.Signal().connect(42)


def test_signal_slot_error_propagates_and_stops_the_emission():
    sig = host.Signal()
    calls = []

    def bad():
        raise KeyError("slot failed")

    sig.connect(lambda: calls.append(1))
    sig.connect(bad)
    sig.connect(lambda: calls.append(3))
    with pytest.raises(KeyError, match="slot failed"):
        sig.emit()
    assert calls == [1]


def test_signal_changes_during_emit_apply_to_the_next_emission():
    sig = host.Signal()
    calls = []

    def late():
        calls.append("late")

    def first():
        calls.append("first")
        sig.connect(late)
        sig.disconnect(first)

    sig.connect(first)
    sig.emit()
    assert calls == ["first"]
    sig.emit()
    assert calls == ["first", "late"]


def test_a_signal_connected_to_its_owners_method_is_collected():
    class Owner:
        def __init__(self):
            self.changed = host.Signal()
            self.changed.connect(self.onChange)

        def onChange(self):
            pass

    gone = weakref.ref(Owner())
    gc.collect()
    assert gone() is None


def test_a_subclass_constructs_while_the_collector_runs_at_every_allocation():
    # Its first object is tracked before pybind11 has laid it out.
    class Changed(host.Signal):
        pass

    threshold = gc.get_threshold()
    gc.set_threshold(1)
    try:
        assert len(Changed()) == 0
    finally:
        gc.set_threshold(*threshold)


def test_signal_passes_arguments():
    sig = host.Signal()
    got = []
    sig.connect(lambda *a, **k: got.append((a, k)))
    sig.emit(1, x=2)
    assert got == [((1,), {"x": 2})]


# --- background-task wrapper ----------------------------------------------------------


async def boom():
    await asyncio.sleep(0)
    raise ValueError("bad thing")


def not_a_coroutine_function():
    raise LookupError("raised by the call")


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "fn,name,text",
    [
        (boom, "boom", "ValueError: bad thing"),
        (not_a_coroutine_function, "not_a_coroutine_function", "LookupError: raised by the call"),
    ],
)
async def test_wrapper_logs_escaping_exception_and_ends(caplog, fn, name, text):
    logger = logging.getLogger("tavik.test.host")
    task = asyncio.create_task(host.asyncTryAndLogExceptionOnError(fn, logger))
    assert await task is None  # the task ends normally: the error reaches nobody else
    [record] = [r for r in caplog.records if r.name == "tavik.test.host"]
    assert record.levelno == logging.ERROR
    assert record.getMessage() == f"Exception in background task {name}: {text}"
    assert record.exc_info[1].__traceback__ is not None


@pytest.mark.asyncio
async def test_wrapper_default_logger_is_the_function_module(caplog):
    await host.asyncTryAndLogExceptionOnError(boom)
    assert [r.name for r in caplog.records] == [__name__]


@pytest.mark.asyncio
async def test_wrapper_lets_cancellation_through(caplog):
    started = asyncio.Event()

    async def forever():
        started.set()
        await asyncio.sleep(10)

    task = asyncio.create_task(host.asyncTryAndLogExceptionOnError(forever))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert not caplog.records


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "kind,logged",
    [
        ("python", "ValueError: bad value"),
        ("cpp", "tavik_testing.aio_testmod.CppError: cpp failure"),
        ("none", None),
    ],
)
async def test_wrapper_on_cpp_tasks(caplog, kind, logged):
    logger = logging.getLogger("tavik.test.cpp")
    await m.logged_failure(kind, logger)
    messages = [r.getMessage() for r in caplog.records]
    assert messages == ([f"Exception in background task failLater: {logged}"] if logged else [])


@pytest.mark.asyncio
async def test_wrapper_on_cpp_task_passes_cancellation(caplog):
    with pytest.raises(asyncio.CancelledError):
        await m.logged_failure("cancel", logging.getLogger("tavik.test.cpp"))
    assert not caplog.records


# --- cancellation guard -------------------------------------------------------------


class Exchange:
    """Stands for the guarded exchange: records when it starts and finishes."""

    def __init__(self):
        self.log = []

    async def run(self, delay=0.02, result="reply", exc=None):
        self.log.append("start")
        await asyncio.sleep(delay)
        self.log.append("end")
        if exc is not None:
            raise exc
        return result


async def cancel_midway(awaitable, times=1):
    """Cancels the task awaiting `awaitable` once it is under way; returns the
    task and how long its caller waited for the CancelledError."""
    task = asyncio.create_task(awaitable)
    for _ in range(3):
        await asyncio.sleep(0)
    loop = asyncio.get_running_loop()
    start = loop.time()
    for _ in range(times):
        task.cancel()
        await asyncio.sleep(0)
    with pytest.raises(asyncio.CancelledError):
        await task
    return task, loop.time() - start


@pytest.mark.asyncio
@pytest.mark.parametrize("times", [1, 3])
@pytest.mark.parametrize("exc", [None, RuntimeError("ACK error: x")])
async def test_guard_hands_the_cancel_over_at_once_and_finishes_in_the_background(times, exc):
    ex = Exchange()
    task, waited = await cancel_midway(host._atomicCancellable(ex.run(delay=0.2, exc=exc)), times)
    assert task.cancelled() and waited < 0.1
    assert ex.log == ["start"]
    await asyncio.sleep(0.3)
    assert ex.log == ["start", "end"]  # ran to its end, its outcome dropped


@pytest.mark.asyncio
async def test_guard_never_cancels_what_the_exchange_waits_on():
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    seen = []

    async def exchange():
        seen.append(await fut)  # e.g. the reader's wait for the reply bytes
        await asyncio.sleep(0)  # bare yields go on too
        seen.append("after")

    task = asyncio.create_task(host._atomicCancellable(exchange()))
    await asyncio.sleep(0)
    assert "<section of <Task" in repr(task)  # the loop waits on a proxy of the section's task
    assert task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 0.1)
    assert not fut.cancelled() and seen == []
    fut.set_result("reply")
    for _ in range(5):
        await asyncio.sleep(0)
    assert seen == ["reply", "after"]


@pytest.mark.asyncio
async def test_guard_lets_its_caller_go_at_once_also_across_bare_yields():
    passes = []

    async def spin():
        for i in range(20):
            await asyncio.sleep(0)
            passes.append(i)

    await cancel_midway(host._atomicCancellable(spin()), times=2)
    assert len(passes) < 20  # the caller did not wait for the section
    for _ in range(25):
        await asyncio.sleep(0)
    assert passes == list(range(20))


@pytest.mark.asyncio
async def test_guard_cancel_by_hand_moves_the_rest_to_a_task():
    fut = asyncio.get_running_loop().create_future()
    coro = host._atomicCancellable(fut)
    proxy = coro.send(None)
    assert proxy.get_loop() is asyncio.get_running_loop() and not proxy.done()
    assert proxy.cancel() is True and proxy.done() and proxy.cancelled()
    with pytest.raises(asyncio.CancelledError, match="held"):
        coro.throw(asyncio.CancelledError("held"))
    assert not fut.done()  # the future itself is left alone
    fut.set_result(1)
    await asyncio.sleep(0)


def clearedByTheCollector(obj):
    """Calls the type's tp_clear, as the collector does to an object of a cycle it frees."""
    getSlot = ctypes.pythonapi.PyType_GetSlot
    getSlot.restype, getSlot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    clear = getSlot(type(obj), 51)  # Py_tp_clear
    assert ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object)(clear)(obj) == 0


@pytest.mark.asyncio
async def test_a_cleared_section_proxy_reports_itself_as_a_cleared_future_does():
    fut = asyncio.get_running_loop().create_future()
    coro = host._atomicCancellable(fut)
    proxy = coro.send(None)
    clearedByTheCollector(proxy)
    for use in (repr, lambda p: p.cancel(), lambda p: p.add_done_callback(print), lambda p: p.done(),
                lambda p: p.result(), lambda p: p.get_loop()):
        with pytest.raises(RuntimeError, match="^Future object is not initialized.$"):
            use(proxy)
    coro.close()  # the caller leaves; the section runs on in its task
    fut.set_result(1)
    await asyncio.sleep(0)


@pytest.mark.asyncio
async def test_a_wakeup_that_cannot_be_scheduled_stays_on_the_section_task():
    # Driven by hand: two wakeups wait on the proxy of the section's task, and the
    # loop cannot schedule the second when the caller lets the section go.
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    coro = host._atomicCancellable(fut)
    proxy = coro.send(None)
    woken = []
    first = lambda f: woken.append(("first", f))  # noqa: E731
    late = lambda f: woken.append(("late", f))  # noqa: E731
    proxy.add_done_callback(first)
    proxy.add_done_callback(late)
    callSoon = loop.call_soon

    def refuseLate(callback, *args, **kw):
        if callback is late:
            raise MemoryError("no room")
        return callSoon(callback, *args, **kw)

    loop.call_soon = refuseLate
    try:
        with pytest.raises(MemoryError):
            proxy.cancel()
    finally:
        del loop.call_soon
    await asyncio.sleep(0)
    assert woken == [("first", proxy)]  # let go: called with the proxy, whose result is CancelledError
    coro.close()
    fut.set_result(1)
    for _ in range(3):
        await asyncio.sleep(0)
    assert len(woken) == 2 and woken[1][0] == "late" and woken[1][1].done()  # at the section's end


@pytest.mark.asyncio
async def test_nested_guards_go_on_as_one():
    log = []

    async def inner():
        await asyncio.sleep(0.01)
        log.append("inner")

    async def outer():
        await host._atomicCancellable(inner())
        log.append("between")  # still inside the outer guard
        await asyncio.sleep(0.01)
        log.append("outer")

    await cancel_midway(host._atomicCancellable(outer()))
    assert log == []
    await asyncio.sleep(0.05)
    assert log == ["inner", "between", "outer"]


@pytest.mark.asyncio
async def test_cancel_after_the_guard_acts_normally():
    log = []

    async def caller():
        await host._atomicCancellable(Exchange().run(delay=0))
        log.append("guard done")
        await asyncio.sleep(10)
        log.append("not reached")

    task = asyncio.create_task(caller())
    await asyncio.sleep(0.005)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["guard done"]


@pytest.mark.asyncio
async def test_guard_under_asyncio_timeout():
    ex = Exchange()
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.005):
            await host._atomicCancellable(ex.run(delay=0.02))
    assert ex.log == ["start"]
    await asyncio.sleep(0.05)
    assert ex.log == ["start", "end"]


@pytest.mark.asyncio
async def test_guard_passes_result_and_exceptions_unchanged():
    ex = Exchange()
    assert await host._atomicCancellable(ex.run(delay=0)) == "reply"
    err = LookupError("out of reach")
    with pytest.raises(LookupError) as info:
        await host._atomicCancellable(ex.run(delay=0, exc=err))
    assert info.value is err


@pytest.mark.asyncio
async def test_guard_under_wait_for_times_out_at_once():
    ex = Exchange()
    start = time.monotonic()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(host._atomicCancellable(ex.run(delay=0.2)), 0.005)
    assert time.monotonic() - start < 0.1 and ex.log == ["start"]
    await asyncio.sleep(0.3)
    assert ex.log == ["start", "end"]


@pytest.mark.asyncio
async def test_guard_decorator_on_methods():
    class Client:
        def __init__(self):
            self.ex = Exchange()

        @host.asyncAtomicCancellable
        async def exchange(self, writeMsg, doExpectAck=True, readMsg=None):
            await self.ex.run(delay=0.01)
            return (writeMsg, doExpectAck, readMsg)

    client = Client()
    assert Client.exchange.__name__ == "exchange"
    assert await client.exchange(writeMsg=1, readMsg=2) == (1, True, 2)
    await cancel_midway(client.exchange(writeMsg=3))
    await asyncio.sleep(0.05)
    assert client.ex.log == ["start", "end", "start", "end"]


@pytest.mark.asyncio
async def test_guard_from_cpp_keeps_typed_result():
    log = []
    assert await m.atomic_sleep_then(0.001, 5, log) == (5, 1)
    task = asyncio.create_task(m.atomic_sleep_then(0.02, 6, log))
    await asyncio.sleep(0.005)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["inner done"]  # only the completed call got past the guard


# --- exceptionToStr ---------------------------------------------------------------------


def _struct_error():
    try:
        struct.unpack(">I", b"\x00")
    except struct.error as e:
        return e


class Nested:
    class InnerError(RuntimeError):
        pass


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize(
    "exc,text",
    [
        (ValueError("bad"), "ValueError: bad"),
        (RuntimeError(), "RuntimeError"),
        (_struct_error(), "struct.error: unpack requires a buffer of 4 bytes"),
        (Nested.InnerError("x"), f"{__name__}.Nested.InnerError: x"),
        (KeyError("k"), "KeyError: 'k'"),
        (Unprintable(), f"{__name__}.Unprintable: <exception str() failed>"),
    ],
)
def test_exception_to_str(exc, text):
    assert host.exceptionToStr(exc) == text
