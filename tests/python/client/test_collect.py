"""A client that a host drops is freed, also when something it holds refers back to it; an
operation's coroutine keeps its client alive until it ends."""
import ast
import asyncio
import atexit
import gc
import inspect
import pathlib
import weakref

import pytest

from TavikClient import Messages, TavikClient
from TavikClient import _TavikClient as core
from test_face import OPERATIONS, PROPERTIES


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


def unconnectedClient():
    client = TavikClient(syncPort=1, asyncPort=1, doAutoFeedWatchdog=False, doAutoHandshake=False)
    atexit.unregister(client._cleanup)
    client._initialConnectTask.cancel()  # before its first step: nothing is dialled
    return client


# Operations of the core module, their other arguments, and what awaiting one on a client
# that never connected gives (a class: raised; a name: the client's nested error; else returned).
DROPPED = [
    ("getRobotStatus", {}, "NotConnectedError"),
    ("powerOn", {}, "NotConnectedError"),
    ("setSensitivity", {"sensitivity": 0.5}, "NotConnectedError"),
    ("checkTargetReachable", {"posXYZ": (0, 0, 0), "quatWXYZ": (1, 0, 0, 0)}, "NotConnectedError"),
    ("startSession", {"suffix": "x"}, "NotConnectedError"),
    ("_completeSyncMsgSequence", {"writeMsg": Messages.Msg_STOP()}, "NotConnectedError"),
    ("getEventLogs", {"numDaysInHistory": 2}, NotImplementedError),
    ("disconnect", {}, None),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("name, arguments, outcome", DROPPED, ids=[d[0] for d in DROPPED])
@pytest.mark.parametrize("through, finish", [("core", "await"), ("core", "close"), ("class", "await")])
async def test_an_operation_keeps_the_client_it_was_given_alive(name, arguments, outcome, through, finish):
    client = unconnectedClient()
    if through == "core":
        operation = getattr(core, name)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            operation(client=client, **arguments)  # by keyword the coroutine would have no owner
        coroutine = operation(client, **arguments)
    else:
        # The class's coroutine function holds self in its frame, however it was passed.
        coroutine = getattr(TavikClient, name)(self=client, **arguments)
    gone = weakref.ref(client)
    del client
    gc.collect()
    assert gone() is not None
    if finish == "close":
        coroutine.close()
    elif isinstance(outcome, str | type):
        with pytest.raises(getattr(TavikClient, outcome) if isinstance(outcome, str) else outcome):
            await asyncio.wait_for(coroutine, 5)
    else:
        assert await asyncio.wait_for(coroutine, 5) == outcome
    del coroutine
    await asyncio.sleep(0)
    gc.collect()
    assert gone() is None


def takesTheClient(function):
    return (function.__doc__ or "").startswith(f"{function.__name__}(client: ")


# The other required parameters of each coroutine operation, given by keyword.
REQUIRED = {name: {p: None for p, _, default in parameters if default is inspect.Parameter.empty}
            for name, parameters, _ in OPERATIONS}
TAKING_THE_CLIENT = sorted(n for n, f in vars(core).items() if callable(f) and takesTheClient(f))


@pytest.mark.asyncio
async def test_every_function_taking_the_client_takes_it_by_position_only():
    assert {*REQUIRED, *PROPERTIES, "_cleanup"} <= set(TAKING_THE_CLIENT)
    client = unconnectedClient()
    for name in TAKING_THE_CLIENT:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            getattr(core, name)(client=client, **REQUIRED.get(name, {}))

    stub = ast.parse((pathlib.Path(__file__).parents[3] / "python/TavikClient/_TavikClient.pyi").read_text())
    declared = {f.name: f.args for f in stub.body if isinstance(f, ast.FunctionDef)}
    for name in TAKING_THE_CLIENT:
        assert [a.arg for a in declared[name].posonlyargs] == ["client"], name
