"""The command exchange: shapes, acknowledgement outcomes, type checks, framing, the lock."""
import asyncio
import logging
import struct
import sys
import time

import pytest

from fakes import (GET_CONTROLLER_ID, GET_ROBOT_ID, PROTOCOL_EXT_REQUEST, ack, frame, getRequest,
                   identification, protocolExt)
from TavikClient import TavikClient

M = sys.modules["TavikClient.TavikClient"].Messages
LOGGER = "TavikClient.TavikClient"
STOP = frame("STOP", "ARM")
GET_FORCE = getRequest("FORCE", "ARM")


def force(value: float) -> bytes:
    return frame("FORCE", "ARM", struct.pack(">f", value))


def getForce():
    return M.Msg_GET(paramName="FORCE", deviceName="ARM")


@pytest.mark.asyncio
async def test_command_shape_returns_none_whatever_the_text(fake, client):
    fake.expect(STOP, ack(1, "anything at all"))
    assert await client._completeSyncMsgSequence(writeMsg=M.Msg_STOP()) is None
    assert fake.requests == [STOP] and fake.scriptDone


@pytest.mark.asyncio
async def test_query_shape_returns_the_typed_reply(fake, client):
    fake.expect(GET_FORCE, ack(), force(2.5))
    reply = await client._completeSyncMsgSequence(writeMsg=getForce(), readMsg=M.Msg_FORCE)
    assert type(reply) is M.Msg_FORCE and reply.force == 2.5 and reply.deviceName == "ARM"


@pytest.mark.asyncio
async def test_handshake_shape_reads_its_reply_directly(fake, client):
    fake.expect(PROTOCOL_EXT_REQUEST, protocolExt(3, 0))
    assert await client.handshakeProtocolExtension() == (3, 0)  # any version is accepted
    assert client.handshakedEvent.is_set()


@pytest.mark.asyncio
async def test_handshake_meeting_an_acknowledgement_fails_the_type_check(fake, client):
    fake.expect(PROTOCOL_EXT_REQUEST, ack())
    with pytest.raises(RuntimeError) as caught:
        await client.handshakeProtocolExtension()
    assert str(caught.value) == "Unexpected message type ACK (expected PROTOCOL_EXT)"
    assert not client.handshakedEvent.is_set()


@pytest.mark.asyncio
@pytest.mark.parametrize("code, text, error", [
    (0, "ETooFarFromCurrentPosition", "TooFarFromCurrentPositionError"),
    (0, "EIncompatibleState", "IncompatibleStateError"),
    (0, "EOutOfReach", "OutOfReachError"),
    (0, "EJointOutOfRange", "JointOutOfRangeError"),
    (0, "ESensorMissing", "SensorMissingError"),
    (0, "EHomingNotDone", "HomingNotDoneError"),
    (-1, "EOutOfReach", "OutOfReachError"),
    (2, "EHomingNotDone", "HomingNotDoneError"),
    (0, "", None),
    (0, "eoutofreach", None),
    (0, "EOutOfReach ", None),
    (0, "EOutOfReachX", None),
    (7, "Something else", None),
])
async def test_acknowledgement_outcomes(fake, client, caplog, code, text, error):
    # A query meeting a failed acknowledgement reads no reply: the reply stays in the channel.
    fake.expect(GET_FORCE, ack(code, text), force(1.0))
    with pytest.raises(RuntimeError) as caught:
        await client._completeSyncMsgSequence(writeMsg=getForce(), readMsg=M.Msg_FORCE)
    if error is None:
        assert type(caught.value) is RuntimeError and str(caught.value) == "ACK error: " + text
    else:
        assert type(caught.value) is getattr(TavikClient, error) and str(caught.value) == ""
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR and r.name == LOGGER]
    assert errors == ["ACK error: " + text]
    assert not client._syncCommLock.locked()
    # The reply the controller sent all the same is never taken for the next answer:
    # the next request is not written, and the channel is closed as out of step.
    fake.expect(STOP, ack())
    sent = len(fake.requests)
    with pytest.raises(ConnectionError, match=r"^Command channel closed: 62 bytes arrived unasked before STOP$"):
        await client._completeSyncMsgSequence(writeMsg=M.Msg_STOP())
    assert len(fake.requests) == sent


