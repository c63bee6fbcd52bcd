"""Body encoders and decoders as Python sees them: value conversion at the
encoder, the exception kind of every failure, and the Python types of decoded
fields."""

import math
import struct

import numpy as np
import pytest

from TavikClient import Messages as M


def body_of(msg) -> bytes:
    packed = msg.pack()
    assert int.from_bytes(packed[42:50], "big") == len(packed) - 58
    return packed[58:]


def decode(cls, body: bytes, device: str = "NONE"):
    return cls.unpack(M.Msg_Header(cls.type, 1, 0.0, device, len(body)), body)


def pose(*values) -> bytes:
    return b"".join(struct.pack(">d", v) for v in values)


# ---------------------------------------------------------------- encoding

@pytest.mark.parametrize(
    "msg, body",
    [
        (M.Msg_PROTOCOL_EXT(), "00020009"),
        (M.Msg_PROTOCOL_EXT(65535, 0), "ffff0000"),
        (M.Msg_GET(paramName="ID"), "00024944"),
        (M.Msg_GET(paramName=""), "0000"),
        (M.Msg_GET(paramName="ééé"), "0006c3a9c3a9c3a9"),
        (M.Msg_STARTSESSION(), "0000"),
        (M.Msg_STARTSESSION(name="abc"), "0003616263"),
        (M.Msg_STARTSESSION(name="é"), "0002c3a9"),
        (M.Msg_STARTSESSION(name="a\0b"), "0003610062"),
        (M.Msg_POWER(doEnable=True), "01"),
        (M.Msg_POWER(doEnable=False), "00"),
        (M.Msg_CAL(doCalibration=True), "01"),
        (M.Msg_CONTACT(doEnable=False), "00"),
        (M.Msg_MOVEWELCOMEI(welcomeIndex=2), "00000002"),
        (M.Msg_MOVEWELCOMEI(welcomeIndex=-1), "ffffffff"),
        (M.Msg_MOVEWELCOMEI(welcomeIndex=-(2**31)), "80000000"),
        (M.Msg_BASEI(baseIndex=-1), "ffffffff"),
        (M.Msg_FORCE(force=0.1), "3dcccccd"),
        (M.Msg_FORCE(force=1), "3f800000"),
        (M.Msg_FORCE(force=float("inf")), "7f800000"),
        (M.Msg_FORCE(force=-0.0), "80000000"),
        (M.Msg_SENSITIVITY(sensitivity=0.5), "3fe0000000000000"),
        (M.Msg_TOOL(toolPosXYZ=(0, 0, 0), toolQuatWXYZ=(1, 0, 0, 0)), "00" * 24 + "3ff0000000000000" + "00" * 24),
        (M.Msg_STOP(), ""),
        (M.Msg_GET_CAPABIL(deviceName="TAVIK"), ""),
    ],
    ids=repr,
)
def test_golden_bodies(msg, body):
    assert body_of(msg) == bytes.fromhex(body)


@pytest.mark.parametrize("cls", [M.Msg_CHECKPOINT, M.Msg_ALIGN, M.Msg_MOVEC])
def test_pose_requests_put_position_first_and_w_first(cls):
    assert body_of(cls(posXYZ=(1, 2, 3), quatWXYZ=(4, 5, 6, 7))) == pose(1, 2, 3, 4, 5, 6, 7)


@pytest.mark.parametrize(
    "pos, quat",
    [
        ([1, 2, 3], [4, 5, 6, 7]),                              # lists in place of tuples
        (np.array([1.0, 2.0, 3.0]), np.array([4, 5, 6, 7])),    # arrays, integer elements
        ((np.float64(1), np.int32(2), True), range(4, 8)),      # numpy scalars, bool, any iterable
        ((1, 2, 3, 4), (5, 6, 7)),                               # only the total of seven counts
    ],
)
def test_pose_accepts_any_seven_numbers(pos, quat):
    expected = pose(*[float(v) for v in list(pos) + list(quat)])
    assert body_of(M.Msg_ALIGN(posXYZ=pos, quatWXYZ=quat)) == expected
    assert body_of(M.Msg_TOOL(toolPosXYZ=pos, toolQuatWXYZ=quat)) == expected


