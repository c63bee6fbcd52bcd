"""Construction's connect task, connect with and without the handshake, disconnect, the exit hook."""
import asyncio
import logging
import sys

import pytest
import pytest_asyncio

from conftest import endClient
from fakes import (CONTACT_OFF, END_SESSION, GET_CONTROLLER_ID, GET_ROBOTREGS, FakeController, ack, freePort,
                   regs, robotRegs)
from TavikClient import TavikClient

M = sys.modules["TavikClient.TavikClient"].Messages
LOGGER = "TavikClient.TavikClient"


def lines(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def recordConnected(c):
    """The value of isConnected at each emission of sigConnectedChanged."""
    seen = []
    c.sigConnectedChanged.connect(lambda: seen.append(c.isConnected))
    return seen


@pytest.mark.asyncio
async def test_connect_with_the_handshake(fake, makeClient, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    fake.answerHandshake(regs("powerStatus", "waitingForResume"))
    c = makeClient(doAutoHandshake=True)
    seen = recordConnected(c)
    await asyncio.wait_for(c.connectedEvent.wait(), 5)
    assert seen == [False, True]
    assert (c.protocolVersion, c.controllerVersion, c.robotVersion) == ((2, 9), (1, 2, 3, 4), (1, 2, 4))
    assert c.handshakedEvent.is_set() and c.isPoweredOn and c.isInProtectiveStop
    assert fake.unexpected == []
    info = [m for m in lines(caplog) if m.startswith(("Connecting to", "Connected!", "Protocol version",
                                                      "Controller ID: ", "Robot ID: ", "robotRegs: "))]
    assert info[:3] == [f"Connecting to 127.0.0.1:{fake.syncPort}+{fake.asyncPort}", "Connected!",
                        "Protocol version 2.9"]
    assert info[3].startswith("Controller ID: Msg_ControllerID(headerVersion=1, timestamp=")
    assert info[4].startswith("Robot ID: Msg_RobotID(") and info[5].startswith("robotRegs: axesMoving: False\n")
    assert len(info) == 6


@pytest.mark.asyncio
async def test_connect_without_the_handshake(fake, makeClient):
    c = makeClient()
    await asyncio.wait_for(c.connectedEvent.wait(), 5)
    assert fake.requests == [] and isinstance(c._monitorAsyncSocketTask, asyncio.Task)
    assert not c.handshakedEvent.is_set()
    fake.answerHandshake()
    assert await c.handshakeProtocolExtension() == (2, 9)
    # Only connect stores the versions.
    assert c.handshakedEvent.is_set() and c.protocolVersion is None


@pytest.mark.asyncio
async def test_refused_command_port_is_retried_every_ten_seconds(makeClient, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    loop = asyncio.get_running_loop()
    offset = [0.0]
    realTime = loop.time
    monkeypatch.setattr(loop, "time", lambda: realTime() + offset[0])  # lets the test skip the delay

    syncPort, asyncPort = freePort(), freePort()
    c = makeClient(syncPort=syncPort, asyncPort=asyncPort)
    seen = recordConnected(c)
    for _ in range(100):
        await asyncio.sleep(0.01)
        if any("failed, retrying" in m for m in lines(caplog)):
            break
    warning = f"Attempt to tavik at 127.0.0.1:{syncPort} failed, retrying in 10.0 seconds"
    assert lines(caplog, logging.WARNING) == [warning]
    assert lines(caplog)[1:3] == [f"Connecting to 127.0.0.1:{syncPort}+{asyncPort}", warning]
    assert seen == [False] and not c.isConnected
    # An exchange asked for meanwhile waits for the channel.
    stop = asyncio.ensure_future(c._completeSyncMsgSequence(writeMsg=M.Msg_STOP()))
    offset[0] += 10.0
    for _ in range(100):
        await asyncio.sleep(0.01)
        if len(lines(caplog, logging.WARNING)) == 2:
            break
    assert lines(caplog, logging.WARNING) == [warning, warning]

    fake = await FakeController().start(syncPort, asyncPort)
    try:
        fake.expect(M.Msg_STOP().pack(), ack())
        offset[0] += 10.0
        await asyncio.wait_for(stop, 5)
        await asyncio.wait_for(c.connectedEvent.wait(), 5)
        assert seen == [False, True] and fake.scriptDone
    finally:
        await endClient(c)
        await fake.close()


@pytest.mark.asyncio
async def test_connect_retrying_a_refused_port_can_be_cancelled(makeClient):
    # A host that shuts down while no controller listens must not hang on the retry pause.
    c = makeClient(syncPort=freePort(), asyncPort=freePort())
    await asyncio.sleep(0.05)
    c._initialConnectTask.cancel()
    await asyncio.wait([c._initialConnectTask], timeout=1)
    assert c._initialConnectTask.cancelled()
    assert not c._syncCommLock.locked() and not c.isConnecting.locked()


@pytest.mark.asyncio
@pytest.mark.parametrize("keyword, port, error", [
    ("syncPort", "40123", "TypeError: syncPort must be an integer, not str"),
    ("asyncPort", 13001.0, "TypeError: asyncPort must be an integer, not float"),
    ("syncPort", 2 ** 40, "ValueError: syncPort must be 0-65535, not 1099511627776"),
    ("asyncPort", -1, "ValueError: asyncPort must be 0-65535, not -1"),
])
async def test_a_port_of_the_wrong_kind_fails_connect(fake, makeClient, caplog, keyword, port, error):
    c = makeClient(**{keyword: port})
    await asyncio.wait([c._initialConnectTask], timeout=5)
    errors = lines(caplog, logging.ERROR)
    assert len(errors) == 1 and error in errors[0]
    assert not c.isConnected


@pytest.mark.asyncio
async def test_refused_event_port_ends_connect(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    fake = await FakeController().start(events=False)
    c = TavikClient(syncPort=fake.syncPort, asyncPort=fake.asyncPort, doAutoFeedWatchdog=False, doAutoHandshake=False)
    try:
        await asyncio.wait([c._initialConnectTask], timeout=5)
        errors = lines(caplog, logging.ERROR)
        assert len(errors) == 1 and "ConnectionRefusedError" in errors[0]
        assert "background task TavikClient.connect:" in errors[0]
        assert not c.isConnected and c._monitorAsyncSocketTask is None
        assert c._syncWriter is not None  # the command channel stays open
        await c.disconnect()  # does nothing: never connected
        assert c._syncWriter is not None and "Disconnected!" not in lines(caplog)
        # A later connect starts from closed channels: the earlier command channel is closed first.
        earlier = c._syncWriter
        fake._asyncServer = await asyncio.start_server(fake._serveEvents, "127.0.0.1", fake.asyncPort)
        await asyncio.wait_for(c.connect(), 5)
        assert c.isConnected and earlier.is_closing() and c._syncWriter is not earlier
        assert fake.syncConnections == 2 and fake.asyncConnections == 1
    finally:
        await endClient(c)
        await fake.close()


@pytest.mark.asyncio
async def test_failing_handshake_ends_connect_with_channels_open(fake, makeClient, caplog):
    fake.answerHandshake()
    fake.expect(GET_CONTROLLER_ID, ack(0, "EIncompatibleState"))
    c = makeClient(doAutoHandshake=True)
    await asyncio.wait([c._initialConnectTask], timeout=5)
    assert any("IncompatibleStateError" in m for m in lines(caplog, logging.ERROR))
    assert c.protocolVersion == (2, 9) and c.controllerVersion is None
    assert not c.isConnected and c._syncWriter is not None
    assert not c._monitorAsyncSocketTask.done()  # waits for connectedEvent


@pytest.mark.asyncio
async def test_disconnect_and_reconnect(fake, makeClient, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    fake.answerHandshake(regs("homingStatus"))
    c = makeClient(doAutoHandshake=True)
    seen = recordConnected(c)
    await asyncio.wait_for(c.connectedEvent.wait(), 5)
    monitor = c._monitorAsyncSocketTask
    caplog.clear()

    await c.disconnect()
    assert lines(caplog) == ["Disconnected!"]
    assert seen == [False, True, False]
    assert (c._syncReader, c._syncWriter, c._asyncReader, c._monitorAsyncSocketTask) == (None, None, None, None)
    await asyncio.sleep(0)
    assert monitor.cancelled()
    # What disconnect leaves: the handshake, the versions and the mirrored state.
    assert c.handshakedEvent.is_set() and c.protocolVersion == (2, 9) and c.isHomed
    with pytest.raises(TavikClient.NotConnectedError):
        await c.getRobotStatus()

    caplog.clear()
    await c.disconnect()  # a second one does nothing
    assert lines(caplog) == [] and seen == [False, True, False]

    fake.answerHandshake(0)
    await c.connect()
    assert seen == [False, True, False, False, True]
    assert fake.syncConnections == 2 and fake.asyncConnections == 2
    assert c._monitorAsyncSocketTask is not monitor and not c._monitorAsyncSocketTask.done()
    assert not c.isHomed  # the new status poll replaced the view


@pytest.mark.asyncio
@pytest.mark.parametrize("operation, connectedAfter", [("disconnect", False), ("connect", True)])
async def test_a_held_session_is_ended_first(fake, client, operation, connectedAfter):
    client.controlLockedEvent.set()
    client.notInProtectiveStopEvent.set()
    fake.expect(END_SESSION, ack())
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(0))
    await getattr(client, operation)()
    assert fake.requests == [END_SESSION, GET_ROBOTREGS] and fake.unexpected == []
    assert client.isConnected is connectedAfter and not client.sessionHasStarted
    # The session ended on the first command channel, before it was closed.
    assert fake.syncConnections == (2 if connectedAfter else 1)


@pytest.mark.asyncio
async def test_connects_run_one_at_a_time(fake, client):
    seen = recordConnected(client)
    first = asyncio.ensure_future(client.connect())
    second = asyncio.ensure_future(client.connect())
    for _ in range(3):  # each connect runs in a task of its own, started in the next pass
        await asyncio.sleep(0)
    assert client.isConnecting.locked()
    await asyncio.wait_for(asyncio.gather(first, second), 5)
    assert seen == [False, True, False, True] and fake.syncConnections == 3
    assert not client.isConnecting.locked()


@pytest.mark.asyncio
async def test_connect_on_a_connected_client_starts_from_new_channels(fake, client):
    monitor, writer = client._monitorAsyncSocketTask, client._syncWriter
    await client.connect()
    assert client.isConnected and fake.syncConnections == 2 and fake.asyncConnections == 2
    assert client._syncWriter is not writer and writer.is_closing()
    await asyncio.sleep(0)
    assert monitor.cancelled() and not client._monitorAsyncSocketTask.done()
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(0))
    await asyncio.wait_for(client.getRobotStatus(False), 2)  # the new channel works


@pytest.mark.asyncio
async def test_exit_hook_stops_contact_while_servoing(fake, client, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    servoing = []
    client.sigServoingChanged.connect(lambda: servoing.append(1))
    client.servoingEvent.set()
    client._cleanup()
    assert lines(caplog) == ["Cleaning up TavikClient", "Attempting to stop contact before deleting TavikClient"]
    assert not client.servoingEvent.is_set() and servoing == []
    await fake.waitRequests(1)
    assert fake.requests == [CONTACT_OFF]  # written directly: nothing waits for its acknowledgement
    assert not client._syncCommLock.locked()


@pytest.mark.asyncio
async def test_exit_hook_after_disconnect_only_logs(fake, client, caplog):
    await client.disconnect()
    caplog.set_level(logging.INFO, logger=LOGGER)
    client.servoingEvent.set()
    client._cleanup()
    assert lines(caplog) == ["Cleaning up TavikClient"]
    assert client.servoingEvent.is_set()
