"""A client belongs to the event loop it was constructed on."""
import asyncio
import atexit
import logging
import sys

import pytest

from conftest import endClient
from fakes import GET_ROBOTREGS, ack, regs, robotRegs
from TavikClient import TavikClient

M = sys.modules["TavikClient.TavikClient"].Messages
OTHER_LOOP = "This TavikClient belongs to the event loop it was constructed on, not to the running one"

# What a host might await on another loop: exchanges, connect, disconnect, the by-hand steps.
CALLS = [
    ("getRobotStatus", lambda c: c.getRobotStatus()),
    ("getControllerID", lambda c: c.getControllerID()),
    ("command", lambda c: c._completeSyncMsgSequence(writeMsg=M.Msg_STOP())),
    ("startSession", lambda c: c.startSession()),
    ("connect", lambda c: c.connect()),
    ("disconnect", lambda c: c.disconnect()),
    ("_writeSyncMsg", lambda c: c._writeSyncMsg(M.Msg_STOP())),
    ("_readSyncMsg", lambda c: c._readSyncMsg(M.Msg_ACK)),
    ("_readSyncACK", lambda c: c._readSyncACK()),
]


def onAnotherLoop(call, client):
    """Runs call(client) in asyncio.run() of a thread of its own."""
    async def main():
        return await call(client)
    return asyncio.wait_for(asyncio.to_thread(asyncio.run, main()), 5)


@pytest.mark.asyncio
@pytest.mark.parametrize("call", [c[1] for c in CALLS], ids=[c[0] for c in CALLS])
async def test_a_call_on_another_loop_is_refused_and_leaves_the_client_alone(fake, client, caplog, call):
    fake.on(GET_ROBOTREGS, ack(), robotRegs(regs("waitingForResume")))
    channel = client._syncWriter
    with pytest.raises(RuntimeError) as caught:
        await onAnotherLoop(call, client)
    assert str(caught.value) == OTHER_LOOP
    await asyncio.sleep(0.05)  # a request that got out would arrive
    assert fake.requests == [] and fake.syncConnections == 1
    assert client._syncWriter is channel and client.isConnected and not client._syncCommLock.locked()
    assert (await asyncio.wait_for(client.getRobotStatus(), 1)).waitingForResume
    assert fake.requests == [GET_ROBOTREGS]
    assert [r for r in caplog.records if r.levelno >= logging.ERROR] == []


@pytest.mark.asyncio
async def test_a_second_asyncio_run_in_the_thread_of_the_client_is_refused(fake):
    fake.on(GET_ROBOTREGS, ack(), robotRegs(regs("waitingForResume")))

    def host():
        # The client's loop is not running while a second one runs in the same thread.
        own = asyncio.new_event_loop()

        async def make():
            c = TavikClient(syncPort=fake.syncPort, asyncPort=fake.asyncPort, doAutoFeedWatchdog=False,
                            doAutoHandshake=False)
            atexit.unregister(c._cleanup)
            await asyncio.wait_for(c.connectedEvent.wait(), 2)
            return c

        async def poll(c):
            return await asyncio.wait_for(c.getRobotStatus(), 1)

        c = own.run_until_complete(make())
        try:
            with pytest.raises(RuntimeError) as caught:
                asyncio.run(poll(c))
            return str(caught.value), own.run_until_complete(poll(c)).waitingForResume
        finally:
            own.run_until_complete(endClient(c))
            own.close()

    text, polled = await asyncio.wait_for(asyncio.to_thread(host), 10)
    assert text == OTHER_LOOP and polled
    assert fake.requests == [GET_ROBOTREGS] and fake.syncConnections == 1
