# Declared kinds of the compiled module TavikClient.Messages: the message header,
# the status-register view, the base message class and the catalogue's classes.
import enum
from collections.abc import Mapping
from typing import Any, ClassVar, Self

_Pos = tuple[float, float, float]  # position X, Y, Z
_Quat = tuple[float, float, float, float]  # orientation, quaternion W, X, Y, Z

class Msg_Header:
    type: str
    headerVersion: int
    timestamp: float
    deviceName: str
    bodyLength: int
    def __init__(self, type: str, headerVersion: int, timestamp: float, deviceName: str, bodyLength: int) -> None: ...
    @classmethod
    def unpack(cls, hdr: bytes) -> Self: ...
    def __eq__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class RobotRegs:
    _statusReg: int
    def __init__(self, statusReg: int) -> None: ...
    @property
    def robotEnabled(self) -> bool: ...
    @property
    def powerStatus(self) -> bool: ...
    @property
    def homingStatus(self) -> bool: ...
    @property
    def homingRunning(self) -> bool: ...
    @property
    def axesMoving(self) -> bool: ...
    @property
    def lockedStatus(self) -> bool: ...
    @property
    def inToleranceToDestination(self) -> bool: ...
    @property
    def motionComplete(self) -> bool: ...
    @property
    def controlStatus(self) -> bool: ...
    @property
    def workspaceStatus(self) -> bool: ...
    @property
    def motionAborted(self) -> bool: ...
    @property
    def freedriveStatus(self) -> bool: ...
    @property
    def waitingForResume(self) -> bool: ...
    @property
    def contactServoingStatus(self) -> bool: ...
    @property
    def coilContactStatus(self) -> bool: ...
    @property
    def freedriveButtonPressed(self) -> bool: ...
    @property
    def tavikHardwareConnected(self) -> bool: ...
    @property
    def wrongTavikArmConfiguration(self) -> bool: ...
    @property
    def wristConfiguredForLeftSide(self) -> bool: ...
    @property
    def tavikInExtendedWorkspace(self) -> bool: ...
    def __eq__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class Msg_Base:
    # Set by every message class; Msg_Base itself has no value for it.
    type: ClassVar[str]
    headerLength: ClassVar[int]
    headerVersion: int
    timestamp: float
    deviceName: str
    def __init__(self, *, headerVersion: int = 1, timestamp: float = 0, deviceName: str = "NONE") -> None: ...
    def __attrs_post_init__(self) -> None: ...
    @staticmethod
    def unpackHeader(hdr: bytes) -> Msg_Header: ...
    def _pack(self, body: bytes, /) -> bytes: ...
    def _packBody(self) -> bytes: ...
    def pack(self) -> bytes: ...
    @classmethod
    def _unpackBody(cls, hdr: Msg_Header, body: bytes) -> Mapping[str, Any]: ...
    @classmethod
    def unpack(cls, hdr: Msg_Header, body: bytes) -> Self: ...
    def __eq__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class Msg_PROTOCOL_EXT(Msg_Base):
    type: ClassVar[str]
    major: int
    minor: int
    def __init__(
        self,
        major: int = 2,
        minor: int = 9,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "NONE",
    ) -> None: ...

class Msg_GET(Msg_Base):
    type: ClassVar[str]
    paramName: str
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "NONE",
        paramName: str,
    ) -> None: ...

class Msg_ACK(Msg_Base):
    type: ClassVar[str]
    statusCode: int
    message: str | None
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "NONE",
        statusCode: int,
        message: str | None = None,
    ) -> None: ...

class Msg_ControllerID(Msg_Base):
    class ControllerSoftwareType(enum.Enum):
        TMSController = 1
        USController = 2
        ORTHOController = 3
        EmulatedTMSController = 65537
        EmulatedUSController = 65538
        EmulatedORTHOController = 65539

    class ControllerHardwareType(enum.Enum):
        StandardPC = 1
        EmbeddedPC = 2

    type: ClassVar[str]
    major: int
    minor: int
    edition: int
    revision: int
    softwareType: Msg_ControllerID.ControllerSoftwareType
    hardwareType: Msg_ControllerID.ControllerHardwareType
    serialNumber: int
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "NONE",
        major: int,
        minor: int,
        edition: int,
        revision: int,
        softwareType: Msg_ControllerID.ControllerSoftwareType,
        hardwareType: Msg_ControllerID.ControllerHardwareType,
        serialNumber: int,
    ) -> None: ...
    def __attrs_post_init__(self) -> None: ...

