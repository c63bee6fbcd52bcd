"""Values that run Python code while the compiled modules convert or use them, and fields
set to a value of the wrong kind: each gives a Python error, or works on the values as
they were when the call began; never freed memory or a crash. The ASan run (with
PYTHONMALLOC=malloc, so that freed Python memory is seen) runs this table too."""
import asyncio
import gc
import weakref

import pytest

from fakes import GET_ROBOTREGS, ack, asyncMsg, regs
from TavikClient import Messages as M
from TavikClient import TavikClient
from TavikClient import _TavikClient as core
from TavikClient.TavikClient import Signal
from test_ops_motion import CHECKPOINT, JPOS_REPLY, POS, QUAT


def reentrant(values, method, change):
    """A list of copies of `values` (held by nothing else) whose first item, converted by
    `method`, first applies `change` to the list."""
    items = [type(v)(repr(v)) for v in values]

    def convert(self):
        change(items)
        return values[0]

    items[0] = type("Reentrant", (), {method: convert})()
    return items


def emptied(items):
    items.clear()


def grown(items):
    items.extend(object() for _ in range(100))  # the list's item array moves


def fresh(text):
    """An equal text that nothing else holds, so that dropping it frees it."""
    return "".join(list(text))


class Meddling(str):
    """A text whose comparison runs `meddle` first."""

    def __new__(cls, text, meddle):
        self = super().__new__(cls, text)
        self.meddle = meddle
        return self

    def __eq__(self, other):
        meddle, self.meddle = self.meddle, lambda: None
        meddle()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def toolBytes(pos):
    return M.Msg_TOOL(toolPosXYZ=pos, toolQuatWXYZ=(1.0, 0.0, 0.0, 0.0)).pack()


def packWithPosition(method, change, values=(1.0, 2.0, 3.0)):
    return lambda client, fake: toolBytes(reentrant(values, method, change))


def unpackFromMappingWhoseKeyEmptiesIt(client, fake):
    class Ack(M.Msg_ACK):
        @classmethod
        def _unpackBody(cls, hdr, body):
            return mapping

    mapping = {}
    mapping[Meddling("headerVersion", mapping.clear)] = 1
    mapping["message"] = fresh("text")
    raw = ack()
    return Ack.unpack(Ack.unpackHeader(raw[:58]), raw[58:])


def unpackFromMappingWhoseKeyEmptiesItAndItsCopy(client, fake):
    class Ack(M.Msg_ACK):
        @classmethod
        def _unpackBody(cls, hdr, body):
            return mapping

    class Emptying(str):
        """A key whose comparison empties the mapping and every list of the pairs it is in."""

        def __eq__(self, other):
            if mapping:
                mapping.clear()
                for pair in gc.get_referrers(self):
                    if type(pair) is tuple and pair[:1] == (self,):
                        for copy in gc.get_referrers(pair):
                            if type(copy) is list:
                                copy.clear()
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    mapping = {Emptying("headerVersion"): 1, "message": fresh("text")}
    raw = ack()
    return Ack.unpack(Ack.unpackHeader(raw[:58]), raw[58:])


def unpackWithHeaderReplacedByItsType(client, fake):
    raw = ack()
    hdr = M.Msg_Header.unpack(raw[:58])
    hdr.deviceName = fresh("NONE")

    def replace():
        hdr.deviceName = "ARM"

    hdr.type = Meddling("ACK", replace)
    return M.Msg_ACK.unpack(hdr, raw[58:]).deviceName


def unpackWithClassTypeDroppedByTheHeaderType(client, fake):
    class Ack(M.Msg_ACK):
        type = fresh("ACK")

    class Dropping(Meddling):
        def __eq__(self, other):
            super().__eq__(other)
            return NotImplemented  # the class's type is compared next

    raw = ack()
    hdr = M.Msg_Header.unpack(raw[:58])
    hdr.type = Dropping("ACK", lambda: delattr(Ack, "type"))
    return Ack.unpack(hdr, raw[58:]).statusCode


