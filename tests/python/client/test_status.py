"""Status polling and the mapping of status-register bits onto events, fields and signals."""
import asyncio
import logging
import sys

import pytest

from fakes import GET_ROBOTREGS, ack, asyncMsg, regs, robotRegs
from TavikClient import TavikClient

M = sys.modules["TavikClient.TavikClient"].Messages
LOGGER = "TavikClient.TavikClient"
SIGNALS = [
    "sigConnectedChanged", "sigEnabledChanged", "sigControlIsLockedChanged", "sigPoweredChanged", "sigHomedChanged",
    "sigAlignMotionInProgressChanged", "sigAlignMotionAbortedChanged", "sigInToleranceToDestinationChanged",
    "sigContactChanged", "sigServoingChanged", "sigFreedriveButtonPressedChanged", "sigAxesMovingChanged",
    "sigEstopped", "sigFreedrivingChanged", "sigInProtectiveStopChanged", "sigWatchdogTriggered",
    "sigInWorkspaceChanged",
]


def recordSignals(c, watch=None):
    """Emissions in order, as (signal, value of `watch(c)` at that moment)."""
    seen = []
    for name in SIGNALS:
        getattr(c, name).connect(lambda name=name: seen.append((name, watch(c) if watch else None)))
    return seen


def updates(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.INFO
            and r.getMessage().startswith("Updating ")]


def calm(c):
    """A view that agrees with an all-clear register (no protective stop)."""
    c.notInProtectiveStopEvent.set()
    return c


async def process(c, status, doAllowDoubleCheck=True):
    await c._processLatestStatusReg(M.RobotRegs(statusReg=status), doAllowDoubleCheck)


FOLLOWING = [
    ("robotEnabled", "enabledEvent", "isEnabled", "sigEnabledChanged"),
    ("powerStatus", "poweredOnEvent", "isPoweredOn", "sigPoweredChanged"),
    ("homingStatus", "homedEvent", "isHomed", "sigHomedChanged"),
    ("axesMoving", "axesMovingEvent", "isMoving", "sigAxesMovingChanged"),
    ("inToleranceToDestination", "inToleranceToDestinationEvent", "inToleranceToDestination",
     "sigInToleranceToDestinationChanged"),
    ("coilContactStatus", "contactEstablishedEvent", "isInContact", "sigContactChanged"),
    ("contactServoingStatus", "servoingEvent", "isServoing", "sigServoingChanged"),
    ("freedriveButtonPressed", "freedriveButtonPressedEvent", "freedriveButtonIsPressed",
     "sigFreedriveButtonPressedChanged"),
    ("freedriveStatus", "freedrivingEvent", "isFreedriving", "sigFreedrivingChanged"),  # confirmation off
]


@pytest.mark.asyncio
@pytest.mark.parametrize("bit, event, name, signal", FOLLOWING)
async def test_an_event_follows_its_bit(makeClient, caplog, bit, event, name, signal):
    c = calm(makeClient())
    seen = recordSignals(c, lambda c: getattr(c, event).is_set())
    await process(c, regs(bit), doAllowDoubleCheck=False)
    assert getattr(c, event).is_set() and seen == [(signal, True)]
    assert updates(caplog) == [f"Updating {name} status based on robotRegs: True"]
    await process(c, 0, doAllowDoubleCheck=False)
    assert not getattr(c, event).is_set() and seen == [(signal, True), (signal, False)]
    assert updates(caplog)[1:] == [f"Updating {name} status based on robotRegs: False"]


