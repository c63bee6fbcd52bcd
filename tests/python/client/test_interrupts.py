"""KeyboardInterrupt met inside the client leaves the loop's run, as asyncio lets it leave a task."""
import asyncio
import os
import time

import pytest

from conftest import eachLoop, loopName
from fakes import END_SESSION, GET_ROBOTREGS, ack, robotRegs

pytestmark = pytest.mark.timeout(30)
event_loop = eachLoop()

# What every child shares: a connected client on the chosen loop.
PRELUDE = """
import asyncio, logging, sys
from TavikClient import TavikClient

if sys.argv[3] == "uvloop":
    import uvloop
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)

async def connected():
    c = TavikClient(syncPort=int(sys.argv[1]), asyncPort=int(sys.argv[2]), doAutoFeedWatchdog=False,
                    doAutoHandshake=False)
    await asyncio.wait_for(c.connectedEvent.wait(), 5)
    return c

c = loop.run_until_complete(connected())

# Runs the loop until `task` is done: "interrupted" when KeyboardInterrupt left a run and ended the task.
def interruptedRuns(task):
    interrupts = 0
    while not task.done():
        try:
            loop.run_until_complete(task)
        except KeyboardInterrupt:
            interrupts += 1
    return "interrupted" if interrupts and isinstance(task.exception(), KeyboardInterrupt) else "not interrupted"
"""

# A KeyboardInterrupt at the first line of the command lock's release (where a SIGINT lands
# under run_until_complete): it ends the loop's run, and the lock is free for the next poll.
AT_THE_LOCK_RELEASE = PRELUDE + """
lock = c._syncCommLock
release = type(lock).release.__code__

def interruptRelease(frame, event, arg):
    if event == "call" and frame.f_code is release and frame.f_locals.get("self") is lock:
        sys.settrace(None)
        raise KeyboardInterrupt
    return None

poll = loop.create_task(c.getRobotStatus())
sys.settrace(interruptRelease)
ended = interruptedRuns(poll)
sys.settrace(None)
print(ended)
print("held" if lock.locked() else "free")
print("next poll", loop.run_until_complete(asyncio.wait_for(c.getRobotStatus(), 2)).waitingForResume)
loop.run_until_complete(c.disconnect())
loop.close()
"""

# A logging filter that raises KeyboardInterrupt as the client reads the header of a reply.
ON_REPLY = """
class InterruptOnReply(logging.Filter):
    def filter(self, record):
        if record.getMessage() == "Received header for message of type ROBOTREGS":
            raise KeyboardInterrupt
        return True

log = logging.getLogger("TavikClient.TavikClient")
log.setLevel(logging.DEBUG)
log.addFilter(InterruptOnReply())
"""

# A KeyboardInterrupt raised by a logging filter while an exchange whose caller was cancelled
# reads its reply: asyncio.run() ends with it instead of returning.
IN_A_SECTION_ITS_CALLER_LEFT = PRELUDE + ON_REPLY + """
async def main():
    caller = asyncio.create_task(c.getRobotStatus())
    await asyncio.sleep(0.1)  # the request is out
    caller.cancel()
    try:
        await caller
    except asyncio.CancelledError:
        print("caller cancelled", flush=True)
    await asyncio.sleep(5)

try:
    loop.run_until_complete(main())
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
"""

# A KeyboardInterrupt while disconnect() waits for the command channel to close, on a client that
# holds a session (disconnect and connect end it first where they can), its channel lost or open:
# the next disconnect finishes the close, and connect starts a new channel.
AT_THE_WAIT_FOR_THE_CLOSE = PRELUDE + """
c.controlLockedEvent.set()
if sys.argv[4] == "lost":
    print("connected", flush=True)  # the controller closes the channel now
    while not c._syncReader.at_eof():
        loop.run_until_complete(asyncio.sleep(0.01))
    try:
        loop.run_until_complete(c.getRobotStatus())
    except ConnectionError:
        pass
writer = c._syncWriter

async def interruptedWait():
    del writer.wait_closed  # once
    await asyncio.sleep(0)
    raise KeyboardInterrupt

writer.wait_closed = interruptedWait
print(interruptedRuns(loop.create_task(c.disconnect())))
loop.run_until_complete(asyncio.wait_for(c.disconnect(), 2))
print("disconnected", c.isConnected, writer.is_closing())
loop.run_until_complete(asyncio.wait_for(c.connect(), 2))
print("connected", c.isConnected, c._syncWriter is not writer)
print("polled", loop.run_until_complete(asyncio.wait_for(c.getRobotStatus(), 2)).waitingForResume)
loop.run_until_complete(c.disconnect())
loop.close()
"""


async def runChild(fake, program, *args, afterLine=None, then=None):
    child = await asyncio.create_subprocess_exec(
        "/usr/bin/python3", "-W", "ignore:pybind11-bound class:FutureWarning", "-c", program,
        str(fake.syncPort), str(fake.asyncPort), loopName(), *args,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=dict(os.environ))
    try:
        lines = []
        if afterLine:
            line = await asyncio.wait_for(child.stdout.readline(), 10)
            lines.append(line)
            assert line.strip() == afterLine
            then()
        out, err = await asyncio.wait_for(child.communicate(), 10)
    finally:
        if child.returncode is None:
            child.kill()
            await child.wait()
    return b"".join(lines) + out, err


