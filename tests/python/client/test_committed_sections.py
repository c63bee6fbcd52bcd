"""Once an operation is under way, a cancellation of its caller lets the caller go and touches
nothing the operation still runs: its own exchanges, and the client calls of a guarded coroutine,
including those still waiting for the command lock."""
import asyncio
import sys

import pytest

from conftest import eachLoop
from fakes import GET_CONTROLLER_ID, GET_ROBOT_ID, GET_ROBOTREGS, PROTOCOL_EXT_REQUEST, ack, frame, regs, robotRegs, text16

guard = sys.modules["TavikClient.TavikClient"].asyncAtomicCancellable
pytestmark = pytest.mark.timeout(30)
event_loop = eachLoop()

LOCKED = regs("lockedStatus")


async def until(condition, timeout=5.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while not condition():
        assert loop.time() < end, "condition not reached"
        await asyncio.sleep(0)  # every pass of the loop: some states last only one


async def passes(count):
    for _ in range(count):
        await asyncio.sleep(0)


class HeldLock:
    """Holds an asyncio.Lock from a task of its own, queued behind whoever holds it now."""

    def __init__(self, lock):
        self.holding = asyncio.Event()
        self.done = asyncio.Event()

        async def hold():
            async with lock:
                self.holding.set()
                await self.done.wait()

        self.task = asyncio.create_task(hold())

    async def release(self):
        self.done.set()
        await self.task


async def connectCancelledBeforeItsHandshake(fake, makeClient):
    c = makeClient(doAutoHandshake=True)
    fake.answerHandshake()
    await until(lambda: c.isConnected)  # the constructor's own connect
    before = len(fake.requests)
    connecting = asyncio.create_task(c.connect())
    await until(c._syncCommLock.locked)  # connect opens the command channel under the lock
    held = HeldLock(c._syncCommLock)  # then its handshake waits behind this
    await held.holding.wait()
    await until(lambda: fake.asyncConnections == 2)
    await passes(20)  # enough for the next exchange to queue on the command lock
    connecting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await connecting
    await held.release()
    await until(lambda: c.isConnected)
    assert fake.requests[before:] == [PROTOCOL_EXT_REQUEST, GET_CONTROLLER_ID, GET_ROBOT_ID, GET_ROBOTREGS]
    await asyncio.wait_for(c.disconnect(), 5)
    assert not c.isConnected and c._syncWriter is None and c._asyncReader is None


async def guardedCoroutineCancelledBetweenItsCalls(fake, makeClient):
    c = makeClient()
    await asyncio.wait_for(c.connectedEvent.wait(), 5)
    fake.answerPolls(0)
    before = len(fake.requests)
    log = []
    atGate = asyncio.Event()
    gate = asyncio.get_running_loop().create_future()

    @guard
    async def twoPolls():
        await c.getRobotStatus()
        log.append("first")
        atGate.set()
        await gate
        try:
            await c.getRobotStatus()  # waits for the command lock when the caller is cancelled
        except BaseException as e:
            log.append(type(e).__name__)
            raise
        log.append("second")

    caller = asyncio.create_task(twoPolls())
    await atGate.wait()
    held = HeldLock(c._syncCommLock)
    await held.holding.wait()
    gate.set_result(None)
    await passes(20)  # enough for the next exchange to queue on the command lock
    caller.cancel()
    with pytest.raises(asyncio.CancelledError):
        await caller
    await held.release()
    await until(lambda: len(log) == 2)
    assert log == ["first", "second"]
    assert fake.requests[before:before + 2] == [GET_ROBOTREGS, GET_ROBOTREGS] and fake.unexpected == []


async def startSessionCancelledAfterItsRequest(fake, makeClient):
    c = makeClient()
    await asyncio.wait_for(c.connectedEvent.wait(), 5)
    c.notInProtectiveStopEvent.set()
    request = frame("STARTSESSION", "ARM", text16("[Orvane]"))
    fake.expect(request)  # acknowledged by hand, once the caller has gone
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(LOCKED))
    starting = asyncio.create_task(c.startSession())
    await fake.waitRequests(1)
    starting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await starting
    fake.writeRaw(ack())
    await fake.waitRequests(2)
    await until(lambda: not c._startingSessionLock.locked())
    # The lock reported by the closing poll is this client's own.
    assert c.sessionHasStarted and not c.controlIsLockedBySomeoneElse
    assert fake.requests == [request, GET_ROBOTREGS] and fake.unexpected == []


CASES = {
    "connect after its commit": connectCancelledBeforeItsHandshake,
    "a guarded coroutine with nested calls": guardedCoroutineCancelledBetweenItsCalls,
    "startSession after its request": startSessionCancelledAfterItsRequest,
}


@pytest.mark.asyncio
@pytest.mark.parametrize("case", list(CASES))
async def test_a_cancellation_after_the_commit_lets_the_caller_go_and_the_operation_finish(fake, makeClient, case):
    await CASES[case](fake, makeClient)
