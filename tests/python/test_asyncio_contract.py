"""What the bridge (src/aio/) relies on in asyncio, pinned on plain asyncio objects.

src/aio/README.md lists these behaviours of CPython 3.11's Task and Future and of the event
loops. Each test runs on asyncio's own loop and on uvloop and is named after the behaviour, so
that an interpreter or uvloop update that changes one fails under its name.
"""
import asyncio
import contextvars
import sys

import pytest
import uvloop


LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}


@pytest.fixture(params=list(LOOPS))
def loopFactory(request):
    return LOOPS[request.param]


@pytest.fixture
def event_loop(loopFactory):
    loop = loopFactory()
    yield loop
    loop.close()


async def passes(n):
    for _ in range(n):
        await asyncio.sleep(0)


async def outcomeOf(awaitable):
    """What awaiting `awaitable` gives the coroutine; a CancelledError is caught to be seen."""
    try:
        return "returned", await awaitable
    except BaseException as e:
        return "raised", e


class Awaited:
    """A future-like object as a task sees it: records what the task calls on it. Its
    callbacks run when the test calls wake(); result() then returns `value` or raises `raises`.
    Awaiting it yields it and then takes result(), as Future.__await__ does."""

    def __init__(self, loop, acceptsCancel=True):
        self.loop = loop
        self.acceptsCancel = acceptsCancel
        self.calls = []
        self.callbacks = []
        self.value = "the result"
        self.raises = None
        self._asyncio_future_blocking = False

    def __await__(self):
        self._asyncio_future_blocking = True
        self.sent = yield self
        return self.result()

    def get_loop(self):
        self.calls.append("get_loop")
        return self.loop

    def add_done_callback(self, callback, *, context=None):
        self.calls.append(("add_done_callback", context))
        self.callbacks.append((callback, context))

    def remove_done_callback(self, callback):
        self.calls.append("remove_done_callback")
        return 0

    def cancel(self, msg=None):
        self.calls.append(("cancel", msg))
        return self.acceptsCancel

    def done(self):
        return False

    def cancelled(self):
        return False

    def result(self):
        self.calls.append("result")
        if self.raises is not None:
            raise self.raises
        return self.value

    def exception(self):
        return self.raises

    def wake(self):
        for callback, context in self.callbacks:
            self.loop.call_soon(callback, self, context=context)


# --- a task and the future-like object it waits on ----------------------------------------


@pytest.mark.asyncio
async def test_task_clears_blocking_checks_the_loop_and_registers_its_wakeup_in_its_context(event_loop):
    awaited = Awaited(event_loop)
    context = contextvars.Context()
    task = asyncio.create_task(outcomeOf(awaited), context=context)
    await passes(1)
    assert awaited._asyncio_future_blocking is False
    assert awaited.calls == ["get_loop", ("add_done_callback", context)]
    awaited.wake()
    assert await task == ("returned", "the result")


@pytest.mark.asyncio
async def test_task_throws_runtimeerror_in_for_an_object_of_another_loop(event_loop):
    other = asyncio.new_event_loop()
    try:
        awaited = Awaited(other)
        kind, error = await asyncio.create_task(outcomeOf(awaited))
    finally:
        other.close()
    assert kind == "raised" and isinstance(error, RuntimeError)
    assert "attached to a different loop" in str(error)
    assert awaited.calls == ["get_loop"]  # no wakeup registered


@pytest.mark.asyncio
@pytest.mark.parametrize("cancelledResult", [True, False], ids=["result_cancelled", "result_value"])
async def test_task_cancel_calls_cancel_on_the_awaited_object_and_if_accepted_only_waits(
        event_loop, cancelledResult):
    awaited = Awaited(event_loop, acceptsCancel=True)
    task = asyncio.create_task(outcomeOf(awaited))
    await passes(1)
    assert task.cancel("why") is True
    assert awaited.calls[-1] == ("cancel", "why")
    await passes(3)
    assert not task.done()  # until the object's callbacks run
    if cancelledResult:
        awaited.raises = asyncio.CancelledError("the object's")
    awaited.wake()
    # The task marked nothing of its own: the coroutine gets what result() gives.
    assert await task == (("raised", awaited.raises) if cancelledResult else ("returned", "the result"))


