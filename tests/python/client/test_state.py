"""The client as a record: constructor, fields, properties, nested errors, text form."""
import asyncio
import enum
import inspect
import logging
import sys
import typing

import pytest

import TavikClient as package
from TavikClient import TavikClient

module = sys.modules["TavikClient.TavikClient"]

FIELDS = [
    "_host", "_syncPort", "_asyncPort", "_isSimulated", "_doAutoFeedWatchdog", "_doAutoHandshake",
    "_sessionPrefix", "_syncReader", "_syncWriter", "_syncCommLock", "_asyncReader",
    "_asyncStatusUpdatedEvent", "_syncStatusUpdatedEvent", "_installedCoil", "_isInWorkspace",
    "_isInExtendedWorkspace", "_protocolVersion", "_controllerVersion", "_robotVersion", "isConnecting",
    "connectedEvent", "sigConnectedChanged", "enabledEvent", "sigEnabledChanged", "_startingSessionLock",
    "controlLockedEvent", "controlLockedBySomeoneElseEvent", "sigControlIsLockedChanged", "handshakedEvent",
    "poweredOnEvent", "sigPoweredChanged", "homedEvent", "sigHomedChanged", "coilInstalledEvent",
    "motionStartedEvent", "sigAlignMotionInProgressChanged", "alignMotionCompletedEvent",
    "alignMotionAbortedEvent", "sigAlignMotionAbortedChanged", "inToleranceToDestinationEvent",
    "sigInToleranceToDestinationChanged", "contactEstablishedEvent", "sigContactChanged", "servoingEvent",
    "sigServoingChanged", "coilRetractingEvent", "coilRetractedEvent", "freedriveButtonPressedEvent",
    "sigFreedriveButtonPressedChanged", "axesMovingEvent", "sigAxesMovingChanged", "sigEstopped",
    "freedrivingEvent", "sigFreedrivingChanged", "notInProtectiveStopEvent", "sigInProtectiveStopChanged",
    "_timeEnteredProtectiveStop", "sigWatchdogTriggered", "sigInWorkspaceChanged", "_initialConnectTask",
    "_monitorAsyncSocketTask", "_autoFeedWatchdogTask",
]
SIGNALS = [f for f in FIELDS if f.startswith("sig")]
EVENTS = [f for f in FIELDS if f.endswith("Event")]
LOCKS = ["_syncCommLock", "isConnecting", "_startingSessionLock"]

BOOLEAN_PROPERTIES = [
    "isConnected", "isEnabled", "sessionHasStarted", "isPoweredOn", "isHomed", "controlIsLocked",
    "controlIsLockedBySomeoneElse", "isFreedriving", "isInWorkspace", "isInExtendedWorkspace",
    "alignMotionInProgress", "alignMotionAborted", "isMoving", "isInContact", "isServoing", "isRetracting",
    "isRetracted", "freedriveButtonIsPressed", "isInToleranceToDestination", "isInProtectiveStop",
]
ERRORS = [
    "TooFarFromCurrentPositionError", "IncompatibleStateError", "OutOfReachError", "JointOutOfRangeError",
    "SensorMissingError", "HomingNotDoneError", "NotConnectedError",
]


def test_package_binds_the_class_and_the_module_keeps_its_items():
    assert package.TavikClient is module.TavikClient
    assert module.Messages is sys.modules["TavikClient.Messages"]
    assert module.logger.name == "TavikClient.TavikClient"
    assert module.logger.level == logging.INFO
    assert module._Msg.__bound__ is module.Messages.Msg_Base
    # The declared fields, in declaration order, with their kinds (class settings aside).
    kinds = {n: k for n, k in TavikClient.__annotations__.items() if typing.get_origin(k) is not typing.ClassVar}
    assert list(kinds) == FIELDS
    assert {kinds[s] for s in SIGNALS} == {"Signal"}
    assert {kinds[e] for e in EVENTS} == {"asyncio.Event"}


@pytest.mark.parametrize("cls", [TavikClient, module._core.TavikClient])
def test_the_declared_kinds_evaluate(cls):
    hints = typing.get_type_hints(cls)
    assert hints["_syncReader"] == typing.Optional[asyncio.StreamReader]
    assert hints["_controllerVersion"] == typing.Optional[typing.Tuple[int, int, int, int]]
    assert hints["_initialConnectTask"] is asyncio.Task
    assert {hints[s] for s in SIGNALS} == {module.Signal}
    assert inspect.get_annotations(cls, eval_str=True) == {name: hints[name] for name in cls.__annotations__}


