"""A guarded coroutine runs in one task from its start to its end: what it binds to its task
(time limits, task groups) bounds its own work, never the caller that was cancelled meanwhile."""
import asyncio

import pytest
import uvloop

from tavik_testing import aio_testmod as m

LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}


@pytest.fixture(params=list(LOOPS))
def event_loop(request):
    loop = LOOPS[request.param]()
    yield loop
    loop.close()


async def timeLimit(log, started):
    try:
        async with asyncio.timeout(0.1):
            await asyncio.sleep(1.0)
    except TimeoutError:
        log.append(("timed out", started()))


async def taskGroup(log, started):
    async def failLater():
        await asyncio.sleep(0.1)
        raise LookupError("child failed")

    try:
        async with asyncio.TaskGroup() as group:
            group.create_task(failLater())
            group.create_task(asyncio.sleep(1.0))
    except* LookupError:
        log.append(("group ended", started()))


async def nestedTimeLimits(log, started):
    async with asyncio.timeout(0.5):
        try:
            async with asyncio.timeout(0.1):
                await asyncio.sleep(1.0)
        except TimeoutError:
            log.append(("inner timed out", started()))
        await asyncio.sleep(0.05)
    log.append(("outer kept", started()))


# What the guarded coroutine logs, each entry no later than 0.3 s after its start.
INSIDE = {
    "asyncio.timeout": (timeLimit, ["timed out"]),
    "TaskGroup": (taskGroup, ["group ended"]),
    "nested time limits": (nestedTimeLimits, ["inner timed out", "outer kept"]),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", list(INSIDE))
async def test_what_a_guarded_coroutine_binds_to_its_task_stays_its_own(event_loop, kind):
    body, expected = INSIDE[kind]
    loop = asyncio.get_running_loop()
    start = loop.time()
    log = []
    seen = []

    @m.host.asyncAtomicCancellable
    async def guarded():
        seen.append(asyncio.current_task())
        await body(log, lambda: loop.time() - start)
        seen.append(asyncio.current_task())

    async def caller():
        try:
            await guarded()
        except asyncio.CancelledError:
            log.append(("caller cancelled", loop.time() - start))
        await asyncio.sleep(0.5)  # its own, unrelated wait: nothing of the section reaches it
        log.append(("caller slept", loop.time() - start))

    task = asyncio.create_task(caller())
    await asyncio.sleep(0.05)
    task.cancel()
    await asyncio.wait_for(task, 2)
    assert [entry for entry, _ in log] == ["caller cancelled"] + expected + ["caller slept"]
    assert all(at < 0.3 for entry, at in log if entry in expected), log
    assert len(seen) == 2 and seen[0] is seen[1] and seen[0] is not task