@pytest.mark.asyncio
async def test_task_cancel_declined_by_the_awaited_object_is_thrown_in_at_the_next_step(event_loop):
    awaited = Awaited(event_loop, acceptsCancel=False)
    task = asyncio.create_task(outcomeOf(awaited))
    await passes(1)
    assert task.cancel("why") is True
    assert awaited.calls[-1] == ("cancel", "why")
    await passes(3)
    assert not task.done()  # the next step is the wakeup
    awaited.wake()
    kind, error = await task
    assert kind == "raised" and type(error) is asyncio.CancelledError and error.args == ("why",)
    assert awaited.calls[-1] == "result"  # called, its value not delivered


@pytest.mark.asyncio
@pytest.mark.parametrize("raised", [None, ValueError("bad"), asyncio.CancelledError("from result")],
                         ids=["value", "error", "cancelled"])
async def test_task_wakeup_throws_what_result_raises_into_the_coroutine_or_sends_none(event_loop, raised):
    awaited = Awaited(event_loop)
    awaited.raises = raised
    task = asyncio.create_task(outcomeOf(awaited))
    await passes(1)
    awaited.wake()
    outcome = await task
    if raised is None:
        # The value is not sent in: the awaiting iterator takes result() itself.
        assert outcome == ("returned", "the result") and awaited.sent is None
        assert awaited.calls[-2:] == ["result", "result"]
    else:
        assert outcome[0] == "raised" and outcome[1] is raised
        assert awaited.calls[-1] == "result"


# --- futures ------------------------------------------------------------------------------


VAR = contextvars.ContextVar("VAR", default="the loop's")


@pytest.mark.asyncio
@pytest.mark.parametrize("added", ["before_set_result", "after_set_result"])
async def test_done_future_schedules_its_callbacks_with_call_soon_in_the_given_context(event_loop, added):
    future = event_loop.create_future()
    order = []
    context = contextvars.Context()
    context.run(VAR.set, "given")

    def callback(f):
        order.append(("callback", VAR.get()))

    if added == "before_set_result":
        future.add_done_callback(callback, context=context)
    event_loop.call_soon(order.append, "scheduled before")
    if added == "before_set_result":
        future.set_result(1)
    else:
        future.set_result(1)
        future.add_done_callback(callback, context=context)
    event_loop.call_soon(order.append, "scheduled after")
    assert order == []  # not at once
    await passes(1)
    assert order == ["scheduled before", ("callback", "given"), "scheduled after"]


@pytest.mark.asyncio
async def test_cancel_of_a_done_future_returns_false_and_schedules_nothing(event_loop):
    future = event_loop.create_future()
    called = []
    future.add_done_callback(called.append)
    future.set_result(1)
    await passes(1)
    assert future.cancel() is False
    await passes(3)
    assert called == [future]
    assert not future.cancelled() and future.result() == 1


@pytest.mark.asyncio
async def test_remove_done_callback_takes_off_every_registration_and_returns_the_count(event_loop):
    future = event_loop.create_future()
    called = []

    def a(f):
        called.append("a")

    def b(f):
        called.append("b")

    future.add_done_callback(a, context=contextvars.Context())
    future.add_done_callback(b)
    future.add_done_callback(a)
    assert future.remove_done_callback(a) == 2
    assert future.remove_done_callback(a) == 0
    future.set_result(1)
    await passes(2)
    assert called == ["b"]


# --- tasks --------------------------------------------------------------------------------