@pytest.mark.asyncio
async def test_second_acknowledgement_where_the_id_was_expected(fake, client):
    fake.expect(GET_CONTROLLER_ID, ack(), ack(), identification())
    with pytest.raises(RuntimeError) as caught:
        await client.getControllerID()
    assert str(caught.value) == "Unexpected message type ACK (expected ID)"
    # The body of that acknowledgement was not read: its 6 bytes come first now.
    data = await asyncio.wait_for(client._syncReader.readexactly(6), 2)
    assert data == struct.pack(">ih", 1, 0)


@pytest.mark.asyncio
async def test_identification_queries_return_the_whole_reply(fake, client):
    fake.expect(GET_CONTROLLER_ID, ack(), identification(5, 6, 7, 8, 2, 2, 1234))
    fake.expect(GET_ROBOT_ID, ack(), identification(1, 2, 3, 4, 77, 3, 2 ** 63, device="ARM"))
    cid = await client.getControllerID()
    rid = await client.getRobotID()
    assert (cid.major, cid.minor, cid.edition, cid.revision, cid.serialNumber) == (5, 6, 7, 8, 1234)
    assert cid.softwareType is M.Msg_ControllerID.ControllerSoftwareType.USController
    assert cid.hardwareType is M.Msg_ControllerID.ControllerHardwareType.EmbeddedPC
    assert (rid.softwareType, rid.serialNumber, rid.deviceName) == (77, 2 ** 63, "ARM")
    assert rid.hardwareType is M.Msg_RobotID.RobotHardwareType.USTavik


@pytest.mark.asyncio
@pytest.mark.parametrize("reply, error", [
    (frame("ACK", "NONE", b"\x00\x00"), "struct.error"),                       # body shorter than 6
    (frame("ACK", "NONE", struct.pack(">ih", 1, 3) + b"ab"), AssertionError),   # announced length wrong
    (frame("ACK", "NONE", struct.pack(">ih", 1, 1) + b"\xff"), UnicodeDecodeError),
    (b"\x00\x01AC\xff" + b"\x00" * 53, UnicodeDecodeError),                    # a header that does not decode
])
async def test_undecodable_acknowledgements_raise_the_message_layer_errors(fake, client, reply, error):
    fake.expect(STOP, reply)
    error = struct.error if error == "struct.error" else error
    with pytest.raises(error):
        await client._completeSyncMsgSequence(writeMsg=M.Msg_STOP())
    assert not client._syncCommLock.locked()


@pytest.mark.asyncio
async def test_undecodable_reply_body_raises_its_decoder_error(fake, client):
    fake.expect(GET_ROBOT_ID, ack(), identification(hardwareType=42, device="ARM"))
    with pytest.raises(ValueError):
        await client.getRobotID()


@pytest.mark.asyncio
async def test_header_and_body_arriving_in_pieces(fake, client):
    whole = ack() + force(4.0)
    fake.expect(GET_FORCE)  # answered by hand, in pieces
    query = asyncio.ensure_future(client._completeSyncMsgSequence(writeMsg=getForce(), readMsg=M.Msg_FORCE))
    await fake.waitRequests(1)
    cuts = [0, 20, 58, 61, 64 + 30, len(whole)]
    for start, end in zip(cuts, cuts[1:]):
        assert not query.done()
        fake.writeRaw(whole[start:end])
        await asyncio.sleep(0.01)
    reply = await asyncio.wait_for(query, 2)
    assert reply.force == 4.0


@pytest.mark.asyncio
async def test_reply_with_an_empty_body(fake, client):
    # A body length of 0 reads nothing more; the decoder then meets an empty body.
    fake.expect(getRequest("GETREADABLE", "NONE"), ack(), frame("CAPABILITY", "NONE", b""))
    fake.expect(STOP, ack())
    reply = await client._completeSyncMsgSequence(writeMsg=M.Msg_GET(paramName="GETREADABLE", deviceName="NONE"),
                                                  readMsg=M.Msg_CAPABILITY)
    assert reply.capabilities == []
    assert await client._completeSyncMsgSequence(writeMsg=M.Msg_STOP()) is None