@pytest.mark.asyncio
async def test_an_interrupt_at_the_lock_release_leaves_the_run_and_frees_the_lock(fake):
    fake.answerPolls(0)
    out, err = await runChild(fake, AT_THE_LOCK_RELEASE)
    assert out.decode().splitlines() == ["interrupted", "free", "next poll False"], err.decode()
    assert err == b""


@pytest.mark.asyncio
async def test_an_interrupt_in_a_section_its_caller_left_leaves_the_run(fake):
    fake.expect(GET_ROBOTREGS)  # the answer comes once the caller has gone
    start = time.monotonic()
    out, err = await runChild(fake, IN_A_SECTION_ITS_CALLER_LEFT, afterLine=b"caller cancelled",
                              then=lambda: fake.writeRaw(ack() + robotRegs(0)))
    assert out.decode().splitlines() == ["caller cancelled", "interrupted"], err.decode()
    assert time.monotonic() - start < 5  # not after main()'s own end
    assert b"Exception ignored" not in err


# Each: an interrupt where the client meets it, then a clean-up run on the same loop. The
# interrupt leaves the run it was raised in, once; the clean-up runs to its end; nothing is
# written off or reported as never retrieved.
CLEAN_UP = """
print("cleaned up" if loop.run_until_complete(asyncio.wait_for(c.disconnect(), 5)) is None else "?")
import gc
del poll
gc.collect()
loop.close()
"""

# A logging filter raises it while the poll, whose caller waits, reads its reply.
IN_A_SECTION_ITS_CALLER_WAITS_FOR = PRELUDE + ON_REPLY + """poll = loop.create_task(c.getRobotStatus())
try:
    loop.run_until_complete(poll)
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
print("poll", type(poll.exception()).__name__ if poll.done() else "pending")
log.removeFilter(log.filters[0])
""" + CLEAN_UP

# At the lock's release, and at its retry an unrelated coroutine is released (what a
# collection or a __del__ may do there): the interrupt stays with the poll.
AT_THE_RELEASE_WITH_AN_UNRELATED_FRAME_RELEASED = PRELUDE + """
lock = c._syncCommLock
release = type(lock).release.__code__
import warnings
warnings.simplefilter("ignore", RuntimeWarning)
unrelated = [c.getRobotStatus()]  # never awaited
calls = []

def interruptRelease(frame, event, arg):
    if event == "call" and frame.f_code is release and frame.f_locals.get("self") is lock:
        calls.append(1)
        if len(calls) == 1:
            raise KeyboardInterrupt
        sys.settrace(None)
        unrelated.clear()
    return None

poll = loop.create_task(c.getRobotStatus())
sys.settrace(interruptRelease)
try:
    loop.run_until_complete(poll)
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
sys.settrace(None)
print("poll", type(poll.exception()).__name__ if poll.done() else "pending")
""" + CLEAN_UP

# In the loop's create_task() for the poll's section, after the task was made: the
# registry's WeakSet.add raises it.
IN_CREATE_TASK_AFTER_THE_TASK_WAS_MADE = PRELUDE + """
import weakref
add = weakref.WeakSet.add
armed = []

def interruptingAdd(self, item):
    add(self, item)
    if armed and isinstance(item, asyncio.Task):
        armed.clear()
        raise KeyboardInterrupt

weakref.WeakSet.add = interruptingAdd
poll = loop.create_task(c.getRobotStatus())
armed.append(1)
try:
    loop.run_until_complete(poll)
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
weakref.WeakSet.add = add
print("poll", type(poll.exception()).__name__ if poll.done() else "pending")
""" + CLEAN_UP

INTERRUPTED_THEN_CLEANED_UP = {
    "in a section its caller waits for": IN_A_SECTION_ITS_CALLER_WAITS_FOR,
    "at the release, an unrelated frame released": AT_THE_RELEASE_WITH_AN_UNRELATED_FRAME_RELEASED,
    "in create_task after the task was made": IN_CREATE_TASK_AFTER_THE_TASK_WAS_MADE,
}


@pytest.mark.asyncio
@pytest.mark.parametrize("where", list(INTERRUPTED_THEN_CLEANED_UP))
async def test_an_interrupt_leaves_its_own_run_once_and_the_clean_up_runs_to_its_end(fake, where):
    fake.answerPolls(0)
    out, err = await runChild(fake, INTERRUPTED_THEN_CLEANED_UP[where])
    assert out.decode().splitlines() == ["interrupted", "poll KeyboardInterrupt", "cleaned up"], err.decode()
    # What may be said: the client's own warning that the channel closed because of it.
    assert err in (b"", b"Command channel closed: KeyboardInterrupt\n"), err.decode()


@pytest.mark.asyncio
@pytest.mark.parametrize("channel", ["lost", "open"])
async def test_an_interrupt_at_disconnects_wait_for_the_close_is_finished_by_the_next_disconnect(fake, channel):
    fake.answerPolls(0)
    fake.on(END_SESSION, ack())
    out, err = await runChild(fake, AT_THE_WAIT_FOR_THE_CLOSE, channel,
                              afterLine=b"connected" if channel == "lost" else None,
                              then=lambda: fake.syncWriter.close())
    lines = out.decode().splitlines()[1 if channel == "lost" else 0:]
    assert lines == ["interrupted", "disconnected False True", "connected True True", "polled False"], err.decode()
    assert fake.syncConnections == 2 and fake.unexpected == []