@pytest.mark.asyncio
async def test_created_task_steps_first_in_a_later_pass_and_is_current_from_first_to_last_step(event_loop):
    order = []

    async def body():
        order.append(("first step", asyncio.current_task()))
        await asyncio.sleep(0)
        order.append(("a later step", asyncio.current_task()))
        try:
            await event_loop.create_future()
        finally:
            order.append(("last step", asyncio.current_task()))

    event_loop.call_soon(order.append, "scheduled before")
    task = asyncio.create_task(body())
    assert order == []  # create_task ran none of it
    await passes(1)
    assert order == ["scheduled before", ("first step", task)]
    await passes(1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert order[1:] == [("first step", task), ("a later step", task), ("last step", task)]


@pytest.mark.parametrize("exceptionType", [KeyboardInterrupt, SystemExit])
def test_keyboardinterrupt_or_systemexit_in_a_task_ends_run_until_complete_with_it(event_loop, exceptionType):
    raised = exceptionType("out")
    inner = []

    async def section():
        await asyncio.sleep(0)
        raise raised

    async def main():
        inner.append(asyncio.create_task(section()))
        await asyncio.sleep(10)

    mainTask = event_loop.create_task(main())
    with pytest.raises(exceptionType) as caught:
        event_loop.run_until_complete(mainTask)
    assert caught.value is raised
    assert not event_loop.is_running()
    assert not mainTask.done()  # the run ended in the middle of main's wait
    assert inner[0].done() and inner[0].exception() is raised
    mainTask.cancel()
    with pytest.raises(asyncio.CancelledError):
        event_loop.run_until_complete(mainTask)


def runToEnd(how, loopFactory, main):
    if how == "asyncio.run":
        # asyncio.run() of 3.11 takes its loop from the policy.
        previous = asyncio.get_event_loop_policy()
        uv = loopFactory is uvloop.new_event_loop
        asyncio.set_event_loop_policy(uvloop.EventLoopPolicy() if uv else asyncio.DefaultEventLoopPolicy())
        try:
            return asyncio.run(main())
        finally:
            asyncio.set_event_loop_policy(previous)
    runner = asyncio.Runner(loop_factory=loopFactory)
    try:
        return runner.run(main())
    finally:
        runner.close()


@pytest.mark.parametrize("how", ["asyncio.run", "Runner.close"])
def test_run_end_cancels_pending_tasks_once_waits_then_closes_async_generators_then_the_loop(
        loopFactory, how):
    events = []
    held = []  # keeps the generators from being finalised before the end of the run
    loops = []

    def closing(name):
        loop = asyncio.get_running_loop()
        events.append((name, loop is loops[0] and not loop.is_closed()))

    async def generator():
        try:
            yield 1
            yield 2
        finally:
            closing("generator closed")

    class Generatorish:
        def aclose(self):
            async def close():
                closing("registered by hand closed")
            return close()

    async def late():
        await passes(2)
        events.append(("late ran", asyncio.current_task().cancelling()))
        return "late"

    async def pending():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            events.append("pending cancelled")
            task = asyncio.create_task(late())
            held.append(task)
            await task
            events.append("pending ended")
            raise

    async def main():
        loops.append(asyncio.get_running_loop())
        g = generator()
        held.append(g)
        await g.__anext__()
        byHand = Generatorish()
        held.append(byHand)
        sys.get_asyncgen_hooks().firstiter(byHand)
        held.append(asyncio.create_task(pending()))
        await passes(1)
        events.append("main returned")

    runToEnd(how, loopFactory, main)
    assert events[:4] == ["main returned", "pending cancelled", ("late ran", 0), "pending ended"]
    # Both are closed while the loop still runs; their order is the loop's (a weak set's).
    assert sorted(events[4:]) == [("generator closed", True), ("registered by hand closed", True)]
    assert held[-1].result() == "late"  # created during the sweep: not cancelled by it
    assert loops[0].is_closed()


@pytest.mark.asyncio
async def test_task_cancel_cancels_the_task_it_awaits(event_loop):
    inner = asyncio.create_task(asyncio.Event().wait())

    async def caller():
        await inner

    outer = asyncio.create_task(caller())
    await passes(2)
    assert outer.cancel() is True
    assert inner.cancelling() == 1
    await passes(2)
    assert inner.cancelled() and outer.cancelled()


@pytest.mark.asyncio
async def test_task_counts_cancel_requests_and_uncancel_does_not_withdraw_a_pending_cancel(event_loop):
    ran = []

    async def body():
        ran.append(True)

    task = asyncio.create_task(body())
    assert task.cancelling() == 0
    assert task.cancel() is True and task.cancel() is True  # a second request is counted too
    assert task.cancelling() == 2
    assert [task.uncancel(), task.uncancel(), task.uncancel()] == [1, 0, 0]
    await passes(1)
    assert task.cancelled() and ran == []  # still thrown in at the first step
    assert task.cancel() is False and task.cancelling() == 0