@pytest.mark.asyncio
async def test_an_unchanged_register_logs_only_its_debug_line(makeClient, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    c = calm(makeClient())
    status = regs("powerStatus", "homingStatus", "workspaceStatus")
    await process(c, status)
    caplog.clear()
    seen = recordSignals(c)
    await process(c, status)
    assert seen == []
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Latest status reg:\n" + str(M.RobotRegs(statusReg=status))]


@pytest.mark.asyncio
@pytest.mark.parametrize("holdingSessionLock, mine, others", [(True, True, False), (False, False, True)])
async def test_a_control_lock_turning_on_is_attributed_by_the_session_lock(makeClient, caplog, holdingSessionLock,
                                                                          mine, others):
    c = calm(makeClient())
    seen = recordSignals(c)
    if holdingSessionLock:
        await c._startingSessionLock.acquire()
    await process(c, regs("lockedStatus"))
    assert (c.controlIsLocked, c.sessionHasStarted, c.controlIsLockedBySomeoneElse) == (mine, mine, others)
    assert seen == [("sigControlIsLockedChanged", None)]
    assert updates(caplog) == ["Updating controlIsLocked status based on robotRegs: True",
                               "Updating controlIsLocked status based on robotRegs"]
    await process(c, 0)
    assert not c.controlIsLocked and not c.controlIsLockedBySomeoneElse and len(seen) == 2


@pytest.mark.asyncio
async def test_a_lock_that_stays_set_never_moves(makeClient):
    c = calm(makeClient())
    await process(c, regs("lockedStatus"))  # someone else's
    seen = recordSignals(c)
    await c._startingSessionLock.acquire()
    await process(c, regs("lockedStatus"))
    assert c.controlIsLockedBySomeoneElse and not c.controlIsLocked and seen == []


@pytest.mark.asyncio
@pytest.mark.parametrize("bits, pair, inWorkspace, inExtended", [
    (("tavikInExtendedWorkspace",), "(False, True)", False, True),
    (("workspaceStatus",), "(True, False)", True, True),
    (("workspaceStatus", "tavikInExtendedWorkspace"), "(True, True)", True, True),
])
async def test_the_workspace_pair(makeClient, caplog, bits, pair, inWorkspace, inExtended):
    c = calm(makeClient())
    seen = recordSignals(c)
    await process(c, regs(*bits))
    assert updates(caplog) == [f"Updating isInWorkspace/isInExtendedWorkspace status based on robotRegs: {pair}"]
    assert (c.isInWorkspace, c.isInExtendedWorkspace) == (inWorkspace, inExtended)
    assert (c._isInWorkspace, c._isInExtendedWorkspace) == ("workspaceStatus" in bits,
                                                          "tavikInExtendedWorkspace" in bits)
    assert seen == [("sigInWorkspaceChanged", None)]


@pytest.mark.asyncio
async def test_motion_complete(makeClient):
    c = calm(makeClient())
    c.motionStartedEvent.set()
    seen = recordSignals(c, lambda c: (c.alignMotionInProgress, c.alignMotionCompletedEvent.is_set()))
    await process(c, regs("motionComplete"))
    assert seen == [("sigAlignMotionInProgressChanged", (False, True))]
    c.motionStartedEvent.set()
    await process(c, 0)  # turning off leaves the started motion alone, and tells so all the same
    assert seen[1:] == [("sigAlignMotionInProgressChanged", (True, False))]


@pytest.mark.asyncio
async def test_motion_aborted(makeClient):
    c = calm(makeClient())
    c.motionStartedEvent.set()
    seen = recordSignals(c, lambda c: (c.alignMotionInProgress, c.alignMotionAborted))
    await process(c, regs("motionAborted"))
    assert seen == [("sigAlignMotionInProgressChanged", (False, True)),
                    ("sigAlignMotionAbortedChanged", (False, True))]
    await process(c, 0)
    assert seen[2:] == [("sigAlignMotionAbortedChanged", (False, False))]


@pytest.mark.asyncio
async def test_a_protective_stop_begins_at_once_and_is_stamped_first(makeClient, caplog):
    c = calm(makeClient())
    seen = recordSignals(c, lambda c: (c.isInProtectiveStop, c._timeEnteredProtectiveStop is not None))
    await process(c, regs("waitingForResume"))
    assert seen == [("sigInProtectiveStopChanged", (True, True))]
    assert updates(caplog) == ["Updating isInProtectiveStop status based on robotRegs: True"]
    assert isinstance(c._timeEnteredProtectiveStop, float)


@pytest.mark.asyncio
async def test_a_stop_already_reported_by_its_event_text_shows_no_difference(makeClient):
    c = makeClient()  # notInProtectiveStopEvent clear, as the event text leaves it
    c._timeEnteredProtectiveStop = 123.0
    seen = recordSignals(c)
    await process(c, regs("waitingForResume"))
    assert seen == [] and c._timeEnteredProtectiveStop == 123.0


@pytest.mark.asyncio
async def test_freedrive_turning_on_is_confirmed_by_a_fresh_poll(fake, client, caplog):
    calm(client)
    first = regs("powerStatus", "freedriveStatus", "coilContactStatus")
    fresh = regs("powerStatus", "freedriveStatus", "contactServoingStatus")
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(first))
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(fresh))
    started = asyncio.get_running_loop().time()
    returned = await client.getRobotStatus()
    assert asyncio.get_running_loop().time() - started >= 0.1
    assert returned._statusReg == first  # the poll returns its own accepted register
    assert updates(caplog) == [
        "Updating isPoweredOn status based on robotRegs: True",
        "Updating isFreedriving status based on robotRegs: True",
        "Updating isServoing status based on robotRegs: True",
    ]  # the first register's later sections (contact) are left to the fresh poll
    assert client.isFreedriving and client.isServoing and not client.isInContact and fake.scriptDone