def disconnectWhileASlotsEqualityConnects(client, fake):
    signal = Signal()

    class Slot:
        def __call__(self):
            pass

        def __eq__(self, other):
            for _ in range(100):  # the signal's slots move
                signal.connect(print)
            return False

        __hash__ = object.__hash__

    signal.connect(Slot())
    signal.disconnect(len)


def removeCallbackWhileACallbackRemovesOthers(client, fake):
    loop = asyncio.get_running_loop()
    guarded = core._atomicCancellable(loop.create_future())
    proxy = guarded.send(None)  # the future, shielded

    class Callback:
        def __call__(self, future):
            pass

        def __eq__(self, other):
            if other is len:
                proxy.remove_done_callback(print)
            return False

        __hash__ = object.__hash__

    for _ in range(20):
        proxy.add_done_callback(print)
    proxy.add_done_callback(Callback())
    try:
        return proxy.remove_done_callback(len)
    finally:
        guarded.close()


async def checkReachableWithPositionEmptied(client, fake):
    fake.expect(CHECKPOINT, ack(), JPOS_REPLY)
    return await asyncio.wait_for(client.checkTargetReachable(reentrant(POS, "__float__", emptied), QUAT), 5)


async def exchangeWithoutReader(client, fake):
    client._syncReader = None
    await asyncio.wait_for(client.getRobotStatus(), 5)


async def exchangeWithReaderOfAnotherKind(client, fake):
    client._syncReader = 5  # taken as it is
    assert client._syncReader == 5
    await asyncio.wait_for(client.getRobotStatus(), 5)


async def readWithoutReader(client, fake):
    client._syncReader = None
    async with client._syncCommLock:
        await asyncio.wait_for(client._readSyncMsg(M.Msg_ACK), 5)


async def writeWithoutWriter(client, fake):
    writer, client._syncWriter = client._syncWriter, None
    try:
        async with client._syncCommLock:
            await asyncio.wait_for(client._writeSyncMsg(M.Msg_STOP()), 5)
    finally:
        client._syncWriter = writer  # for disconnect to close


async def monitorWithoutReader(client, fake):
    client._asyncReader = None
    await fake.push(asyncMsg("IMotionComplete"))
    await asyncio.wait_for(asyncio.shield(client._monitorAsyncSocketTask), 5)  # the failure is logged
    return client._monitorAsyncSocketTask.done()


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


def extendedWorkspaceWithBadTruth(client, fake):
    client._isInWorkspace = BadTruth()
    return client.isInExtendedWorkspace


def setStateEmptiedByTheRecordsSetattr(client, fake):
    class Force(M.Msg_FORCE):
        def __setattr__(self, name, value):
            state.clear()
            super().__setattr__(name, value)

    record = Force(force=1.0)
    state = {fresh("deviceName"): fresh("ARM"), fresh("force"): 2.5}
    record.__setstate__(state)
    return record.force


class Later:
    """A value to be stored that the call's keyword dict alone holds."""

    made = []

    def __init__(self):
        Later.made.append(weakref.ref(self))


def releasingFreesLater(field):
    """A field value whose release drops the keyword dict's reference to the Later value
    of `field`, still to be stored, and so frees it."""
    class Releasing:
        def __del__(self):
            later = Later.made[-1]()
            for holder in gc.get_referrers(later):
                if isinstance(holder, dict) and holder.get(field) is later:
                    holder.clear()

    return Releasing()


def secondInit(make, released, later, **others):
    """__init__ again on the record make() gives: the old value of `released` frees the value
    of `later`."""
    def run(client, fake):
        record = make()
        setattr(record, released, releasingFreesLater(later))
        record.__init__(**{released: 1, later: Later(), **others})
        return type(getattr(record, later)).__name__

    return run


class SparseRegs(M.RobotRegs):
    """Lists two members; reading the first empties the list that str() walks."""

    second = 2

    def __dir__(self):
        return [fresh("first"), "second"]

    @property
    def first(self):
        for holder in gc.get_referrers("second"):
            if isinstance(holder, list) and holder == ["first", "second"]:
                holder.clear()
        return 1


