"""The client of the robot arm controller: the class TavikClient.

The record (fields, text form, equality) and every operation are compiled, in
TavikClient._TavikClient; this class declares the operations as Python sees them
(coroutine functions with their signatures, kinds and docstrings) and awaits the
compiled coroutine of each.
"""
import asyncio  # noqa: F401  (the fields' declared kinds name asyncio, Optional and Tuple)
import collections.abc
import logging
from typing import Any, ClassVar, Optional, Tuple, TypeVar  # noqa: F401

from . import Messages
from . import _TavikClient as _core
from ._TavikClient import (
    Signal,
    asyncAtomicCancellable,
    asyncTryAndLogExceptionOnError,
    asyncWaitWithCancel,
    classproperty,
    exceptionToStr,
)

__all__ = [
    "TavikClient", "Messages", "Signal", "asyncAtomicCancellable", "asyncTryAndLogExceptionOnError",
    "asyncWaitWithCancel", "classproperty", "exceptionToStr", "logger",
]

logger: logging.Logger = _core.logger  # "TavikClient.TavikClient", level INFO

# Any message class: the typed read returns an instance of the class it is given.
_Msg = TypeVar("_Msg", bound=Messages.Msg_Base)

_F = TypeVar("_F", bound=collections.abc.Callable[..., Any])

# A position (X, Y, Z) or an orientation (quaternion W, X, Y, Z) as the caller gives it.
_Floats = collections.abc.Sequence[float]

# A position and an orientation (quaternion W, X, Y, Z).
_Pose = tuple[tuple[float, float, float], tuple[float, float, float, float]]


def _guardedInCore(coroutineFunction: _F) -> _F:
    # The compiled coroutine it awaits guards itself against a cancellation half-way:
    # asyncAtomicCancellable then adds no second guard around it.
    setattr(coroutineFunction, "_isAtomicCancellable", True)
    return coroutineFunction