def test_numbers_keep_their_bits():
    body = body_of(M.Msg_ALIGN(posXYZ=(math.nan, -0.0, math.inf), quatWXYZ=(1, 0, 0, 5e-324)))
    values = struct.unpack(">7d", body)
    assert math.isnan(values[0]) and math.copysign(1, values[1]) == -1 and values[2] == math.inf
    assert values[6] == 5e-324
    assert math.isnan(struct.unpack(">f", body_of(M.Msg_FORCE(force=math.nan)))[0])


@pytest.mark.parametrize(
    "msg",
    [
        # values that do not fit their wire field
        M.Msg_PROTOCOL_EXT(65536, 0),
        M.Msg_PROTOCOL_EXT(0, -1),
        M.Msg_MOVEWELCOMEI(welcomeIndex=2**31),
        M.Msg_MOVEWELCOMEI(welcomeIndex=-(2**31) - 1),
        M.Msg_MOVEWELCOMEI(welcomeIndex=2**70),
        M.Msg_BASEI(baseIndex=2**31),
        M.Msg_FORCE(force=1e39),
        M.Msg_FORCE(force=-1e39),
        M.Msg_FORCE(force=10**400),
        M.Msg_SENSITIVITY(sensitivity=10**400),
        M.Msg_GET(paramName="x" * 65536),
        M.Msg_STARTSESSION(name="é" * 32768),
        # values of the wrong kind
        M.Msg_MOVEWELCOMEI(welcomeIndex=1.0),
        M.Msg_MOVEWELCOMEI(welcomeIndex="1"),
        M.Msg_BASEI(baseIndex=None),
        M.Msg_PROTOCOL_EXT("2", 9),
        M.Msg_GET(paramName=5),
        M.Msg_GET(paramName=b"ID"),
        M.Msg_STARTSESSION(name=None),
        M.Msg_FORCE(force="1.0"),
        M.Msg_SENSITIVITY(sensitivity=None),
        M.Msg_FORCE(force=1j),
        M.Msg_ALIGN(posXYZ=5, quatWXYZ=(1, 0, 0, 0)),
        M.Msg_ALIGN(posXYZ="abc", quatWXYZ=(1, 0, 0, 0)),
        M.Msg_ALIGN(posXYZ=(1, 2, "3"), quatWXYZ=(1, 0, 0, 0)),
        M.Msg_ALIGN(posXYZ=(1, 2, None), quatWXYZ=(1, 0, 0, 0)),
        M.Msg_ALIGN(posXYZ={"x": 1}, quatWXYZ=(1, 0, 0, 0)),
        # pose values not seven in all
        M.Msg_ALIGN(posXYZ=(1, 2), quatWXYZ=(1, 0, 0, 0)),
        M.Msg_MOVEC(posXYZ=(1, 2, 3), quatWXYZ=(1, 0, 0, 0, 0)),
        M.Msg_CHECKPOINT(posXYZ=(), quatWXYZ=()),
        M.Msg_TOOL(toolPosXYZ=[0.0] * 3, toolQuatWXYZ=[0.0] * 3),
    ],
    ids=repr,
)
def test_values_that_do_not_fit_or_are_of_the_wrong_kind_are_layout_errors(msg):
    with pytest.raises(struct.error):
        msg.pack()
    with pytest.raises(struct.error):
        msg._packBody()


def test_text_length_limits_count_utf8_bytes():
    assert len(body_of(M.Msg_GET(paramName="x" * 65535))) == 65537
    assert body_of(M.Msg_STARTSESSION(name="é" * 32767 + "x"))[:2] == b"\xff\xff"


def test_integer_like_values_encode():
    assert body_of(M.Msg_MOVEWELCOMEI(welcomeIndex=np.int64(7))) == b"\0\0\0\x07"
    assert body_of(M.Msg_MOVEWELCOMEI(welcomeIndex=True)) == b"\0\0\0\x01"
    assert body_of(M.Msg_PROTOCOL_EXT(np.uint16(3), 1)) == b"\0\x03\0\x01"