def strOfRegsWhoseMemberEmptiesTheList(client, fake):
    return str(SparseRegs(0))


def droppedOnLookup(client, field, name, fallback, *, keep=0, base=object, replacement=None):
    """An object for the client's `field` (nothing else holds it) whose attribute `name`,
    looked up more than `keep` times, first sets the field to `replacement` and fails, so
    that __getattr__ gives `fallback` on an object freed by then unless the caller holds it."""
    looks = []

    def lookup(self):
        looks.append(name)
        if len(looks) > keep:
            setattr(client, field, replacement)
        raise AttributeError(name)

    def fallBack(self, attr):
        if attr == name:
            return fallback
        raise AttributeError(attr)

    return type("Dropping", (base,), {name: property(lookup), "__getattr__": fallBack})()


async def exchangeWithReaderDroppedByItsBuffer(client, fake):
    client._syncReader = droppedOnLookup(client, "_syncReader", "_buffer", b"")
    await asyncio.wait_for(client.getRobotStatus(), 5)


class Transport:
    def abort(self):
        pass


async def closeWithWriterDroppedByItsTransport(client, fake):
    writer = client._syncWriter
    try:
        # The first look is the field's own, when it is set.
        client._syncWriter = droppedOnLookup(client, "_syncWriter", "transport", Transport(), keep=1)
        client._syncReader.feed_data(b"xx")  # unasked: the exchange closes the channel
        await asyncio.wait_for(client.getRobotStatus(), 5)
    finally:
        client._syncWriter = writer


async def timeLimitWithReaderDroppedBySetException(client, fake):
    pending = asyncio.get_running_loop().create_future()

    class Reader:
        _buffer = b""

        def at_eof(self):
            return False

        def readexactly(self, n):
            return pending  # which holds no reference to the reader

    fake.expect(GET_ROBOTREGS)  # never answered
    client._syncReader = droppedOnLookup(client, "_syncReader", "set_exception", pending.set_exception, base=Reader)
    limit = TavikClient.exchangeTimeout
    TavikClient.exchangeTimeout = 0.05
    try:
        await asyncio.wait_for(client.getRobotStatus(), 5)
    finally:
        TavikClient.exchangeTimeout = limit


async def disconnectWithMonitorTaskDroppedByItsCancel(client, fake):
    monitor = client._monitorAsyncSocketTask
    client._monitorAsyncSocketTask = droppedOnLookup(client, "_monitorAsyncSocketTask", "cancel", monitor.cancel)
    await asyncio.wait_for(client.disconnect(), 5)
    return client.isConnected, monitor.cancelling()


async def statusWithSignalDroppedByItsEmit(client, fake):
    client.sigContactChanged = droppedOnLookup(client, "sigContactChanged", "emit", lambda: None,
                                               replacement=Signal())
    await asyncio.wait_for(client._processLatestStatusReg(M.RobotRegs(regs("waitingForResume", "coilContactStatus")),
                                                          False), 5)
    return client.isInContact


class Raises:
    """An expected error: its class, or the name of the client's nested error class."""

    def __init__(self, error, match=None):
        self.error, self.match = error, match


