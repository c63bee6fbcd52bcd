"""The event-channel monitor: framing, the event-text dispatch table, the status hand-off, its end."""
import asyncio
import logging
import struct
import sys

import pytest

from fakes import GET_ROBOTREGS, ack, asyncMsg, frame, regs, robotRegs

M = sys.modules["TavikClient.TavikClient"].Messages
LOGGER = "TavikClient.TavikClient"
SIGNALS = [
    "sigControlIsLockedChanged", "sigContactChanged", "sigServoingChanged", "sigEstopped", "sigFreedrivingChanged",
    "sigInProtectiveStopChanged", "sigWatchdogTriggered", "sigPoweredChanged",
]
EVENTS = [
    "controlLockedEvent", "contactEstablishedEvent", "coilRetractingEvent", "coilRetractedEvent",
    "freedrivingEvent", "notInProtectiveStopEvent", "coilInstalledEvent",
]


def record(c):
    seen = []
    for name in SIGNALS:
        getattr(c, name).connect(lambda name=name: seen.append(name))
    return seen


def state(c):
    return {name: getattr(c, name).is_set() for name in EVENTS}


def logged(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


async def until(predicate):
    for _ in range(200):
        if predicate():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("condition not reached")


def handedOff(client):
    return client._asyncStatusUpdatedEvent.is_set()


# (event text, state changes, signals in order, warning); each message carries the power bit and
# the bits that agree with its own effects.
EXTRA_BITS = {"IContactFound": ("coilContactStatus",), "Protective stop detected": ("waitingForResume",)}
DISPATCH = [
    ("EWatchdogTriggered", {"controlLockedEvent": False}, ["sigWatchdogTriggered", "sigControlIsLockedChanged"],
     "Watchdog triggered"),
    ("EEStopDetected", {}, ["sigEstopped"], "E-stopped"),
    ("ESoftwareEStop", {}, ["sigEstopped"], "E-stopped"),
    ("IContactFound", {"contactEstablishedEvent": True}, ["sigContactChanged"], None),
    ("IContactLost", {"contactEstablishedEvent": False}, ["sigContactChanged"], None),
    ("ICoilRetracted", {"coilRetractingEvent": False, "coilRetractedEvent": True}, ["sigServoingChanged"], None),
    ("IFreedriveComplete", {"freedrivingEvent": False}, ["sigFreedrivingChanged"], None),
    ("UR5 homing does not completed in time", {}, [], "Problem with homing"),
    ("Protective stop detected", {"notInProtectiveStopEvent": False}, ["sigInProtectiveStopChanged"],
     "Protective stop detected"),
    ("ICoilInstalled MAGSTIM AFC", {"coilInstalledEvent": True}, [], None),
    ("ICoilChanged ", {"coilInstalledEvent": True}, [], None),
    ("ICoilRemoved MAGSTIM AFC", {"coilInstalledEvent": False}, [], None),
] + [(text, {}, [], None) for text in (
    "IContactLostOnLimit", "IResumeComplete", "EUnexpectedContact", "ESaturatedContact", "IDrivePowerOn",
    "IDrivePowerOff", "IHomingDone", "IMotionComplete")]


@pytest.mark.asyncio
@pytest.mark.parametrize("text, changes, signals, warning", DISPATCH)
async def test_dispatch_table(fake, client, caplog, text, changes, signals, warning):
    # A view where every effect shows: the opposite of what each row sets or clears.
    client.notInProtectiveStopEvent.set()
    for name, value in changes.items():
        (getattr(client, name).clear if value else getattr(client, name).set)()
    before = state(client)
    seen = record(client)
    await fake.push(asyncMsg(text, regs("powerStatus", *EXTRA_BITS.get(text, ()))))
    await until(lambda: handedOff(client) and client.isPoweredOn)
    after = state(client)
    assert {k: v for k, v in after.items() if before[k] != v} == changes
    assert seen == signals + ["sigPoweredChanged"]  # the event's effects, then its register
    assert logged(caplog, logging.WARNING) == ([warning] if warning else [])
    received = [m for m in logged(caplog, logging.INFO) if m.startswith("Received async message: Msg_ASYNC(")]
    assert len(received) == 1 and f"message={text!r}" in received[0]
    if text.startswith(("ICoilInstalled ", "ICoilChanged ", "ICoilRemoved ")):
        assert client._installedCoil == text.split(" ", 1)[1]
    if text == "Protective stop detected":
        assert isinstance(client._timeEnteredProtectiveStop, float)
    assert not client._monitorAsyncSocketTask.done()


@pytest.mark.asyncio
async def test_the_received_line_takes_the_message_as_its_argument(fake, client, caplog):
    # Each handler formats it; nothing is built when no handler takes INFO.
    client.notInProtectiveStopEvent.set()
    await fake.push(asyncMsg("IMotionComplete", regs("powerStatus")))
    await until(lambda: handedOff(client) and client.isPoweredOn)
    [line] = [r for r in caplog.records if r.name == LOGGER and r.msg == "Received async message: %s"]
    [msg] = line.args
    assert isinstance(msg, M.Msg_ASYNC) and msg.message == "IMotionComplete"
    assert line.getMessage() == f"Received async message: {msg}"


@pytest.mark.asyncio
@pytest.mark.parametrize("text", ["ICoilInstalled", "iContactFound", "EEStopDetected ", "Something new"])
async def test_an_unknown_text_ends_the_monitor(fake, client, caplog, text):
    client.notInProtectiveStopEvent.set()
    await fake.push(asyncMsg(text, regs("powerStatus")))
    await until(lambda: client._monitorAsyncSocketTask.done())
    assert f"Unexpected ASYNC message: {text}" in logged(caplog, logging.ERROR)
    error = client._monitorAsyncSocketTask.exception()
    assert error is None  # the wrapper logged it and ended the task
    assert any(f"NotImplementedError: ASYNC message: {text}" in m for m in logged(caplog, logging.ERROR))
    assert not client.isPoweredOn and not handedOff(client)  # its register was not applied


@pytest.mark.asyncio
async def test_messages_are_processed_in_order(fake, client):
    client.notInProtectiveStopEvent.set()
    seen = record(client)
    await fake.push(asyncMsg("IContactFound", regs("powerStatus", "coilContactStatus")), asyncMsg("IContactLost", 0))
    await until(lambda: seen.count("sigPoweredChanged") == 2)
    assert seen == ["sigContactChanged", "sigPoweredChanged", "sigContactChanged", "sigPoweredChanged"]


@pytest.mark.asyncio
async def test_a_burst_of_buffered_messages_is_read_without_growing_the_stack(fake, client):
    # All in one write: the monitor reads most of them from its buffer, each
    # await completing without a suspension.
    client.notInProtectiveStopEvent.set()
    burst = asyncMsg("IMotionComplete", 0) * 20_000
    await fake.push(burst + asyncMsg("IContactFound", regs("coilContactStatus")))
    await asyncio.wait_for(client.contactEstablishedEvent.wait(), 60)
    assert client._monitorAsyncSocketTask is not None and not client._monitorAsyncSocketTask.done()


@pytest.mark.asyncio
async def test_a_message_for_the_tavik_device_is_logged_and_skipped(fake, client, caplog):
    client.notInProtectiveStopEvent.set()
    seen = record(client)
    await fake.push(asyncMsg("EEStopDetected", regs("powerStatus"), device="TAVIK"), asyncMsg("IHomingDone", 0))
    await until(lambda: handedOff(client))
    assert seen == []
    ignored = [m for m in logged(caplog, logging.INFO) if m.startswith("Ignored message: ")]
    assert len(ignored) == 1 and "EEStopDetected" in ignored[0] and "deviceName='TAVIK'" in ignored[0]


@pytest.mark.asyncio
async def test_a_header_the_decoder_refuses_is_logged_and_the_next_one_read(fake, client, caplog, monkeypatch):
    # Any 58 bytes have the header's layout; the decoder's layout error is forced for one header.
    original = M.Msg_ASYNC.unpackHeader
    calls = []

    def unpackHeader(hdr):
        calls.append(hdr)
        if len(calls) == 1:
            raise struct.error("bad header")
        return original(hdr)

    monkeypatch.setattr(M.Msg_ASYNC, "unpackHeader", staticmethod(unpackHeader))
    client.notInProtectiveStopEvent.set()
    bad = b"\x00\x01junk'\n" + b"\x00" * 50
    await fake.push(bad, asyncMsg("IContactFound", regs("powerStatus", "coilContactStatus")))
    await until(lambda: client.isPoweredOn)
    errors = logged(caplog, logging.ERROR)
    assert errors == [f"Error unpacking async header ({bad!r}: struct.error: bad header)"]
    assert client.isInContact and not client._monitorAsyncSocketTask.done()


@pytest.mark.asyncio
async def test_a_header_failing_otherwise_ends_the_monitor(fake, client, caplog):
    await fake.push(b"\x00\x01ASYNC\xff" + b"\x00" * 50)  # a type that is not UTF-8
    await until(lambda: client._monitorAsyncSocketTask.done())
    assert any("UnicodeDecodeError" in m for m in logged(caplog, logging.ERROR))


@pytest.mark.asyncio
async def test_a_message_of_another_type_ends_the_monitor(fake, client, caplog):
    await fake.push(frame("ACK", "NONE", struct.pack(">ih", 1, 0)))
    await until(lambda: client._monitorAsyncSocketTask.done())
    assert any("AssertionError" in m for m in logged(caplog, logging.ERROR))


@pytest.mark.asyncio
async def test_the_end_of_the_event_channel_ends_the_monitor_with_one_line(fake, client, caplog):
    fake.asyncWriter.close()
    await until(lambda: client._monitorAsyncSocketTask.done())
    warnings = logged(caplog, logging.WARNING)
    assert len(warnings) == 1 and warnings[0].startswith("Event channel lost, monitor ends: ")
    assert logged(caplog, logging.ERROR) == []
    # The command channel is untouched; a disconnect and a connect bring a new monitor.
    await client.disconnect()
    await client.connect()
    assert not client._monitorAsyncSocketTask.done() and fake.asyncConnections == 2


@pytest.mark.asyncio
async def test_the_monitor_waits_for_the_connection(fake, makeClient):
    fake.answerHandshake()
    fake.expect(GET_ROBOTREGS)  # connect's poll is answered by hand, after an event message
    c = makeClient(doAutoHandshake=True)
    await fake.waitRequests(4)
    await fake.push(asyncMsg("IContactFound", regs("coilContactStatus", "waitingForResume")))
    await asyncio.sleep(0.05)
    assert not c.isInContact  # not read before connect has finished
    fake.writeRaw(ack() + robotRegs(regs("waitingForResume")))
    await asyncio.wait_for(c.connectedEvent.wait(), 2)
    await until(lambda: c.isInContact)


@pytest.mark.asyncio
async def test_starting_a_second_monitor_fails_the_assertion(client):
    with pytest.raises(AssertionError):
        client._startMonitorAsyncSocketTask()