@pytest.mark.parametrize("value, byte", [(True, 1), (False, 0), (2, 1), (0, 0), ("no", 1), ("", 0), ([], 0), (None, 0)])
def test_flag_byte_takes_the_truth_value(value, byte):
    assert body_of(M.Msg_POWER(doEnable=value)) == bytes([byte])


def test_text_with_a_lone_surrogate_cannot_be_encoded():
    with pytest.raises(UnicodeEncodeError):
        M.Msg_GET(paramName="\udc80").pack()


def test_failed_encoding_happens_before_the_header_is_built():
    with pytest.raises(struct.error, match="pose"):
        M.Msg_ALIGN(posXYZ=(1,), quatWXYZ=(), headerVersion=-5).pack()


# ---------------------------------------------------------------- refused directions

ENCODE_REFUSED = ["Msg_ACK", "Msg_ControllerID", "Msg_RobotID", "Msg_COIL", "Msg_BASETRANSF", "Msg_POSITION",
                  "Msg_WATCHDOGPER", "Msg_WELCOMECOUNT", "Msg_WELCOMENAMES", "Msg_ASYNC", "Msg_CAPABILITY",
                  "Msg_JPOS", "Msg_JPOSLIM", "Msg_JNEGLIM", "Msg_JDYNPOSLIM", "Msg_JDYNNEGLIM"]
ENCODE_BASE_HOOK = ["Msg_COILRAWVAL", "Msg_ROBOTREGS"]
DECODE_REFUSED = ["Msg_GET", "Msg_STARTSESSION", "Msg_ENDSESSION", "Msg_STOP", "Msg_ESTOP", "Msg_MOVEPARK",
                  "Msg_MOVEWELCOME", "Msg_MOVEWELCOMEI", "Msg_POWER", "Msg_CAL", "Msg_GET_CAPABIL",
                  "Msg_GETREADABLE", "Msg_GETWRITABLE", "Msg_FREEDRIVE", "Msg_CHECKPOINT", "Msg_ALIGN", "Msg_MOVEC",
                  "Msg_CONTACT", "Msg_RESUME"]


def any_instance(cls):
    """An object of `cls` with every required field set to 0."""
    kwargs = {"deviceName": "X"}
    while True:
        try:
            return cls(**kwargs)
        except TypeError as err:
            assert "missing" in str(err)
            kwargs[str(err).split("'")[1]] = 0


@pytest.mark.parametrize("name", ENCODE_REFUSED + ENCODE_BASE_HOOK)
def test_receive_only_classes_refuse_to_pack(name):
    cls = getattr(M, name)
    msg = any_instance(cls)
    msg.headerVersion = -1  # the refusal comes before any header is built
    with pytest.raises(NotImplementedError) as err:
        msg.pack()
    expected = ("Should be implemented by subclass",) if name in ENCODE_BASE_HOOK else ()
    assert err.value.args == expected
    with pytest.raises(NotImplementedError):
        msg._packBody()
    # A refusal of its own is a hook the class (or Msg_JPOS) declares; the base hook is inherited.
    owner = M.Msg_JPOS if issubclass(cls, M.Msg_JPOS) else cls
    assert ("_packBody" in vars(owner)) == (name not in ENCODE_BASE_HOOK)


@pytest.mark.parametrize("name", DECODE_REFUSED)
def test_send_only_classes_refuse_to_unpack(name):
    cls = getattr(M, name)
    hdr = M.Msg_Header(cls.type, 1, 0.0, "ARM", 0)
    with pytest.raises(NotImplementedError) as err:
        cls.unpack(hdr, b"")
    assert err.value.args == ()
    with pytest.raises(NotImplementedError) as err:
        cls._unpackBody(hdr=hdr, body=b"\x01" * 56)
    assert err.value.args == ()


def test_base_hooks_carry_their_text():
    hdr = M.Msg_Header("X", 1, 0.0, "NONE", 0)
    with pytest.raises(NotImplementedError, match="^Should be implemented by subclass$"):
        M.Msg_Base._unpackBody(hdr=hdr, body=b"")
    assert "_packBody" not in vars(M.Msg_JPOSLIM) and "_unpackBody" not in vars(M.Msg_JPOSLIM)