@pytest.mark.asyncio
async def test_two_requests_started_together_are_serialised(fake, client):
    fake.expect(GET_FORCE)
    fake.expect(STOP, ack())
    first = asyncio.ensure_future(client._completeSyncMsgSequence(writeMsg=getForce(), readMsg=M.Msg_FORCE))
    second = asyncio.ensure_future(client._completeSyncMsgSequence(writeMsg=M.Msg_STOP()))
    await fake.waitRequests(1)
    fake.writeRaw(ack())
    await asyncio.sleep(0.05)
    assert fake.requests == [GET_FORCE]  # the second waits for the first's reply
    fake.writeRaw(force(1.0))
    assert (await first).force == 1.0
    assert await second is None
    assert fake.requests == [GET_FORCE, STOP]


@pytest.mark.asyncio
async def test_not_connected_writes_nothing_and_frees_the_lock(fake, makeClient):
    c = makeClient()
    with pytest.raises(TavikClient.NotConnectedError):
        await c._completeSyncMsgSequence(writeMsg=M.Msg_STOP())
    await asyncio.wait_for(c.connectedEvent.wait(), 5)  # the connect takes the lock too
    assert not c._syncCommLock.locked()
    await c.disconnect()
    for operation in (c.getControllerID, c.getRobotID, c.handshakeProtocolExtension, c.getRobotStatus):
        with pytest.raises(TavikClient.NotConnectedError):
            await operation()
    assert fake.requests == [] and not c.handshakedEvent.is_set()


@pytest.mark.asyncio
async def test_command_channel_closing_mid_exchange(fake, client):
    fake.expect(GET_FORCE)
    query = asyncio.ensure_future(client._completeSyncMsgSequence(writeMsg=getForce(), readMsg=M.Msg_FORCE))
    await fake.waitRequests(1)
    fake.writeRaw(ack()[:30])
    await asyncio.sleep(0.01)
    fake.syncWriter.close()
    with pytest.raises(ConnectionResetError, match="^Command channel closed by the controller$"):
        await asyncio.wait_for(query, 2)
    assert not client._syncCommLock.locked()
    # The state is left as it is; later exchanges fail the same way until a reconnect.
    assert client.isConnected and client._syncWriter is not None
    with pytest.raises(ConnectionError):
        await asyncio.wait_for(client._completeSyncMsgSequence(writeMsg=M.Msg_STOP()), 2)


@pytest.mark.asyncio
async def test_the_private_steps_assert_the_lock(client):
    for step in (lambda: client._writeSyncMsg(M.Msg_STOP()), lambda: client._readSyncMsg(M.Msg_ACK),
                 client._readSyncACK):
        with pytest.raises(AssertionError):
            await step()


@pytest.mark.asyncio
async def test_the_private_steps_under_the_lock(fake, client):
    fake.expect(GET_FORCE, ack(), force(3.0))
    async with client._syncCommLock:
        await client._writeSyncMsg(getForce())
        assert (await client._readSyncACK()).statusCode == 1
        assert (await client._readSyncMsg(M.Msg_FORCE)).force == 3.0