# (case, expected): case(client, fake) runs with a connected client; expected is what it
# raises or the value it returns.
CASES = [
    pytest.param(packWithPosition("__float__", emptied), toolBytes((1.0, 2.0, 3.0)),
                 id="list emptied by an item's __float__"),
    pytest.param(packWithPosition("__float__", grown), toolBytes((1.0, 2.0, 3.0)),
                 id="list grown by an item's __float__"),
    pytest.param(packWithPosition("__index__", emptied, (1, 2**70, 3**50)), toolBytes((1, 2**70, 3**50)),
                 id="list emptied by an item's __index__"),
    pytest.param(checkReachableWithPositionEmptied, True, id="checkTargetReachable, position emptied"),
    pytest.param(unpackFromMappingWhoseKeyEmptiesIt,
                 Raises(TypeError, "multiple values for keyword argument 'headerVersion'"),
                 id="mapping emptied by its key's __eq__"),
    pytest.param(unpackFromMappingWhoseKeyEmptiesItAndItsCopy,
                 Raises(TypeError, "multiple values for keyword argument 'headerVersion'"),
                 id="mapping and its pairs emptied by its key's __eq__"),
    pytest.param(unpackWithHeaderReplacedByItsType, "NONE", id="header fields replaced by its type's __eq__"),
    pytest.param(unpackWithClassTypeDroppedByTheHeaderType, 1, id="class type dropped by the header type's __eq__"),
    pytest.param(disconnectWhileASlotsEqualityConnects, Raises(ValueError, "not connected"),
                 id="signal slots grown by a slot's __eq__"),
    pytest.param(removeCallbackWhileACallbackRemovesOthers, 0, id="callbacks removed by a callback's __eq__"),
    pytest.param(setStateEmptiedByTheRecordsSetattr, 2.5, id="__setstate__ state emptied by a field's setting"),
    pytest.param(secondInit(lambda: M.Msg_Header("ACK", 1, 0.0, "ARM", 0), "type", "timestamp", deviceName="ARM",
                            headerVersion=1, bodyLength=0), "Later",
                 id="header __init__ again, a later value freed by a field's old value"),
    pytest.param(secondInit(lambda: M.Msg_FORCE(force=1.0), "headerVersion", "force"), "Later",
                 id="message __init__ again, a later value freed by a field's old value"),
    pytest.param(strOfRegsWhoseMemberEmptiesTheList, "first: 1\nsecond: 2\n",
                 id="RobotRegs str(), members emptied by a property"),
    pytest.param(exchangeWithReaderDroppedByItsBuffer, Raises(AttributeError, "at_eof"),
                 id="exchange, _syncReader dropped by its _buffer"),
    pytest.param(closeWithWriterDroppedByItsTransport, Raises(ConnectionError, "2 bytes arrived unasked before GET"),
                 id="channel closed, _syncWriter dropped by its transport"),
    pytest.param(timeLimitWithReaderDroppedBySetException, Raises(TimeoutError, "No ACK to GET within 0.05 seconds"),
                 id="time limit, _syncReader dropped by its set_exception"),
    pytest.param(disconnectWithMonitorTaskDroppedByItsCancel, (False, 1),
                 id="disconnect, _monitorAsyncSocketTask dropped by its cancel"),
    pytest.param(statusWithSignalDroppedByItsEmit, True, id="status change, signal dropped by its emit"),
    pytest.param(exchangeWithoutReader, Raises("NotConnectedError"), id="exchange, _syncReader None"),
    pytest.param(exchangeWithReaderOfAnotherKind, Raises(AttributeError, "at_eof"), id="exchange, _syncReader 5"),
    pytest.param(readWithoutReader, Raises(AttributeError, "readexactly"), id="_readSyncMsg, _syncReader None"),
    pytest.param(writeWithoutWriter, Raises(AttributeError, "transport"), id="_writeSyncMsg, _syncWriter None"),
    pytest.param(monitorWithoutReader, True, id="event monitor, _asyncReader None"),
    pytest.param(extendedWorkspaceWithBadTruth, Raises(ZeroDivisionError, "no truth"),
                 id="_isInWorkspace whose __bool__ raises"),
]


async def run(case, client, fake):
    result = case(client, fake)
    return await result if asyncio.iscoroutine(result) else result


@pytest.mark.asyncio
@pytest.mark.parametrize("case, expected", CASES)
async def test_reentrant_value_or_wrong_kind(fake, client, case, expected):
    if isinstance(expected, Raises):
        error = getattr(client, expected.error) if isinstance(expected.error, str) else expected.error
        with pytest.raises(error, match=expected.match):
            await run(case, client, fake)
    else:
        assert await run(case, client, fake) == expected
    assert fake.unexpected == []
