"""A scripted fake controller for the client tests, and hand-built wire frames.

Frames are assembled here from the header layout (version u16, type 12 bytes,
device 20 bytes, timestamp seconds u32 and fraction u32, body size u64, body
CRC-64 u64, all big-endian) and the body layouts, independently of the
message module.

The fake listens on two ephemeral ports of 127.0.0.1: the command channel and
the event channel. On the command channel it reads whole requests (header,
then the body size the header announces) and answers them:

* `fake.expect(request, *replies)` queues one scripted step: the next request
  must be exactly `request`; the replies are written back in order.
* `fake.on(request, *replies)` adds a standing rule: whenever `request` arrives
  (and no scripted step is queued for it first), the replies are written. A
  rule's replies may be a callable returning the list of replies.
* A request that matches nothing is recorded in `fake.unexpected` and answered
  with nothing; tests assert `fake.unexpected == []`.

Every request is recorded in `fake.requests` (bytes), in arrival order.
On the event channel, `await fake.push(frame)` writes to the connected client.
"""
import asyncio
import struct

from wire import HEADER, crc64, frame, text16  # noqa: F401  (re-exported for the tests)


# ---- requests the client sends ----------------------------------------------------

def getRequest(param: str, device: str) -> bytes:
    return frame("GET", device, text16(param))


PROTOCOL_EXT_REQUEST = frame("PROTOCOL_EXT", "NONE", struct.pack(">HH", 2, 9))
GET_CONTROLLER_ID = getRequest("ID", "NONE")
GET_ROBOT_ID = getRequest("ID", "ARM")
GET_ROBOTREGS = getRequest("ROBOTREGS", "ARM")
GET_WATCHDOGPER = getRequest("WATCHDOGPER", "ARM")
CONTACT_OFF = frame("CONTACT", "ARM", b"\x00")
END_SESSION = frame("ENDSESSION", "ARM")


# ---- replies and event messages the controller sends --------------------------------

def ack(statusCode: int = 1, text: str = "") -> bytes:
    raw = text.encode()
    return frame("ACK", "NONE", struct.pack(">ih", statusCode, len(raw)) + raw)


def protocolExt(major: int = 2, minor: int = 9) -> bytes:
    return frame("PROTOCOL_EXT", "NONE", struct.pack(">HH", major, minor))


def identification(major=1, minor=2, edition=3, revision=4, softwareType=1, hardwareType=1, serialNumber=99,
                   device="NONE") -> bytes:
    body = struct.pack(">HHHIIIQ", major, minor, edition, revision, softwareType, hardwareType, serialNumber)
    return frame("ID", device, body)


def robotRegs(status: int = 0, error: int = 0, request: int = 0, config: int = 0) -> bytes:
    return frame("ROBOTREGS", "NONE", struct.pack(">QQQQ", status, error, request, config))


def watchdogPeriod(period: float) -> bytes:
    return frame("WATCHDOGPER", "NONE", struct.pack(">d", period))


def asyncMsg(text: str, status: int = 0, *, statusCode: int = 0, errorReg: int = 0, device: str = "NONE") -> bytes:
    raw = text.encode()
    return frame("ASYNC", device, struct.pack(">iQQH", statusCode, status, errorReg, len(raw)) + raw)


# Status-register bits, by the names of the register view.
BIT = {
    "robotEnabled": 0, "powerStatus": 1, "homingStatus": 2, "homingRunning": 3, "axesMoving": 4,
    "lockedStatus": 5, "inToleranceToDestination": 6, "motionComplete": 7, "controlStatus": 8,
    "workspaceStatus": 9, "motionAborted": 10, "freedriveStatus": 11, "waitingForResume": 12,
    "contactServoingStatus": 32, "coilContactStatus": 33, "freedriveButtonPressed": 34,
    "tavikHardwareConnected": 35, "wrongTavikArmConfiguration": 36, "wristConfiguredForLeftSide": 37,
    "tavikInExtendedWorkspace": 38,
}


def regs(*names: str) -> int:
    """The status register with the named bits set."""
    value = 0
    for name in names:
        value |= 1 << BIT[name]
    return value


