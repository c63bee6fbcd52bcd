"""The client as Python sees it: coroutine functions with their signatures and docstrings,
coroutines that behave like Python's, the module's names, and no crash from a foreign self."""
import asyncio
import gc
import inspect
import pydoc
import sys
import types
from collections.abc import Sequence

import pytest

from fakes import GET_ROBOTREGS, ack, regs, robotRegs
from TavikClient import Messages, TavikClient

module = sys.modules["TavikClient.TavikClient"]
core = sys.modules["TavikClient._TavikClient"]
_Msg = module._Msg

Pose = tuple[tuple[float, float, float], tuple[float, float, float, float]]
Seq = Sequence[float]
E = inspect.Parameter.empty

# The coroutine operations in declaration order: name, ((parameter, kind, default), ...), result kind.
OPERATIONS = [
    ("connect", (), None),
    ("disconnect", (), None),
    ("_monitorAsyncSocket", (), None),
    ("_keepFeedingWatchdog", (), None),
    ("_writeSyncMsg", (("msg", Messages.Msg_Base, E),), None),
    ("_readSyncMsg", (("Msg", type[_Msg], E),), _Msg),
    ("_readSyncACK", (), Messages.Msg_ACK),
    ("_completeSyncMsgSequence", (("writeMsg", Messages.Msg_Base, E), ("doExpectAck", bool, True),
                                  ("readMsg", type[_Msg] | None, None)), _Msg | None),
    ("handshakeProtocolExtension", (), tuple[int, int]),
    ("getControllerID", (), Messages.Msg_ControllerID),
    ("getRobotID", (), Messages.Msg_RobotID),
    ("getCoilIdentifier", (), Messages.Msg_COIL.CoilIdentifier),
    ("checkRobotID", (), None),
    ("getCapabilities", (("deviceName", str, "NONE"),), list[str]),
    ("getCameraDescriptorFile", (), None),
    ("startSession", (("suffix", str | None, None),), None),
    ("endSession", (), None),
    ("getCoilToTavikToolTransform", (), Pose),
    ("setCoilToTavikToolTransform", (("toolPosXYZ", Seq, E), ("toolQuatWXYZ", Seq, E)), None),
    ("startHoming", (), None),
    ("clearHoming", (), None),
    ("getForce", (), float),
    ("getCoilRawValues", (), dict[str, bool | float]),
    ("getSensitivity", (), float),
    ("powerOn", (), None),
    ("powerOff", (), None),
    ("estop", (), None),
    ("getHomingStatus", (), None),
    ("stop", (), None),
    ("startFreedrive", (), None),
    ("stopFreedrive", (), None),
    ("startMovingToWelcome", (("positionIndex", int | None, None),), None),
    ("getNumWelcomePositions", (), int),
    ("getWelcomePositionNames", (), list[str]),
    ("startMovingToPark", (), None),
    ("checkTargetReachable", (("posXYZ", Seq, E), ("quatWXYZ", Seq, E)), bool),
    ("startAligningToTarget", (("posXYZ", Seq, E), ("quatWXYZ", Seq, E)), None),
    ("startMovingToTarget", (("posXYZ", Seq, E), ("quatWXYZ", Seq, E)), None),
    ("startContact", (), None),
    ("stopContact", (), None),
    ("getWatchdogPeriod", (), float),
    ("getEventLogs", (("numDaysInHistory", int, 1),), None),
    ("getRobotStatus", (("doAllowDoubleCheck", bool, True),), Messages.RobotRegs),
    ("_processLatestStatusReg", (("statusReg", Messages.RobotRegs, E), ("doAllowDoubleCheck", bool, True)), None),
    ("setSimulatedForceValue", (("force", int, E),), None),
    ("setSensitivity", (("sensitivity", float, E),), None),
    ("getJointPositions", (("deviceName", str, "TAVIK"),), list[float]),
    ("getJointPositionLimits", (("deviceName", str, "TAVIK"),), dict[str, list[float]]),
    ("resumeAfterProtectiveStop", (), None),
    ("getActiveBaseTracker", (), TavikClient.BaseTracker),
    ("setActiveBaseTracker", (("baseTracker", TavikClient.BaseTracker, E),), None),
    ("switchSide", (), None),
    ("setWorldReferenceFrame", (("index", int, E),), None),
    ("getBaseToWorldTransform", (("deviceName", str, "ARM"),), Pose),
    ("getCoilToWorldTransform", (), Pose),
    ("getGettableParams", (("deviceName", str, "NONE"),), list[str]),
    ("getSettableParams", (("deviceName", str, "NONE"),), list[str]),
]
GUARDED = {"connect", "disconnect", "_completeSyncMsgSequence"}
PROPERTIES = [
    "isConnected", "isEnabled", "sessionHasStarted", "isPoweredOn", "isHomed", "controlIsLocked",
    "controlIsLockedBySomeoneElse", "isFreedriving", "isInWorkspace", "isInExtendedWorkspace",
    "alignMotionInProgress", "alignMotionAborted", "isMoving", "isInContact", "isServoing", "isRetracting",
    "isRetracted", "freedriveButtonIsPressed", "isInToleranceToDestination", "isInProtectiveStop",
    "isSimulated", "protocolVersion", "controllerVersion", "robotVersion",
]
PLAIN = ["__attrs_post_init__", "__del__", "_cleanup", "_startMonitorAsyncSocketTask"]


