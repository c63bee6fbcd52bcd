#!/usr/bin/env python3
"""Runs the scenario suite, or an example program, against a controller simulator.

    scenario_harness.py suite [--simulator build/bin/tavik-sim] [-- extra pytest arguments]
    scenario_harness.py demo  [--simulator build/bin/tavik-sim] [--example examples/session.py]
                              [-- extra example arguments]

``suite`` starts the simulator on the default ports (the scenarios' clients connect to the
default address), runs the main scenario module and then the interactive one in a single
pytest process, and plays the operator of the interactive scenario: it watches pytest's
output for the prompt, triggers the simulator's hardware e-stop through its control port
and only then presses enter. ``demo`` starts the simulator on free ports and runs
an example (examples/session.py unless ``--example`` names another) against it, passing it
the host and the two ports. The simulator is stopped afterwards in every case.
"""
import argparse
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCENARIOS_DIR = os.path.join(ROOT, "tests", "scenarios")
DEFAULT_SIMULATOR = os.path.join(ROOT, "build", "bin", "tavik-sim")
MAIN_MODULE = os.path.join(ROOT, "python", "TavikClient", "test_TavikClient.py")
INTERACTIVE_MODULE = os.path.join(ROOT, "python", "TavikClient", "test_TavikClient_withInteraction.py")
EXAMPLE = os.path.join(ROOT, "examples", "session.py")

PROMPT = "Press physical estop (or trigger in simulator) and then press enter here to continue"
SCENARIO_COUNT = 23
DEFAULT_COMMAND_PORT = 13000
DEFAULT_EVENT_PORT = 13001

# Per-scenario limit: the longest scenario takes about half a minute against the simulator.
SCENARIO_TIMEOUT_S = 180
SUITE_TIMEOUT_S = 20 * 60
READY_TIMEOUT_S = 10.0
STOP_GRACE_S = 5.0


class HarnessError(Exception):
    pass


def log(message):
    print(f"[harness] {message}", flush=True)


