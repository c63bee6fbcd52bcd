"""Declared classes, construction rules, record forms and enumerations of TavikClient.Messages."""

import enum
import inspect
import pydoc

import pytest

from TavikClient import Messages as M

# class name, type string, default device (None: required), own fields with defaults
# (a name alone: required)
CATALOGUE = [
    ("Msg_PROTOCOL_EXT", "PROTOCOL_EXT", "NONE", [("major", 2), ("minor", 9)]),
    ("Msg_GET", "GET", "NONE", ["paramName"]),
    ("Msg_ACK", "ACK", "NONE", ["statusCode", ("message", None)]),
    ("Msg_ControllerID", "ID", "NONE",
     ["major", "minor", "edition", "revision", "softwareType", "hardwareType", "serialNumber"]),
    ("Msg_RobotID", "ID", "NONE",
     ["major", "minor", "edition", "revision", "softwareType", "hardwareType", "serialNumber"]),
    ("Msg_COIL", "COIL", "NONE", ["coilIdentifier"]),
    ("Msg_BASEI", "BASEI", "ARM", ["baseIndex"]),
    ("Msg_BASETRANSF", "BASE", "NONE", ["basePosXYZ", "baseQuatWXYZ"]),
    ("Msg_POSITION", "POSITION", "NONE", ["posXYZ", "quatWXYZ"]),
    ("Msg_TOOL", "TOOL", "ARM", ["toolPosXYZ", "toolQuatWXYZ"]),
    ("Msg_WATCHDOGPER", "WATCHDOGPER", "NONE", ["period"]),
    ("Msg_STARTSESSION", "STARTSESSION", "ARM", [("name", "")]),
    ("Msg_ENDSESSION", "ENDSESSION", "ARM", []),
    ("Msg_STOP", "STOP", "ARM", []),
    ("Msg_ESTOP", "ESTOP", "ARM", []),
    ("Msg_MOVEPARK", "MOVEPARK", "ARM", []),
    ("Msg_MOVEWELCOME", "MOVEWELCOME", "ARM", []),
    ("Msg_MOVEWELCOMEI", "MOVEWELCOMEI", "ARM", ["welcomeIndex"]),
    ("Msg_WELCOMECOUNT", "WELCOMECOUNT", "ARM", ["count"]),
    ("Msg_WELCOMENAMES", "WELCOMENAMES", "ARM", ["names"]),
    ("Msg_FORCE", "FORCE", "ARM", ["force"]),
    ("Msg_COILRAWVAL", "COILRAWVAL", "ARM", ["connected", "idValue", "contactValue"]),
    ("Msg_SENSITIVITY", "SENSITIVITY", "ARM", ["sensitivity"]),
    ("Msg_POWER", "POWER", "ARM", ["doEnable"]),
    ("Msg_CAL", "CAL", "ARM", ["doCalibration"]),
    ("Msg_ROBOTREGS", "ROBOTREGS", "NONE", ["statusReg", "errorReg", "requestReg", "configReg"]),
    ("Msg_ASYNC", "ASYNC", "NONE", ["statusCode", "statusReg", "errorReg", "message"]),
    ("Msg_GET_CAPABIL", "GET_CAPABIL", "NONE", []),
    ("Msg_GETREADABLE", "GETREADABLE", "NONE", []),
    ("Msg_GETWRITABLE", "GETWRITABLE", "NONE", []),
    ("Msg_CAPABILITY", "CAPABILITY", "NONE", ["capabilities"]),
    ("Msg_FREEDRIVE", "FREEDRIVE", "ARM", []),
    ("Msg_CHECKPOINT", "CHECKPOINT", "ARM", ["posXYZ", "quatWXYZ"]),
    ("Msg_ALIGN", "ALIGN", "ARM", ["posXYZ", "quatWXYZ"]),
    ("Msg_MOVEC", "MOVE_C", "ARM", ["posXYZ", "quatWXYZ"]),
    ("Msg_CONTACT", "CONTACT", "ARM", ["doEnable"]),
    ("Msg_JPOS", "JPOS", None, ["jointPositions"]),
    ("Msg_JPOSLIM", "JPOSLIM", None, ["jointPositions"]),
    ("Msg_JNEGLIM", "JNEGLIM", None, ["jointPositions"]),
    ("Msg_JDYNPOSLIM", "JDYNPOSLIM", None, ["jointPositions"]),
    ("Msg_JDYNNEGLIM", "JDYNNEGLIM", None, ["jointPositions"]),
    ("Msg_RESUME", "RESUME", "ARM", []),
]
JOINT_SUBCLASSES = {"Msg_JPOSLIM", "Msg_JNEGLIM", "Msg_JDYNPOSLIM", "Msg_JDYNNEGLIM"}

