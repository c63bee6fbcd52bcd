"""Bad input and misbehaving clients affect only themselves."""

import socket
import struct
import time

import pytest

from simharness import frame, text16


@pytest.mark.parametrize("type_, body, refusal", [
    ("FROBNICATE", b"", "EUnknownMessage"),
    ("", b"", "EUnknownMessage"),
    ("POWER", b"", "EMalformedMessage"),
    ("POWER", b"\x01\x01", "EMalformedMessage"),
    ("STOP", b"\x00", "EMalformedMessage"),
    ("ALIGN", b"\x00" * 55, "EMalformedMessage"),
    ("GET", b"\x00\x05ID", "EMalformedMessage"),
    ("GET", text16("NOSUCHPARAM"), "EUnknownParameter"),
    ("MOVEWELCOMEI", b"\x00\x00\x00\x01\x00", "EMalformedMessage"),
    ("STARTSESSION", b"\x00\x02\xff\xfe", "EMalformedMessage"),
])
def test_refused_requests_keep_the_connection_usable(sim, type_, body, refusal):
    with sim.command() as cmd:
        assert cmd.request(type_, "ARM", body) == (0, refusal)
        assert cmd.register() == 0x4800000200  # a refusal changes nothing


def test_protocol_extension_with_any_body_is_answered(sim):
    with sim.command() as cmd:
        cmd.send(frame("PROTOCOL_EXT", "NONE", b"\x01"))
        reply = cmd.recv()
        assert (reply.type, reply.body) == ("PROTOCOL_EXT", bytes.fromhex("00020009"))


@pytest.mark.parametrize("misbehaviour", ["absurd body size", "closed mid-header", "closed mid-body", "reset"])
def test_a_broken_client_does_not_disturb_the_others(sim, misbehaviour):
    with sim.command() as good, sim.events() as events:
        good.ok("STARTSESSION", "ARM", text16("good"))
        bad = sim.command()
        if misbehaviour == "absurd body size":
            bad.send(frame("GET", "ARM", b"", bodySize=1 << 40))
            assert bad.is_closed(2.0)
        elif misbehaviour == "closed mid-header":
            bad.send(frame("GET", "ARM", text16("ID"))[:30])
        elif misbehaviour == "closed mid-body":
            bad.send(frame("ALIGN", "ARM", b"\0" * 56)[:80])
        else:
            bad.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            bad.send(frame("GET", "ARM", text16("ID"))[:60])
        bad.close()
        time.sleep(0.05)
        assert good.register() & 0x20  # session still held by the good client
        good.ok("POWER", "ARM", b"\x01")
        events.expect("IDrivePowerOn")
        assert sim.alive()


def test_flooding_client_is_served_in_order_and_others_keep_going(sim):
    n = 5000
    with sim.command() as flood, sim.command() as other:
        request = frame("GET", "ARM", text16("WELCOMECOUNT"))
        flood.send(request * n)  # never pipelined by the real client; must still be answered in order
        assert other.register() == 0x4800000200
        for _ in range(n):
            assert flood.recv().ack() == (1, "")
            assert flood.recv().body == b"\x00\x00\x00\x02"


def test_a_client_that_never_reads_its_replies_is_dropped(sim):
    with sim.command() as other:
        hog = socket.create_connection(("127.0.0.1", sim.command_port))
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        hog.settimeout(0.2)
        chunk = frame("GET", "ARM", text16("WELCOMENAMES")) * 2000
        try:
            for _ in range(400):  # far more replies than socket buffers and the queue hold
                hog.sendall(chunk)
        except (socket.timeout, BrokenPipeError, ConnectionResetError):
            pass
        assert other.register() == 0x4800000200
        hog.close()


def test_stale_event_connection_neither_stalls_nor_delays_the_others(sim):
    """An event socket that is never read (a client whose loop has closed) must not hold
    back pushes to a live one; once its queue overflows it is dropped."""
    stale = sim.events(rcvbuf=4096)
    live = sim.events()
    try:
        time.sleep(0.1)
        assert sim.control("status").startswith("OK")
        coils = ["MAGVENTURE COOL-B65AP2", "MAGVENTURE COOL-B65AP1"]
        batch = 1000
        lines = "".join(f"coil {coils[i % 2]}\n" for i in range(batch)).encode()
        slowest = 0.0
        for _ in range(60):  # about 7 MB of events: more than the socket buffers and the queue hold
            started = time.monotonic()
            sim._control.sendall(lines)
            for _ in range(batch):
                assert sim._control_file.readline() == b"OK\n"
            for i in range(batch):
                text, _ = live.next(5.0)
                assert text == "ICoilChanged " + coils[i % 2]
            slowest = max(slowest, time.monotonic() - started)
        assert slowest < 2.0
        assert stale.is_closed(5.0)  # dropped, after the bytes already buffered for it
    finally:
        stale.close()
        live.close()
