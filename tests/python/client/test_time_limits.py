"""The exchange's time limit, on every event loop: the one timer that serves all exchanges."""
import asyncio
import sys

import pytest
import pytest_asyncio

from conftest import eachLoop
from fakes import GET_ROBOTREGS, ack, regs, robotRegs
from hostile import HostileController, slow
from TavikClient import TavikClient

M = sys.modules["TavikClient.TavikClient"].Messages
LIMIT = 0.3
REPLY = robotRegs(regs("waitingForResume"))
CLOSED = "Command channel closed: "

pytestmark = pytest.mark.timeout(30)
event_loop = eachLoop()


@pytest_asyncio.fixture
async def fake():
    controller = await HostileController().start()
    yield controller
    controller.abort()
    await controller.close()


@pytest.fixture(autouse=True)
def shortLimit(monkeypatch):
    monkeypatch.setattr(TavikClient, "exchangeTimeout", LIMIT)


async def timed(awaitable, limit=3.0):
    """(the finished task, seconds it took); bounded."""
    loop = asyncio.get_running_loop()
    task = asyncio.ensure_future(awaitable)
    start = loop.time()
    await asyncio.wait([task], timeout=limit)
    assert task.done(), f"still waiting after {limit} s"
    return task, loop.time() - start


# The timer armed for an earlier wait is still pending when the failing wait starts: it fires
# at its own time and re-arms itself for what is left of the limit.
REARMED = [
    ("a-call-right-after-a-call", [[ack(), REPLY], []],
     "No ACK to GET within 0.3 seconds; the command channel was closed", LIMIT),
    ("a-reply-after-a-late-ack", [[slow(0.7 * LIMIT, ack())]],
     "No ROBOTREGS reply to GET within 0.3 seconds; the command channel was closed", 1.7 * LIMIT),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("answers, text, waited", [c[1:] for c in REARMED], ids=[c[0] for c in REARMED])
async def test_a_rearmed_limit_still_ends_the_wait(fake, client, answers, text, waited):
    for answer in answers:
        fake.expect(GET_ROBOTREGS, *answer)
    for _ in answers[:-1]:
        await client.getRobotStatus()
    task, took = await timed(client.getRobotStatus())
    with pytest.raises(TimeoutError) as caught:
        task.result()
    assert str(caught.value) == text
    assert waited - 0.01 <= took < waited + 0.15, took
    with pytest.raises(ConnectionError, match="^" + CLOSED):
        await asyncio.wait_for(client.getRobotStatus(), 0.1)


@pytest.mark.asyncio
async def test_a_private_read_has_the_exchange_time_limit(fake, client, monkeypatch):
    monkeypatch.setattr(TavikClient, "exchangeTimeout", 0.2)
    async with client._syncCommLock:
        with pytest.raises(TimeoutError, match=r"^No ACK message within 0.2 seconds; the command channel was closed$"):
            await asyncio.wait_for(client._readSyncMsg(M.Msg_ACK), 2)
    with pytest.raises(ConnectionError, match="^Command channel closed: No ACK message within"):
        await asyncio.wait_for(client._completeSyncMsgSequence(writeMsg=M.Msg_STOP()), 0.1)
