"""Motion commands: requests and info lines, preconditions, the motion-start
sequence, the reachability check and the welcome queries."""
import asyncio
import logging
import struct

import numpy
import pytest

from fakes import ack, frame, getRequest
from test_ops_common import PROBE_REPLY, PROBE_REQUEST, SignalLog, assertNothingSent, info, logLines

ONE, MINUS_TWO, HALF, QUARTER, TWO, ZERO = (bytes.fromhex(h) for h in (
    "3ff0000000000000", "c000000000000000", "3fe0000000000000", "3fd0000000000000",
    "4000000000000000", "0000000000000000"))

POS, QUAT = (1.0, -2.0, 0.5), (1.0, 0.0, 0.0, 0.0)
POSE_BODY = ONE + MINUS_TWO + HALF + ONE + ZERO + ZERO + ZERO


@pytest.fixture(autouse=True)
def infoLogs(caplog):
    caplog.set_level(logging.INFO, logger="TavikClient.TavikClient")


def extendedOnly(client):
    client._isInExtendedWorkspace = True


def inWorkspaceWithSession(client):
    client._isInWorkspace = True
    client.controlLockedEvent.set()


# operation, arguments, state, request (golden bytes), info line
STARTS = [
    ("startMovingToWelcome", (), extendedOnly, frame("MOVEWELCOME", "ARM"), "Moving to welcome position"),
    ("startMovingToWelcome", (0,), extendedOnly, frame("MOVEWELCOMEI", "ARM", b"\x00\x00\x00\x00"),
     "Moving to welcome position #0"),
    ("startMovingToWelcome", (258,), extendedOnly, frame("MOVEWELCOMEI", "ARM", b"\x00\x00\x01\x02"),
     "Moving to welcome position #258"),
    ("startMovingToWelcome", (-1,), extendedOnly, frame("MOVEWELCOMEI", "ARM", b"\xff\xff\xff\xff"),
     "Moving to welcome position #-1"),
    ("startMovingToPark", (), extendedOnly, frame("MOVEPARK", "ARM"), "Moving to park position"),
    ("startAligningToTarget", (POS, QUAT), inWorkspaceWithSession, frame("ALIGN", "ARM", POSE_BODY),
     "Starting align to target (1.0, -2.0, 0.5) (1.0, 0.0, 0.0, 0.0)"),
    ("startMovingToTarget", ([0.25, 0, 2], [0, 1, 0, 0]), inWorkspaceWithSession,
     frame("MOVE_C", "ARM", QUARTER + ZERO + TWO + ZERO + ONE + ZERO + ZERO),
     "Starting move to target [0.25, 0, 2] [0, 1, 0, 0]"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("op, args, state, request_, line", STARTS,
                         ids=["welcome", "welcome#0", "welcome#258", "welcome#-1", "park", "align", "move"])
async def test_start_sends_request_after_its_info_line(fake, client, caplog, op, args, state, request_, line):
    state(client)
    linesWhenSent = []
    fake.on(request_, lambda: linesWhenSent.append(info(caplog)) or [ack()])

    assert await asyncio.wait_for(getattr(client, op)(*args), 5) is None

    assert fake.requests == [request_] and fake.unexpected == []
    assert linesWhenSent == [[line]]


@pytest.mark.asyncio
async def test_numpy_pose_is_sent_and_logged_as_given(fake, client, caplog):
    inWorkspaceWithSession(client)
    pos, quat = numpy.array(POS), numpy.array(QUAT)
    fake.expect(frame("ALIGN", "ARM", POSE_BODY), ack())
    await asyncio.wait_for(client.startAligningToTarget(pos, quat), 5)
    assert fake.requests == [frame("ALIGN", "ARM", POSE_BODY)]
    assert info(caplog) == [f"Starting align to target {pos} {quat}"]


ALIGN_MOVE = ["startAligningToTarget", "startMovingToTarget"]
WELCOME_PARK = ["startMovingToWelcome", "startMovingToPark"]


def poseArgs(op):
    return (POS, QUAT) if op in ALIGN_MOVE else ()


@pytest.mark.asyncio
@pytest.mark.parametrize("op, state, args", [
    # Before any status both workspace flags are false: every start is refused.
    *[(op, None, None) for op in WELCOME_PARK + ALIGN_MOVE],
    # The extended workspace is enough for welcome and park only.
    *[(op, "extendedOnly", None) for op in ALIGN_MOVE],
    # Align and move need a session even inside the workspace.
    *[(op, "workspaceNoSession", None) for op in ALIGN_MOVE],
    # Pose lengths are checked last.
    *[(op, "ready", args) for op in ALIGN_MOVE + ["checkTargetReachable"]
      for args in [((1, 2), QUAT), ((1, 2, 3, 4), QUAT), (POS, (1, 0, 0)), (POS, (1, 0, 0, 0, 0))]],
])
async def test_start_precondition_fails_before_anything(fake, client, caplog, op, state, args):
    if state == "extendedOnly":
        extendedOnly(client)
    elif state == "workspaceNoSession":
        client._isInWorkspace = True
    elif state == "ready":
        inWorkspaceWithSession(client)
    seen = SignalLog(client, "sigInToleranceToDestinationChanged", "sigAlignMotionInProgressChanged")

    with pytest.raises(AssertionError) as raised:
        await asyncio.wait_for(getattr(client, op)(*(args or poseArgs(op))), 5)

    assert raised.value.args == ()
    assert logLines(caplog) == [] and seen.fired == []
    assert not client.alignMotionInProgress
    await assertNothingSent(fake, client)


@pytest.mark.asyncio
@pytest.mark.parametrize("inProgressBefore", [False, True])
@pytest.mark.parametrize("op, request_, moveFirst", [
    ("startMovingToWelcome", frame("MOVEWELCOME", "ARM"), False),
    ("startMovingToPark", frame("MOVEPARK", "ARM"), False),
    ("startAligningToTarget", frame("ALIGN", "ARM", POSE_BODY), False),
    ("startMovingToTarget", frame("MOVE_C", "ARM", POSE_BODY), True),
], ids=["welcome", "park", "align", "move"])
async def test_start_sequence(fake, client, op, request_, moveFirst, inProgressBefore):
    inWorkspaceWithSession(client)
    client.alignMotionCompletedEvent.set()
    client.inToleranceToDestinationEvent.set()
    client.alignMotionAbortedEvent.set()
    if inProgressBefore:
        client.motionStartedEvent.set()
    seen = SignalLog(client, "sigInToleranceToDestinationChanged", "sigAlignMotionInProgressChanged",
                     "sigAlignMotionAbortedChanged",
                     snapshot=lambda: (client.alignMotionInProgress, client.isInToleranceToDestination))
    fake.expect(request_, ack())

    await asyncio.wait_for(getattr(client, op)(*poseArgs(op)), 5)

    # A move is already in progress when it announces the tolerance; the others
    # announce it with the state from before the start.
    progressAtToleranceSignal = True if moveFirst else inProgressBefore
    assert seen.fired == [
        ("sigInToleranceToDestinationChanged", (progressAtToleranceSignal, False)),
        ("sigAlignMotionInProgressChanged", (True, False)),
    ]
    assert client.alignMotionInProgress and not client.isInToleranceToDestination
    assert not client.alignMotionCompletedEvent.is_set()
    assert client.alignMotionAborted  # an earlier abort stays visible


@pytest.mark.asyncio
async def test_refused_move_changes_no_state(fake, client, caplog):
    inWorkspaceWithSession(client)
    client.inToleranceToDestinationEvent.set()
    seen = SignalLog(client, "sigInToleranceToDestinationChanged", "sigAlignMotionInProgressChanged")
    fake.expect(frame("MOVE_C", "ARM", POSE_BODY), ack(0, "EOutOfReach"))

    with pytest.raises(client.OutOfReachError):
        await asyncio.wait_for(client.startMovingToTarget(POS, QUAT), 5)

    assert info(caplog) == ["Starting move to target (1.0, -2.0, 0.5) (1.0, 0.0, 0.0, 0.0)"]
    assert not client.alignMotionInProgress and client.isInToleranceToDestination
    assert seen.fired == []


CHECKPOINT = frame("CHECKPOINT", "ARM", POSE_BODY)
JPOS_REPLY = frame("JPOS", "ARM", b"\x00\x02" + HALF + MINUS_TWO)


@pytest.mark.asyncio
async def test_reachable_target(fake, client, caplog):
    caplog.set_level(logging.DEBUG, logger="TavikClient.TavikClient")
    fake.expect(CHECKPOINT, ack(), JPOS_REPLY)
    seen = SignalLog(client, "sigInToleranceToDestinationChanged", "sigAlignMotionInProgressChanged")

    # Neither workspace nor session is needed.
    assert await asyncio.wait_for(client.checkTargetReachable(POS, QUAT), 5) is True

    lines = logLines(caplog, logging.DEBUG)
    assert "Checking if target is reachable: (1.0, -2.0, 0.5) (1.0, 0.0, 0.0, 0.0)" in lines
    jpos = [line for line in lines if line.startswith("JPOS: ")]
    assert len(jpos) == 1 and "Msg_JPOS(" in jpos[0] and "[0.5, -2.0]" in jpos[0]
    assert info(caplog) == [] and seen.fired == [] and not client.alignMotionInProgress


@pytest.mark.asyncio
@pytest.mark.parametrize("text, line", [
    ("EOutOfReach", "Target out of reach"),
    ("EJointOutOfRange", "Target would put joints out of range"),
])
async def test_unreachable_target_answers_false(fake, client, caplog, text, line):
    fake.expect(CHECKPOINT, ack(0, text))
    assert await asyncio.wait_for(client.checkTargetReachable(list(POS), list(QUAT)), 5) is False
    lines = logLines(caplog)
    assert lines[-2:] == ["ACK error: " + text, line]
    # No reply was read: the channel is still in step for the next exchange.
    fake.expect(PROBE_REQUEST, ack(), PROBE_REPLY)
    assert await asyncio.wait_for(client.getSensitivity(), 5) == 0.75
    assert fake.requests == [CHECKPOINT, PROBE_REQUEST]


@pytest.mark.asyncio
async def test_other_failures_of_the_check_propagate(fake, client):
    fake.expect(CHECKPOINT, ack(0, "ETooFarFromCurrentPosition"))
    with pytest.raises(client.TooFarFromCurrentPositionError):
        await asyncio.wait_for(client.checkTargetReachable(POS, QUAT), 5)
    await asyncio.wait_for(client.disconnect(), 5)
    with pytest.raises(client.NotConnectedError):
        await asyncio.wait_for(client.checkTargetReachable(POS, QUAT), 5)


@pytest.mark.asyncio
@pytest.mark.parametrize("op, request_, reply, result", [
    ("getNumWelcomePositions", getRequest("WELCOMECOUNT", "ARM"),
     frame("WELCOMECOUNT", "ARM", b"\x00\x00\x00\x03"), 3),
    ("getWelcomePositionNames", getRequest("WELCOMENAMES", "ARM"),
     frame("WELCOMENAMES", "ARM", b"\x00\x02" + b"\x00\x04home" + b"\x00\x05front"), ["home", "front"]),
    ("getWelcomePositionNames", getRequest("WELCOMENAMES", "ARM"),
     frame("WELCOMENAMES", "ARM", b"\x00\x00"), []),
], ids=["count", "names", "no-names"])
async def test_welcome_queries(fake, client, caplog, op, request_, reply, result):
    fake.expect(request_, ack(), reply)
    assert await asyncio.wait_for(getattr(client, op)(), 5) == result
    assert fake.requests == [request_]
    assert info(caplog) == []


@pytest.mark.asyncio
@pytest.mark.parametrize("op, args", [
    ("startMovingToTarget", ((1.0, "x", 3.0), QUAT)),
    ("startAligningToTarget", (POS, (1.0, None, 0.0, 0.0))),
    ("startMovingToWelcome", (2 ** 31,)),
    ("startMovingToWelcome", (1.5,)),
])
async def test_unencodable_request_is_not_sent(fake, client, op, args):
    inWorkspaceWithSession(client)
    seen = SignalLog(client, "sigInToleranceToDestinationChanged", "sigAlignMotionInProgressChanged")
    with pytest.raises(struct.error):
        await asyncio.wait_for(getattr(client, op)(*args), 5)
    assert seen.fired == [] and not client.alignMotionInProgress
    await assertNothingSent(fake, client)
