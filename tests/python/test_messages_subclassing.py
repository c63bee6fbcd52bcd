"""Python subclasses of Msg_Base and of catalogue classes go through pack and unpack like the built-in ones."""

import inspect
import struct
import types

import pytest

from TavikClient import Messages as M

from test_messages_framing import crc64_reference


class Msg_PING(M.Msg_Base):
    """A message type of our own with one field, written the way a user would."""

    type = "PING"

    def __init__(self, *, sequence=0, **kwargs):
        self.sequence = sequence
        super().__init__(**kwargs)

    def _packBody(self):
        return struct.pack(">I", self.sequence)

    @classmethod
    def _unpackBody(cls, hdr, body):
        (sequence,) = struct.unpack(">I", body)
        return {"sequence": sequence}


def test_own_message_type_packs_and_unpacks():
    msg = Msg_PING(sequence=7, deviceName="ARM", timestamp=2)
    packed = msg.pack()
    assert packed[2:14] == b"PING" + b"\0" * 8
    assert packed[14:17] == b"ARM"
    assert struct.unpack(">IIQQ", packed[34:58]) == (2, 0, 4, crc64_reference(b"\0\0\0\x07"))
    assert packed[58:] == b"\0\0\0\x07"

    hdr = Msg_PING.unpackHeader(packed[: Msg_PING.headerLength])
    back = Msg_PING.unpack(hdr, packed[58:])
    assert type(back) is Msg_PING
    assert (back.sequence, back.deviceName, back.timestamp) == (7, "ARM", 2.0)
    assert repr(back) == "Msg_PING(headerVersion=1, timestamp=2.0, deviceName='ARM')"
    with pytest.raises(AssertionError):
        M.Msg_STOP.unpack(hdr, packed[58:])


def test_subclass_without_type_fails_the_post_construction_check():
    class Untyped(M.Msg_Base):
        pass

    class NoneTyped(M.Msg_STOP):
        type = None

    for cls in (Untyped, NoneTyped):
        with pytest.raises(AssertionError, match="^type ClassVar should be set by subclass$"):
            cls()


def test_subclass_of_msg_base_without_hooks_gets_the_base_text():
    class Bare(M.Msg_Base):
        type = "BARE"

    with pytest.raises(NotImplementedError, match="^Should be implemented by subclass$"):
        Bare().pack()
    with pytest.raises(NotImplementedError, match="^Should be implemented by subclass$"):
        Bare.unpack(M.Msg_Header("BARE", 1, 0.0, "NONE", 0), b"")


def test_subclass_of_a_catalogue_class_keeps_its_fields_and_codec():
    class MyAlign(M.Msg_ALIGN):
        pass

    mine = MyAlign(posXYZ=(1, 2, 3), quatWXYZ=(1, 0, 0, 0))
    assert mine.pack() == M.Msg_ALIGN(posXYZ=(1, 2, 3), quatWXYZ=(1, 0, 0, 0)).pack()
    assert repr(mine).startswith("MyAlign(headerVersion=1, timestamp=0, deviceName='ARM', posXYZ=(1, 2, 3)")
    assert mine != M.Msg_ALIGN(posXYZ=(1, 2, 3), quatWXYZ=(1, 0, 0, 0))
    with pytest.raises(NotImplementedError):
        MyAlign.unpack(M.Msg_Header("ALIGN", 1, 0.0, "ARM", 0), b"")


def test_subclass_with_its_own_type_uses_the_inherited_codec():
    class Msg_GET2(M.Msg_GET):
        type = "GET2"

    packed = Msg_GET2(paramName="ID").pack()
    assert packed[2:14] == b"GET2" + b"\0" * 8 and packed[58:] == b"\x00\x02ID"

    class MyAck(M.Msg_ACK):
        type = "ACK2"

    body = bytes.fromhex("000000020002" + b"no".hex())
    ack = MyAck.unpack(M.Msg_Header("ACK2", 1, 0.0, "NONE", len(body)), body)
    assert type(ack) is MyAck and (ack.statusCode, ack.message) == (2, "no")
    with pytest.raises(AssertionError):
        MyAck.unpack(M.Msg_Header("ACK", 1, 0.0, "NONE", len(body)), body)


def test_overridden_hooks_of_a_catalogue_subclass_are_called():
    calls = []

    class LoggedForce(M.Msg_FORCE):
        def _packBody(self):
            calls.append("pack")
            return super()._packBody() + b"!"

        @classmethod
        def _unpackBody(cls, hdr, body):
            calls.append(("unpack", hdr.deviceName))
            return super()._unpackBody(hdr=hdr, body=body[:4])

        def __attrs_post_init__(self):
            calls.append("post-init")
            super().__attrs_post_init__()

    packed = LoggedForce(force=0.5).pack()
    assert packed[58:] == bytes.fromhex("3f000000") + b"!"
    msg = LoggedForce.unpack(LoggedForce.unpackHeader(packed[:58]), packed[58:])
    assert type(msg) is LoggedForce and msg.force == 0.5
    assert calls == ["post-init", "pack", ("unpack", "ARM"), "post-init"]


def test_overridden_pack_step_is_used():
    class Framed(M.Msg_STOP):
        def _pack(self, body):
            return b"<" + super()._pack(body) + b">"

    packed = Framed().pack()
    assert packed[0:1] == b"<" and packed[-1:] == b">" and len(packed) == 60