class TavikClient(_core.TavikClient):
    """Client of the robot arm controller: its state, as fields, events and signals, and its operations.

    Construct it inside a running event loop: it connects at once, in a task of its own.
    Each client has its own asyncio events and locks and its own change signals, which it
    emits without arguments.

    exchangeTimeout: the seconds (10.0 by default) that each connection attempt, and each
    wait for an acknowledgement or a reply, may take before it fails with TimeoutError (a
    wait that runs out also closes the command channel). It is read at every exchange and
    connect, so a host sets it on the class. It takes a real number (an int, a float or
    another numbers.Real, not a bool) greater than 0; None or inf sets no limit. Any other
    value fails each exchange and connect before anything is sent: NaN, 0 or a negative
    number with ValueError, a value of another kind (a bool, a text, a Decimal) with
    TypeError.
    """

    __slots__ = ()

    # The fields are the compiled record's, in declaration order.
    __annotations__ = dict(_core.TavikClient.__annotations__)

    # Explained in the class's docstring, which help() shows.
    exchangeTimeout: ClassVar[float | None] = 10.0

    def __init__(self, host: str = "127.0.0.1", syncPort: int = 13000, asyncPort: int = 13001,
                 isSimulated: bool = False, doAutoFeedWatchdog: bool = True, doAutoHandshake: bool = True,
                 installedCoil: str | None = None) -> None:
        """Stores the keywords, makes this client's events, locks and signals, runs the construction hook."""
        super().__init__(host, syncPort, asyncPort, isSimulated, doAutoFeedWatchdog, doAutoHandshake,
                         installedCoil)

    def __attrs_post_init__(self) -> None:
        """Construction hook: starts the connect task and the watchdog task, registers the exit hook."""
        _core._attrsPostInit(self)

    def __del__(self) -> None:
        """Finaliser: logs the client's release (it neither disconnects nor cancels a task)."""
        logger.info("Deleting TavikClient")

    def _cleanup(self) -> None:
        """Exit hook: stops contact servoing still running, without waiting for an answer."""
        _core._cleanup(self)

    @property
    def isConnected(self) -> bool:
        """connectedEvent is set (connect ended, no disconnect since); a channel the controller closed leaves it set."""
        return _core.isConnected(self)

    @property
    def isEnabled(self) -> bool:
        """The robot is enabled."""
        return _core.isEnabled(self)

    @property
    def sessionHasStarted(self) -> bool:
        """This client's session runs (it holds the control lock)."""
        return _core.sessionHasStarted(self)

    @property
    def isPoweredOn(self) -> bool:
        """The drives are powered."""
        return _core.isPoweredOn(self)

    @property
    def isHomed(self) -> bool:
        """Homing is done."""
        return _core.isHomed(self)

    @property
    def controlIsLocked(self) -> bool:
        """This client holds the controller's control lock."""
        return _core.controlIsLocked(self)

    @property
    def controlIsLockedBySomeoneElse(self) -> bool:
        """Another client holds the controller's control lock."""
        return _core.controlIsLockedBySomeoneElse(self)

    @property
    def isFreedriving(self) -> bool:
        """Freedrive is active."""
        return _core.isFreedriving(self)

    @property
    def isInWorkspace(self) -> bool:
        """The robot is in its workspace."""
        return _core.isInWorkspace(self)

    @property
    def isInExtendedWorkspace(self) -> bool:
        """The robot is in its workspace or its extended workspace."""
        return _core.isInExtendedWorkspace(self)

    @property
    def alignMotionInProgress(self) -> bool:
        """A motion was started and has neither completed nor aborted."""
        return _core.alignMotionInProgress(self)

    @property
    def alignMotionAborted(self) -> bool:
        """The last motion aborted."""
        return _core.alignMotionAborted(self)

    @property
    def isMoving(self) -> bool:
        """The axes are moving."""
        return _core.isMoving(self)

    @property
    def isInContact(self) -> bool:
        """The coil is in contact."""
        return _core.isInContact(self)

    @property
    def isServoing(self) -> bool:
        """Contact servoing is active."""
        return _core.isServoing(self)

    @property
    def isRetracting(self) -> bool:
        """A coil retraction was requested and has not finished."""
        return _core.isRetracting(self)

    @property
    def isRetracted(self) -> bool:
        """The coil is retracted."""
        return _core.isRetracted(self)

    @property
    def freedriveButtonIsPressed(self) -> bool:
        """The freedrive button is held."""
        return _core.freedriveButtonIsPressed(self)

    @property
    def isInToleranceToDestination(self) -> bool:
        """The robot is within tolerance of its destination."""
        return _core.isInToleranceToDestination(self)

    @property
    def isInProtectiveStop(self) -> bool:
        """The robot is in a protective stop (true until a status report shows otherwise)."""
        return _core.isInProtectiveStop(self)

    @property
    def isSimulated(self) -> bool:
        """The controller is a simulator (the constructor's argument)."""
        return _core.isSimulated(self)

    @property
    def protocolVersion(self) -> tuple[int, int] | None:
        """Protocol version (major, minor) of connect's handshake reply, or None before one."""
        return _core.protocolVersion(self)

    @property
    def controllerVersion(self) -> tuple[int, int, int, int] | None:
        """Controller version (major, minor, edition, revision) from connect's identification, or None before it."""
        return _core.controllerVersion(self)

    @property
    def robotVersion(self) -> tuple[int, int, int] | None:
        """Robot version (major, minor, revision) from connect's identification, or None before it."""
        return _core.robotVersion(self)

    @asyncAtomicCancellable
    @_guardedInCore
    async def connect(self) -> None:
        """Opens the command (retried while refused) and event channels, shakes hands if set to, sets connectedEvent."""
        return await _core.connect(self)

    @asyncAtomicCancellable
    @_guardedInCore
    async def disconnect(self) -> None:
        """Ends this client's session, closes both channels and stops the event-channel monitor."""
        return await _core.disconnect(self)

    def _startMonitorAsyncSocketTask(self) -> None:
        """Starts the event-channel monitor task."""
        _core._startMonitorAsyncSocketTask(self)

    async def _monitorAsyncSocket(self) -> None:
        """Reads the event channel and applies each pushed event and status report."""
        return await _core._monitorAsyncSocket(self)

    async def _keepFeedingWatchdog(self) -> None:
        """Polls the status at half the watchdog period while this client holds control."""
        return await _core._keepFeedingWatchdog(self)

    async def _writeSyncMsg(self, msg: Messages.Msg_Base) -> None:
        """Writes a packed message to the command channel."""
        return await _core._writeSyncMsg(self, msg)

    async def _readSyncMsg(self, Msg: type[_Msg]) -> _Msg:
        """Reads one message of class Msg from the command channel."""
        return await _core._readSyncMsg(self, Msg)

    async def _readSyncACK(self) -> Messages.Msg_ACK:
        """Reads an acknowledgement from the command channel."""
        return await _core._readSyncACK(self)

    @asyncAtomicCancellable
    @_guardedInCore
    async def _completeSyncMsgSequence(self, writeMsg: Messages.Msg_Base, doExpectAck: bool = True,
                                       readMsg: type[_Msg] | None = None) -> _Msg | None:
        """One command exchange: the request, its acknowledgement and, for a query, the typed reply."""
        return await _core._completeSyncMsgSequence(self, writeMsg, doExpectAck, readMsg)

    async def handshakeProtocolExtension(self) -> tuple[int, int]:
        """Exchanges protocol versions with the controller; returns the controller's (major, minor)."""
        return await _core.handshakeProtocolExtension(self)

    async def getControllerID(self) -> Messages.Msg_ControllerID:
        """Asks the controller for its identification."""
        return await _core.getControllerID(self)

    async def getRobotID(self) -> Messages.Msg_RobotID:
        """Asks the controller for the robot's identification."""
        return await _core.getRobotID(self)

    async def getCoilIdentifier(self) -> Messages.Msg_COIL.CoilIdentifier:
        """Asks which coil is installed."""
        return await _core.getCoilIdentifier(self)

    async def checkRobotID(self) -> None:
        """Not carried out: raises NotImplementedError."""
        return await _core.checkRobotID(self)

    async def getCapabilities(self, deviceName: str = "NONE") -> list[str]:
        """Asks a device for the names of its capabilities."""
        return await _core.getCapabilities(self, deviceName)

    async def getCameraDescriptorFile(self) -> None:
        """Not carried out: raises NotImplementedError."""
        return await _core.getCameraDescriptorFile(self)

    async def startSession(self, suffix: str | None = None) -> None:
        """Starts a session (takes the control lock), named by the session prefix and the suffix."""
        return await _core.startSession(self, suffix)

    async def endSession(self) -> None:
        """Ends this client's session (gives the control lock back)."""
        return await _core.endSession(self)

    async def getCoilToTavikToolTransform(self) -> _Pose:
        """Asks for the coil-to-tool transform: (position, orientation)."""
        return await _core.getCoilToTavikToolTransform(self)

    async def setCoilToTavikToolTransform(self, toolPosXYZ: _Floats, toolQuatWXYZ: _Floats) -> None:
        """Sets the coil-to-tool transform."""
        return await _core.setCoilToTavikToolTransform(self, toolPosXYZ, toolQuatWXYZ)

    async def startHoming(self) -> None:
        """Starts homing the arm."""
        return await _core.startHoming(self)

    async def clearHoming(self) -> None:
        """Clears the homing."""
        return await _core.clearHoming(self)

    async def getForce(self) -> float:
        """Asks for the contact force."""
        return await _core.getForce(self)

    async def getCoilRawValues(self) -> dict[str, bool | float]:
        """Asks for the coil's raw values: connected, id and contact."""
        return await _core.getCoilRawValues(self)

    async def getSensitivity(self) -> float:
        """Asks for the contact sensitivity."""
        return await _core.getSensitivity(self)

    async def powerOn(self) -> None:
        """Powers the drives on."""
        return await _core.powerOn(self)

    async def powerOff(self) -> None:
        """Powers the drives off."""
        return await _core.powerOff(self)

    async def estop(self) -> None:
        """Software e-stop."""
        return await _core.estop(self)

    async def getHomingStatus(self) -> None:
        """Not carried out: raises NotImplementedError."""
        return await _core.getHomingStatus(self)

    async def stop(self) -> None:
        """Stops the arm (and retracts the coil while servoing)."""
        return await _core.stop(self)

    async def startFreedrive(self) -> None:
        """Starts freedrive."""
        return await _core.startFreedrive(self)

    async def stopFreedrive(self) -> None:
        """Stops freedrive."""
        return await _core.stopFreedrive(self)

    async def startMovingToWelcome(self, positionIndex: int | None = None) -> None:
        """Starts a move to the welcome position, the default one or that of an index."""
        return await _core.startMovingToWelcome(self, positionIndex)

    async def getNumWelcomePositions(self) -> int:
        """Asks for the number of welcome positions."""
        return await _core.getNumWelcomePositions(self)

    async def getWelcomePositionNames(self) -> list[str]:
        """Asks for the names of the welcome positions."""
        return await _core.getWelcomePositionNames(self)

    async def startMovingToPark(self) -> None:
        """Starts a move to the park position."""
        return await _core.startMovingToPark(self)

    async def checkTargetReachable(self, posXYZ: _Floats, quatWXYZ: _Floats) -> bool:
        """Asks whether a target pose is reachable."""
        return await _core.checkTargetReachable(self, posXYZ, quatWXYZ)

    async def startAligningToTarget(self, posXYZ: _Floats, quatWXYZ: _Floats) -> None:
        """Starts aligning the coil to a target pose."""
        return await _core.startAligningToTarget(self, posXYZ, quatWXYZ)

    async def startMovingToTarget(self, posXYZ: _Floats, quatWXYZ: _Floats) -> None:
        """Starts a move to a target pose."""
        return await _core.startMovingToTarget(self, posXYZ, quatWXYZ)

    async def startContact(self) -> None:
        """Brings the coil into contact and starts contact servoing."""
        return await _core.startContact(self)

    async def stopContact(self) -> None:
        """Stops contact servoing and retracts the coil."""
        return await _core.stopContact(self)

    async def getWatchdogPeriod(self) -> float:
        """Asks for the controller's watchdog period, in seconds."""
        return await _core.getWatchdogPeriod(self)

    async def getEventLogs(self, numDaysInHistory: int = 1) -> None:
        """Not carried out (after its checks): raises NotImplementedError."""
        return await _core.getEventLogs(self, numDaysInHistory)

    async def getRobotStatus(self, doAllowDoubleCheck: bool = True) -> Messages.RobotRegs:
        """Polls the status register and applies it to the client's state."""
        return await _core.getRobotStatus(self, doAllowDoubleCheck)

    async def _processLatestStatusReg(self, statusReg: Messages.RobotRegs,
                                      doAllowDoubleCheck: bool = True) -> None:
        """Applies a status register to the client's events, fields and signals."""
        return await _core._processLatestStatusReg(self, statusReg, doAllowDoubleCheck)

    async def setSimulatedForceValue(self, force: int) -> None:
        """Sets the force a simulated controller reports."""
        return await _core.setSimulatedForceValue(self, force)

    async def setSensitivity(self, sensitivity: float) -> None:
        """Sets the contact sensitivity."""
        return await _core.setSensitivity(self, sensitivity)

    async def getJointPositions(self, deviceName: str = "TAVIK") -> list[float]:
        """Asks for the joint positions."""
        return await _core.getJointPositions(self, deviceName)

    async def getJointPositionLimits(self, deviceName: str = "TAVIK") -> dict[str, list[float]]:
        """Asks for the upper (JPOSLIM) and lower (JNEGLIM) joint position limits."""
        return await _core.getJointPositionLimits(self, deviceName)

    async def resumeAfterProtectiveStop(self) -> None:
        """Resumes after a protective stop (at least 5 seconds after it)."""
        return await _core.resumeAfterProtectiveStop(self)

    async def getActiveBaseTracker(self) -> _core.TavikClient.BaseTracker:
        """Asks which base tracker is active."""
        return await _core.getActiveBaseTracker(self)

    async def setActiveBaseTracker(self, baseTracker: _core.TavikClient.BaseTracker) -> None:
        """Sets the active base tracker."""
        return await _core.setActiveBaseTracker(self, baseTracker)

    async def switchSide(self) -> None:
        """Not carried out: raises NotImplementedError."""
        return await _core.switchSide(self)

    async def setWorldReferenceFrame(self, index: int) -> None:
        """Not carried out (after its check): raises NotImplementedError."""
        return await _core.setWorldReferenceFrame(self, index)

    async def getBaseToWorldTransform(self, deviceName: str = "ARM") -> _Pose:
        """Asks for the base-to-world transform: (position, orientation)."""
        return await _core.getBaseToWorldTransform(self, deviceName)

    async def getCoilToWorldTransform(self) -> _Pose:
        """Asks for the coil-to-world transform: (position, orientation)."""
        return await _core.getCoilToWorldTransform(self)

    async def getGettableParams(self, deviceName: str = "NONE") -> list[str]:
        """Asks a device for the names of its readable parameters."""
        return await _core.getGettableParams(self, deviceName)

    async def getSettableParams(self, deviceName: str = "NONE") -> list[str]:
        """Asks a device for the names of its writable parameters."""
        return await _core.getSettableParams(self, deviceName)
