"""The harness against a fake simulator and a fake pytest child: the operator's order of
actions, and that every way a run can go wrong fails it and still stops the simulator."""
import os
import sys
import textwrap

import pytest

import scenario_harness as harness

FAKE_SIMULATOR = textwrap.dedent("""
    import os, signal, socket, sys, time
    record, mode = sys.argv[1], sys.argv[2]
    with open(record + ".pid", "w") as f:
        f.write(str(os.getpid()))
    if mode == "port-taken":
        print("cannot bind 127.0.0.1:13000: address already in use", file=sys.stderr, flush=True)
        sys.exit(3)
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen()
    signal.signal(signal.SIGTERM, signal.SIG_IGN if mode == "ignore-term" else lambda *a: sys.exit(0))
    commandPort = 23000 if mode == "other-ports" else 13000
    print(f"READY command={commandPort} event=13001 control={server.getsockname()[1]}", flush=True)
    while True:
        conn, _ = server.accept()
        line = conn.makefile().readline().strip()
        with open(record, "a") as f:
            f.write(line + "\\n")
        conn.sendall(b"ERR not allowed\\n" if mode == "refuse" else b"OK\\n")
        conn.close()
""")

FAKE_PYTEST = textwrap.dedent("""
    import os, sys, time
    record, mode, prompt, junit = sys.argv[1:5]
    with open(junit, "w") as f:
        skipped = 1 if mode == "skip" else 0
        f.write(f'<testsuites><testsuite tests="2" failures="0" errors="0" skipped="{skipped}"/></testsuites>')
    def estops():
        return open(record).read().split().count("estop") if os.path.exists(record) else 0
    print("collected 23 items", flush=True)
    with open(record + ".child", "w") as f:
        f.write(str(os.getpid()))
    if mode == "hang":
        time.sleep(60)
    if mode == "no-prompt":
        sys.exit(0)
    # The prompt ends without a line break and arrives in two pieces.
    half = len(prompt) // 2
    sys.stdout.write(prompt[:half]); sys.stdout.flush(); time.sleep(0.2)
    sys.stdout.write(prompt[half:]); sys.stdout.flush()
    line = sys.stdin.readline()
    seen = estops()
    print(f"\\nline={line!r} estops-before-enter={seen}", flush=True)
    # A second prompt must not make the operator act again.
    sys.stdout.write(prompt); sys.stdout.flush(); time.sleep(0.3)
    sys.exit(1 if mode == "fail" else 0 if (line == "\\n" and seen == 1) else 4)
""")


@pytest.fixture
def fakes(tmp_path):
    simulator = tmp_path / "fake_sim.py"
    simulator.write_text(FAKE_SIMULATOR)
    child = tmp_path / "fake_pytest.py"
    child.write_text(FAKE_PYTEST)
    return tmp_path, str(simulator), str(child)


def runFake(fakes, simulatorMode="normal", childMode="normal", timeout=20):
    tmp, simulator, child = fakes
    record, junit = str(tmp / "control.log"), str(tmp / "junit.xml")
    rc = harness.runSuite([sys.executable, simulator, record, simulatorMode],
                          [sys.executable, child, record, childMode, harness.PROMPT, junit],
                          logPath=str(tmp / "sim.log"), timeout=timeout, env=dict(os.environ),
                          expectedTests=2, junitPath=junit)
    with open(record + ".pid") as f:
        pid = int(f.read())
    commands = []
    if os.path.exists(record):
        with open(record) as f:
            commands = f.read().splitlines()
    return rc, pid, commands


def processGone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def test_operator_triggers_the_estop_once_and_only_then_presses_enter(fakes, capsys):
    rc, pid, commands = runFake(fakes)
    out = capsys.readouterr().out
    assert "line='\\n' estops-before-enter=1" in out
    assert rc == 0
    assert commands == ["estop"]
    assert processGone(pid)


@pytest.mark.parametrize("simulatorMode, childMode, expectedText", [
    ("port-taken", "normal", "address already in use"),
    ("other-ports", "normal", "not on the default ports"),
    ("normal", "fail", "pytest exited with code 1"),
    ("normal", "no-prompt", "operator prompt never appeared"),
    ("refuse", "normal", "refused the hardware e-stop"),
    ("normal", "hang", "exceeded its time limit"),
    ("ignore-term", "fail", "ignored SIGTERM"),
    ("normal", "skip", "expected 2 scenarios to run and pass, the report shows 1 of 2 passed"),
])
def test_a_failed_run_fails_and_still_stops_the_simulator(fakes, capsys, monkeypatch, simulatorMode, childMode,
                                                          expectedText):
    monkeypatch.setattr(harness, "STOP_GRACE_S", 0.5)
    rc, pid, _ = runFake(fakes, simulatorMode, childMode, timeout=3)
    out = capsys.readouterr().out
    assert rc != 0
    assert expectedText in out
    assert processGone(pid)


def test_ready_line_parsing():
    assert harness.parseReadyLine("READY command=13000 event=13001 control=40123\n") == {
        "command": 13000, "event": 13001, "control": 40123}
    assert harness.parseReadyLine("READY command=0 junk event=x") == {"command": 0}


SIMULATOR = os.environ.get("TAVIK_SIM", harness.DEFAULT_SIMULATOR)


@pytest.mark.skipif(not os.path.exists(SIMULATOR), reason="the simulator is not built")
def test_a_taken_port_stops_the_real_simulator_before_ready(tmp_path):
    import socket
    with socket.socket() as squatter:
        squatter.bind(("127.0.0.1", 0))
        squatter.listen()
        port = squatter.getsockname()[1]
        simulator = harness.Simulator([SIMULATOR, "--command-port", str(port), "--event-port", "0"],
                                      str(tmp_path / "sim.log"))
        with pytest.raises(harness.HarnessError, match="exited with code [1-9]"):
            simulator.start()
    assert simulator.process.poll() is not None


DRIVER = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import scenario_harness as harness
    harness.stopOnTermination()
    simulator, child, record, junit = sys.argv[2:6]
    sys.exit(harness.runSuite([sys.executable, simulator, record, "normal"],
                              [sys.executable, child, record, "hang", harness.PROMPT, junit],
                              logPath=record + ".sim.log"))
""")


def test_a_terminated_harness_stops_the_child_and_the_simulator(fakes):
    import signal
    import subprocess
    import time
    tmp, simulator, child = fakes
    driver = tmp / "driver.py"
    driver.write_text(DRIVER)
    record = str(tmp / "control.log")
    process = subprocess.Popen([sys.executable, str(driver), os.path.dirname(harness.__file__), simulator, child,
                                record, str(tmp / "junit.xml")], stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(record + ".child") and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        process.send_signal(signal.SIGTERM)
        assert process.wait(10) == 128 + signal.SIGTERM
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    for suffix in (".pid", ".child"):
        with open(record + suffix) as f:
            assert processGone(int(f.read())), suffix
