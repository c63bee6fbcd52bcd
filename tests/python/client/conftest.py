"""Fixtures of the client tests: a scripted fake controller and clients bound to it.

    fake            a started FakeController (fakes.py), closed after the test
    makeClient      factory: makeClient(**keywords) constructs a TavikClient aimed at
                    `fake` (automatic watchdog feeding and handshake off unless given);
                    every client made is disconnected and its tasks ended afterwards
    client          makeClient() awaited until connected (no handshake, no watchdog)
"""
import asyncio
import atexit
import os
import sys

import pytest
import pytest_asyncio

sys.path.insert(0, os.path.dirname(__file__))

from fakes import FakeController  # noqa: E402
from TavikClient import TavikClient  # noqa: E402


@pytest_asyncio.fixture
async def fake():
    controller = await FakeController().start()
    yield controller
    await controller.close()


async def endTask(task):
    if task is None:
        return
    task.cancel()
    await asyncio.wait([task], timeout=2)
    if task.done() and not task.cancelled():
        task.exception()


async def waitIdle(client, timeout=2.0):
    """Until no connect or exchange is under way: a cancelled connect or exchange
    that had begun goes on to its end in a task of its own."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while (client.isConnecting.locked() or client._syncCommLock.locked()) and loop.time() < deadline:
        await asyncio.sleep(0.005)


async def endClient(client):
    """Closes whatever a test left open: channels, monitor, background tasks."""
    atexit.unregister(client._cleanup)
    await endTask(client._initialConnectTask)
    await endTask(client._autoFeedWatchdogTask)
    await waitIdle(client)
    if client._syncWriter is not None:
        # Also after a connect that failed half-way: disconnect closes both channels.
        client.controlLockedEvent.clear()
        client.connectedEvent.set()
        try:
            await asyncio.wait_for(client.disconnect(), 2)
        except BaseException:
            pass
    await endTask(client._monitorAsyncSocketTask)
    await asyncio.sleep(0)


@pytest_asyncio.fixture
async def makeClient(fake):
    made = []

    def make(**keywords):
        keywords.setdefault("syncPort", fake.syncPort)
        keywords.setdefault("asyncPort", fake.asyncPort)
        keywords.setdefault("doAutoFeedWatchdog", False)
        keywords.setdefault("doAutoHandshake", False)
        c = TavikClient(**keywords)
        made.append(c)
        return c

    yield make
    for c in made:
        await endClient(c)


@pytest_asyncio.fixture
async def client(fake, makeClient):
    c = makeClient()
    await asyncio.wait_for(c.connectedEvent.wait(), 5)
    await fake.waitEventChannel()
    return c