class Msg_RobotID(Msg_Base):
    class RobotHardwareType(enum.Enum):
        TMSVarnel = 0
        TMSTavik6Axes = 1
        TMSTavik2Gen1 = 1
        TMSTavik7Axes = 2
        USTavik = 3

    type: ClassVar[str]
    major: int
    minor: int
    edition: int
    revision: int
    softwareType: int
    hardwareType: Msg_RobotID.RobotHardwareType
    serialNumber: int
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "NONE",
        major: int,
        minor: int,
        edition: int,
        revision: int,
        softwareType: int,
        hardwareType: Msg_RobotID.RobotHardwareType,
        serialNumber: int,
    ) -> None: ...

class Msg_COIL(Msg_Base):
    class CoilIdentifier(enum.Enum):
        NONE = "NONE"
        MAGSTIM_AFC = "MAGSTIM AFC"
        MAGSTIM_AFC_PLACEBO = "MAGSTIM AFC PLACEBO"
        MAGVENTURE_COOL_B65 = "MAGVENTURE COOL-B65"
        MAGVENTURE_COOL_B65AP1 = "MAGVENTURE COOL-B65AP1"
        MAGVENTURE_COOL_B65AP2 = "MAGVENTURE COOL-B65AP2"
        MAGVENTURE_COOL_B35 = "MAGVENTURE COOL-B35"
        MAGANDMORE_PMD70 = "MAGANDMORE PMD70"

    type: ClassVar[str]
    coilIdentifier: Msg_COIL.CoilIdentifier
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "NONE",
        coilIdentifier: Msg_COIL.CoilIdentifier,
    ) -> None: ...
    def __attrs_post_init__(self) -> None: ...

class Msg_BASEI(Msg_Base):
    type: ClassVar[str]
    baseIndex: int
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        baseIndex: int,
    ) -> None: ...

class Msg_BASETRANSF(Msg_Base):
    type: ClassVar[str]
    basePosXYZ: _Pos
    baseQuatWXYZ: _Quat
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "NONE",
        basePosXYZ: _Pos,
        baseQuatWXYZ: _Quat,
    ) -> None: ...

class Msg_POSITION(Msg_Base):
    type: ClassVar[str]
    posXYZ: _Pos
    quatWXYZ: _Quat
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "NONE",
        posXYZ: _Pos,
        quatWXYZ: _Quat,
    ) -> None: ...

class Msg_TOOL(Msg_Base):
    type: ClassVar[str]
    toolPosXYZ: _Pos
    toolQuatWXYZ: _Quat
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        toolPosXYZ: _Pos,
        toolQuatWXYZ: _Quat,
    ) -> None: ...

class Msg_WATCHDOGPER(Msg_Base):
    type: ClassVar[str]
    period: float
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "NONE",
        period: float,
    ) -> None: ...

class Msg_STARTSESSION(Msg_Base):
    type: ClassVar[str]
    name: str
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        name: str = "",
    ) -> None: ...

class Msg_ENDSESSION(Msg_Base):
    type: ClassVar[str]
    def __init__(self, *, headerVersion: int = 1, timestamp: float = 0, deviceName: str = "ARM") -> None: ...

class Msg_STOP(Msg_Base):
    type: ClassVar[str]
    def __init__(self, *, headerVersion: int = 1, timestamp: float = 0, deviceName: str = "ARM") -> None: ...

class Msg_ESTOP(Msg_Base):
    type: ClassVar[str]
    def __init__(self, *, headerVersion: int = 1, timestamp: float = 0, deviceName: str = "ARM") -> None: ...

class Msg_MOVEPARK(Msg_Base):
    type: ClassVar[str]
    def __init__(self, *, headerVersion: int = 1, timestamp: float = 0, deviceName: str = "ARM") -> None: ...

class Msg_MOVEWELCOME(Msg_Base):
    type: ClassVar[str]
    def __init__(self, *, headerVersion: int = 1, timestamp: float = 0, deviceName: str = "ARM") -> None: ...

class Msg_MOVEWELCOMEI(Msg_Base):
    type: ClassVar[str]
    welcomeIndex: int
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        welcomeIndex: int,
    ) -> None: ...

class Msg_WELCOMECOUNT(Msg_Base):
    type: ClassVar[str]
    count: int
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        count: int,
    ) -> None: ...

