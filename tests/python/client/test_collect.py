"""A client that a host drops is freed, also when something it holds refers back to it."""
import asyncio
import atexit
import gc
import weakref

import pytest

from TavikClient import TavikClient


def listenerReferringToIt(client):
    client.sigConnectedChanged.connect(lambda: client.isConnected)


def itsOwnMethodAsListener(client):
    client.sigHomedChanged.connect(client._startMonitorAsyncSocketTask)


async def finishedWatchdogTask(client):
    client._autoFeedWatchdogTask.cancel()
    await asyncio.wait([client._autoFeedWatchdogTask])  # kept, with its traceback


@pytest.mark.asyncio
@pytest.mark.parametrize("referBack, watchdog", [
    (listenerReferringToIt, False),
    (itsOwnMethodAsListener, False),
    (finishedWatchdogTask, True),
])
async def test_a_disconnected_client_without_exit_hook_is_collected(fake, referBack, watchdog):
    async def dropped():
        client = TavikClient(syncPort=fake.syncPort, asyncPort=fake.asyncPort, doAutoHandshake=False,
                             doAutoFeedWatchdog=watchdog)
        await asyncio.wait_for(client.connectedEvent.wait(), 5)
        if asyncio.iscoroutine(outcome := referBack(client)):
            await outcome
        await asyncio.wait_for(client.disconnect(), 5)
        atexit.unregister(client._cleanup)
        return weakref.ref(client)

    gone = await dropped()
    await asyncio.sleep(0)  # the loop lets go of the ended tasks' last steps
    gc.collect()
    assert gone() is None
