"""Hand-built wire frames for the tests, written from the header layout alone and independent of
the code under test: version u16, type 12 bytes, device 20 bytes, timestamp seconds u32 and
fraction u32, body size u64, body CRC-64 u64, all big-endian."""
import struct

POLY = 0x42F0E1EBA9EA3693
MASK = (1 << 64) - 1
HEADER = struct.Struct(">H12s20sIIQQ")
assert HEADER.size == 58


def crc64(data: bytes) -> int:
    """Bitwise ECMA-182 CRC-64, MSB first, initial value 0, no final XOR."""
    crc = 0
    for byte in data:
        crc ^= byte << 56
        for _ in range(8):
            crc = ((crc << 1) ^ POLY) & MASK if crc & (1 << 63) else (crc << 1) & MASK
    return crc


def frame(msgType: str, device: str = "NONE", body: bytes = b"", *, bodySize=None) -> bytes:
    """A whole message: header (version 1, zero timestamp) and body."""
    size = len(body) if bodySize is None else bodySize
    return HEADER.pack(1, msgType.encode(), device.encode(), 0, 0, size, crc64(body)) + body


def text16(s: str) -> bytes:
    raw = s.encode()
    return struct.pack(">H", len(raw)) + raw
