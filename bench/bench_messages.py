"""Messages per second of TavikClient.Messages against a plain-Python baseline.

Three operations, each measured on both sides in one run:
  * Msg_ROBOTREGS receive: unpackHeader of the 58 header bytes, then unpack of the body
  * Msg_ASYNC receive: the same for an event message with a 30-character text
  * Msg_ALIGN send: construction by keyword, then pack (header with body CRC-64)

The baseline is what a careful pure-Python implementation does with `struct`:
record classes with keyword constructors and the post-construction type check,
the same header checks, and a table-driven CRC-64 (256-entry table, one lookup
per byte). Because the CRC dominates the baseline's pack, the send figure is
also given against the baseline with its CRC replaced by a constant, which no
correct implementation can beat.

Run: PYTHONPATH=python /usr/bin/python3 bench/bench_messages.py [--seconds S] [--quick]
(--quick: a few milliseconds per measurement, to see that it runs)
"""

import argparse
import struct
import sys
import time

from TavikClient import Messages as M

# ---------------------------------------------------------------- plain-Python baseline

_HEADER = struct.Struct(">H12s20sIIQQ")
_MASK64 = (1 << 64) - 1


def _crc_table():
    table = []
    for i in range(256):
        crc = i << 56
        for _ in range(8):
            crc = ((crc << 1) ^ 0x42F0E1EBA9EA3693) if crc & (1 << 63) else (crc << 1)
            crc &= _MASK64
        table.append(crc)
    return table


_CRC_TABLE = _crc_table()


def crc64(data, table=_CRC_TABLE, mask=_MASK64):
    crc = 0
    for byte in data:
        crc = table[((crc >> 56) ^ byte) & 0xFF] ^ ((crc << 8) & mask)
    return crc


class PyHeader:
    __slots__ = ("type", "headerVersion", "timestamp", "deviceName", "bodyLength")

    def __init__(self, type, headerVersion, timestamp, deviceName, bodyLength):
        self.type = type
        self.headerVersion = headerVersion
        self.timestamp = timestamp
        self.deviceName = deviceName
        self.bodyLength = bodyLength

    @classmethod
    def unpack(cls, hdr):
        version, type_, device, seconds, fraction, size, _crc = _HEADER.unpack(hdr)
        return cls(
            type_.rstrip(b"\0").decode("utf-8"),
            version,
            seconds + fraction / 4294967296.0,
            device.rstrip(b"\0").decode("utf-8"),
            size,
        )


class PyRobotRegs:
    def __init__(self, statusReg):
        self._statusReg = statusReg


class PyMsgBase:
    type = None

    def __init__(self, *, headerVersion=1, timestamp=0, deviceName="NONE"):
        self.headerVersion = headerVersion
        self.timestamp = timestamp
        self.deviceName = deviceName
        self.__attrs_post_init__()

    def __attrs_post_init__(self):
        assert self.type is not None, "type ClassVar should be set by subclass"

    @staticmethod
    def unpackHeader(hdr):
        return PyHeader.unpack(hdr)

    def _pack(self, body, crc=crc64):
        seconds = int(self.timestamp)
        nanoseconds = int((self.timestamp - seconds) * 1000000000)
        fraction = (nanoseconds << 32) // 1000000000
        return (
            _HEADER.pack(
                self.headerVersion,
                self.type.encode("utf-8"),
                self.deviceName.encode("utf-8"),
                seconds,
                fraction,
                len(body),
                crc(body),
            )
            + body
        )

    def pack(self):
        return self._pack(self._packBody())

    @classmethod
    def unpack(cls, hdr, body):
        assert hdr.type == cls.type
        fields = cls._unpackBody(hdr=hdr, body=body)
        return cls(headerVersion=hdr.headerVersion, timestamp=hdr.timestamp, deviceName=hdr.deviceName, **fields)


class PyMsgROBOTREGS(PyMsgBase):
    type = "ROBOTREGS"
    _body = struct.Struct(">QQQQ")

    def __init__(self, *, headerVersion=1, timestamp=0, deviceName="NONE", statusReg, errorReg, requestReg, configReg):
        self.headerVersion = headerVersion
        self.timestamp = timestamp
        self.deviceName = deviceName
        self.statusReg = statusReg
        self.errorReg = errorReg
        self.requestReg = requestReg
        self.configReg = configReg
        self.__attrs_post_init__()

    @classmethod
    def _unpackBody(cls, hdr, body):
        status, error, request, config = cls._body.unpack(body)
        return {"statusReg": PyRobotRegs(status), "errorReg": error, "requestReg": request, "configReg": config}