@pytest.mark.asyncio
async def test_a_client_made_without_arguments(makeClient):
    c = TavikClient()
    try:
        assert (c._host, c._syncPort, c._asyncPort) == ("127.0.0.1", 13000, 13001)
        assert (c._isSimulated, c._doAutoFeedWatchdog, c._doAutoHandshake, c._installedCoil) == (
            False, True, True, None)
        assert c._sessionPrefix == "[Orvane]"
        assert isinstance(c._initialConnectTask, asyncio.Task)
        assert isinstance(c._autoFeedWatchdogTask, asyncio.Task)
        # Before the connect task has run:
        assert c.isInProtectiveStop is True
        assert [p for p in BOOLEAN_PROPERTIES if p != "isInProtectiveStop" and getattr(c, p)] == []
        assert (c.isSimulated, c.protocolVersion, c.controllerVersion, c.robotVersion) == (False, None, None, None)
        for name in EVENTS:
            assert type(getattr(c, name)) is asyncio.Event and not getattr(c, name).is_set(), name
        for name in LOCKS:
            assert type(getattr(c, name)) is asyncio.Lock and not getattr(c, name).locked(), name
        for name in ("_syncReader", "_syncWriter", "_asyncReader", "_monitorAsyncSocketTask",
                     "_timeEnteredProtectiveStop"):
            assert getattr(c, name) is None, name
        assert (c._isInWorkspace, c._isInExtendedWorkspace) == (False, False)
    finally:
        from conftest import endClient
        await endClient(c)


@pytest.mark.asyncio
async def test_positional_and_keyword_construction(fake, makeClient):
    c = TavikClient("127.0.0.1", fake.syncPort, fake.asyncPort, True, False, False, installedCoil="coil")
    try:
        assert (c._host, c._syncPort, c._asyncPort, c._isSimulated, c._doAutoFeedWatchdog,
                c._doAutoHandshake, c._installedCoil) == (
            "127.0.0.1", fake.syncPort, fake.asyncPort, True, False, False, "coil")
        assert c.isSimulated is True
        assert c._autoFeedWatchdogTask is None  # no watchdog task without automatic feeding
        # Values are stored as given, unchecked.
        odd = makeClient(isSimulated="yes", installedCoil=3)
        assert odd.isSimulated == "yes" and odd._installedCoil == 3
    finally:
        from conftest import endClient
        await endClient(c)


@pytest.mark.asyncio
@pytest.mark.parametrize("args, kwargs", [
    ((), {"port": 1}),                                    # no such keyword
    ((), {"_host": "x"}),                                 # a field's own name
    ((), {"sessionPrefix": "x"}),                         # a field that is no constructor keyword
    (("a",), {"host": "b"}),                              # given twice
    (("h", 1, 2, False, False, False, None, "eighth"), {}),  # more than seven
])
async def test_bad_construction_fails_before_the_hook(caplog, args, kwargs):
    caplog.set_level(logging.INFO, logger="TavikClient.TavikClient")
    with pytest.raises(TypeError):
        TavikClient(*args, **kwargs)
    assert "Initializing TavikClient" not in caplog.messages


@pytest.mark.asyncio
async def test_no_attribute_beyond_the_fields(makeClient):
    c = makeClient()
    with pytest.raises(AttributeError):
        c.somethingElse = 1
    # Fields are plain attributes: assignable, and read back as assigned.
    c._isInExtendedWorkspace = True
    assert (c.isInWorkspace, c.isInExtendedWorkspace) == (False, True)
    c._isInWorkspace, c._isInExtendedWorkspace = True, False
    assert (c.isInWorkspace, c.isInExtendedWorkspace) == (True, True)
    c._isInWorkspace, c._isInExtendedWorkspace = 1, 0  # read as stored, tested for truth
    assert (c.isInWorkspace, c.isInExtendedWorkspace) == (1, 1)
    event = asyncio.Event()
    c.poweredOnEvent = event
    event.set()
    assert c.poweredOnEvent is event and c.isPoweredOn


@pytest.mark.asyncio
@pytest.mark.parametrize("prop", BOOLEAN_PROPERTIES + ["isSimulated", "protocolVersion", "controllerVersion",
                                                       "robotVersion"])
async def test_properties_are_read_only(makeClient, prop):
    c = makeClient()
    with pytest.raises(AttributeError):
        setattr(c, prop, True)