class Simulator:
    """A simulator child process, ready once it has printed its READY line."""

    def __init__(self, command, logPath, readyTimeout=READY_TIMEOUT_S):
        self.command = list(command)
        self.logPath = logPath
        self.readyTimeout = readyTimeout
        self.process = None
        self.ports = {}
        self._ready = threading.Event()
        self._log = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        os.makedirs(os.path.dirname(self.logPath) or ".", exist_ok=True)
        self._log = open(self.logPath, "wb")
        try:
            self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=self._log)
        except OSError as exc:
            raise HarnessError(f"cannot start the simulator {self.command[0]}: {exc}") from exc
        # Drained for the whole run: a full pipe would block the simulator.
        self._drainer = threading.Thread(target=self._drainStdout, daemon=True)
        self._drainer.start()
        deadline = time.monotonic() + self.readyTimeout
        while not self._ready.wait(0.05):
            if self.process.poll() is not None:
                self._reapAfterFailure()
                raise HarnessError(f"the simulator exited with code {self.process.returncode} before it was "
                                   f"ready (is a port already taken?)\n{self.logTail()}")
            if time.monotonic() > deadline:
                self.stop()
                raise HarnessError(f"the simulator printed no READY line within {self.readyTimeout} s\n"
                                   f"{self.logTail()}")
        log(f"simulator ready (pid {self.process.pid}): {self.ports}")

    def _drainStdout(self):
        for line in self.process.stdout:
            self._log.write(line)
            self._log.flush()
            if not self._ready.is_set() and line.startswith(b"READY"):
                self.ports = parseReadyLine(line.decode(errors="replace"))
                self._ready.set()

    def _reapAfterFailure(self):
        self.process.wait()
        self._finishLog()

    def _finishLog(self):
        # The drain thread ends at EOF, once it has copied the last lines into the log.
        self._drainer.join(2.0)
        if not self._drainer.is_alive():
            self.process.stdout.close()
        if not self._log.closed:
            self._log.close()

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        """Stops the simulator (SIGTERM, then SIGKILL after a grace period); returns its exit code."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_GRACE_S)
            except subprocess.TimeoutExpired:
                log(f"the simulator ignored SIGTERM for {STOP_GRACE_S} s: killing it")
                self.process.kill()
                self.process.wait()
        self._finishLog()
        return self.process.returncode

    def logTail(self, lines=40):
        try:
            with open(self.logPath, "rb") as f:
                tail = f.read().decode(errors="replace").splitlines()[-lines:]
        except OSError:
            return "(no simulator log)"
        return "--- simulator log (tail) ---\n" + "\n".join(tail)


def parseReadyLine(line):
    """``READY command=13000 event=13001 control=40123`` -> {"command": 13000, ...}."""
    ports = {}
    for token in line.split()[1:]:
        key, sep, value = token.partition("=")
        if sep and value.isdigit():
            ports[key] = int(value)
    return ports


def triggerHardwareEstop(controlPort, timeout=5.0):
    """Presses the simulator's hardware e-stop; returns once the simulator has applied it."""
    with socket.create_connection(("127.0.0.1", controlPort), timeout=timeout) as conn:
        conn.sendall(b"estop\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = conn.recv(256)
            if not chunk:
                break
            reply += chunk
    reply = reply.decode(errors="replace").strip()
    if reply != "OK":
        raise HarnessError(f"the simulator refused the hardware e-stop: {reply!r}")


class OperatorRun:
    """Runs a child with its stdin and stdout owned by the harness. When ``prompt`` appears on
    the child's output, ``onPrompt`` runs and then one line break is written to the child's
    stdin, exactly once. Output is echoed as it arrives."""

    def __init__(self, command, prompt, onPrompt, env=None, cwd=None, timeout=SUITE_TIMEOUT_S, echo=None):
        self.command = list(command)
        self.prompt = prompt.encode()
        self.onPrompt = onPrompt
        self.env = env
        self.cwd = cwd
        self.timeout = timeout
        self.echo = echo if echo is not None else sys.stdout.buffer
        self.promptSeen = False
        self.operatorError = None
        self.timedOut = False
        self.returncode = None

    def run(self):
        process = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, env=self.env, cwd=self.cwd)
        chunks = queue.Queue()
        reader = threading.Thread(target=self._read, args=(process.stdout, chunks), daemon=True)
        reader.start()
        deadline = time.monotonic() + self.timeout
        tail = b""
        try:
            while True:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    self.timedOut = True
                    log(f"time limit of {self.timeout} s reached: killing pid {process.pid}")
                    process.kill()
                    break
                try:
                    chunk = chunks.get(timeout=min(remaining, 0.5))
                except queue.Empty:
                    continue
                if chunk is None:
                    break
                self.echo.write(chunk)
                self.echo.flush()
                # The prompt ends without a line break and may arrive split over chunks.
                tail = (tail + chunk)[-(len(self.prompt) + len(chunk)):]
                if not self.promptSeen and self.prompt in tail:
                    self.promptSeen = True
                    self._operate(process)
        except BaseException:
            process.kill()  # the harness itself is being stopped: take the child with it
            raise
        finally:
            # After EOF the child is exiting; give it until the deadline, then kill it.
            try:
                process.wait(max(deadline - time.monotonic(), 0.1))
            except subprocess.TimeoutExpired:
                self.timedOut = True
                process.kill()
            self.returncode = process.wait()
            try:
                process.stdin.close()
            except OSError:
                pass  # the child is gone: nothing to flush to
            reader.join(2.0)
            if not reader.is_alive():
                process.stdout.close()
        return self.returncode

    @staticmethod
    def _read(stream, chunks):
        fd = stream.fileno()
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            chunks.put(chunk)
        chunks.put(None)

    def _operate(self, process):
        log("prompt seen: triggering the hardware e-stop")
        try:
            self.onPrompt()
        except Exception as exc:  # still press enter: the scenario then fails instead of hanging
            self.operatorError = exc
            log(f"operator action failed: {exc}")
        log("pressing enter")
        try:
            process.stdin.write(b"\n")
            process.stdin.flush()
        except OSError as exc:
            self.operatorError = self.operatorError or exc


def suiteEnvironment():
    env = dict(os.environ)
    paths = [os.path.join(ROOT, "python"), SCENARIOS_DIR]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env["TAVIK_SIMULATED"] = "1"
    env["PYTHONUNBUFFERED"] = "1"
    return env


def pytestCommand(modules, extra=()):
    return [sys.executable, "-m", "pytest",
            "-p", "support_path", "-p", "no:cacheprovider",
            "-o", f"timeout={SCENARIO_TIMEOUT_S}",
            "-o", "log_level=DEBUG",
            "-v", "--durations=0",
            *extra, *modules]


def startSimulator(command, logPath):
    """A ready simulator, or None (the reason logged) when it could not be started."""
    simulator = Simulator(command, logPath)
    try:
        simulator.start()
    except HarnessError as exc:
        log(f"FAILED: {exc}")
        return None
    return simulator


def junitCounts(path):
    """(tests, passed) from pytest's junit XML report, or None when there is none."""
    try:
        suite = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    if suite.tag == "testsuites":
        suite = suite.find("testsuite")
    tests = int(suite.get("tests", 0))
    notPassed = sum(int(suite.get(k, 0)) for k in ("failures", "errors", "skipped"))
    return tests, tests - notPassed


