"""Parameter queries and settings: requests, decoded results, log lines, failures."""
import asyncio
import logging
import struct

import pytest
import pytest_asyncio

from fakes import ack, frame, getRequest
from test_ops_common import PROBE_REPLY, PROBE_REQUEST, assertNothingSent, info, logLines
from TavikClient import Messages, TavikClient

ONE, MINUS_TWO, HALF, QUARTER, ZERO = (bytes.fromhex(h) for h in (
    "3ff0000000000000", "c000000000000000", "3fe0000000000000", "3fd0000000000000", "0000000000000000"))
POSE_BODY = ONE + MINUS_TWO + HALF + ONE + ZERO + ZERO + ZERO
POSE = ((1.0, -2.0, 0.5), (1.0, 0.0, 0.0, 0.0))


@pytest.fixture(autouse=True)
def infoLogs(caplog):
    caplog.set_level(logging.INFO, logger="TavikClient.TavikClient")


# operation, arguments, request (golden bytes), reply, result
QUERIES = [
    ("getCoilIdentifier", (), getRequest("COIL", "ARM"),
     frame("COIL", "ARM", b"\x00\x0bMAGSTIM AFC"), Messages.Msg_COIL.CoilIdentifier.MAGSTIM_AFC),
    ("getCoilToTavikToolTransform", (), getRequest("TOOL", "ARM"),
     frame("TOOL", "ARM", ZERO + ZERO + HALF + ONE + ZERO + ZERO + ZERO), ((0.0, 0.0, 0.5), (1.0, 0.0, 0.0, 0.0))),
    ("getForce", (), getRequest("FORCE", "ARM"), frame("FORCE", "ARM", bytes.fromhex("40200000")), 2.5),
    ("getCoilRawValues", (), getRequest("COILRAWVAL", "ARM"),
     frame("COILRAWVAL", "ARM", b"\x01" + HALF + MINUS_TWO), {"connected": True, "id": 0.5, "contact": -2.0}),
    ("getCoilRawValues", (), getRequest("COILRAWVAL", "ARM"),
     frame("COILRAWVAL", "ARM", b"\x00" + ZERO + ONE), {"connected": False, "id": 0.0, "contact": 1.0}),
    ("getSensitivity", (), getRequest("SENSITIVITY", "ARM"), frame("SENSITIVITY", "ARM", QUARTER), 0.25),
    ("getWatchdogPeriod", (), getRequest("WATCHDOGPER", "ARM"),
     frame("WATCHDOGPER", "NONE", bytes.fromhex("4000000000000000")), 2.0),
    ("getJointPositions", (), getRequest("JPOS", "TAVIK"),
     frame("JPOS", "TAVIK", b"\x00\x03" + ONE + HALF + MINUS_TWO), [1.0, 0.5, -2.0]),
    ("getJointPositions", ("ARM",), getRequest("JPOS", "ARM"), frame("JPOS", "ARM", b"\x00\x00"), []),
    ("getActiveBaseTracker", (), getRequest("BASEI", "ARM"),
     frame("BASEI", "ARM", b"\x00\x00\x00\x00"), TavikClient.BaseTracker.Right),
    ("getActiveBaseTracker", (), getRequest("BASEI", "ARM"),
     frame("BASEI", "ARM", b"\x00\x00\x00\x01"), TavikClient.BaseTracker.Left),
    ("getBaseToWorldTransform", (), getRequest("BASE", "ARM"), frame("BASE", "NONE", POSE_BODY), POSE),
    ("getBaseToWorldTransform", ("TAVIK",), getRequest("BASE", "TAVIK"), frame("BASE", "NONE", POSE_BODY), POSE),
    ("getCoilToWorldTransform", (), getRequest("POSITION", "ARM"), frame("POSITION", "NONE", POSE_BODY), POSE),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("op, args, request_, reply, result", QUERIES,
                         ids=[f"{q[0]}{q[1]}-{i}" for i, q in enumerate(QUERIES)])
async def test_query(fake, client, caplog, op, args, request_, reply, result):
    fake.expect(request_, ack(), reply)
    got = await asyncio.wait_for(getattr(client, op)(*args), 5)
    assert got == result
    assert type(got) is type(result)
    if isinstance(result, tuple):
        assert all(type(part) is tuple for part in got)
    if isinstance(result, dict):
        assert list(got) == ["connected", "id", "contact"]
    assert fake.requests == [request_] and fake.unexpected == []
    assert info(caplog) == []  # queries log nothing of their own


@pytest.mark.asyncio
@pytest.mark.parametrize("args, device", [((), "TAVIK"), (("ARM",), "ARM")])
async def test_joint_position_limits_are_two_queries(fake, client, args, device):
    fake.expect(getRequest("JPOSLIM", device), ack(), frame("JPOSLIM", device, b"\x00\x02" + ONE + HALF))
    fake.expect(getRequest("JNEGLIM", device), ack(), frame("JNEGLIM", device, b"\x00\x02" + MINUS_TWO + ZERO))

    limits = await asyncio.wait_for(client.getJointPositionLimits(*args), 5)

    assert list(limits.items()) == [("JPOSLIM", [1.0, 0.5]), ("JNEGLIM", [-2.0, 0.0])]
    assert fake.requests == [getRequest("JPOSLIM", device), getRequest("JNEGLIM", device)]


@pytest.mark.asyncio
async def test_joint_position_limits_stop_at_the_first_failure(fake, client):
    fake.expect(getRequest("JPOSLIM", "TAVIK"), ack(), frame("JPOSLIM", "TAVIK", b"\x00\x01" + ONE))
    fake.expect(getRequest("JNEGLIM", "TAVIK"), ack(0, "EIncompatibleState"))
    with pytest.raises(client.IncompatibleStateError):
        await asyncio.wait_for(client.getJointPositionLimits(), 5)


@pytest.mark.asyncio
@pytest.mark.parametrize("op, param, reply", [
    ("getActiveBaseTracker", "BASEI", frame("BASEI", "ARM", b"\x00\x00\x00\x02")),  # no such base tracker
    ("getCoilIdentifier", "COIL", frame("COIL", "ARM", b"\x00\x0bmagstim afc")),      # no such coil
], ids=["base-tracker-2", "coil-lower-case"])
async def test_undecodable_value_fails_after_a_complete_exchange(fake, client, op, param, reply):
    fake.expect(getRequest(param, "ARM"), ack(), reply)
    with pytest.raises(ValueError):
        await asyncio.wait_for(getattr(client, op)(), 5)
    # The reply was read whole: the next exchange is in step.
    fake.expect(PROBE_REQUEST, ack(), PROBE_REPLY)
    assert await asyncio.wait_for(client.getSensitivity(), 5) == 0.75


@pytest.mark.asyncio
async def test_refused_query_reads_no_reply(fake, client):
    fake.expect(getRequest("FORCE", "ARM"), ack(0, "ESensorMissing"))
    with pytest.raises(client.SensorMissingError):
        await asyncio.wait_for(client.getForce(), 5)
    fake.expect(PROBE_REQUEST, ack(), PROBE_REPLY)
    assert await asyncio.wait_for(client.getSensitivity(), 5) == 0.75


@pytest_asyncio.fixture
async def simulatedClient(fake, makeClient):
    c = makeClient(isSimulated=True)
    await asyncio.wait_for(c.connectedEvent.wait(), 5)
    return c


# operation, arguments, request (golden bytes), info line (None: nothing logged)
SETTINGS = [
    ("setCoilToTavikToolTransform", ((0, 0.0, 0.5), (1.0, 0, 0, 0)),
     frame("TOOL", "ARM", ZERO + ZERO + HALF + ONE + ZERO + ZERO + ZERO), None),
    ("setCoilToTavikToolTransform", ([0, 0.0, 0.5], [1.0, 0, 0, 0]),
     frame("TOOL", "ARM", ZERO + ZERO + HALF + ONE + ZERO + ZERO + ZERO), None),
    ("setSimulatedForceValue", (3,), frame("FORCE", "ARM", bytes.fromhex("40400000")),
     "Setting simulated force value: 3"),
    ("setSensitivity", (0.25,), frame("SENSITIVITY", "ARM", QUARTER), "Setting sensitivity: 0.25"),
    ("setSensitivity", (1.0,), frame("SENSITIVITY", "ARM", ONE), "Setting sensitivity: 1.0"),
    ("setActiveBaseTracker", (TavikClient.BaseTracker.Left,), frame("BASEI", "ARM", b"\x00\x00\x00\x01"), None),
    ("setActiveBaseTracker", (TavikClient.BaseTracker.Right,), frame("BASEI", "ARM", b"\x00\x00\x00\x00"), None),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("op, args, request_, line", SETTINGS,
                         ids=[f"{s[0]}-{i}" for i, s in enumerate(SETTINGS)])
async def test_setting(fake, simulatedClient, caplog, op, args, request_, line):
    client = simulatedClient
    linesWhenSent = []
    fake.on(request_, lambda: linesWhenSent.append(info(caplog)) or [ack()])

    assert await asyncio.wait_for(getattr(client, op)(*args), 5) is None

    assert fake.requests == [request_] and fake.unexpected == []
    assert linesWhenSent == [[line] if line else []]


@pytest.mark.asyncio
async def test_simulated_force_needs_a_simulated_controller(fake, client, caplog):
    with pytest.raises(AssertionError) as raised:
        await asyncio.wait_for(client.setSimulatedForceValue(3), 5)
    assert raised.value.args == ()
    assert logLines(caplog) == []
    await assertNothingSent(fake, client)


@pytest.mark.asyncio
@pytest.mark.parametrize("pos, quat", [((0, 0), (1, 0, 0, 0)), ((0, 0, 0), (1, 0, 0, 0, 0))])
async def test_tool_transform_of_the_wrong_size_is_not_sent(fake, client, pos, quat):
    with pytest.raises(struct.error):
        await asyncio.wait_for(client.setCoilToTavikToolTransform(pos, quat), 5)
    await assertNothingSent(fake, client)


@pytest.mark.asyncio
async def test_closed_channel(fake, client, caplog):
    await asyncio.wait_for(client.disconnect(), 5)
    caplog.clear()
    with pytest.raises(client.NotConnectedError):
        await asyncio.wait_for(client.getCoilToWorldTransform(), 5)
    with pytest.raises(client.NotConnectedError):
        await asyncio.wait_for(client.setSensitivity(0.5), 5)
    assert info(caplog) == ["Setting sensitivity: 0.5"]