def test_there_are_57_coroutine_operations():
    assert len(OPERATIONS) == 57
    coroutines = [n for n, v in vars(TavikClient).items() if inspect.iscoroutinefunction(v)]
    assert coroutines == [name for name, _, _ in OPERATIONS]


def test_the_class_lists_its_operations_in_declaration_order():
    names = [n for n in vars(TavikClient) if n in PLAIN or n in PROPERTIES or inspect.iscoroutinefunction(
        getattr(TavikClient, n))]
    declared = PLAIN[:3] + PROPERTIES + ["connect", "disconnect", "_startMonitorAsyncSocketTask"]
    declared += [name for name, _, _ in OPERATIONS[2:]]
    assert names == declared


@pytest.mark.parametrize("name, parameters, result", OPERATIONS, ids=[op[0] for op in OPERATIONS])
def test_operation_is_a_declared_coroutine_function(name, parameters, result):
    fn = getattr(TavikClient, name)
    assert inspect.iscoroutinefunction(fn) and asyncio.iscoroutinefunction(fn)
    assert fn.__qualname__ == f"TavikClient.{name}"
    signature = inspect.signature(fn)
    assert [(p.name, p.annotation, p.default) for p in signature.parameters.values()] == [
        ("self", E, E), *parameters]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
    assert signature.return_annotation == result
    doc = inspect.getdoc(fn)
    assert doc and "\n" not in doc
    # Only the three guarded operations carry the decorator, which keeps them coroutine functions.
    assert hasattr(fn, "__wrapped__") == (name in GUARDED)
    if name in GUARDED:
        assert inspect.iscoroutinefunction(fn.__wrapped__)


def test_help_shows_each_operation_once_with_its_docstring():
    text = pydoc.render_doc(TavikClient, renderer=pydoc.plaintext)
    assert inspect.getdoc(TavikClient).splitlines()[0] in text
    for name in [op[0] for op in OPERATIONS if not op[0].startswith("_")]:  # help hides private names
        assert text.count(f" {name}(self") == 1, name
        assert inspect.getdoc(getattr(TavikClient, name)) in text
    for name in PROPERTIES:
        assert inspect.getdoc(getattr(TavikClient, name)) in text
    assert "Coroutine" not in text and "PyCapsule" not in text


def test_help_explains_every_public_attribute():
    # The attribute's own docstring: a nested class inherits none, and a plain value set on
    # the class (exchangeTimeout) has only its kind's, so it is explained in the class's own.
    classDoc = inspect.getdoc(TavikClient)
    text = pydoc.render_doc(TavikClient, renderer=pydoc.plaintext)
    undocumented = []
    names = [n for n in dir(TavikClient) if not n.startswith("_")]
    for name in names:
        attr = inspect.getattr_static(TavikClient, name)
        if isinstance(attr, type):
            doc = vars(attr).get("__doc__")
        elif isinstance(attr, (property, types.FunctionType)):
            doc = attr.__doc__
        else:
            doc = name + ":" if f"\n{name}:" in classDoc else None
        if not doc or "\n" in doc or doc not in text:
            undocumented.append(name)
    assert undocumented == []


# ---- coroutines ---------------------------------------------------------------------------

