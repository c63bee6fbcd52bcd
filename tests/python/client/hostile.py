"""A controller that fails the way real ones do, for the client's fault tests.

HostileController is the scripted FakeController (fakes.py) whose replies may be,
besides frames, actions that misbehave when their turn comes:

    fake.expect(request)                          silent: never answers
    fake.expect(request, slow(0.6, ack(), ...))   answers after a delay
    fake.expect(request, STOP, ack(), ...)        a stray frame before the real answer
    fake.expect(request, oversized("ACK", 2**40)) a header announcing a huge body, then
                                                  zeros until the client closes
    fake.expect(request, resetMidFrame(ack()))    half a frame, then a TCP reset
    fake.expect(request, closeMidFrame(ack()))    half a frame, then an orderly close

`await fake.push(...)` takes the same actions on the event channel. The zeros go
out in small chunks, each awaiting the writer's drain, so that the fake itself never
holds more than a chunk: the test process's memory shows what the client buffers.
"""
import asyncio
import os
import socket
import struct

from fakes import HEADER, FakeController

CHUNK = bytes(65536)


class Act:
    """A reply that is an action on the connection rather than bytes."""

    def __init__(self, run):
        self.run = run


class Stream(Act):
    """An act that goes on writing until the client closes the connection."""


def slow(delay: float, *frames: bytes) -> Act:
    async def run(fake, writer):
        await asyncio.sleep(delay)
        for f in frames:
            writer.write(f)
    return Act(run)


def oversized(msgType: str, size: int, device: str = "NONE") -> Act:
    async def run(fake, writer):
        writer.write(HEADER.pack(1, msgType.encode(), device.encode(), 0, 0, size, 0))
        try:
            while not writer.is_closing():
                writer.write(CHUNK)
                fake.streamed += len(CHUNK)
                await writer.drain()
        except ConnectionError:
            pass
        fake.streamEnded.set()
    return Stream(run)


def closeMidFrame(data: bytes) -> Act:
    async def run(fake, writer):
        writer.write(data[:len(data) // 2])
        await writer.drain()
        await asyncio.sleep(0.02)
        writer.close()
    return Act(run)


def resetMidFrame(data: bytes) -> Act:
    async def run(fake, writer):
        writer.write(data[:len(data) // 2])
        await writer.drain()
        await asyncio.sleep(0.02)  # the half frame reaches the client before the reset
        reset(writer)
    return Act(run)


def reset(writer):
    """Drops the connection with an RST instead of a FIN."""
    writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


class HostileController(FakeController):
    def __init__(self):
        super().__init__()
        self.streamed = 0
        self.streamEnded = asyncio.Event()
        self.eventChannelEnded = asyncio.Event()

    def silence(self):
        """From now on nothing is answered."""
        self._script.clear()
        self._rules.clear()

    async def push(self, *items):
        await self.waitEventChannel()
        for item in items:
            await self._reply(self.asyncWriter, item)
        if not self.asyncWriter.is_closing():
            await self.asyncWriter.drain()

    def abort(self):
        """Cuts both channels, e.g. to end a stream that the client keeps reading."""
        for w in (self.syncWriter, self.asyncWriter):
            if w is not None:
                w.transport.abort()

    async def _reply(self, writer, reply):
        if isinstance(reply, Act):
            await reply.run(self, writer)
        else:
            writer.write(reply)

    async def _serveEvents(self, reader, writer):
        await super()._serveEvents(reader, writer)
        self.eventChannelEnded.set()


PAGE = os.sysconf("SC_PAGE_SIZE")


def rss() -> int:
    """Resident memory of this process, in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE
