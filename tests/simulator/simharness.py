"""Drives a tavik-sim process over real sockets for the simulator's own tests.

The framing here is written independently of the project's codecs, straight from the
wire layout, so that the tests check the simulator's bytes rather than reuse its code.
"""

import os
import select
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SIM = Path(os.environ.get("TAVIK_SIM", REPO / "build" / "bin" / "tavik-sim"))

from wire import HEADER, crc64, frame, text16  # noqa: F401  (re-exported for the tests)

POSE1 = ((906.0, 256.0, 227.0), (0.49601, 0.763108, -0.413489, -0.025851))
POSE2 = ((872.0, 256.0, 245.0), (0.351594, 0.840867, -0.409623, 0.039142))
POSE3 = ((897.0, 157.0, 224.0), (0.51234, -0.734497, -0.442691, -0.045236))

# Status register bits
POWERED = 0x3
HOMED = 0x4
HOMING = 0x8
MOVING = 0x10
LOCKED = 0x20
IN_TOLERANCE = 0x40
COMPLETE = 0x80
ABORTED = 0x400
FREEDRIVE = 0x800
SERVOING = 1 << 32
CONTACT = 1 << 33


def pose_body(pos, quat) -> bytes:
    return struct.pack(">7d", *pos, *quat)


def z_offset(pose, dz):
    """The pose moved by dz along its own z axis."""
    (x, y, z), (w, qx, qy, qz) = pose
    n = (w * w + qx * qx + qy * qy + qz * qz) ** 0.5
    w, qx, qy, qz = w / n, qx / n, qy / n, qz / n
    axis = (2 * (qx * qz + w * qy), 2 * (qy * qz - w * qx), 1 - 2 * (qx * qx + qy * qy))
    return (x + dz * axis[0], y + dz * axis[1], z + dz * axis[2]), pose[1]


class Message:
    def __init__(self, header: bytes, body: bytes):
        self.raw_header = header
        (self.version, t, d, self.seconds, self.fraction, self.size, self.crc) = HEADER.unpack(header)
        self.type = t.rstrip(b"\0").decode()
        self.device = d.rstrip(b"\0").decode()
        self.body = body
        self.received = time.monotonic()

    @property
    def raw(self):
        return self.raw_header + self.body

    def ack(self):
        assert self.type == "ACK", self.type
        status, n = struct.unpack(">ih", self.body[:6])
        assert len(self.body) == 6 + n
        return status, self.body[6:].decode()

    def event(self):
        assert self.type == "ASYNC", self.type
        status, reg, err, n = struct.unpack(">iQQH", self.body[:22])
        assert len(self.body) == 22 + n
        return self.body[22:].decode(), reg

    def register(self):
        assert self.type == "ROBOTREGS"
        return struct.unpack(">4Q", self.body)[0]


class Connection:
    def __init__(self, port: int, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(5.0)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data: bytes):
        self.sock.sendall(data)

    def _exact(self, n: int, timeout: float) -> bytes:
        self.sock.settimeout(timeout)
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError(f"closed after {len(out)} of {n} bytes")
            out += chunk
        return out

    def recv(self, timeout: float = 5.0) -> Message:
        header = self._exact(58, timeout)
        size = HEADER.unpack(header)[5]
        return Message(header, self._exact(size, timeout))

    def is_closed(self, timeout: float = 2.0) -> bool:
        """True when the peer has closed (after draining whatever was still buffered)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def request(self, type_: str, device: str = "ARM", body: bytes = b"", reply=False):
        """Sends one request; returns (status, text) of its ACK and, if asked, the reply message."""
        self.send(frame(type_, device, body))
        status, text = self.recv().ack()
        if reply:
            return status, text, (self.recv() if status == 1 else None)
        return status, text

    def ok(self, type_: str, device: str = "ARM", body: bytes = b""):
        status, text = self.request(type_, device, body)
        assert (status, text) == (1, ""), f"{type_} refused: {text}"

    def register(self) -> int:
        status, text, msg = self.request("GET", "ARM", text16("ROBOTREGS"), reply=True)
        assert status == 1, text
        return msg.register()


class EventStream(Connection):
    def next(self, timeout: float = 5.0):
        return self.recv(timeout).event()

    def expect(self, text: str, timeout: float = 5.0):
        got, reg = self.next(timeout)
        assert got == text, f"expected {text!r}, got {got!r}"
        return reg

    def quiet(self, seconds: float):
        """Asserts that nothing at all arrives within `seconds`."""
        self.sock.settimeout(seconds)
        try:
            data = self.sock.recv(1)
        except socket.timeout:
            return
        raise AssertionError(f"unexpected bytes on the event channel: {data!r}")


class Simulator:
    def __init__(self, *args, log_path: Path, control=True):
        self.log_path = log_path
        cmd = [str(SIM), "--command-port", "0", "--event-port", "0", *args]
        if control:
            cmd += ["--control-port", "0"]
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL)
        line = read_line(self.proc, 5.0)
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError(f"no READY line, got {line!r}; log: {self.log_text()}")
        fields = dict(part.split("=") for part in line.split()[1:])
        self.command_port = int(fields["command"])
        self.event_port = int(fields["event"])
        self.control_port = int(fields["control"]) if "control" in fields else None
        self._control = None

    def command(self) -> Connection:
        return Connection(self.command_port)

    def events(self, **kw) -> EventStream:
        return EventStream(self.event_port, **kw)

    def control(self, line: str) -> str:
        if self._control is None:
            self._control = socket.create_connection(("127.0.0.1", self.control_port), timeout=5.0)
            self._control_file = self._control.makefile("rb")
        self._control.sendall(line.encode() + b"\n")
        return self._control_file.readline().decode().rstrip("\n")

    def log_text(self) -> str:
        if not self.log.closed:
            self.log.flush()
        return self.log_path.read_text(errors="replace")

    def alive(self) -> bool:
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM) -> int:
        if self._control is not None:
            self._control_file.close()
            self._control.close()
            self._control = None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(5.0)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.proc.stdout.closed:
            self.proc.stdout.close()
        if not self.log.closed:
            self.log.close()
        return self.proc.returncode


def read_line(proc, timeout: float) -> str:
    deadline = time.monotonic() + timeout
    buf = b""
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([proc.stdout], [], [], left)
        if not ready:
            break
        ch = os.read(proc.stdout.fileno(), 1)
        if not ch:
            break
        buf += ch
    return buf.decode(errors="replace").strip()


def set_up(cmd: Connection, events: EventStream):
    """Session, power and homing, as every scenario starts."""
    cmd.ok("STARTSESSION", "ARM", text16("[Orvane]_test"))
    cmd.ok("POWER", "ARM", b"\x01")
    events.expect("IDrivePowerOn")
    cmd.ok("CAL", "ARM", b"\x01")
    events.expect("IHomingDone")
