"""The client against a controller that fails: every call bounded, nothing sent after its caller
gave up, never out of step, always recoverable.

Every wait here is bounded: a call still pending after HANG seconds fails its test (the fake's
connections are then cut, so that the call ends and the test can tear down).
"""
import asyncio
import logging
import os
import struct

import pytest

from fakes import (END_SESSION, GET_CONTROLLER_ID, GET_ROBOTREGS, GET_WATCHDOGPER, PROTOCOL_EXT_REQUEST, ack,
                   asyncMsg, frame, identification, regs, robotRegs, watchdogPeriod)
from hostile import Stream, closeMidFrame, oversized, resetMidFrame, rss, slow
from conftest import eachLoop, loopName
from TavikClient import TavikClient

LOGGER = "TavikClient.TavikClient"
LIMIT = 0.3          # the exchange time limit in these tests
AT_ONCE = 0.1        # "fails at once"
PROMPT = 0.05        # a caller that gives up is released within this
HANG = 3.0
MiB = 1 << 20
RSS_BOUND = 4 * MiB

STOPPED = regs("waitingForResume")  # a register that changes nothing once applied
LOCKED = regs("waitingForResume", "lockedStatus")
REPLY = robotRegs(STOPPED)
STOP = frame("STOP", "ARM")
POWER_ON = frame("POWER", "ARM", b"\x01")
CLOSED = "Command channel closed: "

pytestmark = pytest.mark.timeout(30)  # a net under the bounded waits, for a teardown that would hang
event_loop = eachLoop()


@pytest.fixture
def fake(hostileFake):
    return hostileFake


@pytest.fixture(autouse=True)
def shortLimit(monkeypatch):
    monkeypatch.setattr(TavikClient, "exchangeTimeout", LIMIT, raising=False)


