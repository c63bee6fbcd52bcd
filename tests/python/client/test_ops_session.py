"""Session commands: the session name, the control-lock attribution and the failures."""
import asyncio
import logging

import pytest

from fakes import END_SESSION, GET_ROBOTREGS, ack, asyncMsg, frame, regs, robotRegs, text16
from test_ops_common import assertNothingSent, info, logLines


def startRequest(name: str) -> bytes:
    return frame("STARTSESSION", "ARM", text16(name))


# The register as the controller reports it: no protective stop, so that no
# confirming poll is needed.
LOCKED = regs("lockedStatus")
FREE = regs()


@pytest.fixture(autouse=True)
def infoLogs(caplog):
    caplog.set_level(logging.INFO, logger="TavikClient.TavikClient")


@pytest.fixture
def settled(client):
    # The view shows no protective stop, like a register without waitingForResume.
    client.notInProtectiveStopEvent.set()
    return client


@pytest.mark.asyncio
@pytest.mark.parametrize("suffix, name, wire", [
    (None, "[Orvane]", b"\x00\x08[Orvane]"),
    ("test", "[Orvane]_test", b"\x00\x0d[Orvane]_test"),
    ("", "[Orvane]_", b"\x00\x09[Orvane]_"),
    ("t\u00ebst", "[Orvane]_t\u00ebst", b"\x00\x0e[Orvane]_t\xc3\xabst"),  # counted in UTF-8 bytes
], ids=["no-suffix", "test", "empty", "non-ascii"])
async def test_start_session_sends_name_and_takes_the_lock(fake, settled, caplog, suffix, name, wire):
    client = settled
    assert startRequest(name) == frame("STARTSESSION", "ARM", wire)
    fake.expect(startRequest(name), ack())
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(LOCKED))

    args = () if suffix is None else (suffix,)
    assert await asyncio.wait_for(client.startSession(*args), 5) is None

    assert fake.requests == [startRequest(name), GET_ROBOTREGS]
    assert f'Starting session "{name}"' in info(caplog)
    # The lock appeared while the session was starting: it is this client's.
    assert client.sessionHasStarted and client.controlIsLocked
    assert not client.controlIsLockedBySomeoneElse
    assert not client._startingSessionLock.locked()


@pytest.mark.asyncio
async def test_start_then_end_session(fake, settled, caplog):
    client = settled
    fake.expect(startRequest("[Orvane]_x"), ack())
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(LOCKED))
    fake.expect(END_SESSION, ack())
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(FREE))
    changes = []
    client.sigControlIsLockedChanged.connect(lambda: changes.append(client.sessionHasStarted))

    await asyncio.wait_for(client.startSession(suffix="x"), 5)
    assert client.sessionHasStarted
    await asyncio.wait_for(client.endSession(), 5)

    assert not client.sessionHasStarted and not client.controlIsLockedBySomeoneElse
    assert changes == [True, False]
    assert END_SESSION == frame("ENDSESSION", "ARM")
    assert fake.requests[2] == END_SESSION and fake.unexpected == []
    assert "Ending session" in info(caplog)


@pytest.mark.asyncio
@pytest.mark.parametrize("setup, error", [
    ("someoneElse", AssertionError),
    ("alreadyStarted", NotImplementedError),
])
async def test_start_session_refused_before_sending(fake, settled, caplog, setup, error):
    client = settled
    if setup == "someoneElse":
        client.controlLockedBySomeoneElseEvent.set()
    else:
        client.controlLockedEvent.set()

    with pytest.raises(error) as raised:
        await asyncio.wait_for(client.startSession("test"), 5)

    assert raised.value.args == ()
    assert logLines(caplog) == []
    assert not client._startingSessionLock.locked()
    await assertNothingSent(fake, client)


@pytest.mark.asyncio
async def test_start_session_without_the_lock_in_the_poll_fails_after_release(fake, settled):
    client = settled
    fake.expect(startRequest("[Orvane]"), ack())
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(FREE))

    with pytest.raises(AssertionError):
        await asyncio.wait_for(client.startSession(), 5)

    assert not client._startingSessionLock.locked()
    assert fake.requests == [startRequest("[Orvane]"), GET_ROBOTREGS]
    # A lock that shows up now is somebody else's.
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(LOCKED))
    await asyncio.wait_for(client.getRobotStatus(), 5)
    assert client.controlIsLockedBySomeoneElse and not client.sessionHasStarted


@pytest.mark.asyncio
async def test_start_session_refused_by_the_controller_polls_nothing(fake, settled, caplog):
    client = settled
    fake.expect(startRequest("[Orvane]"), ack(0, "EIncompatibleState"))

    with pytest.raises(client.IncompatibleStateError):
        await asyncio.wait_for(client.startSession(), 5)

    assert 'Starting session "[Orvane]"' in info(caplog)
    assert not client._startingSessionLock.locked()
    assert fake.requests == [startRequest("[Orvane]")]


@pytest.mark.asyncio
async def test_pushed_lock_during_the_start_counts_as_own(fake, settled):
    """A register pushed on the event channel while the start waits for its
    acknowledgement is attributed to this client as well."""
    client = settled
    pending = []

    async def pushThenAck():
        await fake.push(asyncMsg("IDrivePowerOn", LOCKED))
        await asyncio.sleep(0.2)
        fake.writeRaw(ack())

    def answerLater():
        pending.append(asyncio.ensure_future(pushThenAck()))
        return []

    fake.on(startRequest("[Orvane]"), answerLater)
    fake.answerPolls(LOCKED)

    await asyncio.wait_for(client.startSession(), 5)
    await pending[0]
    assert client.sessionHasStarted and not client.controlIsLockedBySomeoneElse


@pytest.mark.asyncio
async def test_end_session_without_session_logs_then_refuses(fake, settled, caplog):
    client = settled
    with pytest.raises(NotImplementedError) as raised:
        await asyncio.wait_for(client.endSession(), 5)
    assert raised.value.args == ()
    assert info(caplog) == ["Ending session"]
    await assertNothingSent(fake, client)


@pytest.mark.asyncio
async def test_end_session_refused_by_the_controller_polls_nothing(fake, settled):
    client = settled
    client.controlLockedEvent.set()
    fake.expect(END_SESSION, ack(0, "nope"))
    with pytest.raises(RuntimeError, match="^ACK error: nope$"):
        await asyncio.wait_for(client.endSession(), 5)
    assert fake.requests == [END_SESSION]
    assert client.sessionHasStarted


@pytest.mark.asyncio
async def test_cancelled_start_releases_the_session_lock(fake, settled):
    client = settled
    fake.on(startRequest("[Orvane]"))  # acknowledged only later, by hand
    fake.on(GET_ROBOTREGS, ack(), robotRegs(LOCKED))
    task = asyncio.ensure_future(client.startSession())
    await fake.waitRequests(1)
    assert client._startingSessionLock.locked()

    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)  # let go at once: the request is out
    await asyncio.sleep(0.05)
    fake.writeRaw(ack())  # the session still reads its acknowledgement, then polls
    await fake.waitRequests(2)
    for _ in range(100):
        if not client._startingSessionLock.locked():
            break
        await asyncio.sleep(0.01)

    assert not client._startingSessionLock.locked()
    assert fake.requests == [startRequest("[Orvane]"), GET_ROBOTREGS]
    assert client.sessionHasStarted and not client.controlIsLockedBySomeoneElse