@pytest.mark.asyncio
async def test_debug_lines_of_one_query(fake, client, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    fake.expect(GET_FORCE, ack(), force(1.0))
    await client._completeSyncMsgSequence(writeMsg=getForce(), readMsg=M.Msg_FORCE)
    read = lambda t, r: [f"Waiting for header of message of type {t}", "Unpacking header",  # noqa: E731
                         f"Received header for message of type {r}", f"Waiting for body of message of type {r}",
                         "Unpacking body"]
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == (
        [f"Writing sync msg {getForce()!r}"] + read("ACK", "ACK") + read("FORCE", "FORCE"))


@pytest.mark.asyncio
async def test_a_cancelled_caller_does_not_leave_the_exchange_half_done(fake, client):
    fake.expect(GET_FORCE)
    fake.expect(STOP, ack())
    query = asyncio.ensure_future(client._completeSyncMsgSequence(writeMsg=getForce(), readMsg=M.Msg_FORCE))
    await fake.waitRequests(1)
    query.cancel()
    await asyncio.sleep(0.02)
    fake.writeRaw(ack() + force(1.0))
    with pytest.raises(asyncio.CancelledError):
        await query
    # The acknowledgement and the reply were consumed: the next exchange starts clean.
    assert await asyncio.wait_for(client._completeSyncMsgSequence(writeMsg=M.Msg_STOP()), 2) is None


def exchangeTask(before):
    """The task an exchange runs in: started by its caller, not one of `before`."""
    (task,) = asyncio.all_tasks() - before
    return task


async def drop(client, exchange):
    exchange.get_coro().close()  # what dropping the last reference to its coroutine does
    exchange.cancel()  # and the task that drove it ends: stepping a closed coroutine, it fails


async def cancelAtTheRead(client, exchange):
    exchange.cancel()  # what asyncio.run() does to every task left when main() returns
    await asyncio.sleep(0)


async def cancelAsTheLimitRunsOut(client, exchange):
    time.sleep(0.15)  # the loop is busy: the time limit is due before the exchange wakes
    await asyncio.sleep(0)  # the limit's timer runs in this pass, after this task's step
    exchange.cancel()
    await asyncio.sleep(0)


async def failAtTheReadWithoutText(client, exchange):
    client._syncReader.set_exception(TimeoutError())
    await asyncio.sleep(0)


# How an exchange that waits for its acknowledgement ends without one: what its caller
# raises, and the reason the channel is closed for.
UNANSWERED = [
    ("dropped", drop, RuntimeError, "an exchange was abandoned half-way"),
    ("cancelled", cancelAtTheRead, asyncio.CancelledError, "the exchange's task was cancelled before its answer came"),
    ("cancelled-as-the-limit-runs-out", cancelAsTheLimitRunsOut, asyncio.CancelledError,
     "No ACK to GET within 0.1 seconds; the command channel was closed"),
    ("failed-without-text", failAtTheReadWithoutText, TimeoutError, "TimeoutError"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("end, error, reason", [c[1:] for c in UNANSWERED], ids=[c[0] for c in UNANSWERED])
async def test_an_exchange_ended_before_its_answer_closes_the_channel_saying_why(fake, client, monkeypatch,
                                                                               end, error, reason):
    monkeypatch.setattr(TavikClient, "exchangeTimeout", 0.1)
    fake.expect(GET_FORCE)
    before = asyncio.all_tasks()
    caller = asyncio.create_task(client._completeSyncMsgSequence(writeMsg=getForce(), readMsg=M.Msg_FORCE))
    await fake.waitRequests(1, 1.0)
    exchange = exchangeTask(before | {caller})
    await end(client, exchange)
    with pytest.raises(error):
        await asyncio.wait_for(caller, 1)
    assert exchange.done() and not client._syncCommLock.locked()
    with pytest.raises(ConnectionError) as caught:
        await asyncio.wait_for(client._completeSyncMsgSequence(writeMsg=M.Msg_STOP()), 0.1)
    assert str(caught.value) == "Command channel closed: " + reason
    fake.writeRaw(ack() + force(1.0))  # the answer comes late: nothing reads it
    await asyncio.sleep(0.02)
    async with client._syncCommLock:
        with pytest.raises(ConnectionError) as caught:
            await asyncio.wait_for(client._readSyncMsg(M.Msg_ACK), 0.1)
    assert str(caught.value) == "Command channel closed: " + reason
    assert fake.requests == [GET_FORCE]


@pytest.mark.asyncio
async def test_a_caller_that_drops_its_exchange_after_the_request_leaves_the_channel_in_step(fake, client):
    fake.expect(GET_FORCE)
    coro = client._completeSyncMsgSequence(writeMsg=getForce(), readMsg=M.Msg_FORCE)
    coro.send(None)  # driven by hand: the exchange starts in a task of its own
    await fake.waitRequests(1, 1.0)
    coro.close()  # what dropping the last reference does: the exchange runs on to its end
    fake.writeRaw(ack() + force(1.0))
    fake.expect(STOP, ack())
    assert await asyncio.wait_for(client._completeSyncMsgSequence(writeMsg=M.Msg_STOP()), 2) is None
    assert fake.requests == [GET_FORCE, STOP] and fake.unexpected == []