def test_overridden_constructor_runs_on_unpack():
    seen = []

    class CountingAsync(M.Msg_ASYNC):
        def __init__(self, **kwargs):
            seen.append(sorted(kwargs))
            super().__init__(**kwargs)

    body = struct.pack(">iQQH", 0, 1, 0, 2) + b"hi"
    msg = CountingAsync.unpack(M.Msg_Header("ASYNC", 1, 0.0, "NONE", len(body)), body)
    assert msg.message == "hi" and msg.statusReg.robotEnabled
    assert seen == [["deviceName", "errorReg", "headerVersion", "message", "statusCode", "statusReg", "timestamp"]]


@pytest.mark.parametrize("field", ["headerVersion", "timestamp", "deviceName"])
def test_decoder_mapping_naming_a_header_field_is_a_construction_error(field):
    class Clash(M.Msg_Base):
        type = "CLASH"

        @classmethod
        def _unpackBody(cls, hdr, body):
            return {field: "from body"}

    with pytest.raises(TypeError, match=f"Clash.*{field}"):
        Clash.unpack(M.Msg_Header("CLASH", 1, 0.0, "NONE", 0), b"")


def test_decoder_may_return_any_mapping_and_its_errors_pass_through():
    class Mapped(M.Msg_Base):
        type = "MAPPED"

        @classmethod
        def _unpackBody(cls, hdr, body):
            if body:
                raise KeyError("boom")
            return types.MappingProxyType({})

    hdr = M.Msg_Header("MAPPED", 4, 0.0, "X", 0)
    msg = Mapped.unpack(hdr, b"")
    assert (type(msg), msg.headerVersion, msg.deviceName) == (Mapped, 4, "X")
    with pytest.raises(KeyError, match="boom"):
        Mapped.unpack(hdr, b"x")


def test_decoder_mapping_with_an_unknown_field_is_a_construction_error():
    class Extra(M.Msg_STOP):
        @classmethod
        def _unpackBody(cls, hdr, body):
            return {"extra": 1}

    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        Extra.unpack(M.Msg_Header("STOP", 1, 0.0, "ARM", 0), b"")


def test_header_subclass_is_built_through_its_constructor():
    class MyHeader(M.Msg_Header):
        pass

    hdr = MyHeader.unpack(M.Msg_STOP().pack()[:58])
    assert type(hdr) is MyHeader and hdr.type == "STOP"
    assert M.Msg_Header.unpack(M.Msg_STOP().pack()[:58]) == M.Msg_Header("STOP", 1, 0.0, "ARM", 0)


def test_constructor_replaced_after_class_creation_is_honoured():
    class LateInit(M.Msg_GET):
        pass

    assert LateInit(paramName="ID").paramName == "ID"
    calls = []

    def init(self, **kwargs):
        calls.append(kwargs)
        M.Msg_GET.__init__(self, **kwargs)

    LateInit.__init__ = init
    assert LateInit(paramName="COIL").paramName == "COIL"
    assert calls == [{"paramName": "COIL"}]


@pytest.mark.parametrize(
    "cls, fields, body",
    [(M.Msg_ControllerID, dict(major=1, minor=0, edition=0, revision=0, serialNumber=0,
                               softwareType=M.Msg_ControllerID.ControllerSoftwareType.TMSController,
                               hardwareType=M.Msg_ControllerID.ControllerHardwareType.StandardPC),
      "0001" "0002" "0003" "00000004" "00000001" "00000002" "0000000000000005"),
     (M.Msg_COIL, dict(coilIdentifier=M.Msg_COIL.CoilIdentifier.NONE), "0004" + b"NONE".hex())],
    ids=["Msg_ControllerID", "Msg_COIL"],
)
def test_own_post_construction_hook_runs_the_base_check(cls, fields, body):
    assert "__attrs_post_init__" in vars(cls) and "__attrs_post_init__" not in vars(M.Msg_RobotID)

    class Untyped(cls):
        type = None

    with pytest.raises(AssertionError, match="^type ClassVar should be set by subclass$"):
        Untyped(**fields)
    untyped = Untyped.__new__(Untyped)
    with pytest.raises(AssertionError, match="^type ClassVar should be set by subclass$"):
        cls.__attrs_post_init__(untyped)

    # It goes on to the next hook of the object's MRO, as super() does.
    calls = []

    class Checked(M.Msg_Base):
        def __attrs_post_init__(self):
            calls.append(type(self).__name__)
            super().__attrs_post_init__()

    class Both(cls, Checked):
        pass

    Both(**fields)
    body = bytes.fromhex(body)
    decoded = Both.unpack(M.Msg_Header(cls.type, 1, 0.0, "NONE", len(body)), body)
    assert type(decoded) is Both and calls == ["Both", "Both"]


def test_signature_of_a_subclass_is_its_constructors():
    class MyAlign(M.Msg_ALIGN):
        pass

    class Msg_SEQ(M.Msg_Base):
        type = "SEQ"

        def __init__(self, *, sequence=0, **kwargs):
            super().__init__(**kwargs)

    assert inspect.signature(MyAlign) == inspect.signature(M.Msg_ALIGN)
    assert str(inspect.signature(Msg_SEQ)) == "(*, sequence=0, **kwargs)"