# ---------------------------------------------------------------- decoding

FF8 = b"\xff" * 8
ID_BODY = b"\xff\xff" + b"\x00\x01" + b"\x00\x02" + b"\xff\xff\xff\xff" + (7).to_bytes(4, "big") + bytes(4) + FF8


@pytest.mark.parametrize(
    "cls, body, fields",
    [
        (M.Msg_PROTOCOL_EXT, "ffff0000", {"major": 65535, "minor": 0}),
        (M.Msg_ACK, "000000010000", {"statusCode": 1, "message": ""}),
        (M.Msg_ACK, "ffffffff0006e282ace282ac", {"statusCode": -1, "message": "€€"}),
        (M.Msg_ASYNC, "ffffffff" + "80" + "00" * 7 + "ff" * 8 + "0003" + "410042",
         {"statusCode": -1, "statusReg": M.RobotRegs(2**63), "errorReg": 2**64 - 1, "message": "A\0B"}),
        (M.Msg_ROBOTREGS, "00" * 32,
         {"statusReg": M.RobotRegs(0), "errorReg": 0, "requestReg": 0, "configReg": 0}),
        (M.Msg_ROBOTREGS, "80" + "00" * 7 + "00" * 7 + "01" + "ff" * 16,
         {"statusReg": M.RobotRegs(statusReg=2**63), "errorReg": 1, "requestReg": 2**64 - 1, "configReg": 2**64 - 1}),
        (M.Msg_RobotID, ID_BODY.hex(),
         {"major": 65535, "minor": 1, "edition": 2, "revision": 2**32 - 1, "softwareType": 7,
          "hardwareType": M.Msg_RobotID.RobotHardwareType.TMSVarnel, "serialNumber": 2**64 - 1}),
        (M.Msg_ControllerID, "0001" "0002" "0003" "00000004" "00010003" "00000002" "0000000000000005",
         {"major": 1, "minor": 2, "edition": 3, "revision": 4,
          "softwareType": M.Msg_ControllerID.ControllerSoftwareType.EmulatedORTHOController,
          "hardwareType": M.Msg_ControllerID.ControllerHardwareType.EmbeddedPC, "serialNumber": 5}),
        (M.Msg_COIL, "000b" + b"MAGSTIM AFC".hex(), {"coilIdentifier": M.Msg_COIL.CoilIdentifier.MAGSTIM_AFC}),
        (M.Msg_COIL, "0004" + b"NONE".hex(), {"coilIdentifier": M.Msg_COIL.CoilIdentifier.NONE}),
        (M.Msg_WELCOMECOUNT, "ffffffff", {"count": -1}),
        (M.Msg_WELCOMENAMES, "0000", {"names": []}),
        (M.Msg_WELCOMENAMES, "0000ffff", {"names": []}),
        (M.Msg_WELCOMENAMES, "0003" "000141" "0000" "000142", {"names": ["A", "", "B"]}),
        (M.Msg_WELCOMENAMES, "0001" "000361c3a9" "58595a", {"names": ["aé"]}),
        (M.Msg_BASEI, "80000000", {"baseIndex": -(2**31)}),
        (M.Msg_FORCE, "3dcccccd", {"force": 0.10000000149011612}),
        (M.Msg_WATCHDOGPER, "3ff8000000000000", {"period": 1.5}),
        (M.Msg_SENSITIVITY, "bff0000000000000", {"sensitivity": -1.0}),
        (M.Msg_COILRAWVAL, "02" + "3ff0000000000000" + "4000000000000000",
         {"connected": True, "idValue": 1.0, "contactValue": 2.0}),
        (M.Msg_COILRAWVAL, "00" + "00" * 16, {"connected": False, "idValue": 0.0, "contactValue": 0.0}),
        (M.Msg_CAPABILITY, "", {"capabilities": []}),
        (M.Msg_CAPABILITY, b"ABCDEFGHIJKL".hex() + b"AB\0CD".hex() + "00" * 7 + "0000" + b"X ".hex() + "00" * 8,
         {"capabilities": ["ABCDEFGHIJKL", "AB\0CD", "\0\0X "]}),
        (M.Msg_JPOS, "0000", {"jointPositions": []}),
        (M.Msg_JNEGLIM, "0002" + pose(-1.5, 2.0).hex(), {"jointPositions": [-1.5, 2.0]}),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else "",
)
def test_decoded_fields(cls, body, fields):
    msg = decode(cls, bytes.fromhex(body), device="TAVIK")
    assert type(msg) is cls and msg.deviceName == "TAVIK"
    for name, value in fields.items():
        got = getattr(msg, name)
        assert got == value and type(got) is type(value), name


@pytest.mark.parametrize("cls, pos, quat", [(M.Msg_BASETRANSF, "basePosXYZ", "baseQuatWXYZ"),
                                            (M.Msg_POSITION, "posXYZ", "quatWXYZ"),
                                            (M.Msg_TOOL, "toolPosXYZ", "toolQuatWXYZ")])
def test_pose_replies_decode_to_a_triple_and_a_quadruple(cls, pos, quat):
    msg = decode(cls, pose(0, 0, 0, 1, 0, 0, 0))
    assert getattr(msg, pos) == (0.0, 0.0, 0.0) and type(getattr(msg, pos)) is tuple
    assert getattr(msg, quat) == (1.0, 0.0, 0.0, 0.0) and type(getattr(msg, quat)) is tuple
    for length in (0, 23, 24, 55, 57):
        with pytest.raises(struct.error):
            decode(cls, bytes(length))


def test_decoded_specials_keep_their_bits():
    msg = decode(M.Msg_JPOS, b"\x00\x03" + pose(math.nan, -0.0, -math.inf), device="TAVIK")
    assert math.isnan(msg.jointPositions[0]) and math.copysign(1, msg.jointPositions[1]) == -1
    assert msg.jointPositions[2] == -math.inf


def test_long_event_text_decodes_whole():
    text = ("é" * 32767 + "x").encode()
    body = struct.pack(">iQQH", 0, 0, 0, len(text)) + text
    assert decode(M.Msg_ASYNC, body).message == "é" * 32767 + "x"


@pytest.mark.parametrize(
    "cls, body, error",
    [
        (M.Msg_PROTOCOL_EXT, "000200", struct.error),
        (M.Msg_PROTOCOL_EXT, "0002000900", struct.error),
        (M.Msg_ACK, "0000000100", struct.error),
        (M.Msg_ACK, "000000010001", AssertionError),              # text shorter than announced
        (M.Msg_ACK, "00000001000041", AssertionError),            # bytes beyond the text
        (M.Msg_ACK, "00000001ffff", AssertionError),              # negative length
        (M.Msg_ACK, "000000018000" + "00" * 10, AssertionError),
        (M.Msg_ACK, "000000010002e282ace282ac", AssertionError),  # characters, not bytes, counted
        (M.Msg_ACK, "000000010002fffe", UnicodeDecodeError),
        (M.Msg_ASYNC, "00" * 21, struct.error),
        (M.Msg_ASYNC, "00" * 20 + "0001", AssertionError),
        (M.Msg_ASYNC, "00" * 20 + "0001" + "4142", AssertionError),
        (M.Msg_ASYNC, "00" * 20 + "0002" + "c328", UnicodeDecodeError),
        (M.Msg_ROBOTREGS, "00" * 31, struct.error),
        (M.Msg_ROBOTREGS, "00" * 33, struct.error),
        (M.Msg_RobotID, ID_BODY[:25].hex(), struct.error),
        (M.Msg_ControllerID, (ID_BODY + b"\0").hex(), struct.error),
        (M.Msg_ControllerID, ID_BODY.hex(), ValueError),           # software type 7
        (M.Msg_ControllerID, "00" * 10 + "00000001" + "00000003" + "00" * 8, ValueError),
        (M.Msg_RobotID, "00" * 14 + "00000004" + "00" * 8, ValueError),
        (M.Msg_COIL, "", struct.error),
        (M.Msg_COIL, "00", struct.error),
        (M.Msg_COIL, "000b" + b"MAGSTIM AFC".hex() + "00", AssertionError),
        (M.Msg_COIL, "000c" + b"MAGSTIM AFC".hex(), AssertionError),
        (M.Msg_COIL, "000c" + b"MAGSTIM AFC".hex() + "00", ValueError),
        (M.Msg_COIL, "0000", ValueError),
        (M.Msg_COIL, "0004" + b"none".hex(), ValueError),
        (M.Msg_COIL, "0002" + "41ff", UnicodeDecodeError),
        (M.Msg_WELCOMECOUNT, "000005", struct.error),
        (M.Msg_WELCOMECOUNT, "0000000500", struct.error),
        (M.Msg_WELCOMENAMES, "00", struct.error),
        (M.Msg_WELCOMENAMES, "0002" "000141", AssertionError),
        (M.Msg_WELCOMENAMES, "0002" "000141" "00", AssertionError),
        (M.Msg_WELCOMENAMES, "0002" "000141" "00054243", struct.error),
        (M.Msg_WELCOMENAMES, "0001" "000261c3", UnicodeDecodeError),
        (M.Msg_BASEI, "000000", struct.error),
        (M.Msg_FORCE, "00" * 8, struct.error),
        (M.Msg_WATCHDOGPER, "00" * 4, struct.error),
        (M.Msg_SENSITIVITY, "00" * 9, struct.error),
        (M.Msg_COILRAWVAL, "00" * 24, struct.error),
        (M.Msg_CAPABILITY, "00" * 13, struct.error),
        (M.Msg_CAPABILITY, b"ABCDEFGHIJK".hex() + "c3", UnicodeDecodeError),
        (M.Msg_JPOS, "", struct.error),
        (M.Msg_JPOS, "00", struct.error),
        (M.Msg_JPOS, "0000" + "00", struct.error),
        (M.Msg_JPOSLIM, "0006" + "00" * 47, struct.error),
        (M.Msg_JDYNNEGLIM, "0006" + "00" * 49, struct.error),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else "",
)
def test_decoding_failures_raise_their_kind(cls, body, error):
    with pytest.raises(error) as err:
        decode(cls, bytes.fromhex(body), device="TAVIK")
    if error is AssertionError:
        assert err.value.args == ()


def test_text_decoding_error_is_cpythons_own():
    with pytest.raises(UnicodeDecodeError) as err:
        decode(M.Msg_ACK, bytes.fromhex("000000010002fffe"))
    expected = None
    try:
        b"\xff\xfe".decode("utf-8")
    except UnicodeDecodeError as e:
        expected = e
    assert (err.value.encoding, err.value.object, err.value.start, err.value.end, err.value.reason) == (
        expected.encoding, expected.object, expected.start, expected.end, expected.reason)


def test_enumeration_error_names_the_value():
    with pytest.raises(ValueError, match="7 is not a valid Msg_ControllerID.ControllerSoftwareType"):
        decode(M.Msg_ControllerID, ID_BODY)


def test_unpack_body_returns_the_own_fields_by_name():
    body = bytes.fromhex("000000010003414243")
    hdr = M.Msg_Header("ACK", 1, 0.0, "NONE", len(body))
    assert M.Msg_ACK._unpackBody(hdr=hdr, body=body) == {"statusCode": 1, "message": "ABC"}
    # The header is not consulted.
    other = M.Msg_Header("ZZZ", 9, 5.0, "TAVIK", 0)
    assert M.Msg_ACK._unpackBody(hdr=other, body=body) == {"statusCode": 1, "message": "ABC"}


def test_decoders_accept_bytes_like_bodies():
    body = bytearray(b"\x00\x02\x00\x09")
    assert decode(M.Msg_PROTOCOL_EXT, body).minor == 9
    assert decode(M.Msg_PROTOCOL_EXT, memoryview(bytes(body))).minor == 9
    with pytest.raises(TypeError):
        decode(M.Msg_PROTOCOL_EXT, "\x00\x02\x00\x09")
