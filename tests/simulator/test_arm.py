"""Arm behaviour over the wire: the order of acknowledgements and pushes, stops, contact,
the operator actions of the control port, queries and settings."""

import math
import signal
import struct
import time

import pytest

from simharness import (ABORTED, COMPLETE, CONTACT, FREEDRIVE, HOMED, HOMING, IN_TOLERANCE, LOCKED, MOVING,
                        POSE1, POSE2, POSE3, POWERED, SERVOING, pose_body, set_up, text16, z_offset)

MOTION = 0.5  # the fixture's --motion-time
RETRACT = 0.4


def test_power_and_homing_acknowledge_before_they_happen(sim):
    with sim.command() as cmd, sim.events() as events:
        cmd.ok("STARTSESSION", "ARM", text16("t"))
        cmd.ok("POWER", "ARM", b"\x01")
        acked = time.monotonic()
        assert not cmd.register() & POWERED
        reg = events.expect("IDrivePowerOn")
        assert time.monotonic() - acked >= 0.09
        assert reg & POWERED == POWERED and not reg & HOMED
        cmd.ok("CAL", "ARM", b"\x01")
        assert cmd.register() & (HOMING | MOVING) == HOMING | MOVING
        reg = events.expect("IHomingDone")
        assert reg & HOMED and not reg & (HOMING | MOVING)
        cmd.ok("CAL", "ARM", b"\x01")  # already homed: nothing happens
        events.quiet(0.3)


def test_motion_bits_from_start_to_completion(arm):
    cmd, events = arm
    cmd.ok("MOVEPARK")
    cmd.ok("MOVEPARK")  # the running motion is replaced without a report
    started = time.monotonic()
    seen = []
    while time.monotonic() < started + 0.7 * MOTION:
        seen.append(cmd.register())
        time.sleep(0.02)
    assert seen and all(r & MOVING and not r & COMPLETE for r in seen)
    reg = events.expect("IMotionComplete")
    assert reg & (COMPLETE | IN_TOLERANCE) == COMPLETE | IN_TOLERANCE and not reg & (MOVING | ABORTED)
    events.quiet(0.2)  # exactly one completion
    # sticky until the next motion starts, which clears it before its ACK
    assert cmd.register() & COMPLETE
    cmd.ok("MOVEWELCOME")
    assert not cmd.register() & (COMPLETE | IN_TOLERANCE)


def test_large_turn_aborts_a_straight_move_but_not_an_align(arm):
    cmd, events = arm
    start, target = z_offset(POSE2, -10), z_offset(POSE3, -10)
    cmd.ok("ALIGN", "ARM", pose_body(*start))
    events.expect("IMotionComplete")
    cmd.ok("MOVE_C", "ARM", pose_body(*target))
    sent = time.monotonic()
    reg = events.expect("IMotionComplete")
    assert 0.3 * MOTION < time.monotonic() - sent < 0.9 * MOTION  # part-way, not at the end
    assert reg & (COMPLETE | ABORTED) == COMPLETE | ABORTED  # both in one register
    cmd.ok("ALIGN", "ARM", pose_body(*target))
    reg = events.expect("IMotionComplete")
    assert not reg & ABORTED


def test_simulated_force_aborts_a_motion(arm):
    cmd, events = arm
    cmd.ok("ALIGN", "ARM", pose_body(*POSE1))
    time.sleep(0.2)
    cmd.ok("FORCE", "ARM", struct.pack(">f", 4.0))
    reg = events.expect("EUnexpectedContact", timeout=1.0)
    assert reg & (COMPLETE | ABORTED) == COMPLETE | ABORTED and not reg & MOVING
    cmd.ok("FORCE", "ARM", struct.pack(">f", 0.0))
    cmd.ok("ALIGN", "ARM", pose_body(*POSE1))
    assert not events.expect("IMotionComplete") & ABORTED


def test_stop_ends_what_runs_and_nothing_else(arm):
    cmd, events = arm
    cmd.ok("STOP")
    events.quiet(0.3)  # nothing ran
    cmd.ok("ALIGN", "ARM", pose_body(*POSE1))
    cmd.ok("STOP")
    reg = events.expect("IMotionComplete", timeout=1.0)
    assert reg & (COMPLETE | ABORTED) == COMPLETE | ABORTED
    cmd.ok("FREEDRIVE")
    assert cmd.register() & FREEDRIVE
    cmd.ok("STOP")
    assert not events.expect("IFreedriveComplete", timeout=1.0) & FREEDRIVE


@pytest.mark.parametrize("how, text", [("request", "ESoftwareEStop"), ("control", "EEStopDetected"),
                                       ("signal", "EEStopDetected")])
def test_estop_powers_off_keeps_the_session_and_latches_nothing(sim, how, text):
    with sim.command() as cmd, sim.events() as events:
        set_up(cmd, events)
        cmd.ok("ALIGN", "ARM", pose_body(*POSE1))
        if how == "request":
            cmd.ok("ESTOP")
        elif how == "signal":
            sim.proc.send_signal(signal.SIGUSR1)
        else:
            assert sim.control("estop") == "OK"
        reg = events.expect(text, timeout=0.5)
        assert not reg & (POWERED | HOMED | MOVING) and reg & LOCKED
        events.quiet(MOTION)  # one push only
        set_up(cmd, events)  # a plain power-on recovers


def test_power_off_loses_homing_and_contact_silently(arm):
    cmd, events = arm
    cmd.ok("CONTACT", "ARM", b"\x01")
    events.expect("IContactFound")
    cmd.ok("POWER", "ARM", b"\x00")
    reg = events.expect("IDrivePowerOff")
    assert not reg & (POWERED | HOMED | SERVOING | CONTACT) and reg & LOCKED
    events.quiet(RETRACT + 0.2)  # no retraction is reported
    cmd.ok("POWER", "ARM", b"\x00")  # already off: nothing happens
    events.quiet(0.2)


def test_contact_table(arm):
    cmd, events = arm
    # off while idle: nothing at all
    cmd.ok("CONTACT", "ARM", b"\x00")
    events.quiet(RETRACT + 0.3)
    # on, then at once off: a retraction without contact ever being made
    cmd.ok("CONTACT", "ARM", b"\x01")
    assert cmd.register() & (SERVOING | CONTACT) == SERVOING  # servoing from the ACK on
    cmd.ok("CONTACT", "ARM", b"\x00")
    assert not cmd.register() & SERVOING
    reg = events.expect("ICoilRetracted")
    assert not reg & (SERVOING | CONTACT)
    # contact at pose1, then a move too far for the coil while retracting
    cmd.ok("ALIGN", "ARM", pose_body(*POSE1))
    cmd.ok("CONTACT", "ARM", b"\x01")  # accepted while moving
    events.expect("IMotionComplete")
    reg = events.expect("IContactFound")
    assert reg & (SERVOING | CONTACT) == SERVOING | CONTACT
    assert cmd.request("ALIGN", "ARM", pose_body(*POSE3)) == (0, "ETooFarFromCurrentPosition")
    cmd.ok("ALIGN", "ARM", pose_body(*z_offset(POSE1, -20)))  # near enough: contact kept
    events.expect("IMotionComplete")
    cmd.ok("CONTACT", "ARM", b"\x00")
    assert not events.expect("IContactLost") & (SERVOING | CONTACT)
    time.sleep(RETRACT / 2)
    assert cmd.request("ALIGN", "ARM", pose_body(*POSE3)) == (0, "ETooFarFromCurrentPosition")
    events.expect("ICoilRetracted")
    cmd.ok("ALIGN", "ARM", pose_body(*POSE3))  # idle again: no distance rule


def test_contact_gate(sim):
    with sim.command() as cmd, sim.events() as events:
        cmd.ok("STARTSESSION", "ARM", text16("t"))
        assert cmd.request("CONTACT", "ARM", b"\x01") == (0, "EHomingNotDone")
        assert cmd.request("MOVEPARK") == (0, "EHomingNotDone")
        assert cmd.request("FREEDRIVE") == (0, "EHomingNotDone")
        assert cmd.request("CAL", "ARM", b"\x01") == (0, "EIncompatibleState")
        set_up(cmd, events)
        cmd.ok("CONTACT", "ARM", b"\x01")
        assert cmd.request("MOVEPARK") == (0, "EIncompatibleState")
        assert cmd.request("FREEDRIVE") == (0, "EIncompatibleState")
        assert cmd.register() & SERVOING  # refusals changed nothing


def test_control_port_operator_actions(sim):
    with sim.command() as cmd, sim.events() as events:
        set_up(cmd, events)
        assert sim.control("button down") == "OK"
        assert cmd.register() & (1 << 34)
        assert sim.control("button up") == "OK"
        assert not cmd.register() & (1 << 34)

        assert sim.control("pstop") == "OK"
        assert events.expect("Protective stop detected") & 0x1000
        assert cmd.request("MOVEPARK") == (0, "EIncompatibleState")
        cmd.ok("RESUME")
        assert not events.expect("IResumeComplete") & 0x1000
        cmd.ok("RESUME")  # nothing to resume: no push
        events.quiet(0.2)

        assert sim.control("coil MAGVENTURE COOL-B65AP2") == "OK"
        events.expect("ICoilChanged MAGVENTURE COOL-B65AP2")
        assert sim.control("coil NONE") == "OK"
        events.expect("ICoilRemoved MAGVENTURE COOL-B65AP2")
        assert sim.control("coil MAGVENTURE COOL-B65AP1") == "OK"
        events.expect("ICoilInstalled MAGVENTURE COOL-B65AP1")
        for bad in ["coil magventure cool-b65ap1", "coil", "frobnicate", "button sideways"]:
            assert sim.control(bad).startswith("ERR ")
        events.quiet(0.1)

        status = sim.control("status")
        assert status.startswith("OK register=0x48000003A7") or status.startswith("OK register=0x4800000327")
        assert "powered=1" in status and "homed=1" in status and "contact=idle" in status

        assert sim.control("reset") == "OK"
        assert cmd.register() == 0x4800000200
        events.quiet(0.1)
        assert cmd.request("POWER", "ARM", b"\x01") == (0, "ESessionNotStarted")
        assert sim.control("quit") == "OK"
        assert sim.proc.wait(5) == 0


def query(cmd, name, device="ARM"):
    status, text, reply = cmd.request("GET", device, text16(name), reply=True)
    assert status == 1, text
    assert reply.type == name and reply.device == device
    return reply.body


def test_queries_and_settings(sim):
    with sim.command() as cmd, sim.events() as events:
        cmd.ok("STARTSESSION", "ARM", text16("t"))
        assert cmd.request("GET", "ARM", text16("FORCE")) == (0, "EHomingNotDone")
        identity = ((1.5, -2.0, 3.25), (0.0, 0.0, 1.0, 0.0))
        cmd.ok("TOOL", "ARM", pose_body(*identity))  # no power needed
        assert query(cmd, "TOOL") == pose_body(*identity)
        set_up(cmd, events)
        assert query(cmd, "FORCE") == struct.pack(">f", 0.0)

        odd = 0.1 + 0.2  # stored bit for bit
        cmd.ok("SENSITIVITY", "ARM", struct.pack(">d", odd))
        assert query(cmd, "SENSITIVITY") == struct.pack(">d", odd)
        assert cmd.request("SENSITIVITY", "ARM", struct.pack(">d", math.nan)) == (0, "EInvalidValue")
        cmd.ok("BASEI", "ARM", struct.pack(">i", 1))
        assert query(cmd, "BASEI") == struct.pack(">i", 1)
        assert cmd.request("BASEI", "ARM", struct.pack(">i", 2)) == (0, "EInvalidValue")

        assert query(cmd, "WELCOMECOUNT") == struct.pack(">i", 2)
        assert cmd.request("MOVEWELCOMEI", "ARM", struct.pack(">i", 2)) == (0, "EInvalidWelcomeIndex")
        cmd.ok("MOVEWELCOMEI", "ARM", struct.pack(">i", 1))
        events.expect("IMotionComplete")
        assert query(cmd, "POSITION")[:24] == struct.pack(">3d", 650, 400, 400)

        for device in ["TAVIK", "ARM"]:
            body = query(cmd, "JPOS", device)
            assert body[:2] == b"\x00\x06" and len(body) == 50
            upper = struct.unpack(">6d", query(cmd, "JPOSLIM", device)[2:])
            lower = struct.unpack(">6d", query(cmd, "JNEGLIM", device)[2:])
            joints = struct.unpack(">6d", body[2:])
            assert all(lo <= j <= hi for lo, j, hi in zip(lower, joints, upper))
        assert query(cmd, "BASE", "TAVIK") == pose_body((0, 0, 0), (1, 0, 0, 0))
        assert query(cmd, "COILRAWVAL") == b"\x01" + struct.pack(">2d", 0.42, 0.1)


def test_checkpoint_checks_reach_only(arm):
    cmd, events = arm
    cmd.ok("ALIGN", "ARM", pose_body(*POSE1))
    events.expect("IMotionComplete")
    cmd.ok("CONTACT", "ARM", b"\x01")
    events.expect("IContactFound")
    status, _, reply = cmd.request("CHECKPOINT", "TAVIK", pose_body(*POSE3), reply=True)  # too far, in contact
    assert status == 1 and reply.type == "JPOS" and reply.device == "TAVIK" and len(reply.body) == 50
    assert cmd.request("CHECKPOINT", "ARM", pose_body((1e8, 0, 0), (1, 0, 0, 0))) == (0, "EOutOfReach")
    assert cmd.register() & CONTACT  # nothing changed
