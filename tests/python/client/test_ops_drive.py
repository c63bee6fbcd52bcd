"""Drive-state commands: requests, info lines, preconditions, the retract
bookkeeping of stop and the five-second rule of the resume."""
import asyncio
import logging
import time

import pytest

from fakes import ack, frame
from test_ops_common import SignalLog, assertNothingSent, info, logLines


@pytest.fixture(autouse=True)
def infoLogs(caplog):
    caplog.set_level(logging.INFO, logger="TavikClient.TavikClient")


def readyForFreedrive(client):
    client.handshakedEvent.set()
    client.homedEvent.set()


def freedriving(client):
    client.freedrivingEvent.set()


def inProtectiveStopLongAgo(client):
    client._timeEnteredProtectiveStop = time.time() - 60.0


# operation, setup, request (golden bytes), info line (None: nothing logged)
COMMANDS = [
    ("startHoming", None, frame("CAL", "ARM", b"\x01"), "Starting homing"),
    ("clearHoming", None, frame("CAL", "ARM", b"\x00"), "Clearing homing"),
    ("powerOn", None, frame("POWER", "ARM", b"\x01"), "Powering on"),
    ("powerOff", None, frame("POWER", "ARM", b"\x00"), "Powering off"),
    ("estop", None, frame("ESTOP", "ARM"), "Estopping"),
    ("stop", None, frame("STOP", "ARM"), "Stopping"),
    ("startFreedrive", readyForFreedrive, frame("FREEDRIVE", "ARM"), "Starting freedrive"),
    ("stopFreedrive", freedriving, frame("STOP", "ARM"), "Stopping freedrive"),
    ("resumeAfterProtectiveStop", inProtectiveStopLongAgo, frame("RESUME", "ARM"), None),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("op, setup, request_, line", COMMANDS, ids=[c[0] for c in COMMANDS])
async def test_command_sends_its_request_and_returns_after_the_ack(fake, client, caplog, op, setup, request_, line):
    if setup:
        setup(client)
    fake.expect(request_, ack())
    before = (client.isPoweredOn, client.isHomed, client.isFreedriving, client.isInProtectiveStop)

    assert await asyncio.wait_for(getattr(client, op)(), 5) is None

    assert fake.requests == [request_] and fake.unexpected == []
    assert info(caplog) == ([line] if line else [])
    # The state the command asks for only arrives with a later status report.
    assert (client.isPoweredOn, client.isHomed, client.isFreedriving, client.isInProtectiveStop) == before


@pytest.mark.asyncio
@pytest.mark.parametrize("op, setup, logged", [
    ("startFreedrive", lambda c: c.homedEvent.set(), []),           # never handshaken
    ("startFreedrive", lambda c: c.handshakedEvent.set(), []),      # not homed
    ("stopFreedrive", None, ["Stopping freedrive"]),                # logs before its check
    ("resumeAfterProtectiveStop", lambda c: c.notInProtectiveStopEvent.set(), []),
    ("resumeAfterProtectiveStop", None, []),                        # no stop ever seen begin
], ids=["freedrive-no-handshake", "freedrive-not-homed", "stopFreedrive-not-freedriving",
        "resume-not-in-stop", "resume-no-stamp"])
async def test_precondition_fails_before_sending(fake, client, caplog, op, setup, logged):
    if setup:
        setup(client)
    with pytest.raises(AssertionError) as raised:
        await asyncio.wait_for(getattr(client, op)(), 5)
    assert raised.value.args == ()
    assert logLines(caplog) == logged
    await assertNothingSent(fake, client)


@pytest.mark.asyncio
@pytest.mark.parametrize("secondsAgo", [4.9, 0.0, -10.0], ids=["4.9s", "now", "future-stamp"])
async def test_resume_within_five_seconds_is_refused(fake, client, caplog, secondsAgo):
    client._timeEnteredProtectiveStop = time.time() - secondsAgo
    with pytest.raises(RuntimeError, match="^Must wait at least 5 seconds after a protective stop before resuming$"):
        await asyncio.wait_for(client.resumeAfterProtectiveStop(), 5)
    assert logLines(caplog) == []
    await assertNothingSent(fake, client)


@pytest.mark.asyncio
async def test_resume_after_exactly_five_seconds_is_sent(fake, client):
    client._timeEnteredProtectiveStop = time.time() - 5.0
    fake.expect(frame("RESUME", "ARM"), ack())
    await asyncio.wait_for(client.resumeAfterProtectiveStop(), 5)
    assert fake.requests == [frame("RESUME", "ARM")]


@pytest.mark.asyncio
@pytest.mark.parametrize("servoing, retracted, retracting, warned, signals", [
    (False, False, False, False, 0),  # not servoing: only the request
    (True, False, True, False, 1),    # retraction requested, not yet reported
    (True, True, False, True, 1),     # already retracted: retracting ends at once
])
async def test_stop_retract_bookkeeping(fake, client, caplog, servoing, retracted, retracting, warned, signals):
    if servoing:
        client.servoingEvent.set()
    if retracted:
        client.coilRetractedEvent.set()
    seen = SignalLog(client, "sigServoingChanged",
                     snapshot=lambda: (client.isRetracting, client.isRetracted))
    fake.expect(frame("STOP", "ARM"), ack())

    await asyncio.wait_for(client.stop(), 5)

    assert client.isRetracting is retracting
    assert client.isRetracted is retracted
    assert len(seen.fired) == signals
    if servoing:
        # The signal comes before the retracted check: both read true on a retracted coil.
        assert seen.fired == [("sigServoingChanged", (True, retracted))]
    warning = "Coil already retracted, immediately clearing retracting event"
    assert (warning in logLines(caplog, logging.WARNING)) is warned


@pytest.mark.asyncio
async def test_stop_judges_servoing_when_the_ack_arrives(fake, client):
    """Servoing that ends while stop waits for its acknowledgement means no bookkeeping."""
    client.servoingEvent.set()

    def endServoingThenAck():
        client.servoingEvent.clear()
        return [ack()]

    fake.on(frame("STOP", "ARM"), endServoingThenAck)
    await asyncio.wait_for(client.stop(), 5)
    assert not client.isRetracting


@pytest.mark.asyncio
async def test_failed_stop_skips_the_bookkeeping(fake, client):
    client.servoingEvent.set()
    seen = SignalLog(client, "sigServoingChanged")
    fake.expect(frame("STOP", "ARM"), ack(0, "EIncompatibleState"))
    with pytest.raises(client.IncompatibleStateError):
        await asyncio.wait_for(client.stop(), 5)
    assert not client.isRetracting and seen.fired == []


@pytest.mark.asyncio
async def test_commands_on_a_closed_channel_raise_not_connected(fake, client, caplog):
    await asyncio.wait_for(client.disconnect(), 5)
    caplog.clear()
    with pytest.raises(client.NotConnectedError):
        await asyncio.wait_for(client.powerOn(), 5)
    # The info line comes before the exchange.
    assert info(caplog) == ["Powering on"]
