"""Bytes on the wire, worked out from the layout tables."""

import time

from simharness import crc64, frame, text16


def header_fields_ok(msg, type_field: bytes, device_field: bytes, size: int):
    assert msg.raw_header[:2] == b"\x00\x01"
    assert msg.raw_header[2:14] == type_field
    assert msg.raw_header[14:34] == device_field
    assert msg.raw_header[42:50] == size.to_bytes(8, "big")
    assert msg.raw_header[50:58] == crc64(msg.body).to_bytes(8, "big")
    # the current time, not a constant
    assert abs(msg.seconds - time.time()) < 5


def test_crc_reference_value():
    assert crc64(b"123456789") == 0x6C40DF5F0B497347


def test_ack_of_success_and_of_refusal(sim):
    with sim.command() as cmd:
        cmd.send(frame("STOP", "ARM"))
        ack = cmd.recv()
        header_fields_ok(ack, b"ACK" + b"\0" * 9, b"ARM" + b"\0" * 17, 6)
        assert ack.body == bytes.fromhex("00000001 0000")

        cmd.send(frame("NOSUCHTHING", "ARM"))
        ack = cmd.recv()
        header_fields_ok(ack, b"ACK" + b"\0" * 9, b"ARM" + b"\0" * 17, 21)
        assert ack.body == bytes.fromhex("00000000 000F") + b"EUnknownMessage"


def test_status_reply_follows_its_ack(sim):
    with sim.command() as cmd:
        cmd.send(frame("GET", "ARM", bytes.fromhex("0009") + b"ROBOTREGS"))
        assert cmd.recv().body == bytes.fromhex("00000001 0000")
        reply = cmd.recv()
        header_fields_ok(reply, b"ROBOTREGS\0\0\0", b"ARM" + b"\0" * 17, 32)
        # idle, unpowered, no session: workspace, hardware connected, extended workspace
        assert reply.body == bytes.fromhex("0000004800000200" + "00" * 24)


def test_protocol_extension_fills_the_type_field(sim):
    with sim.command() as cmd:
        for _ in range(2):  # answered on every call
            cmd.send(frame("PROTOCOL_EXT", "NONE", bytes.fromhex("00020009")))
            reply = cmd.recv()
            header_fields_ok(reply, b"PROTOCOL_EXT", b"NONE" + b"\0" * 16, 4)
            assert reply.body == bytes.fromhex("00020009")


def test_event_push(sim):
    with sim.events() as events:
        time.sleep(0.1)  # the event connection is registered once accepted
        assert sim.control("estop") == "OK"
        push = events.recv()
        header_fields_ok(push, b"ASYNC" + b"\0" * 7, b"NONE" + b"\0" * 16, 36)
        assert push.body == bytes.fromhex("00000001 0000004800000200 0000000000000000 000E") + b"EEStopDetected"


def test_header_arriving_in_pieces(sim):
    with sim.command() as cmd:
        data = frame("GET", "NONE", text16("WATCHDOGPER"))
        for i in range(len(data)):
            cmd.send(data[i:i + 1])
            time.sleep(0.002)
        assert cmd.recv().ack() == (1, "")
        reply = cmd.recv()
        assert reply.type == "WATCHDOGPER" and reply.device == "NONE"
        assert reply.body == bytes.fromhex("4014000000000000")  # 5.0


def test_identification_replies(sim):
    with sim.command() as cmd:
        _, _, controller = cmd.request("GET", "NONE", text16("ID"), reply=True)
        # major 2, minor 0, edition 0, revision 0, EmulatedTMSController, StandardPC, serial 1
        assert controller.body == bytes.fromhex("0002 0000 0000 00000000 00010001 00000001 0000000000000001")
        _, _, robot = cmd.request("GET", "ARM", text16("ID"), reply=True)
        assert robot.body == bytes.fromhex("0001 0000 0000 00000000 00000000 00000001 0000000000000002")
        _, _, coil = cmd.request("GET", "ARM", text16("COIL"), reply=True)
        assert coil.body == bytes.fromhex("0016") + b"MAGVENTURE COOL-B65AP1"
        _, _, names = cmd.request("GET", "ARM", text16("WELCOMENAMES"), reply=True)
        assert names.body == bytes.fromhex("0002 0005") + b"Front" + bytes.fromhex("0004") + b"Side"
        _, _, caps = cmd.request("GET_CAPABIL", "TAVIK", reply=True)
        assert caps.type == "CAPABILITY"
        assert caps.body == b"JPOS" + b"\0" * 8 + b"BASE" + b"\0" * 8
        _, _, none = cmd.request("GETWRITABLE", "NOBODY", reply=True)
        assert none.body == b""