# Declared kinds of the fields, by name; the classes that declare a name with another kind
# give it by (class, field).
POSE = {"XYZ": tuple[float, float, float], "WXYZ": tuple[float, float, float, float]}
FIELD_KINDS = {
    "headerVersion": int, "timestamp": float, "deviceName": str,
    "major": int, "minor": int, "paramName": str, "statusCode": int, "message": str,
    "edition": int, "revision": int, "softwareType": int, "serialNumber": int,
    "coilIdentifier": M.Msg_COIL.CoilIdentifier, "baseIndex": int,
    "basePosXYZ": POSE["XYZ"], "baseQuatWXYZ": POSE["WXYZ"], "posXYZ": POSE["XYZ"], "quatWXYZ": POSE["WXYZ"],
    "toolPosXYZ": POSE["XYZ"], "toolQuatWXYZ": POSE["WXYZ"], "period": float, "name": str, "welcomeIndex": int,
    "count": int, "names": list[str], "force": float, "connected": bool, "idValue": float, "contactValue": float,
    "sensitivity": float, "doEnable": bool, "doCalibration": bool, "statusReg": M.RobotRegs, "errorReg": int,
    "requestReg": int, "configReg": int, "capabilities": list[str], "jointPositions": list[float],
    ("Msg_ACK", "message"): str | None,
    ("Msg_ControllerID", "softwareType"): M.Msg_ControllerID.ControllerSoftwareType,
    ("Msg_ControllerID", "hardwareType"): M.Msg_ControllerID.ControllerHardwareType,
    ("Msg_RobotID", "hardwareType"): M.Msg_RobotID.RobotHardwareType,
}


def required_kwargs(fields, device):
    kwargs = {f: object() for f in fields if isinstance(f, str)}
    if device is None:
        kwargs["deviceName"] = "TAVIK"
    return kwargs


def test_the_module_declares_the_42_classes_in_order():
    declared = [name for name in vars(M) if name.startswith("Msg_") and name not in ("Msg_Base", "Msg_Header")]
    assert declared == [row[0] for row in CATALOGUE]


@pytest.mark.parametrize("name, type_, device, fields", CATALOGUE, ids=[row[0] for row in CATALOGUE])
def test_class_declaration(name, type_, device, fields):
    cls = getattr(M, name)
    assert isinstance(cls, type)
    assert cls.__module__ == "TavikClient.Messages" and cls.__name__ == cls.__qualname__ == name
    assert cls.__bases__ == ((M.Msg_JPOS,) if name in JOINT_SUBCLASSES else (M.Msg_Base,))
    assert cls.type == type_

    kwargs = required_kwargs(fields, device)
    msg = cls(**kwargs)
    assert msg.type == type_
    assert (msg.headerVersion, msg.timestamp) == (1, 0)
    assert msg.deviceName == (device if device is not None else "TAVIK")
    for f in fields:
        if isinstance(f, str):
            assert getattr(msg, f) is kwargs[f]  # stored as given, unconverted
        else:
            assert getattr(msg, f[0]) == f[1]

    # Record form: header fields first, then the own fields in order; `type` is not a field.
    names = ["headerVersion", "timestamp", "deviceName"] + [f if isinstance(f, str) else f[0] for f in fields]
    shown = ", ".join(f"{n}={getattr(msg, n)!r}" for n in names)
    assert repr(msg) == str(msg) == f"{name}({shown})"