UNCHANGED = regs("waitingForResume")  # a new client's view: no change, so no confirming poll


@pytest.mark.asyncio
async def test_a_coroutine_never_awaited_warns_by_its_name(makeClient):
    c = makeClient()
    coro = c.powerOn()
    assert coro.__qualname__ == "TavikClient.powerOn"
    with pytest.warns(RuntimeWarning, match=r"^coroutine 'TavikClient\.powerOn' was never awaited$"):
        del coro
        gc.collect()


@pytest.mark.asyncio
async def test_a_second_await_fails_and_leaves_the_first_awaiter_alone(fake, client):
    fake.expect(GET_ROBOTREGS)  # answered by hand below
    coro = client.getRobotStatus()
    first = asyncio.create_task(coro)
    await fake.waitRequests(1)
    assert "coro=<TavikClient.getRobotStatus()" in repr(first)
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        await coro
    fake.writeRaw(ack() + robotRegs(UNCHANGED))
    assert isinstance(await asyncio.wait_for(first, 5), Messages.RobotRegs)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        await coro


@pytest.mark.asyncio
async def test_guarded_operations_are_guarded_once(fake, client):
    # The guard in C++ holds: a cancelled exchange goes on to its end in the
    # background; the decorator adds no second guard whose proxies the loop would see.
    fake.expect(GET_ROBOTREGS)
    task = asyncio.create_task(client._completeSyncMsgSequence(
        Messages.Msg_GET(paramName="ROBOTREGS", deviceName="ARM"), readMsg=Messages.Msg_ROBOTREGS))
    await fake.waitRequests(1)
    assert repr(task).count("<section of") == 1
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 0.1)
    assert client._syncCommLock.locked()  # the reply is still to be read
    fake.writeRaw(ack() + robotRegs(UNCHANGED))
    for _ in range(100):
        if not client._syncCommLock.locked():
            break
        await asyncio.sleep(0.01)
    assert not client._syncCommLock.locked()


# ---- the module ---------------------------------------------------------------------------


def test_module_names():
    assert module.logger is core.logger and module.logger.name == "TavikClient.TavikClient"
    assert module.Messages is Messages and module._Msg.__bound__ is Messages.Msg_Base
    for name in ("Signal", "asyncTryAndLogExceptionOnError", "asyncAtomicCancellable", "exceptionToStr",
                 "asyncWaitWithCancel", "classproperty"):
        assert getattr(module, name) is getattr(core, name), name
    assert not hasattr(module, "atomicCancellable") and not hasattr(core, "atomicCancellable")
    assert inspect.iscoroutinefunction(module.asyncWaitWithCancel)


@pytest.mark.asyncio
async def test_exchange_timeout_is_a_class_setting(makeClient):
    c = makeClient()
    assert TavikClient.exchangeTimeout == 10.0 and c.exchangeTimeout == 10.0
    with pytest.raises(AttributeError):
        c.exchangeTimeout = 1.0  # slotted: set it on the class
    assert not hasattr(c, "__dict__")


def test_classproperty_reads_through_class_and_instance_and_refuses_assignment():
    class Settings:
        @module.classproperty
        def name(cls):
            """The class's name."""
            return cls.__name__

    class Derived(Settings):
        pass

    assert (Settings.name, Derived.name, Derived().name) == ("Settings", "Derived", "Derived")
    assert vars(Settings)["name"].__doc__ == "The class's name."
    with pytest.raises(AttributeError, match="read-only"):
        Derived().name = "x"


@pytest.mark.asyncio
async def test_async_wait_with_cancel():
    events = []

    async def after(delay, value, exc=None):
        try:
            await asyncio.sleep(delay)
        except asyncio.CancelledError:
            events.append(f"cancelled {value}")
            raise
        if exc:
            raise exc
        return value

    assert await module.asyncWaitWithCancel(after(0.05, "slow"), after(0, "fast")) == "fast"
    assert events == ["cancelled slow"]  # ended before the call returns
    with pytest.raises(KeyError):
        await module.asyncWaitWithCancel(after(0, "bad", KeyError("k")), after(1, "other"))
    with pytest.raises(TimeoutError):
        await module.asyncWaitWithCancel(after(1, "a"), after(1, "b"), timeout=0.01)
    assert events[1:] == ["cancelled other", "cancelled a", "cancelled b"]