@pytest.mark.asyncio
@pytest.mark.parametrize("event, prop, expected", [
    ("connectedEvent", "isConnected", True),
    ("enabledEvent", "isEnabled", True),
    ("controlLockedEvent", "sessionHasStarted", True),
    ("controlLockedEvent", "controlIsLocked", True),
    ("controlLockedBySomeoneElseEvent", "controlIsLockedBySomeoneElse", True),
    ("poweredOnEvent", "isPoweredOn", True),
    ("homedEvent", "isHomed", True),
    ("freedrivingEvent", "isFreedriving", True),
    ("motionStartedEvent", "alignMotionInProgress", True),
    ("alignMotionAbortedEvent", "alignMotionAborted", True),
    ("axesMovingEvent", "isMoving", True),
    ("contactEstablishedEvent", "isInContact", True),
    ("servoingEvent", "isServoing", True),
    ("coilRetractingEvent", "isRetracting", True),
    ("coilRetractedEvent", "isRetracted", True),
    ("freedriveButtonPressedEvent", "freedriveButtonIsPressed", True),
    ("inToleranceToDestinationEvent", "isInToleranceToDestination", True),
    ("notInProtectiveStopEvent", "isInProtectiveStop", False),
])
async def test_each_property_reads_its_event(makeClient, event, prop, expected):
    c = makeClient()
    getattr(c, event).set()
    assert getattr(c, prop) is expected
    getattr(c, event).clear()
    assert getattr(c, prop) is (not expected)


@pytest.mark.asyncio
async def test_record_form_lists_45_fields_in_order_without_signals(makeClient):
    c = makeClient(host="h", installedCoil="c'oil")
    text = repr(c)
    assert text.startswith("TavikClient(_host='h', _syncPort=")
    shown = [f for f in FIELDS if f not in SIGNALS]
    assert len(shown) == 45
    positions = [text.index(f"{name}=") for name in shown]
    assert positions == sorted(positions)
    assert not any(f"{name}=" in text for name in SIGNALS)
    assert "_installedCoil=\"c'oil\"" in text  # the value's own repr
    assert text.endswith(f"_autoFeedWatchdogTask=None)")


@pytest.mark.asyncio
async def test_equality_is_field_by_field_and_clients_share_nothing(makeClient):
    a, b = makeClient(), makeClient()
    assert a == a and not (a != a)
    assert a != b  # distinct events, locks, signals
    assert a != "not a client"
    with pytest.raises(TypeError):
        hash(a)
    a.connectedEvent.set()
    assert not b.connectedEvent.is_set()
    calls = []
    a.sigConnectedChanged.connect(lambda: calls.append("a"))
    b.sigConnectedChanged.emit()
    assert calls == []
    for name in EVENTS + LOCKS + SIGNALS:
        assert getattr(a, name) is not getattr(b, name), name
    # With every field the same object, two clients are equal.
    for name in FIELDS:
        setattr(b, name, getattr(a, name))
    assert a == b


@pytest.mark.asyncio
async def test_nested_errors(makeClient):
    c = makeClient()
    for name in ERRORS:
        cls = getattr(TavikClient, name)
        assert issubclass(cls, RuntimeError) and cls.__qualname__ == f"TavikClient.{name}"
        assert getattr(c, name) is cls
    with pytest.raises(RuntimeError) as caught:
        await c._completeSyncMsgSequence(writeMsg=module.Messages.Msg_STOP())
    assert type(caught.value) is TavikClient.NotConnectedError and str(caught.value) == ""


def test_base_tracker():
    bt = TavikClient.BaseTracker
    assert issubclass(bt, enum.Enum) and not issubclass(bt, int)
    assert bt.__qualname__ == "TavikClient.BaseTracker"
    assert [(m.name, m.value) for m in bt] == [("Right", 0), ("Left", 1)]
    assert bt(0) is bt.Right and bt(1) is bt.Left
    with pytest.raises(ValueError):
        bt(2)


@pytest.mark.asyncio
async def test_construction_starts_tasks_and_registers_the_exit_hook(makeClient, caplog, monkeypatch):
    import atexit
    registered = []
    monkeypatch.setattr(atexit, "register", registered.append)
    caplog.set_level(logging.INFO, logger="TavikClient.TavikClient")
    c = makeClient(doAutoFeedWatchdog=True)
    assert caplog.messages[-1] == "Initializing TavikClient"
    assert registered == [c._cleanup]
    assert not c._initialConnectTask.done() and not c._autoFeedWatchdogTask.done()