@pytest.mark.asyncio
async def test_freedrive_not_confirmed_is_never_believed(fake, client, caplog):
    calm(client)
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(regs("freedriveStatus")))
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(0))
    await client.getRobotStatus()
    assert updates(caplog) == [] and not client.isFreedriving and fake.scriptDone


@pytest.mark.asyncio
async def test_freedrive_turning_off_is_applied_at_once(makeClient):
    c = calm(makeClient())
    c.freedrivingEvent.set()
    await process(c, 0)  # no channel: a confirming poll would fail
    assert not c.isFreedriving


@pytest.mark.asyncio
async def test_the_end_of_a_protective_stop_is_confirmed(fake, client, caplog):
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(regs("homingStatus")))
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(regs("homingStatus")))
    await client.getRobotStatus()
    assert updates(caplog) == ["Updating isHomed status based on robotRegs: True",
                               "Updating isInProtectiveStop status based on robotRegs: False"]
    assert not client.isInProtectiveStop and fake.scriptDone and len(fake.requests) == 2


@pytest.mark.asyncio
async def test_a_disconnect_during_the_confirmation_reaches_the_poller(fake, client):
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(0))
    poll = asyncio.ensure_future(client.getRobotStatus())
    await fake.waitRequests(1)
    await asyncio.sleep(0.02)
    await client.disconnect()
    with pytest.raises(TavikClient.NotConnectedError):
        await poll
    assert client.isInProtectiveStop


@pytest.mark.asyncio
async def test_a_poll_overtaken_by_a_pushed_report_asks_again(fake, client):
    calm(client)
    fake.expect(GET_ROBOTREGS)  # answered by hand, after a pushed report
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(regs("homingStatus")))
    poll = asyncio.ensure_future(client.getRobotStatus())
    await fake.waitRequests(1)
    await fake.push(asyncMsg("IDrivePowerOn", regs("powerStatus")))
    for _ in range(100):
        await asyncio.sleep(0.01)
        if client.isPoweredOn:
            break
    client._syncStatusUpdatedEvent.clear()
    fake.writeRaw(ack() + robotRegs(regs("robotEnabled")))  # dropped: older than the pushed report
    returned = await asyncio.wait_for(poll, 2)
    assert returned._statusReg == regs("homingStatus") and len(fake.requests) == 2
    assert client.isHomed and not client.isEnabled and not client.isPoweredOn
    assert client._syncStatusUpdatedEvent.is_set()


@pytest.mark.asyncio
async def test_a_pushed_report_overtaken_by_a_poll_is_replaced_by_a_fresh_poll(fake, client):
    calm(client)
    pushed = asyncMsg("IDrivePowerOn", regs("powerStatus"))
    await fake.push(pushed[:58])  # the monitor has the header and waits for the body
    await asyncio.sleep(0.02)
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(regs("homingStatus")))
    await client.getRobotStatus()  # accepted while the pushed message is being read
    fake.expect(GET_ROBOTREGS, ack(), robotRegs(regs("homingStatus", "robotEnabled")))
    await fake.push(pushed[58:])
    await fake.waitRequests(2)
    for _ in range(100):
        await asyncio.sleep(0.01)
        if client.isEnabled:
            break
    assert client.isEnabled and client.isHomed and not client.isPoweredOn  # the pushed register was not applied
    assert fake.scriptDone and fake.unexpected == []