class PyMsgASYNC(PyMsgBase):
    type = "ASYNC"
    _fixed = struct.Struct(">iQQH")

    def __init__(self, *, headerVersion=1, timestamp=0, deviceName="NONE", statusCode, statusReg, errorReg, message):
        self.headerVersion = headerVersion
        self.timestamp = timestamp
        self.deviceName = deviceName
        self.statusCode = statusCode
        self.statusReg = statusReg
        self.errorReg = errorReg
        self.message = message
        self.__attrs_post_init__()

    @classmethod
    def _unpackBody(cls, hdr, body):
        code, status, error, n = cls._fixed.unpack(body[:22])
        assert len(body) == 22 + n
        return {"statusCode": code, "statusReg": PyRobotRegs(status), "errorReg": error,
                "message": body[22:].decode("utf-8")}


class PyMsgALIGN(PyMsgBase):
    type = "ALIGN"
    _pose = struct.Struct(">7d")

    def __init__(self, *, headerVersion=1, timestamp=0, deviceName="ARM", posXYZ, quatWXYZ):
        self.headerVersion = headerVersion
        self.timestamp = timestamp
        self.deviceName = deviceName
        self.posXYZ = posXYZ
        self.quatWXYZ = quatWXYZ
        self.__attrs_post_init__()

    def _packBody(self):
        return self._pose.pack(*self.posXYZ, *self.quatWXYZ)


class PyMsgALIGNNoCrc(PyMsgALIGN):
    def pack(self):
        return self._pack(self._packBody(), crc=lambda body: 0)


# ---------------------------------------------------------------- inputs

def robotregs_message():
    body = struct.pack(">QQQQ", 0x0000004000000A37, 1, 2, 3)
    hdr = _HEADER.pack(1, b"ROBOTREGS", b"NONE", 12, 0x40000000, len(body), crc64(body))
    return hdr + body


def async_message():
    text = "Contact established with coil.".encode()
    body = struct.pack(">iQQH", 1, 0x0000000300000A37, 0, len(text)) + text
    hdr = _HEADER.pack(1, b"ASYNC", b"ARM", 12, 0, len(body), crc64(body))
    return hdr + body


POS = (0.1, -0.25, 0.4)
QUAT = (0.7071067811865476, 0.0, 0.7071067811865476, 0.0)


def receive(header_cls, cls, raw):
    def op():
        hdr = header_cls.unpack(raw[:58])
        return cls.unpack(hdr, raw[58:])
    return op


def send(cls):
    def op():
        return cls(posXYZ=POS, quatWXYZ=QUAT).pack()
    return op


# ---------------------------------------------------------------- timing

def rate(op, seconds):
    """Best messages per second over several timed rounds of about `seconds` in all."""
    loops = 1000
    while True:
        start = time.perf_counter()
        for _ in range(loops):
            op()
        elapsed = time.perf_counter() - start
        if elapsed > min(0.05, seconds):
            break
        loops *= 2
    rounds = max(3, int(seconds / max(elapsed, 1e-9)))
    best = elapsed
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(loops):
            op()
        best = min(best, time.perf_counter() - start)
    return loops / best


def check_equivalence():
    raw = robotregs_message()
    ours = M.Msg_ROBOTREGS.unpack(M.Msg_Base.unpackHeader(raw[:58]), raw[58:])
    theirs = receive(PyHeader, PyMsgROBOTREGS, raw)()
    assert ours.statusReg._statusReg == theirs.statusReg._statusReg and ours.configReg == theirs.configReg
    raw = async_message()
    assert receive(M.Msg_Header, M.Msg_ASYNC, raw)().message == receive(PyHeader, PyMsgASYNC, raw)().message
    assert send(M.Msg_ALIGN)() == send(PyMsgALIGN)()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="approximate time per measurement")
    parser.add_argument("--quick", action="store_true", help="a short run, to see that it runs")
    args = parser.parse_args(argv)
    if args.quick:
        args.seconds = 0.005
    check_equivalence()

    cases = [
        ("Msg_ROBOTREGS.unpack (with unpackHeader)",
         receive(M.Msg_Header, M.Msg_ROBOTREGS, robotregs_message()),
         receive(PyHeader, PyMsgROBOTREGS, robotregs_message()), None),
        ("Msg_ASYNC.unpack (with unpackHeader)",
         receive(M.Msg_Header, M.Msg_ASYNC, async_message()),
         receive(PyHeader, PyMsgASYNC, async_message()), None),
        ("Msg_ALIGN(...).pack()", send(M.Msg_ALIGN), send(PyMsgALIGN), send(PyMsgALIGNNoCrc)),
    ]
    print(f"Python {sys.version.split()[0]}; messages per second, best of several rounds")
    print(f"{'operation':44} {'ours':>12} {'baseline':>12} {'ratio':>7}")
    for name, ours_op, base_op, lower_op in cases:
        ours = rate(ours_op, args.seconds)
        base = rate(base_op, args.seconds)
        print(f"{name:44} {ours:12,.0f} {base:12,.0f} {ours / base:6.2f}x")
        if lower_op is not None:
            lower = rate(lower_op, args.seconds)
            print(f"{'  baseline without its CRC-64':44} {'':12} {lower:12,.0f} {ours / lower:6.2f}x")


if __name__ == "__main__":
    main()
