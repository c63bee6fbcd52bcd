"""The watchdog feeding loop: its gates, its passes, its end."""
import asyncio
import logging

import pytest

from fakes import (END_SESSION, GET_ROBOTREGS, GET_WATCHDOGPER, PROTOCOL_EXT_REQUEST, ack, protocolExt, regs,
                   robotRegs, watchdogPeriod)

STOPPED = regs("waitingForResume")  # a register that changes nothing once applied
LOCKED = regs("waitingForResume", "lockedStatus")

LOGGER = "TavikClient.TavikClient"


async def feedingClient(fake, makeClient, period=0.2, **keywords):
    fake.answerHandshake(STOPPED)
    fake.on(GET_WATCHDOGPER, ack(), watchdogPeriod(period))
    c = makeClient(doAutoFeedWatchdog=True, doAutoHandshake=True, **keywords)
    await asyncio.wait_for(c.connectedEvent.wait(), 5)
    return c


def holdSession(fake, c):
    """The controller reports the lock, and the client counts it as its own."""
    fake.answerPolls(LOCKED)
    c.controlLockedEvent.set()


def feeds(fake):
    """The requests after connect's handshake."""
    return [r for r in fake.requests[4:]]


@pytest.mark.asyncio
async def test_no_traffic_without_a_session(fake, makeClient):
    c = await feedingClient(fake, makeClient)
    await asyncio.sleep(0.2)
    assert feeds(fake) == [] and not c._autoFeedWatchdogTask.done()


@pytest.mark.asyncio
async def test_feeds_every_half_period_while_the_session_is_held(fake, makeClient, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    c = await feedingClient(fake, makeClient, period=0.2)
    loop = asyncio.get_running_loop()
    times = []
    fake.on(GET_WATCHDOGPER, lambda: times.append(loop.time()) or [ack(), watchdogPeriod(0.2)])
    holdSession(fake, c)
    await fake.waitRequests(4 + 6)
    c.controlLockedEvent.clear()
    assert feeds(fake)[:6] == [GET_WATCHDOGPER, GET_ROBOTREGS] * 3
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(0.1 <= g < 0.3 for g in gaps), gaps  # half the period plus the exchanges
    feeding = [r.getMessage() for r in caplog.records if r.getMessage() == "Feeding watchdog"]
    assert len(feeding) >= 3


@pytest.mark.asyncio
async def test_waits_for_a_handshake(fake, makeClient):
    fake.on(GET_WATCHDOGPER, ack(), watchdogPeriod(0.2))
    c = makeClient(doAutoFeedWatchdog=True)
    await asyncio.wait_for(c.connectedEvent.wait(), 5)
    holdSession(fake, c)
    await asyncio.sleep(0.1)
    assert fake.requests == []
    fake.on(PROTOCOL_EXT_REQUEST, protocolExt())
    await c.handshakeProtocolExtension()
    await fake.waitRequests(3)
    assert fake.requests[1:3] == [GET_WATCHDOGPER, GET_ROBOTREGS]
    c.controlLockedEvent.clear()


@pytest.mark.asyncio
async def test_resumes_in_the_same_task_after_a_reconnect(fake, makeClient):
    c = await feedingClient(fake, makeClient, period=0.2)
    task = c._autoFeedWatchdogTask
    holdSession(fake, c)
    await fake.waitRequests(4 + 2)
    c.controlLockedEvent.clear()
    fake.answerPolls(STOPPED)
    await asyncio.sleep(0.15)  # the loop sleeps, then waits for a session
    await c.disconnect()
    count = len(fake.requests)
    fake.answerHandshake(STOPPED)
    await c.connect()
    assert len(fake.requests) == count + 4
    holdSession(fake, c)
    await fake.waitRequests(count + 4 + 2)
    assert fake.requests[count + 4:count + 6] == [GET_WATCHDOGPER, GET_ROBOTREGS]
    assert c._autoFeedWatchdogTask is task and not task.done()
    c.controlLockedEvent.clear()


@pytest.mark.asyncio
async def test_a_disconnect_that_runs_while_a_feed_waits_pauses_feeding(fake, makeClient, caplog):
    c = await feedingClient(fake, makeClient, period=0.2)
    task = c._autoFeedWatchdogTask
    holdSession(fake, c)
    await fake.waitRequests(4 + 2)  # a feed: the loop sleeps for 0.1 s now
    # The session's end is answered late: meanwhile the loop wakes with the session still held,
    # and its feed comes to the channel only after the disconnect closed it.
    fake.expect(END_SESSION, ack())
    fake.expect(GET_ROBOTREGS)
    disconnect = asyncio.ensure_future(c.disconnect())
    await fake.waitRequests(4 + 2 + 2, 1.0)
    await asyncio.sleep(0.15)
    fake.writeRaw(ack() + robotRegs(STOPPED))
    await asyncio.wait_for(disconnect, 1.0)
    await asyncio.sleep(0.1)
    assert fake.requests[-1] == GET_WATCHDOGPER  # the pass that met the disconnect
    assert not task.done() and [r for r in caplog.records if r.levelno >= logging.WARNING] == []

    count = len(fake.requests)
    fake.answerHandshake(STOPPED)
    await asyncio.wait_for(c.connect(), 1.0)
    holdSession(fake, c)
    await fake.waitRequests(count + 4 + 2, 1.0)
    assert fake.requests[count + 4:count + 6] == [GET_WATCHDOGPER, GET_ROBOTREGS]
    assert c._autoFeedWatchdogTask is task and not task.done()
    c.controlLockedEvent.clear()


@pytest.mark.asyncio
@pytest.mark.timeout(10, method="thread")  # a loop that never yields is not interrupted by a signal
async def test_a_stream_taken_away_by_hand_leaves_the_loop_responsive(fake, makeClient):
    c = await feedingClient(fake, makeClient, period=0.2)
    holdSession(fake, c)
    await fake.waitRequests(4 + 2)
    c._syncReader = None  # every feed now fails with NotConnectedError, the client still "connected"
    loop = asyncio.get_running_loop()
    start = loop.time()
    await asyncio.sleep(0.3)  # past the next feed
    assert loop.time() - start < 0.5  # no pass of the watchdog without a pause
    assert not c._autoFeedWatchdogTask.done()
    c.controlLockedEvent.clear()


@pytest.mark.asyncio
async def test_an_error_ends_the_loop_for_good(fake, makeClient, caplog):
    c = await feedingClient(fake, makeClient)
    fake.on(GET_WATCHDOGPER, ack(0, "ESensorMissing"))
    holdSession(fake, c)
    await asyncio.wait([c._autoFeedWatchdogTask], timeout=2)
    assert c._autoFeedWatchdogTask.done()
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors[0] == "ACK error: ESensorMissing" and "SensorMissingError" in errors[1]
    count = len(fake.requests)
    await asyncio.sleep(0.1)
    assert len(fake.requests) == count  # nothing restarts it


@pytest.mark.asyncio
async def test_no_task_without_automatic_feeding(fake, makeClient):
    c = makeClient(doAutoHandshake=True)
    fake.answerHandshake(STOPPED)
    await asyncio.wait_for(c.connectedEvent.wait(), 5)
    c.controlLockedEvent.set()
    await asyncio.sleep(0.1)
    assert c._autoFeedWatchdogTask is None and len(fake.requests) == 4