def catalogue_signature(name, device, fields):
    P = inspect.Parameter
    own_kind = P.POSITIONAL_OR_KEYWORD if name == "Msg_PROTOCOL_EXT" else P.KEYWORD_ONLY
    header = [("headerVersion", 1), ("timestamp", 0), ("deviceName", P.empty if device is None else device)]
    own = [(f, P.empty) if isinstance(f, str) else f for f in fields]

    def param(field, default, kind):
        annotation = FIELD_KINDS[(name, field)] if (name, field) in FIELD_KINDS else FIELD_KINDS[field]
        return P(field, kind, default=default, annotation=annotation)

    header_params = [param(f, d, P.KEYWORD_ONLY) for f, d in header]
    own_params = [param(f, d, own_kind) for f, d in own]
    # Parameters taken by position come first, as Python requires.
    return inspect.Signature(own_params + header_params if own_kind is P.POSITIONAL_OR_KEYWORD else header_params + own_params)


@pytest.mark.parametrize("name, type_, device, fields", CATALOGUE, ids=[row[0] for row in CATALOGUE])
def test_class_introspection(name, type_, device, fields):
    cls = getattr(M, name)
    signature = inspect.signature(cls)
    assert signature == catalogue_signature(name, device, fields)
    doc = cls.__doc__
    assert doc and "\n" not in doc and doc.endswith(".") and doc != M.Msg_Base.__doc__
    shown = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert f"{name}{signature}" in shown and doc in shown


def test_every_class_says_what_it_is_for_in_its_own_words():
    docs = [getattr(M, row[0]).__doc__ for row in CATALOGUE]
    assert len(set(docs)) == len(docs)


def test_header_and_view_show_their_constructors():
    assert str(inspect.signature(M.Msg_Header)) == (
        "(type: str, headerVersion: int, timestamp: float, deviceName: str, bodyLength: int)")
    assert str(inspect.signature(M.RobotRegs)) == "(statusReg: int)"
    assert str(inspect.signature(M.Msg_Base.unpack)) == "(hdr, body)"
    assert str(inspect.signature(M.Msg_ACK._unpackBody)) == "(hdr, body)"
    assert str(inspect.signature(M.Msg_ACK(statusCode=1).pack)) == "()"


@pytest.mark.parametrize("name, type_, device, fields", [r for r in CATALOGUE if any(isinstance(f, str) for f in r[3])],
                         ids=lambda v: v if isinstance(v, str) and v.startswith("Msg_") else "")
def test_every_required_field_is_required(name, type_, device, fields):
    cls = getattr(M, name)
    kwargs = required_kwargs(fields, device)
    for missing in [f for f in fields if isinstance(f, str)]:
        partial = {k: v for k, v in kwargs.items() if k != missing}
        with pytest.raises(TypeError, match=f"missing 1 required keyword-only argument: '{missing}'"):
            cls(**partial)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: M.Msg_GET("ID"), "takes 1 positional argument but 2 were given"),
        (lambda: M.Msg_STOP(1), "takes 1 positional argument but 2 were given"),
        (lambda: M.Msg_PROTOCOL_EXT(3, 1, 4), "takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: M.Msg_PROTOCOL_EXT(3, major=3), "multiple values for argument 'major'"),
        (lambda: M.Msg_STOP(paramName="ID"), "unexpected keyword argument 'paramName'"),
        (lambda: M.Msg_GET(paramName="ID", type="GET"), "unexpected keyword argument 'type'"),
        (lambda: M.Msg_ALIGN(), "missing 2 required keyword-only arguments: 'posXYZ' and 'quatWXYZ'"),
        (lambda: M.Msg_POWER(), "missing 1 required keyword-only argument: 'doEnable'"),
        (lambda: M.Msg_CAL(), "'doCalibration'"),
        (lambda: M.Msg_CONTACT(), "'doEnable'"),
        (lambda: M.Msg_JPOS(jointPositions=[]), "missing 1 required keyword-only argument: 'deviceName'"),
        (lambda: M.Msg_JPOSLIM(jointPositions=[]), "'deviceName'"),
    ],
)
def test_construction_errors(call, text):
    with pytest.raises(TypeError, match=text):
        call()


