"""Header layout, packing and the generic unpack of TavikClient.Messages."""

import struct

import pytest

from TavikClient import Messages as M
from wire import crc64 as crc64_reference


def test_reference_crc_check_value():
    assert crc64_reference(b"123456789") == 0x6C40DF5F0B497347


def header(type_: str, body: bytes = b"", device: str = "NONE", version: int = 1) -> M.Msg_Header:
    return M.Msg_Header(type_, version, 0.0, device, len(body))


# ---------------------------------------------------------------- packing


def test_stop_with_defaults_packs_to_the_bare_header():
    expected = bytes.fromhex(
        "0001"                                      # header version 1
        "53544f50" "0000000000000000"               # "STOP" + 8 NUL
        "41524d" "0000000000000000000000000000000000"  # "ARM" + 17 NUL
        "00000000" "00000000"                       # seconds, fraction
        "0000000000000000"                          # body size 0
        "0000000000000000"                          # CRC-64 of nothing
    )
    assert M.Msg_STOP().pack() == expected


def test_protocol_ext_fills_the_type_field_and_carries_its_body():
    packed = M.Msg_PROTOCOL_EXT().pack()
    assert len(packed) == 62
    assert packed[2:14] == b"PROTOCOL_EXT"
    assert packed[14:34] == b"NONE" + b"\0" * 16
    assert packed[42:50] == (4).to_bytes(8, "big")
    assert packed[50:58] == crc64_reference(b"\x00\x02\x00\x09").to_bytes(8, "big")
    assert packed[58:] == b"\x00\x02\x00\x09"


@pytest.mark.parametrize(
    "timestamp, seconds, fraction",
    [
        (0, 0, 0),
        (7, 7, 0),
        (12.25, 12, 0x40000000),
        (0.5, 0, 0x80000000),
        (4294967295, 4294967295, 0),
    ],
)
def test_timestamp_packs_seconds_and_fraction(timestamp, seconds, fraction):
    packed = M.Msg_STOP(timestamp=timestamp).pack()
    assert struct.unpack(">II", packed[34:42]) == (seconds, fraction)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"headerVersion": -1},
        {"headerVersion": 65536},
        {"headerVersion": 1.0},
        {"headerVersion": "1"},
        {"timestamp": -1},
        {"timestamp": 2**32},
        {"timestamp": 2**70},
        {"timestamp": float("nan")},
        {"timestamp": "0"},
        {"deviceName": None},
        {"deviceName": b"ARM"},
    ],
)
def test_header_values_that_do_not_fit_are_layout_errors(kwargs):
    msg = M.Msg_STOP(**kwargs)  # stored as given
    for name, value in kwargs.items():
        assert getattr(msg, name) is value
    with pytest.raises(struct.error):
        msg.pack()


def test_header_version_limits_pack():
    assert M.Msg_STOP(headerVersion=0).pack()[:2] == b"\x00\x00"
    assert M.Msg_STOP(headerVersion=65535).pack()[:2] == b"\xff\xff"


def test_long_device_name_is_cut_to_twenty_bytes_even_inside_a_character():
    assert M.Msg_STOP(deviceName="D" * 25).pack()[14:34] == b"D" * 20
    cut = M.Msg_STOP(deviceName="x" * 19 + "é").pack()[14:34]
    assert cut == b"x" * 19 + b"\xc3"


def test_crc_covers_the_body_alone():
    a = M.Msg_GET(paramName="ID").pack()
    b = M.Msg_GET(paramName="ID", deviceName="ARM", timestamp=99.5).pack()
    assert a[50:58] == b[50:58] == crc64_reference(b"\x00\x02ID").to_bytes(8, "big")
    assert a[14:34] != b[14:34]


def test_body_size_field_counts_the_bytes_after_the_header():
    for msg in (M.Msg_STOP(), M.Msg_POWER(doEnable=True), M.Msg_GET(paramName="é" * 10), M.Msg_TOOL(
            toolPosXYZ=(0, 0, 0), toolQuatWXYZ=(1, 0, 0, 0))):
        packed = msg.pack()
        assert int.from_bytes(packed[42:50], "big") == len(packed) - 58


# ---------------------------------------------------------------- headers


def raw_header(type_=b"ACK", device=b"NONE", version=1, seconds=0, fraction=0, size=0, crc=0):
    return (
        struct.pack(">H", version)
        + type_.ljust(12, b"\0")
        + device.ljust(20, b"\0")
        + struct.pack(">IIQQ", seconds, fraction, size, crc)
    )


def test_unpack_header_reads_every_field():
    hdr = M.Msg_Base.unpackHeader(raw_header(b"WELCOMENAMES", b"T" * 20, 65535, 3, 0x80000000, 2**64 - 1, 12345))
    assert isinstance(hdr, M.Msg_Header)
    assert hdr.type == "WELCOMENAMES"
    assert hdr.deviceName == "T" * 20
    assert hdr.headerVersion == 65535
    assert hdr.timestamp == pytest.approx(3.5)
    assert hdr.bodyLength == 2**64 - 1


def test_unpack_header_strips_the_filling_so_types_compare_equal():
    hdr = M.Msg_Header.unpack(raw_header(b"ACK", b"TAVIK"))
    assert hdr.type == M.Msg_ACK.type == "ACK"
    assert hdr.deviceName == "TAVIK"


