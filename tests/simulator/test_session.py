"""The control lock and the watchdog."""

import socket
import struct
import time

import pytest

from simharness import HOMED, LOCKED, POWERED, frame, set_up, text16


def test_lock_belongs_to_one_connection(sim):
    with sim.command() as a, sim.command() as b:
        assert b.request("POWER", "ARM", b"\x01") == (0, "ESessionNotStarted")
        a.ok("STARTSESSION", "ARM", text16("[Orvane]_test"))
        assert a.register() & LOCKED  # taken before the ACK
        a.ok("STARTSESSION", "ARM", text16("[Orvane]_test"))  # again on the same connection
        assert b.request("STARTSESSION", "ARM", text16("[Orvane]")) == (0, "EControlLockedBySomeoneElse")
        for type_, body in [("POWER", b"\x01"), ("CAL", b"\x01"), ("FREEDRIVE", b""), ("MOVEPARK", b""),
                            ("CONTACT", b"\x01"), ("FORCE", b"\0\0\0\0"), ("BASEI", b"\0\0\0\0")]:
            assert b.request(type_, "ARM", body) == (0, "EControlLockedBySomeoneElse"), type_
        # stopping and querying are never refused
        for type_, body in [("STOP", b""), ("CONTACT", b"\x00"), ("ENDSESSION", b"")]:
            assert b.request(type_, "ARM", body) == (1, ""), type_
        assert b.register() & LOCKED  # b's ENDSESSION did not release a's lock
        a.ok("ENDSESSION")
        assert not a.register() & LOCKED  # released before the ACK
        b.ok("STARTSESSION", "ARM", text16("[Orvane]"))


@pytest.mark.parametrize("how", ["close", "reset with a reply pending"])
def test_owner_closing_releases_the_lock_at_once(sim, how):
    with sim.command() as b, sim.events() as events:
        for attempt in range(10):
            a = sim.command()
            a.ok("STARTSESSION", "ARM", text16("a"))
            if how != "close":
                a.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                a.send(frame("GET", "ARM", text16("WELCOMENAMES")) * 50)
            a.close()
            deadline = time.monotonic() + 1.0
            while b.register() & LOCKED:
                assert time.monotonic() < deadline, f"attempt {attempt}"
                time.sleep(0.01)
        b.ok("STARTSESSION", "ARM", text16("b"))
        events.quiet(0.2)  # released silently


def test_end_session_keeps_power_and_homing(arm):
    cmd, events = arm
    cmd.ok("ENDSESSION")
    reg = cmd.register()
    assert reg & POWERED == POWERED and reg & HOMED and not reg & LOCKED
    events.quiet(0.2)


@pytest.fixture
def wd_sim(start_sim):
    return start_sim("--watchdog-period", "1.0", "--power-time", "0.05", "--homing-time", "0.05", "--motion-time", "3",
                     "--log-level", "warn")


def test_watchdog_fed_by_the_owner_only(wd_sim):
    period = 1.0
    with wd_sim.command() as cmd, wd_sim.command() as other, wd_sim.events() as events:
        set_up(cmd, events)
        t0 = time.monotonic()
        time.sleep(0.7 * period)
        cmd.register()  # feeds
        t1 = time.monotonic()
        # requests from another connection do not count
        while time.monotonic() - t1 < 0.7 * period:
            other.register()
            time.sleep(0.05)
        assert cmd.register() & LOCKED
        t2 = time.monotonic()
        reg = events.expect("EWatchdogTriggered", timeout=2 * period)
        fired = time.monotonic()
        assert t2 + period - 0.1 < fired < t2 + period + 0.5
        assert fired - t0 > 2 * period
        assert not reg & LOCKED
        assert reg & POWERED == POWERED and reg & HOMED  # the arm keeps power and homing
        assert cmd.request("POWER", "ARM", b"\x01") == (0, "ESessionNotStarted")
        cmd.ok("STARTSESSION", "ARM", text16("again"))


def test_watchdog_trigger_stops_the_arm(wd_sim):
    with wd_sim.command() as cmd, wd_sim.events() as events:
        set_up(cmd, events)
        cmd.ok("MOVEPARK")
        cmd.send(frame("ENDSESSION", "NONE")[:10])  # a half request feeds nothing
        assert events.expect("IMotionComplete", timeout=2) & 0x480 == 0x480  # aborted, reported complete
        assert not events.expect("EWatchdogTriggered") & LOCKED


def test_session_name_is_not_interpreted(sim):
    for name in ["[Orvane]", "[Orvane]_test", "", "ünïcode"]:
        with sim.command() as cmd:
            cmd.ok("STARTSESSION", "ARM", text16(name))
            cmd.ok("ENDSESSION")