# ---- no crash from a foreign self --------------------------------------------------------

FOREIGN = [None, b"bytes", 7, Messages.Msg_STOP()]
ARGS = {name: [None] * sum(d is E for _, _, d in parameters) for name, parameters, _ in OPERATIONS}


def compiledCalls():
    """Every compiled function, method and descriptor of the client module that takes a
    client, a Signal or an aio object, as (id, call(foreign), expected class name)."""
    loop = asyncio.new_event_loop()

    async def started():  # the guarded coroutine's section starts in a task of its own
        coroutine = core._atomicCancellable(loop.create_future())
        return coroutine, coroutine.send(None)

    coroutine, proxy = loop.run_until_complete(started())
    calls = []
    for name, _, _ in OPERATIONS:
        calls.append((f"core.{name}", lambda x, n=name: getattr(core, n)(x, *ARGS[n]), "TavikClient"))
    for name in PROPERTIES + ["_attrsPostInit", "_cleanup", "_startMonitorAsyncSocketTask"]:
        calls.append((f"core.{name}", lambda x, n=name: getattr(core, n)(x), "TavikClient"))
    record = core.TavikClient
    for name in record.__annotations__:
        calls.append((f"get {name}", lambda x, n=name: vars(record)[n].fget(x), "TavikClient"))
        calls.append((f"set {name}", lambda x, n=name: vars(record)[n].fset(x, 1), "TavikClient"))
    for name in ("__repr__", "__eq__", "__ne__", "__init__"):
        args = (None,) if name in ("__eq__", "__ne__") else ()
        calls.append((f"record.{name}", lambda x, n=name, a=args: getattr(record, n)(x, *a), ""))
    signal = core.Signal
    for name, args in (("connect", (print,)), ("disconnect", ()), ("emit", ()), ("__len__", ()),
                       ("__bool__", ()), ("__init__", ())):
        calls.append((f"Signal.{name}", lambda x, n=name, a=args: getattr(signal, n)(x, *a), ""))
    for kind, obj in (("Coroutine", coroutine), ("SectionFuture", proxy)):
        for name, attr in vars(type(obj)).items():
            if name in ("__doc__", "__module__", "__del__"):
                continue
            if hasattr(attr, "__set__"):  # getset: read and write
                calls.append((f"{kind}.{name} get", lambda x, a=attr: a.__get__(x),
                              rf"{kind}|__get__\(None, None\) is invalid"))
                calls.append((f"{kind}.{name} set", lambda x, a=attr: a.__set__(x, "v"), kind))
            else:
                calls.append((f"{kind}.{name}", lambda x, a=attr: a(x), kind))
    calls.append(("exceptionToStr", core.exceptionToStr, "exception"))
    calls.append(("asyncTryAndLogExceptionOnError", core.asyncTryAndLogExceptionOnError, "callable"))
    coroutine.close()
    for task in asyncio.all_tasks(loop):
        task.cancel()
    loop.run_until_complete(asyncio.sleep(0))
    loop.close()
    return calls


CALLS = compiledCalls()


@pytest.mark.parametrize("call, expected", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_compiled_calls_refuse_a_foreign_object(call, expected):
    for foreign in FOREIGN:
        with pytest.raises(TypeError, match=expected):
            call(foreign)


@pytest.mark.asyncio
@pytest.mark.parametrize("foreign", FOREIGN, ids=["None", "bytes", "int", "message"])
async def test_operations_through_the_class_refuse_a_foreign_self(foreign):
    for name, _, _ in OPERATIONS:
        with pytest.raises(TypeError, match="TavikClient"):
            await getattr(TavikClient, name)(foreign, *ARGS[name])
    for name in PROPERTIES:
        with pytest.raises(TypeError, match="TavikClient"):
            getattr(TavikClient, name).fget(foreign)
    for name in ("__attrs_post_init__", "_cleanup", "_startMonitorAsyncSocketTask"):
        with pytest.raises(TypeError, match="TavikClient"):
            getattr(TavikClient, name)(foreign)


def test_a_client_made_without_its_constructor_is_refused():
    c = TavikClient.__new__(TavikClient)
    for call in (repr, lambda c: c._host, lambda c: c.isConnected, core.powerOn, lambda c: c._cleanup()):
        with pytest.raises(TypeError, match="TavikClient"):
            call(c)