def test_construction_error_names_the_class():
    with pytest.raises(TypeError, match=r"^Msg_MOVEWELCOMEI\.__init__\(\) missing"):
        M.Msg_MOVEWELCOMEI()


def test_protocol_ext_takes_its_own_fields_by_position_only():
    assert (M.Msg_PROTOCOL_EXT().major, M.Msg_PROTOCOL_EXT().minor) == (2, 9)
    msg = M.Msg_PROTOCOL_EXT(3, 1, deviceName="ARM")
    assert (msg.major, msg.minor, msg.deviceName) == (3, 1, "ARM")
    assert M.Msg_PROTOCOL_EXT(7).minor == 9


def test_defaults_of_a_few_classes():
    assert M.Msg_ACK(statusCode=1).message is None
    assert M.Msg_STARTSESSION().name == ""
    assert M.Msg_GET(paramName="ID").deviceName == "NONE"
    jpos = M.Msg_JPOSLIM(jointPositions=[1.0], deviceName="TAVIK")
    assert (jpos.type, jpos.deviceName) == ("JPOSLIM", "TAVIK")


def test_values_are_stored_unconverted():
    pos, quat = [1, 2, 3], [1, 0, 0, 0]
    msg = M.Msg_CHECKPOINT(posXYZ=pos, quatWXYZ=quat)
    assert msg.posXYZ is pos and msg.quatWXYZ is quat
    odd = M.Msg_POWER(doEnable="yes", deviceName=5)
    assert odd.doEnable == "yes" and odd.deviceName == 5


def test_repr_uses_pythons_own_formatting():
    msg = M.Msg_ACK(statusCode=1, message="it's")
    assert repr(msg) == "Msg_ACK(headerVersion=1, timestamp=0, deviceName='NONE', statusCode=1, message=\"it's\")"
    assert repr(M.Msg_FORCE(force=10.0)).endswith("force=10.0)")
    assert repr(M.Msg_FORCE(force=1e-20)).endswith("force=1e-20)")


def test_equality_is_field_by_field_within_one_class():
    assert M.Msg_GET(paramName="ID") == M.Msg_GET(paramName="ID")
    assert M.Msg_GET(paramName="ID") != M.Msg_GET(paramName="ID", deviceName="ARM")
    assert M.Msg_GET(paramName="ID") != M.Msg_GET(paramName="COIL")
    # Same field values, different classes.
    assert M.Msg_STOP() != M.Msg_ESTOP()
    assert M.Msg_JPOS(jointPositions=[], deviceName="T") != M.Msg_JPOSLIM(jointPositions=[], deviceName="T")
    assert M.Msg_ALIGN(posXYZ=(1, 2, 3), quatWXYZ=(1, 0, 0, 0)) == M.Msg_ALIGN(posXYZ=(1.0, 2, 3), quatWXYZ=(1, 0, 0, 0))
    with pytest.raises(TypeError):
        hash(M.Msg_STOP())


def test_fields_can_be_reassigned():
    msg = M.Msg_GET(paramName="ID")
    msg.paramName = "COIL"
    assert msg.pack()[-4:] == b"COIL"


def test_msg_base_and_a_class_without_type_cannot_be_constructed():
    with pytest.raises(AssertionError, match="^type ClassVar should be set by subclass$"):
        M.Msg_Base()
    assert not hasattr(M.Msg_Base, "type")


def test_wrong_keyword_is_reported_before_the_type_check():
    with pytest.raises(TypeError):
        M.Msg_Base(bogus=1)


# ---------------------------------------------------------------- enumerations

