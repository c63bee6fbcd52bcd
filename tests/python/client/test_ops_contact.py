"""Contact servoing: preconditions, requests and the retraction state."""
import asyncio
import logging

import pytest

from fakes import ack, asyncMsg, frame
from test_ops_common import SignalLog, assertNothingSent, info, logLines

CONTACT_ON = frame("CONTACT", "ARM", b"\x01")
CONTACT_OFF = frame("CONTACT", "ARM", b"\x00")
WARNING = "Coil already retracted, immediately clearing retracting event"


@pytest.fixture(autouse=True)
def infoLogs(caplog):
    caplog.set_level(logging.INFO, logger="TavikClient.TavikClient")


def retractionState(client):
    return client.isRetracting, client.isRetracted


@pytest.mark.asyncio
@pytest.mark.parametrize("session, workspace", [(False, True), (True, False), (False, False)])
async def test_start_contact_preconditions(fake, client, caplog, session, workspace):
    if session:
        client.controlLockedEvent.set()
    client._isInWorkspace = workspace
    with pytest.raises(AssertionError):
        await asyncio.wait_for(client.startContact(), 5)
    assert logLines(caplog) == []
    await assertNothingSent(fake, client)


@pytest.mark.asyncio
@pytest.mark.parametrize("before", ["idle", "retracting", "retracted"])
async def test_start_contact_returns_to_idle(fake, client, caplog, before):
    client.controlLockedEvent.set()
    client._isInWorkspace = True
    if before == "retracting":
        client.coilRetractingEvent.set()
    elif before == "retracted":
        client.coilRetractedEvent.set()
    seen = SignalLog(client, "sigServoingChanged", snapshot=lambda: retractionState(client))
    fake.expect(CONTACT_ON, ack())

    assert await asyncio.wait_for(client.startContact(), 5) is None

    assert fake.requests == [CONTACT_ON]
    assert info(caplog) == ["Starting contact"]
    assert seen.fired == [("sigServoingChanged", (False, False))]
    # Servoing itself is learned from status reports only.
    assert not client.isServoing


@pytest.mark.asyncio
@pytest.mark.parametrize("before, atSignal, after, warned", [
    ("idle", (True, False), (True, False), False),
    ("retracting", (True, False), (True, False), False),
    ("retracted", (True, True), (False, True), True),
])
async def test_stop_contact_marks_retracting(fake, client, caplog, before, atSignal, after, warned):
    # No precondition: no session, not in the workspace.
    if before == "retracting":
        client.coilRetractingEvent.set()
    elif before == "retracted":
        client.coilRetractedEvent.set()
    seen = SignalLog(client, "sigServoingChanged", snapshot=lambda: retractionState(client))
    fake.expect(CONTACT_OFF, ack())

    assert await asyncio.wait_for(client.stopContact(), 5) is None

    assert fake.requests == [CONTACT_OFF]
    assert info(caplog) == ["Stopping contact"]
    assert seen.fired == [("sigServoingChanged", atSignal)]
    assert retractionState(client) == after
    assert (WARNING in logLines(caplog, logging.WARNING)) is warned


@pytest.mark.asyncio
async def test_two_stops_before_the_retraction_is_reported(fake, client, caplog):
    seen = SignalLog(client, "sigServoingChanged")
    fake.on(CONTACT_OFF, ack())
    await asyncio.wait_for(client.stopContact(), 5)
    await asyncio.wait_for(client.stopContact(), 5)
    assert retractionState(client) == (True, False)
    assert len(seen.fired) == 2
    assert logLines(caplog, logging.WARNING) == []


@pytest.mark.asyncio
async def test_retraction_reported_while_the_stop_waits_for_its_ack(fake, client, caplog):
    client.notInProtectiveStopEvent.set()
    pending = []

    async def reportThenAck():
        await fake.push(asyncMsg("ICoilRetracted"))
        await asyncio.wait_for(client.coilRetractedEvent.wait(), 5)
        fake.writeRaw(ack())

    def answerLater():
        pending.append(asyncio.ensure_future(reportThenAck()))
        return []

    fake.on(CONTACT_OFF, answerLater)
    await asyncio.wait_for(client.stopContact(), 5)
    await pending[0]

    assert retractionState(client) == (False, True)
    assert WARNING in logLines(caplog, logging.WARNING)


@pytest.mark.asyncio
@pytest.mark.parametrize("op, request_", [("startContact", CONTACT_ON), ("stopContact", CONTACT_OFF)],
                         ids=["startContact", "stopContact"])
async def test_refused_contact_request_leaves_retraction_alone(fake, client, caplog, op, request_):
    client.controlLockedEvent.set()
    client._isInWorkspace = True
    client.coilRetractedEvent.set()
    seen = SignalLog(client, "sigServoingChanged")
    fake.expect(request_, ack(0, "ESensorMissing"))

    with pytest.raises(client.SensorMissingError):
        await asyncio.wait_for(getattr(client, op)(), 5)

    assert retractionState(client) == (False, True)
    assert seen.fired == []
    assert len(info(caplog)) == 1  # the info line was written before the request
