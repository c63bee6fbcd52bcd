"""The exchange's time limit, on every event loop: the one timer that serves all exchanges."""
import asyncio
import decimal
import fractions
import math
import select
import socket
import sys

import numpy

import pytest

from conftest import eachLoop
from fakes import GET_ROBOTREGS, ack, regs, robotRegs
from hostile import slow
from TavikClient import TavikClient

M = sys.modules["TavikClient.TavikClient"].Messages
LIMIT = 0.3
REPLY = robotRegs(regs("waitingForResume"))
CLOSED = "Command channel closed: "

pytestmark = pytest.mark.timeout(30)
event_loop = eachLoop()


@pytest.fixture
def fake(hostileFake):
    return hostileFake


@pytest.fixture(autouse=True)
def shortLimit(monkeypatch):
    monkeypatch.setattr(TavikClient, "exchangeTimeout", LIMIT)


async def timed(awaitable, limit=3.0):
    """(the finished task, seconds it took); bounded."""
    loop = asyncio.get_running_loop()
    task = asyncio.ensure_future(awaitable)
    start = loop.time()
    await asyncio.wait([task], timeout=limit)
    assert task.done(), f"still waiting after {limit} s"
    return task, loop.time() - start


# The timer armed for an earlier wait is still pending when the failing wait starts: it fires
# at its own time and re-arms itself for what is left of the limit.
REARMED = [
    ("a-call-right-after-a-call", [[ack(), REPLY], []],
     "No ACK to GET within 0.3 seconds; the command channel was closed", LIMIT),
    ("a-reply-after-a-late-ack", [[slow(0.7 * LIMIT, ack())]],
     "No ROBOTREGS reply to GET within 0.3 seconds; the command channel was closed", 1.7 * LIMIT),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("answers, text, waited", [c[1:] for c in REARMED], ids=[c[0] for c in REARMED])
async def test_a_rearmed_limit_still_ends_the_wait(fake, client, answers, text, waited):
    for answer in answers:
        fake.expect(GET_ROBOTREGS, *answer)
    for _ in answers[:-1]:
        await client.getRobotStatus()
    task, took = await timed(client.getRobotStatus())
    with pytest.raises(TimeoutError) as caught:
        task.result()
    assert str(caught.value) == text
    assert waited - 0.01 <= took < waited + 0.15, took
    with pytest.raises(ConnectionError, match="^" + CLOSED):
        await asyncio.wait_for(client.getRobotStatus(), 0.1)


@pytest.mark.asyncio
async def test_a_private_read_has_the_exchange_time_limit(fake, client, monkeypatch):
    monkeypatch.setattr(TavikClient, "exchangeTimeout", 0.2)
    async with client._syncCommLock:
        with pytest.raises(TimeoutError, match=r"^No ACK message within 0.2 seconds; the command channel was closed$"):
            await asyncio.wait_for(client._readSyncMsg(M.Msg_ACK), 2)
    with pytest.raises(ConnectionError, match="^Command channel closed: No ACK message within"):
        await asyncio.wait_for(client._completeSyncMsgSequence(writeMsg=M.Msg_STOP()), 0.1)


# exchangeTimeout: None or a real number of seconds above 0 (not a bool); anything else fails the
# exchange with its error (None: the exchange works) before anything is written or handed to the loop.
LIMIT_VALUES = [
    ("none", None, None),
    ("inf", math.inf, None),
    ("int", 2, None),
    ("float", 0.5, None),
    ("fraction", fractions.Fraction(1, 2), None),
    ("numpy-float", numpy.float64(0.5), None),
    ("int-beyond-float", 10 ** 400, None),
    ("nan", math.nan, ValueError),
    ("zero", 0, ValueError),
    ("zero-float", 0.0, ValueError),
    ("negative", -1.0, ValueError),
    ("negative-inf", -math.inf, ValueError),
    ("negative-int-beyond-float", -10 ** 400, ValueError),
    ("text", "10", TypeError),
    ("decimal", decimal.Decimal("5"), TypeError),  # a number, but not a numbers.Real
    ("bool", True, TypeError),
    ("complex", 1j, TypeError),
    ("object", object(), TypeError),
]


@pytest.fixture
def timersArmed(monkeypatch, event_loop):
    """The delays handed to the loop's call_later while the test runs."""
    delays = []
    callLater = type(event_loop).call_later

    def recording(self, delay, *args, **keywords):
        delays.append(delay)
        return callLater(self, delay, *args, **keywords)
    monkeypatch.setattr(type(event_loop), "call_later", recording)
    return delays


@pytest.mark.asyncio
@pytest.mark.parametrize("value, error", [c[1:] for c in LIMIT_VALUES], ids=[c[0] for c in LIMIT_VALUES])
async def test_exchange_timeout_values(fake, client, monkeypatch, timersArmed, value, error):
    monkeypatch.setattr(TavikClient, "exchangeTimeout", value)
    fake.on(GET_ROBOTREGS, ack(), REPLY)
    if error is None:
        task, took = await timed(client.getRobotStatus())
        assert task.result().waitingForResume
    else:
        poll = client.getRobotStatus()
        del timersArmed[:]
        with pytest.raises(error, match="^exchangeTimeout must be None or a positive number of seconds, not "):
            await poll  # fails before anything is written or armed
        assert timersArmed == []
        await asyncio.sleep(0.05)
        assert fake.requests == []
        monkeypatch.setattr(TavikClient, "exchangeTimeout", LIMIT)
        task, took = await timed(client.getRobotStatus())
        assert task.result().waitingForResume  # the channel was left open and in step
    assert fake.requests == [GET_ROBOTREGS] and not client._syncCommLock.locked()


@pytest.fixture
def fullAcceptQueue():
    """A port whose listener never accepts and whose accept queue is full: a connect there neither
    completes nor is refused (the SYN is dropped)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(64):
        s = socket.socket()
        fillers.append(s)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        _, writable, _ = select.select([], [s], [], 0.2)
        if not writable:
            break
    else:
        raise AssertionError("the accept queue did not fill")
    yield port
    for s in fillers + [listener]:
        s.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("channel", ["syncPort", "asyncPort"])
async def test_a_connect_that_neither_completes_nor_is_refused_ends_at_the_limit(fake, makeClient,
                                                                                fullAcceptQueue, channel):
    c = makeClient(**{channel: fullAcceptQueue})
    await asyncio.wait([c._initialConnectTask], timeout=LIMIT + 1.0)
    assert c._initialConnectTask.done()
    task, took = await timed(c.connect())
    with pytest.raises(TimeoutError) as caught:
        task.result()
    assert str(caught.value) == f"No connection to 127.0.0.1:{fullAcceptQueue} within {LIMIT} seconds"
    assert LIMIT - 0.01 <= took < LIMIT + 0.15, took
    assert not c.isConnected and not c._syncCommLock.locked() and not c.isConnecting.locked()
    if channel == "syncPort":
        with pytest.raises(TavikClient.NotConnectedError):
            await asyncio.wait_for(c.getRobotStatus(), 0.1)
    assert fake.requests == []
