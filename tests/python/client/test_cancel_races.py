"""A caller cancelled in the very pass of the loop in which its answer arrives."""
import asyncio
import sys

import pytest

from conftest import eachLoop
from fakes import ack
from test_exchange import GET_FORCE, STOP, force, getForce

M = sys.modules["TavikClient.TavikClient"].Messages

event_loop = eachLoop()


def cancelAsDataArrives(client, task):
    """The next bytes the command channel receives cancel `task` as they are taken in."""
    reader = client._syncReader
    feed = reader.feed_data

    def feedThenCancel(data):
        feed(data)
        del reader.feed_data
        task.cancel()

    reader.feed_data = feedThenCancel


@pytest.mark.asyncio
@pytest.mark.parametrize("arriving", ["ACK", "reply"])
async def test_a_cancel_as_the_answer_arrives_leaves_the_channel_in_step(fake, client, arriving, loop_reports):
    fake.expect(GET_FORCE)  # answered by hand below
    fake.expect(STOP, ack())
    outcome = []

    async def caller():
        try:
            outcome.append(await client._completeSyncMsgSequence(writeMsg=getForce(), readMsg=M.Msg_FORCE))
        except asyncio.CancelledError:
            outcome.append("cancelled")
        # Later awaits of the same task see nothing of that cancellation.
        await asyncio.sleep(0)
        await asyncio.sleep(0.001)
        return "next"

    task = asyncio.create_task(caller())
    await fake.waitRequests(1)
    if arriving == "reply":
        fake.writeRaw(ack())
        await asyncio.sleep(0.02)
    cancelAsDataArrives(client, task)
    fake.writeRaw(ack() if arriving == "ACK" else force(1.0))
    if arriving == "ACK":
        await asyncio.sleep(0.02)
        fake.writeRaw(force(1.0))
    assert await asyncio.wait_for(task, 2) == "next"
    assert outcome == ["cancelled"]
    # The exchange went on to its end in the background: the next one is in step.
    assert await asyncio.wait_for(client._completeSyncMsgSequence(writeMsg=M.Msg_STOP()), 2) is None
    assert fake.unexpected == [] and fake.scriptDone
    assert loop_reports == []