def freePort() -> int:
    """A port of 127.0.0.1 on which nothing listens (a connection there is refused)."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeController:
    def __init__(self):
        self.requests = []
        self.unexpected = []
        self._script = []
        self._rules = {}
        self._syncServer = None
        self._asyncServer = None
        self.syncWriter = None
        self.asyncWriter = None
        self.syncConnections = 0
        self.asyncConnections = 0
        self._asyncConnected = asyncio.Event()
        self._requestArrived = asyncio.Condition()
        self._tasks = set()

    # ---- life ---------------------------------------------------------------------
    async def start(self, syncPort: int = 0, asyncPort: int = 0, *, events: bool = True):
        """Listens on the given ports (0: ephemeral); without `events` the event port refuses."""
        self._syncServer = await asyncio.start_server(self._serveCommands, "127.0.0.1", syncPort)
        if events:
            self._asyncServer = await asyncio.start_server(self._serveEvents, "127.0.0.1", asyncPort)
        else:
            self._refusedPort = freePort()
        return self

    @property
    def syncPort(self) -> int:
        return self._syncServer.sockets[0].getsockname()[1]

    @property
    def asyncPort(self) -> int:
        return self._asyncServer.sockets[0].getsockname()[1] if self._asyncServer else self._refusedPort

    async def close(self):
        for server in (self._syncServer, self._asyncServer):
            if server is not None:
                server.close()
        for w in (self.syncWriter, self.asyncWriter):
            if w is not None:
                w.close()
        for task in list(self._tasks):
            task.cancel()
        for server in (self._syncServer, self._asyncServer):
            if server is not None:
                await server.wait_closed()
        await asyncio.sleep(0)

    # ---- scripting --------------------------------------------------------------------
    def expect(self, request: bytes, *replies):
        self._script.append((request, replies))

    def on(self, request: bytes, *replies):
        self._rules[request] = replies

    def answerHandshake(self, status: int = 0, *, version=(2, 9)):
        """Standing answers to the requests of connect's handshake sequence."""
        self.on(PROTOCOL_EXT_REQUEST, protocolExt(*version))
        self.on(GET_CONTROLLER_ID, ack(), identification())
        self.on(GET_ROBOT_ID, ack(), identification(device="ARM", hardwareType=1))
        self.on(GET_ROBOTREGS, ack(), robotRegs(status))

    def answerPolls(self, status):
        """Standing answer to status polls; `status` may be a callable giving the register."""
        self.on(GET_ROBOTREGS, lambda: [ack(), robotRegs(status() if callable(status) else status)])

    @property
    def scriptDone(self) -> bool:
        return not self._script

    async def waitRequests(self, count: int, timeout: float = 5.0):
        async def enough():
            async with self._requestArrived:
                await self._requestArrived.wait_for(lambda: len(self.requests) >= count)
        await asyncio.wait_for(enough(), timeout)

    async def waitEventChannel(self, timeout: float = 5.0):
        await asyncio.wait_for(self._asyncConnected.wait(), timeout)

    async def push(self, *frames: bytes):
        await self.waitEventChannel()
        for f in frames:
            self.asyncWriter.write(f)
        await self.asyncWriter.drain()

    def writeRaw(self, data: bytes):
        """Writes bytes on the command channel outside any script."""
        self.syncWriter.write(data)

    # ---- serving ------------------------------------------------------------------------
    async def _serveCommands(self, reader, writer):
        self.syncConnections += 1
        self.syncWriter = writer
        task = asyncio.current_task()
        self._tasks.add(task)
        try:
            while True:
                header = await reader.readexactly(58)
                size = HEADER.unpack(header)[5]
                request = header + (await reader.readexactly(size) if size else b"")
                async with self._requestArrived:
                    self.requests.append(request)
                    self._requestArrived.notify_all()
                for reply in self._answer(request):
                    await self._reply(writer, reply)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass
        finally:
            self._tasks.discard(task)
            writer.close()

    async def _reply(self, writer, reply):
        # A subclass may answer with more than bytes (tests/python/client/hostile.py).
        writer.write(reply)

    def _answer(self, request):
        if self._script and self._script[0][0] == request:
            return self._script.pop(0)[1]
        if request in self._rules:
            replies = self._rules[request]
            if len(replies) == 1 and callable(replies[0]):
                return replies[0]()
            return replies
        self.unexpected.append(request)
        return ()

    async def _serveEvents(self, reader, writer):
        self.asyncConnections += 1
        self.asyncWriter = writer
        self._asyncConnected.set()
        task = asyncio.current_task()
        self._tasks.add(task)
        try:
            await reader.read()  # the client never writes; ends when it closes
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            self._tasks.discard(task)
            writer.close()
