"""The program itself: options, start-up line, ports, shutdown, logging."""

import signal
import socket
import struct
import subprocess

import pytest

from simharness import SIM, Simulator, frame, text16


def run(*args, timeout=5.0):
    return subprocess.run([str(SIM), *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def test_help_lists_every_setting_and_the_control_port():
    result = run("--help")
    assert result.returncode == 0
    for option in ["--host", "--command-port", "--event-port", "--control-port", "--watchdog-period",
                   "--power-time", "--homing-time", "--motion-time", "--approach-time", "--retract-time",
                   "--sensitivity", "--coil", "--robot-hardware-type", "--log-level"]:
        assert option in result.stdout
    assert "test tool" in result.stdout and "loopback only" in result.stdout
    for command in ["estop", "pstop", "button", "coil", "status", "reset"]:
        assert f"  {command}" in result.stdout


@pytest.mark.parametrize("args, complaint", [
    (["--bogus"], "unknown option --bogus"),
    (["--command-port", "70000"], "--command-port"),
    (["--watchdog-period", "0"], "--watchdog-period"),
    (["--motion-time"], "needs a value"),
    (["--log-level", "loud"], "--log-level"),
    (["--coil", "NO SUCH COIL"], "coil"),
])
def test_bad_arguments_exit_non_zero_with_a_message(args, complaint):
    result = run(*args)
    assert result.returncode != 0
    assert complaint in result.stderr
    assert "READY" not in result.stdout


def test_ready_line_reports_the_ports_actually_bound(start_sim):
    sim = start_sim("--log-level", "warn")
    assert 0 not in (sim.command_port, sim.event_port, sim.control_port)
    assert len({sim.command_port, sim.event_port, sim.control_port}) == 3
    for port in (sim.command_port, sim.event_port, sim.control_port):
        socket.create_connection(("127.0.0.1", port), timeout=2).close()


def test_control_port_is_off_unless_asked_for(start_sim):
    sim = start_sim("--log-level", "warn", control=False)
    assert sim.control_port is None


@pytest.mark.parametrize("which", ["--command-port", "--event-port", "--control-port"])
def test_a_port_in_use_fails_the_start_with_a_clear_message(which):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        args = ["--command-port", "0", "--event-port", "0", "--control-port", "0", which, str(port)]
        result = run(*args)
    assert result.returncode != 0
    assert "READY" not in result.stdout
    assert f"cannot listen on 127.0.0.1:{port}" in result.stderr
    assert "in use" in result.stderr


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_signals_end_it_cleanly_with_clients_connected(tmp_path, sig):
    sim = Simulator("--log-level", "warn", log_path=tmp_path / "sim.log")
    with sim.command() as cmd, sim.events() as events:
        cmd.ok("STARTSESSION", "ARM", text16("x"))
        assert sim.stop(sig) == 0
        assert events.is_closed(2.0)


def test_one_log_line_per_request_reply_and_push(start_sim):
    sim = start_sim("--power-time", "0.05")
    with sim.command() as cmd, sim.events() as events:
        cmd.send(frame("GET", "ARM", text16("ROBOTREGS")))
        cmd.recv(), cmd.recv()
        cmd.ok("STARTSESSION", "ARM", text16("log"))
        status, text = cmd.request("POWER", "NONE", b"\x01\x00")
        assert (status, text) == (0, "EMalformedMessage")
        cmd.ok("POWER", "ARM", b"\x01")
        events.expect("IDrivePowerOn")
    sim.stop()
    log = sim.log_text().splitlines()
    assert sum("> GET @ARM ROBOTREGS" in line for line in log) == 1
    assert sum("< ROBOTREGS @ARM 0x4800000200" in line for line in log) == 1
    assert sum("> POWER @ARM on" in line for line in log) == 1
    assert sum("< ACK @NONE status=0 EMalformedMessage" in line for line in log) == 1
    assert sum('push "IDrivePowerOn" reg=0x4800000323' in line for line in log) == 1


def test_quiet_log_level_keeps_stderr_empty(start_sim):
    sim = start_sim("--log-level", "error")
    with sim.command() as cmd:
        cmd.register()
    sim.stop()
    assert sim.log_text() == ""


def test_model_settings_reach_the_replies(start_sim):
    sim = start_sim("--watchdog-period", "3.5", "--sensitivity", "2", "--coil", "NONE",
                    "--robot-hardware-type", "3", "--no-force-sensor", "--log-level", "warn")
    with sim.command() as cmd:
        def query(name, device="ARM"):
            status, text, reply = cmd.request("GET", device, text16(name), reply=True)
            assert status == 1, text
            return reply.body

        assert query("WATCHDOGPER") == struct.pack(">d", 3.5)
        assert query("SENSITIVITY") == struct.pack(">d", 2.0)
        assert query("COIL") == b"\x00\x04NONE"
        assert query("COILRAWVAL")[0] == 0  # no coil connected
        assert query("ID")[14:18] == b"\x00\x00\x00\x03"
        assert cmd.request("GET", "ARM", text16("FORCE")) == (0, "ESensorMissing")


def test_control_port_survives_garbage(start_sim):
    sim = start_sim("--log-level", "warn")
    with socket.create_connection(("127.0.0.1", sim.control_port), timeout=5) as junk:
        junk.sendall(b"x" * 10000)  # a line longer than any command
        junk.settimeout(5)
        assert junk.recv(100) == b""  # closed
    with socket.create_connection(("127.0.0.1", sim.control_port), timeout=5) as junk:
        junk.sendall(b"\xff\xfe\x00 estop now\r\n\n")
        assert junk.recv(100).startswith(b"ERR ")
    assert sim.control("status").startswith("OK register=0x4800000200")