class Msg_WELCOMENAMES(Msg_Base):
    type: ClassVar[str]
    names: list[str]
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        names: list[str],
    ) -> None: ...

class Msg_FORCE(Msg_Base):
    type: ClassVar[str]
    force: float
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        force: float,
    ) -> None: ...

class Msg_COILRAWVAL(Msg_Base):
    type: ClassVar[str]
    connected: bool
    idValue: float
    contactValue: float
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        connected: bool,
        idValue: float,
        contactValue: float,
    ) -> None: ...

class Msg_SENSITIVITY(Msg_Base):
    type: ClassVar[str]
    sensitivity: float
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        sensitivity: float,
    ) -> None: ...

class Msg_POWER(Msg_Base):
    type: ClassVar[str]
    doEnable: bool
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        doEnable: bool,
    ) -> None: ...

class Msg_CAL(Msg_Base):
    type: ClassVar[str]
    doCalibration: bool
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        doCalibration: bool,
    ) -> None: ...

class Msg_ROBOTREGS(Msg_Base):
    type: ClassVar[str]
    statusReg: RobotRegs
    errorReg: int
    requestReg: int
    configReg: int
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "NONE",
        statusReg: RobotRegs,
        errorReg: int,
        requestReg: int,
        configReg: int,
    ) -> None: ...

class Msg_ASYNC(Msg_Base):
    type: ClassVar[str]
    statusCode: int
    statusReg: RobotRegs
    errorReg: int
    message: str
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "NONE",
        statusCode: int,
        statusReg: RobotRegs,
        errorReg: int,
        message: str,
    ) -> None: ...

class Msg_GET_CAPABIL(Msg_Base):
    type: ClassVar[str]
    def __init__(self, *, headerVersion: int = 1, timestamp: float = 0, deviceName: str = "NONE") -> None: ...

class Msg_GETREADABLE(Msg_Base):
    type: ClassVar[str]
    def __init__(self, *, headerVersion: int = 1, timestamp: float = 0, deviceName: str = "NONE") -> None: ...

class Msg_GETWRITABLE(Msg_Base):
    type: ClassVar[str]
    def __init__(self, *, headerVersion: int = 1, timestamp: float = 0, deviceName: str = "NONE") -> None: ...

class Msg_CAPABILITY(Msg_Base):
    type: ClassVar[str]
    capabilities: list[str]
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "NONE",
        capabilities: list[str],
    ) -> None: ...

class Msg_FREEDRIVE(Msg_Base):
    type: ClassVar[str]
    def __init__(self, *, headerVersion: int = 1, timestamp: float = 0, deviceName: str = "ARM") -> None: ...

class Msg_CHECKPOINT(Msg_Base):
    type: ClassVar[str]
    posXYZ: _Pos
    quatWXYZ: _Quat
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        posXYZ: _Pos,
        quatWXYZ: _Quat,
    ) -> None: ...

class Msg_ALIGN(Msg_Base):
    type: ClassVar[str]
    posXYZ: _Pos
    quatWXYZ: _Quat
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        posXYZ: _Pos,
        quatWXYZ: _Quat,
    ) -> None: ...

class Msg_MOVEC(Msg_Base):
    type: ClassVar[str]
    posXYZ: _Pos
    quatWXYZ: _Quat
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        posXYZ: _Pos,
        quatWXYZ: _Quat,
    ) -> None: ...

class Msg_CONTACT(Msg_Base):
    type: ClassVar[str]
    doEnable: bool
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str = "ARM",
        doEnable: bool,
    ) -> None: ...

class Msg_JPOS(Msg_Base):
    type: ClassVar[str]
    jointPositions: list[float]
    def __init__(
        self,
        *,
        headerVersion: int = 1,
        timestamp: float = 0,
        deviceName: str,
        jointPositions: list[float],
    ) -> None: ...

class Msg_JPOSLIM(Msg_JPOS):
    type: ClassVar[str]

class Msg_JNEGLIM(Msg_JPOS):
    type: ClassVar[str]

class Msg_JDYNPOSLIM(Msg_JPOS):
    type: ClassVar[str]

class Msg_JDYNNEGLIM(Msg_JPOS):
    type: ClassVar[str]

class Msg_RESUME(Msg_Base):
    type: ClassVar[str]
    def __init__(self, *, headerVersion: int = 1, timestamp: float = 0, deviceName: str = "ARM") -> None: ...

