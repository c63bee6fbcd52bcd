"""Fixtures of the client tests: a scripted fake controller and clients bound to it.

    fake            a started FakeController (fakes.py), closed after the test
    hostileFake     a started HostileController (hostile.py), cut and closed after the
                    test; the fault tests take it as their `fake`
    makeClient      factory: makeClient(**keywords) constructs a TavikClient aimed at
                    `fake` (automatic watchdog feeding and handshake off unless given);
                    every client made is disconnected and its tasks ended afterwards
    client          makeClient() awaited until connected (no handshake, no watchdog)

A module whose tests run on every event loop says `event_loop = eachLoop()`: each test then
runs once per loop, the loop's name in its id.
"""
import asyncio
import atexit
import gc
import os
import weakref
import sys

import pytest
import pytest_asyncio
import uvloop

sys.path.insert(0, os.path.dirname(__file__))

from fakes import FakeController  # noqa: E402
from hostile import HostileController  # noqa: E402
from TavikClient import TavikClient  # noqa: E402


LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}


def loopName():
    """The name of the running loop's kind in LOOPS, for a child process to run on the same."""
    return "uvloop" if type(asyncio.get_running_loop()).__module__.startswith("uvloop") else "asyncio"


def eachLoop():
    """An event_loop fixture (pytest-asyncio) that runs each test once on every loop of LOOPS."""
    @pytest.fixture(params=list(LOOPS))
    def event_loop(request):
        loop = LOOPS[request.param]()
        yield loop
        loop.close()
    return event_loop


liveClients = []  # weak references (clients are not hashable)
gc.freeze()  # what is loaded by now lives as long as the run: keep it out of the collections below


@pytest.fixture(autouse=True)
def releaseEarlierClients():
    # A client of an earlier test may be held in a reference cycle (a traceback kept by
    # pytest.raises), and its finaliser logs: release it before this test captures its log.
    if any(r() is not None for r in liveClients):
        gc.collect()
    liveClients.clear()  # what a full collection leaves is not garbage


@pytest_asyncio.fixture
async def fake():
    controller = await FakeController().start()
    yield controller
    await controller.close()


@pytest_asyncio.fixture
async def hostileFake():
    """A started HostileController (hostile.py), its channels cut and closed after the test."""
    controller = await HostileController().start()
    yield controller
    controller.abort()
    await controller.close()


async def runPython(program, *args, timeout=20.0):
    """Runs `program` in a child /usr/bin/python3 with `args`: its exit status, stdout and stderr (bytes).
    The debug build that the sanitizer run uses has pybind11 announce its old-style constructor: silenced."""
    child = await asyncio.create_subprocess_exec(
        "/usr/bin/python3", "-W", "ignore:pybind11-bound class:FutureWarning", "-c", program, *args,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=dict(os.environ))
    try:
        out, err = await asyncio.wait_for(child.communicate(), timeout)
    finally:
        if child.returncode is None:
            child.kill()
            await child.wait()
    return child.returncode, out, err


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
    # Release the client with the test's last reference to it, not in a later collection:
    # an ended task keeps its exception, whose traceback holds the client, and a listener
    # of its signals may hold it too.
    client._initialConnectTask = client._autoFeedWatchdogTask = client._monitorAsyncSocketTask = None
    for name in dir(client):
        if name.startswith("sig"):
            getattr(client, name).disconnect()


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
        liveClients.append(weakref.ref(c))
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