def test_packed_header_round_trips():
    msg = M.Msg_FORCE(force=1.5, deviceName="TAVIK", timestamp=12.25, headerVersion=3)
    hdr = M.Msg_FORCE.unpackHeader(msg.pack()[: M.Msg_FORCE.headerLength])
    assert hdr == M.Msg_Header(type="FORCE", headerVersion=3, timestamp=12.25, deviceName="TAVIK", bodyLength=4)


@pytest.mark.parametrize("length", [0, 1, 57, 59, 116])
def test_header_of_another_length_is_a_layout_error(length):
    data = (raw_header() * 2)[:length]
    with pytest.raises(struct.error):
        M.Msg_Base.unpackHeader(data)


def test_header_accepts_other_bytes_like_objects():
    assert M.Msg_Header.unpack(bytearray(raw_header(b"STOP"))).type == "STOP"
    assert M.Msg_Header.unpack(memoryview(raw_header(b"STOP"))).type == "STOP"


def test_header_with_invalid_utf8_device_name_raises_the_native_decoding_error():
    with pytest.raises(UnicodeDecodeError) as err:
        M.Msg_Base.unpackHeader(raw_header(device=b"AB\xff"))
    assert err.value.encoding == "utf-8"


def test_header_length_is_readable_on_classes_and_objects():
    assert M.Msg_Base.headerLength == 58
    assert M.Msg_ASYNC.headerLength == 58
    assert M.Msg_STOP().headerLength == 58


# ---------------------------------------------------------------- Msg_Header record


def test_msg_header_record_by_position_and_by_name():
    by_position = M.Msg_Header("ACK", 1, 0.0, "NONE", 6)
    by_name = M.Msg_Header(bodyLength=6, deviceName="NONE", timestamp=0.0, headerVersion=1, type="ACK")
    assert by_position == by_name
    assert by_position != M.Msg_Header("ACK", 1, 0.0, "NONE", 7)
    assert repr(by_position) == "Msg_Header(type='ACK', headerVersion=1, timestamp=0.0, deviceName='NONE', bodyLength=6)"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("ACK", 1, 0.0, "NONE"), {}),
        (("ACK", 1, 0.0, "NONE", 6, 7), {}),
        (("ACK", 1, 0.0, "NONE", 6), {"type": "ACK"}),
        ((), {"type": "ACK", "headerVersion": 1, "timestamp": 0, "deviceName": "NONE", "bodyLength": 0, "crc": 0}),
    ],
)
def test_msg_header_construction_errors(args, kwargs):
    with pytest.raises(TypeError):
        M.Msg_Header(*args, **kwargs)


# ---------------------------------------------------------------- unpack


def test_unpack_checks_the_type_before_decoding():
    # A body that the ACK decoder would refuse: the type check must come first.
    with pytest.raises(AssertionError) as err:
        M.Msg_ACK.unpack(header("ID"), b"")
    assert err.value.args == ()


def test_both_identification_classes_accept_an_id_header():
    body = bytes(26)
    body = body[:14] + (1).to_bytes(4, "big") + body[18:]  # hardware type 1
    body = body[:10] + (1).to_bytes(4, "big") + body[14:]  # software type 1
    assert type(M.Msg_ControllerID.unpack(header("ID", body), body)) is M.Msg_ControllerID
    assert type(M.Msg_RobotID.unpack(header("ID", body), body)) is M.Msg_RobotID


def test_unpack_takes_header_values_over_class_defaults():
    body = b"\x00\x01" + struct.pack(">d", 0.5)
    msg = M.Msg_JPOSLIM.unpack(M.Msg_Header("JPOSLIM", 7, 1.5, "TAVIK", len(body)), body)
    assert type(msg) is M.Msg_JPOSLIM
    assert (msg.headerVersion, msg.timestamp, msg.deviceName, msg.jointPositions) == (7, 1.5, "TAVIK", [0.5])


def test_unpack_accepts_keywords_and_ignores_the_declared_length():
    body = struct.pack(">iQQH", 1, 0, 0, 0)
    msg = M.Msg_ASYNC.unpack(hdr=M.Msg_Header("ASYNC", 1, 0.0, "ARM", 999), body=body)
    assert msg.message == "" and msg.deviceName == "ARM"


def test_received_message_with_a_wrong_crc_decodes():
    body = b"\x00\x02\x00\x09"
    raw = raw_header(b"PROTOCOL_EXT", size=4, crc=0xDEADBEEF)
    msg = M.Msg_PROTOCOL_EXT.unpack(M.Msg_Base.unpackHeader(raw), body)
    assert (msg.major, msg.minor) == (2, 9)


def test_whole_message_round_trip_through_header_and_body():
    sent = M.Msg_SENSITIVITY(sensitivity=0.75, deviceName="ARM", timestamp=5)
    packed = sent.pack()
    hdr = M.Msg_Base.unpackHeader(packed[:58])
    received = M.Msg_SENSITIVITY.unpack(hdr, packed[58 : 58 + hdr.bodyLength])
    assert received == sent


@pytest.mark.parametrize(
    "call",
    [
        lambda: M.Msg_ACK.unpack(header("ACK")),
        lambda: M.Msg_ACK.unpack(header("ACK"), b"", b""),
        lambda: M.Msg_ACK.unpack(header("ACK"), hdr=header("ACK")),
        lambda: M.Msg_ACK.unpack(header("ACK"), data=b""),
    ],
)
def test_unpack_argument_errors(call):
    with pytest.raises(TypeError):
        call()