def runSuite(simulatorCommand, childCommand, logPath, expectPrompt=True, expectDefaultPorts=True,
             timeout=SUITE_TIMEOUT_S, env=None, expectedTests=None, junitPath=None):
    """Starts the simulator, runs ``childCommand`` with the scripted operator, stops the
    simulator. Returns the exit status for the whole run. With ``expectedTests``, the run
    also fails unless the junit report at ``junitPath`` shows exactly that many tests, all
    passed (a skipped scenario passes pytest but not the suite)."""
    started = time.monotonic()
    simulator = startSimulator(simulatorCommand, logPath)
    if simulator is None:
        return 2
    try:
        if expectDefaultPorts and (simulator.ports.get("command"), simulator.ports.get("event")) != (
                DEFAULT_COMMAND_PORT, DEFAULT_EVENT_PORT):
            log(f"FAILED: the simulator is not on the default ports: {simulator.ports}")
            return 2
        if "control" not in simulator.ports:
            log(f"FAILED: the simulator reports no control port: {simulator.ports}")
            return 2
        controlPort = simulator.ports["control"]
        run = OperatorRun(childCommand, PROMPT, lambda: triggerHardwareEstop(controlPort),
                          env=env if env is not None else suiteEnvironment(), cwd=ROOT, timeout=timeout)
        rc = run.run()
        simulatorAlive = simulator.alive()
    finally:
        simulatorRc = simulator.stop()

    problems = []
    if run.timedOut:
        problems.append(f"the run exceeded its time limit of {timeout} s")
    if rc != 0:
        problems.append(f"pytest exited with code {rc}")
    if expectPrompt and not run.promptSeen:
        problems.append("the operator prompt never appeared: the interactive scenario did not run")
    if run.operatorError is not None:
        problems.append(f"the scripted operator failed: {run.operatorError}")
    if not simulatorAlive:
        problems.append(f"the simulator died during the run (exit code {simulatorRc})")
    if expectedTests is not None:
        counts = junitCounts(junitPath)
        if counts != (expectedTests, expectedTests):
            problems.append(f"expected {expectedTests} scenarios to run and pass, the report shows "
                            + (f"{counts[1]} of {counts[0]} passed" if counts else "no result"))
    elapsed = time.monotonic() - started
    if problems:
        log(f"FAILED after {elapsed:.1f} s: " + "; ".join(problems))
        print(simulator.logTail(), flush=True)
        return rc if rc else 1
    log(f"passed in {elapsed:.1f} s (simulator log: {logPath})")
    return 0


def runDemo(simulatorCommand, exampleCommand, logPath, timeout=120):
    """Starts the simulator on free ports, runs the example against it, stops the simulator."""
    simulator = startSimulator(simulatorCommand, logPath)
    if simulator is None:
        return 2
    try:
        command = [*exampleCommand, "--host", "127.0.0.1",
                   "--sync-port", str(simulator.ports["command"]),
                   "--async-port", str(simulator.ports["event"])]
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.join(ROOT, "python"), env.get("PYTHONPATH")) if p)
        try:
            rc = subprocess.run(command, env=env, cwd=ROOT, stdin=subprocess.DEVNULL, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            log(f"FAILED: the example did not finish within {timeout} s")
            rc = 1
    finally:
        simulator.stop()
    if rc != 0:
        log(f"FAILED: the example exited with code {rc}")
        print(simulator.logTail(), flush=True)
    return rc


def stopOnTermination():
    """Turns SIGTERM into SystemExit, so that the clean-up (the child and the simulator
    stopped) runs when CI or a user stops the harness."""
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))


def main(argv=None):
    stopOnTermination()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=("suite", "demo"))
    parser.add_argument("--simulator", default=DEFAULT_SIMULATOR, help="simulator executable")
    parser.add_argument("--simulator-arg", action="append", default=[],
                        help="extra simulator argument (repeatable)")
    parser.add_argument("--log", help="simulator log file (default: build/<mode>-simulator.log)")
    parser.add_argument("--timeout", type=float, help="time limit of the whole run in seconds")
    parser.add_argument("--example", default=EXAMPLE, help="demo: the example program to run "
                        "(it takes --host, --sync-port and --async-port)")
    parser.add_argument("extra", nargs="*", help="after --: extra arguments for pytest or the example")
    args = parser.parse_args(argv)
    logPath = args.log or os.path.join(ROOT, "build", f"{args.mode}-simulator.log")

    if args.mode == "suite":
        simulatorCommand = [args.simulator, "--control-port", "0", *args.simulator_arg]
        with tempfile.TemporaryDirectory() as tmp:
            junitPath = os.path.join(tmp, "scenarios.xml")
            command = pytestCommand([MAIN_MODULE, INTERACTIVE_MODULE], [f"--junitxml={junitPath}", *args.extra])
            # Extra arguments may select scenarios; only a full run must count all of them.
            return runSuite(simulatorCommand, command, logPath, timeout=args.timeout or SUITE_TIMEOUT_S,
                            expectedTests=None if args.extra else SCENARIO_COUNT, junitPath=junitPath)
    simulatorCommand = [args.simulator, "--command-port", "0", "--event-port", "0", *args.simulator_arg]
    return runDemo(simulatorCommand, [sys.executable, os.path.abspath(args.example), *args.extra], logPath,
                   timeout=args.timeout or 120)


if __name__ == "__main__":
    sys.exit(main())
