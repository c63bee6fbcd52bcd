"""Declared operations that are not carried out."""
import asyncio
import collections.abc
import logging

import pytest

from test_ops_common import assertNothingSent, logLines

NO_PARAMETERS = ["checkRobotID", "getCameraDescriptorFile", "getHomingStatus", "switchSide"]


@pytest.fixture(autouse=True)
def allLogs(caplog):
    caplog.set_level(logging.DEBUG, logger="TavikClient.TavikClient")


async def outcome(coro):
    try:
        await asyncio.wait_for(coro, 5)
    except (AssertionError, NotImplementedError) as e:
        assert e.args == ()  # bare, without text
        return type(e)
    return None


@pytest.mark.asyncio
@pytest.mark.parametrize("connected", [True, False])
async def test_operations_without_parameters_are_not_carried_out(fake, client, caplog, connected):
    if not connected:
        await asyncio.wait_for(client.disconnect(), 5)
    caplog.clear()
    client.poweredOnEvent.set()
    for op in NO_PARAMETERS:
        assert await outcome(getattr(client, op)()) is NotImplementedError, op
    assert logLines(caplog) == []
    if connected:
        await assertNothingSent(fake, client)


@pytest.mark.asyncio
@pytest.mark.parametrize("args, poweredOn, expected", [
    ((), False, NotImplementedError),       # default 1
    ((30,), False, NotImplementedError),
    ((0,), False, NotImplementedError),     # no lower bound
    ((-5,), False, NotImplementedError),
    ((31,), False, AssertionError),
    ((31,), True, AssertionError),
    ((1,), True, AssertionError),           # the arm must be off
    ((30,), True, AssertionError),
])
async def test_event_logs(fake, client, caplog, args, poweredOn, expected):
    if poweredOn:
        client.poweredOnEvent.set()
    assert await outcome(client.getEventLogs(*args)) is expected
    assert logLines(caplog) == []
    await assertNothingSent(fake, client)


@pytest.mark.asyncio
@pytest.mark.parametrize("index, expected", [
    (0, NotImplementedError), (1, NotImplementedError), (2, AssertionError), (-1, AssertionError),
])
async def test_world_reference_frame(fake, client, index, expected):
    assert await outcome(client.setWorldReferenceFrame(index)) is expected
    assert await outcome(client.setWorldReferenceFrame(index=index)) is expected


@pytest.mark.asyncio
async def test_calling_only_creates_the_coroutine(client):
    for coro in [client.switchSide(), client.getEventLogs(99), client.setWorldReferenceFrame(5)]:
        assert isinstance(coro, collections.abc.Coroutine)
        coro.close()