ENUMS = [
    (M.Msg_ControllerID, "ControllerSoftwareType",
     [("TMSController", 1), ("USController", 2), ("ORTHOController", 3), ("EmulatedTMSController", 65537),
      ("EmulatedUSController", 65538), ("EmulatedORTHOController", 65539)]),
    (M.Msg_ControllerID, "ControllerHardwareType", [("StandardPC", 1), ("EmbeddedPC", 2)]),
    (M.Msg_RobotID, "RobotHardwareType",
     [("TMSVarnel", 0), ("TMSTavik6Axes", 1), ("TMSTavik7Axes", 2), ("USTavik", 3)]),
    (M.Msg_COIL, "CoilIdentifier",
     [("NONE", "NONE"), ("MAGSTIM_AFC", "MAGSTIM AFC"), ("MAGSTIM_AFC_PLACEBO", "MAGSTIM AFC PLACEBO"),
      ("MAGVENTURE_COOL_B65", "MAGVENTURE COOL-B65"), ("MAGVENTURE_COOL_B65AP1", "MAGVENTURE COOL-B65AP1"),
      ("MAGVENTURE_COOL_B65AP2", "MAGVENTURE COOL-B65AP2"), ("MAGVENTURE_COOL_B35", "MAGVENTURE COOL-B35"),
      ("MAGANDMORE_PMD70", "MAGANDMORE PMD70")]),
]


@pytest.mark.parametrize("owner, name, members", ENUMS, ids=[e[1] for e in ENUMS])
def test_enumerations_are_nested_enum_classes(owner, name, members):
    cls = getattr(owner, name)
    assert issubclass(cls, enum.Enum) and not issubclass(cls, int) and not issubclass(cls, str)
    assert cls.__qualname__ == f"{owner.__name__}.{name}" and cls.__module__ == "TavikClient.Messages"
    assert [(m.name, m.value) for m in cls] == members
    for member_name, value in members:
        member = cls(value)
        assert member is getattr(cls, member_name) and member.value == value
        assert member != value


@pytest.mark.parametrize(
    "cls, value",
    [
        (M.Msg_RobotID.RobotHardwareType, 4),
        (M.Msg_RobotID.RobotHardwareType, -1),
        (M.Msg_ControllerID.ControllerSoftwareType, 0),
        (M.Msg_ControllerID.ControllerSoftwareType, 4),
        (M.Msg_ControllerID.ControllerHardwareType, 0),
        (M.Msg_ControllerID.ControllerHardwareType, 3),
        (M.Msg_COIL.CoilIdentifier, "MAGVENTURE_COOL_B65AP2"),
        (M.Msg_COIL.CoilIdentifier, "magstim afc"),
        (M.Msg_COIL.CoilIdentifier, "MAGSTIM AFC "),
        (M.Msg_COIL.CoilIdentifier, "MAGSTIM AFC\0"),
        (M.Msg_COIL.CoilIdentifier, ""),
    ],
)
def test_enumeration_lookup_of_an_unknown_value_fails(cls, value):
    with pytest.raises(ValueError):
        cls(value)


def test_robot_model_alias():
    hw = M.Msg_RobotID.RobotHardwareType
    assert hw.TMSTavik2Gen1 is hw.TMSTavik6Axes
    assert hw(1) is hw.TMSTavik6Axes and hw(1).name == "TMSTavik6Axes"
    assert len(list(hw)) == 4
    assert "TMSTavik2Gen1" in hw.__members__


def test_enumerations_are_not_shared_between_classes():
    assert not hasattr(M.Msg_RobotID, "ControllerSoftwareType")
    assert not hasattr(M.Msg_ControllerID, "RobotHardwareType")


@pytest.mark.parametrize(
    "obj",
    [
        M.Msg_ASYNC(statusCode=1, statusReg=M.RobotRegs(3), errorReg=0, message="x"),
        M.Msg_ALIGN(posXYZ=[1.0, 2.0, 3.0], quatWXYZ=(1, 0, 0, 0), deviceName="TAVIK"),
        M.Msg_JPOSLIM(jointPositions=[0.5], deviceName="TAVIK"),
        M.Msg_Header("ACK", 1, 0.5, "NONE", 6),
        M.RobotRegs(2**63),
    ],
    ids=lambda o: type(o).__name__,
)
def test_records_copy_and_pickle(obj):
    import copy
    import pickle

    for clone in (copy.copy(obj), copy.deepcopy(obj), pickle.loads(pickle.dumps(obj))):
        assert type(clone) is type(obj) and clone == obj and clone is not obj
    assert pickle.loads(pickle.dumps(M.Msg_COIL.CoilIdentifier.MAGSTIM_AFC)) is M.Msg_COIL.CoilIdentifier.MAGSTIM_AFC