def logged(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


async def settle(fake, task, limit=HANG):
    """Seconds until `task` is done; a task still pending after `limit` fails the test."""
    loop = asyncio.get_running_loop()
    start = loop.time()
    await asyncio.wait([task], timeout=limit)
    # Marks its error as seen, also when the test fails before it looks at it.
    task.add_done_callback(lambda t: t.cancelled() or t.exception())
    if not task.done():
        fake.abort()
        raise AssertionError(f"still waiting after {limit} s")
    return loop.time() - start


async def call(fake, awaitable, limit=HANG):
    """Runs a call, bounded: (its finished task, seconds waited)."""
    task = asyncio.ensure_future(awaitable)
    return task, await settle(fake, task, limit)


async def reached(event, limit=1.0):
    """Whether `event` is set within `limit` seconds."""
    try:
        await asyncio.wait_for(event.wait(), limit)
    except TimeoutError:
        pass
    return event.is_set()


async def until(predicate, limit=2.0):
    for _ in range(int(limit / 0.01)):
        if predicate():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("condition not reached")


class Memory:
    """Peak growth of this process's resident memory while in the block.

    Past 64 MiB the fake's connections are cut: the test has failed by then, and a client that
    buffers whatever comes would otherwise take gigabytes within seconds."""

    def __init__(self, fake):
        self.fake = fake

    async def __aenter__(self):
        self.base, self.peak = rss(), 0
        self._task = asyncio.ensure_future(self._sample())
        return self

    async def _sample(self):
        while True:
            self.peak = max(self.peak, rss() - self.base)
            if self.peak > 64 * MiB:
                self.fake.abort()
            await asyncio.sleep(0.005)

    async def __aexit__(self, *exc):
        self._task.cancel()
        self.peak = max(self.peak, rss() - self.base)


# ---- the table ------------------------------------------------------------------------------

def tooBig(msgType, size):
    return f"{msgType} message announces a body of {size} bytes, more than the limit of 1048576"


NO_ACK = "No ACK to GET within 0.3 seconds; the command channel was closed"
NO_REPLY = "No ROBOTREGS reply to GET within 0.3 seconds; the command channel was closed"
WORKS = "works"     # later polls are answered as usual
SAME = "same"       # later polls fail: the channel was closed for the poll's own error
ANY = "any"         # later polls fail: the channel was closed, for a reason not compared
FAST = (0.0, AT_ONCE)
LIMITED = (LIMIT - 0.01, LIMIT + 0.15)

# The controller's answer to one status poll; the poll's error kind and text (None: it returns;
# text None: not compared); how long it may wait; what the two later polls meet.
CASES = [
    ("answered", [ack(), REPLY], None, None, FAST, WORKS),
    ("slow-but-each-wait-in-time", [slow(0.2, ack()), slow(0.2, REPLY)], None, None, (0.38, 0.55), WORKS),
    ("refused", [ack(0, "EIncompatibleState")], TavikClient.IncompatibleStateError, "", FAST, WORKS),
    ("refused-with-nul", [ack(0, "EOutOfReach\0 but not really")], RuntimeError,
     "ACK error: EOutOfReach\x00 but not really", FAST, WORKS),
    ("silent", [], TimeoutError, NO_ACK, LIMITED, SAME),
    ("slow-ack", [slow(0.6, ack(), REPLY)], TimeoutError, NO_ACK, LIMITED, SAME),
    ("silent-after-ack", [ack()], TimeoutError, NO_REPLY, LIMITED, SAME),
    ("slow-reply", [ack(), slow(0.6, REPLY)], TimeoutError, NO_REPLY, LIMITED, SAME),
    ("stray-frame-before-ack", [STOP, ack(), REPLY], RuntimeError, "Unexpected message type STOP (expected ACK)",
     FAST, SAME),
    ("wrong-type-with-body", [ack(), frame("FORCE", "ARM", struct.pack(">f", 1.0)), REPLY], RuntimeError,
     "Unexpected message type FORCE (expected ROBOTREGS)", FAST, SAME),
    ("second-ack", [ack(), ack(), REPLY], RuntimeError, "Unexpected message type ACK (expected ROBOTREGS)",
     FAST, SAME),
    ("header-undecodable", [b"\x00\x01AC\xff" + b"\x00" * 53, ack(), REPLY], UnicodeDecodeError, None, FAST, SAME),
    ("body-undecodable", [ack(), frame("ROBOTREGS", "NONE", b"\x00" * 31), ack(), REPLY], struct.error, None,
     FAST, SAME),
    ("ack-text-undecodable", [frame("ACK", "NONE", struct.pack(">ih", 1, 1) + b"\xff"), REPLY],
     UnicodeDecodeError, None, FAST, SAME),
    ("oversized-ack-2pow40", [oversized("ACK", 2 ** 40)], RuntimeError, tooBig("ACK", 2 ** 40), FAST, SAME),
    ("oversized-ack-2pow63", [oversized("ACK", 2 ** 63)], RuntimeError, tooBig("ACK", 2 ** 63), FAST, SAME),
    ("oversized-reply-2pow64-1", [ack(), oversized("ROBOTREGS", 2 ** 64 - 1)], RuntimeError,
     tooBig("ROBOTREGS", 2 ** 64 - 1), FAST, SAME),
    ("closed-mid-frame", [closeMidFrame(ack())], ConnectionResetError, "Command channel closed by the controller",
     FAST, "closed by the controller"),
    ("reset-mid-frame", [resetMidFrame(ack())], ConnectionResetError, None, FAST, ANY),
    # The controller sends nothing unasked on this channel: bytes waiting there are no answer.
    ("unasked-frame-after-reply", [ack(), REPLY, STOP], None, None, FAST, "58 bytes arrived unasked before GET"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, error, text, waited, later", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
async def test_one_poll_against_a_faulty_answer(fake, client, caplog, answer, error, text, waited, later):
    fake.expect(GET_ROBOTREGS, *answer)
    streams = any(isinstance(a, Stream) for a in answer)
    async with Memory(fake) as memory:
        task, took = await call(fake, client.getRobotStatus())
        closedByClient = streams and await reached(fake.streamEnded)
    assert memory.peak < RSS_BOUND, f"resident memory grew by {memory.peak / MiB:.1f} MiB"

    if error is None:
        assert task.result().waitingForResume
    else:
        with pytest.raises(error) as caught:
            task.result()
        assert type(caught.value) is error  # a refusal's subclass would hide a cut text
        if text is not None:
            assert str(caught.value) == text
    assert waited[0] <= took < waited[1], took
    assert closedByClient == streams, "the client did not close the channel"
    assert fake.requests == [GET_ROBOTREGS]
    assert not client._syncCommLock.locked()
    if error is TimeoutError:
        closedLines = [m for m in logged(caplog, logging.ERROR) if m.startswith(CLOSED)]
        assert len(closedLines) == 1, closedLines

    await asyncio.sleep(0.05)  # whatever the controller still sends arrives
    if later == WORKS:
        fake.expect(GET_ROBOTREGS, ack(), REPLY)
        task, took = await call(fake, client.getRobotStatus())
        assert task.result().waitingForResume and took < AT_ONCE
        assert fake.requests == [GET_ROBOTREGS, GET_ROBOTREGS]
        return
    reason = str(caught.value) if later == SAME else later
    fake.on(GET_ROBOTREGS, ack(), REPLY)  # a request that got through would be answered
    for _ in range(2):
        task, took = await call(fake, client.getRobotStatus())
        with pytest.raises(ConnectionError) as failed:
            task.result()
        assert str(failed.value).startswith(CLOSED)
        if later != ANY:
            assert str(failed.value) == CLOSED + reason
        assert took < AT_ONCE
    assert fake.requests == [GET_ROBOTREGS]  # nothing written on the closed channel
    assert client.isConnected and not client._syncCommLock.locked()


# ---- the event channel ----------------------------------------------------------------------

@pytest.mark.asyncio
@pytest.mark.parametrize("size", [2 ** 40, 2 ** 63, 2 ** 64 - 1], ids=["2pow40", "2pow63", "2pow64-1"])
async def test_an_oversized_event_body_ends_the_monitor(fake, client, caplog, size):
    monitor = client._monitorAsyncSocketTask
    async with Memory(fake) as memory:
        streaming = asyncio.ensure_future(fake.push(oversized("ASYNC", size)))
        await asyncio.wait([monitor, streaming], timeout=1.0)
        closedByClient = streaming.done() and await reached(fake.eventChannelEnded)
    assert memory.peak < RSS_BOUND, f"resident memory grew by {memory.peak / MiB:.1f} MiB"
    assert logged(caplog, logging.WARNING) == [f"Event channel lost, monitor ends: {tooBig('ASYNC', size)}"]
    assert logged(caplog, logging.ERROR) == []
    assert monitor.done() and closedByClient


@pytest.mark.asyncio
async def test_an_unknown_event_text_is_reported_whole(fake, client, caplog):
    # Cut at its NUL, the text would name a known event: the session would seem dropped.
    text = "EWatchdogTriggered\0 but not really"
    client.controlLockedEvent.set()
    monitor = client._monitorAsyncSocketTask
    await fake.push(asyncMsg(text))
    await settle(fake, monitor, 1.0)
    errors = logged(caplog, logging.ERROR)
    assert errors[0] == "Unexpected ASYNC message: " + text
    assert any(m.endswith("NotImplementedError: ASYNC message: " + text) for m in errors[1:]), errors
    assert client.controlLockedEvent.is_set()


# ---- giving up on a call --------------------------------------------------------------------

GIVE_UP = 0.05
WAYS = ["cancel", "wait_for", "timeout"]
GAVE_UP = {"cancel": asyncio.CancelledError, "wait_for": TimeoutError, "timeout": TimeoutError}


def givenUp(way, coro):
    """A task that runs `coro` and gives up on it after GIVE_UP seconds, the given way."""
    if way == "wait_for":
        return asyncio.ensure_future(asyncio.wait_for(coro, GIVE_UP))
    if way == "timeout":
        async def bounded():
            async with asyncio.timeout(GIVE_UP):
                return await coro
        return asyncio.ensure_future(bounded())
    task = asyncio.ensure_future(coro)
    asyncio.get_running_loop().call_later(GIVE_UP, task.cancel)
    return task


def startMoving(client):
    client._isInWorkspace = True
    client.controlLockedEvent.set()
    return client.startMovingToTarget((1.0, -2.0, 0.5), (1.0, 0.0, 0.0, 0.0))


@pytest.mark.asyncio
@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("operation", [lambda c: c.powerOn(), startMoving], ids=["powerOn", "startMovingToTarget"])
async def test_a_queued_call_given_up_is_never_sent(fake, client, way, operation):
    fake.expect(GET_ROBOTREGS, slow(0.2, ack(), REPLY))  # a slow poll holds the channel
    poll = asyncio.ensure_future(client.getRobotStatus())
    await fake.waitRequests(1)
    task = givenUp(way, operation(client))
    took = await settle(fake, task)
    with pytest.raises(GAVE_UP[way]):
        task.result()
    assert took < GIVE_UP + PROMPT, took
    await settle(fake, poll)
    assert poll.result().waitingForResume
    await asyncio.sleep(0.05)
    assert fake.requests == [GET_ROBOTREGS] and fake.unexpected == []
    assert not client._syncCommLock.locked()
    fake.expect(GET_ROBOTREGS, ack(), REPLY)
    task, _ = await call(fake, client.getRobotStatus())
    assert task.result().waitingForResume


@pytest.mark.asyncio
@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("answers", [True, False], ids=["answered-late", "never-answered"])
async def test_a_call_given_up_after_its_request_was_written(fake, client, way, answers):
    fake.expect(GET_CONTROLLER_ID, *([slow(0.2, ack(), identification(serialNumber=1))] if answers else []))
    task = givenUp(way, client.getControllerID())
    took = await settle(fake, task)
    with pytest.raises(GAVE_UP[way]):
        task.result()
    assert took < GIVE_UP + PROMPT, took
    assert fake.requests == [GET_CONTROLLER_ID]
    # The exchange goes on without its caller until its answer is read or the time limit closes
    # the channel; till then the channel is not free.
    assert client._syncCommLock.locked()
    await until(lambda: not client._syncCommLock.locked(), 1.0)
    fake.expect(GET_CONTROLLER_ID, ack(), identification(serialNumber=2))
    task, took = await call(fake, client.getControllerID())
    if answers:
        assert task.result().serialNumber == 2  # its own reply, not the one given up on
        assert fake.requests == [GET_CONTROLLER_ID, GET_CONTROLLER_ID]
    else:
        with pytest.raises(ConnectionError, match="^" + CLOSED):
            task.result()
        assert took < AT_ONCE and fake.requests == [GET_CONTROLLER_ID]


@pytest.mark.asyncio
async def test_connect_against_a_silent_controller_gives_up_at_once(fake, makeClient):
    fake.answerHandshake(STOPPED)
    c = makeClient(doAutoHandshake=True)
    await settle(fake, asyncio.ensure_future(c.connectedEvent.wait()))
    fake.silence()
    task = asyncio.ensure_future(c.connect())
    await fake.waitRequests(5, 1.0)
    assert fake.requests[4] == PROTOCOL_EXT_REQUEST  # on the new channel, unanswered
    loop = asyncio.get_running_loop()
    start = loop.time()
    task.cancel()
    await settle(fake, task)
    assert task.cancelled() and loop.time() - start < PROMPT
    fake.answerHandshake(STOPPED)
    task, _ = await call(fake, c.connect())
    task.result()
    assert c.isConnected and fake.syncConnections == 3


@pytest.mark.asyncio
async def test_disconnect_against_a_silent_controller_gives_up_at_once(fake, client):
    client.controlLockedEvent.set()  # a session to end first; its ENDSESSION stays unanswered
    task = asyncio.ensure_future(client.disconnect())
    await fake.waitRequests(1, 1.0)
    loop = asyncio.get_running_loop()
    start = loop.time()
    task.cancel()
    await settle(fake, task)
    assert task.cancelled() and loop.time() - start < PROMPT
    # The time limit closes the channel; a disconnect then completes without the session end.
    await until(lambda: not client._syncCommLock.locked(), 1.0)
    task, _ = await call(fake, client.disconnect())
    task.result()
    assert not client.isConnected and fake.requests == [END_SESSION]
    task, _ = await call(fake, client.connect())
    task.result()
    assert client.isConnected


CHILD = """
import asyncio, sys, time
from TavikClient import TavikClient

TavikClient.exchangeTimeout = 1.0

async def main():
    c = TavikClient(syncPort=int(sys.argv[1]), asyncPort=int(sys.argv[2]), doAutoFeedWatchdog=False,
                    doAutoHandshake=True)
    await asyncio.sleep(0.3)  # the handshake waits for its first answer
    asyncio.ensure_future(c.getRobotStatus())
    asyncio.ensure_future(c.powerOn())
    await asyncio.sleep(0.1)
    global returned
    returned = time.monotonic()

if sys.argv[3] == "uvloop":
    import uvloop
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
asyncio.run(main())
print(time.monotonic() - returned)
"""


@pytest.mark.asyncio
async def test_a_host_leaves_asyncio_run_with_calls_pending_on_a_silent_controller(fake):
    child = await asyncio.create_subprocess_exec(
        "/usr/bin/python3", "-c", CHILD, str(fake.syncPort), str(fake.asyncPort), loopName(),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=dict(os.environ))
    try:
        out, err = await asyncio.wait_for(child.communicate(), 1.0 + 1.0 + 3.0)
    except TimeoutError:
        child.kill()
        await child.wait()
        raise AssertionError("the host did not leave asyncio.run()")
    assert child.returncode == 0, err.decode()
    assert float(out) < 1.0 + 1.0
    assert fake.requests == [PROTOCOL_EXT_REQUEST]  # the pending calls were never sent


# ---- recovery after a lost channel ----------------------------------------------------------

LOSSES = ["closed", "reset", "out-of-step"]


def losing(loss, *answer):
    """Replies that lose the command channel instead of giving `answer`."""
    if loss == "closed":
        return [closeMidFrame(answer[0])]
    if loss == "reset":
        return [resetMidFrame(answer[0])]
    return [STOP, *answer]  # a stray frame before the answer: out of step


def recordConnected(c):
    seen = []
    c.sigConnectedChanged.connect(lambda: seen.append(c.isConnected))
    return seen


@pytest.mark.asyncio
@pytest.mark.parametrize("session", [False, True], ids=["no-session", "session-held"])
@pytest.mark.parametrize("loss", LOSSES)
async def test_disconnect_and_connect_after_the_channel_was_lost(fake, client, loss, session):
    if session:
        client.controlLockedEvent.set()
    register = robotRegs(LOCKED if session else STOPPED)
    fake.expect(GET_ROBOTREGS, *losing(loss, ack(), register))
    fake.on(GET_ROBOTREGS, ack(), register)
    for _ in range(3):  # then polls as a watchdog would make them, into the dead channel
        await call(fake, client.getRobotStatus())
        await asyncio.sleep(0.02)
    seen = recordConnected(client)
    task, _ = await call(fake, client.disconnect())
    task.result()
    assert (client._syncWriter, client._monitorAsyncSocketTask, client.isConnected) == (None, None, False)
    assert seen == [False] and END_SESSION not in fake.requests
    task, _ = await call(fake, client.connect())
    task.result()
    assert client.isConnected and fake.syncConnections == 2
    fake.expect(GET_ROBOTREGS, ack(), REPLY)
    task, _ = await call(fake, client.getRobotStatus())
    assert task.result().waitingForResume


@pytest.mark.asyncio
async def test_disconnect_on_a_live_channel_still_ends_the_session_first(fake, client):
    client.controlLockedEvent.set()
    fake.expect(END_SESSION, ack(0, "EIncompatibleState"))
    task, _ = await call(fake, client.disconnect())
    with pytest.raises(TavikClient.IncompatibleStateError):
        task.result()
    assert client.isConnected and client._syncWriter is not None


PAUSED = "Watchdog feeding paused until the next connect: "


@pytest.mark.asyncio
@pytest.mark.parametrize("loss", ["closed", "out-of-step"])
async def test_the_watchdog_pauses_on_a_lost_channel_and_feeds_again_after_a_reconnect(fake, makeClient, caplog,
                                                                                       loss):
    fake.answerHandshake(STOPPED)
    c = makeClient(doAutoFeedWatchdog=True, doAutoHandshake=True)
    await settle(fake, asyncio.ensure_future(c.connectedEvent.wait()))
    watchdog = c._autoFeedWatchdogTask
    fake.on(GET_WATCHDOGPER, *losing(loss, ack(), watchdogPeriod(0.2)))
    fake.answerPolls(LOCKED)
    c.controlLockedEvent.set()  # a session held: the first feed meets the fault
    await until(lambda: watchdog.done() or any(m.startswith(PAUSED) for m in logged(caplog, logging.WARNING)))
    await asyncio.sleep(0.5)  # two and a half periods
    assert not watchdog.done()
    assert len([m for m in logged(caplog, logging.WARNING) if m.startswith(PAUSED)]) == 1

    task, _ = await call(fake, c.disconnect())
    task.result()
    fake.on(GET_WATCHDOGPER, ack(), watchdogPeriod(0.2))
    fake.answerHandshake(STOPPED)
    task, _ = await call(fake, c.connect())
    task.result()
    count = len(fake.requests)
    fake.answerPolls(LOCKED)
    c.controlLockedEvent.set()
    await fake.waitRequests(count + 4, 2.0)
    assert fake.requests[count:count + 4] == [GET_WATCHDOGPER, GET_ROBOTREGS] * 2
    assert c._autoFeedWatchdogTask is watchdog and not watchdog.done()
    c.controlLockedEvent.clear()


# ---- a careless caller ----------------------------------------------------------------------

@pytest.mark.asyncio
async def test_a_second_await_of_a_running_operation_is_refused(fake, client):
    fake.expect(POWER_ON, slow(0.1, ack()))
    operation = client.powerOn()

    async def awaitIt():
        return await operation

    first = asyncio.ensure_future(awaitIt())
    await fake.waitRequests(1, 1.0)
    second = asyncio.ensure_future(awaitIt())
    took = await settle(fake, second)
    with pytest.raises(RuntimeError) as caught:
        second.result()
    assert str(caught.value) == "coroutine is being awaited already" and took < PROMPT
    assert not first.done() and client._syncCommLock.locked()
    await settle(fake, first)
    assert first.result() is None
    assert fake.requests == [POWER_ON] and not client._syncCommLock.locked()
    fake.expect(GET_ROBOTREGS, ack(), REPLY)
    task, _ = await call(fake, client.getRobotStatus())
    assert task.result().waitingForResume
