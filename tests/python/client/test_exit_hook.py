"""A host that exits while the controller reports the coil servoing: the contact-off request."""
import asyncio
import os
import time

import pytest

from conftest import eachLoop, loopName
from fakes import CONTACT_OFF, asyncMsg, regs

pytestmark = pytest.mark.timeout(30)
event_loop = eachLoop()

# Connects, waits until the controller reports contact servoing, does what `ending` says to the
# command channel, prints the wall-clock time at which main() returned, and ends the loop the
# way `ending` says.
CHILD = """
import asyncio, sys, time
from TavikClient import TavikClient

syncPort, asyncPort, loopName, ending = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]

async def main():
    c = TavikClient(syncPort=syncPort, asyncPort=asyncPort, doAutoFeedWatchdog=False, doAutoHandshake=False)
    await asyncio.wait_for(c.servoingEvent.wait(), 5)
    if ending == "disconnected":
        await c.disconnect()
    elif ending == "aborted":
        c._syncWriter.transport.abort()
    elif ending == "closed by the controller":
        while not c._syncReader.at_eof():
            await asyncio.sleep(0.01)
    print(time.time(), flush=True)

if loopName == "uvloop":
    import uvloop
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
if ending in ("own loop", "closed without its last sweep"):
    loop = asyncio.new_event_loop()
    loop.run_until_complete(main())
    if ending == "own loop":
        loop.run_until_complete(loop.shutdown_asyncgens())
    loop.close()
else:
    asyncio.run(main())
"""

NOT_SENT = "Contact-off request Msg_CONTACT(doEnable=False) not sent before deleting TavikClient: "

# How the host ends, what reaches the controller, and all that the child prints on stderr.
ENDINGS = [
    ("asyncio.run", [CONTACT_OFF], ""),
    ("own loop", [CONTACT_OFF], ""),  # run_until_complete, shutdown_asyncgens, close
    ("disconnected", [], ""),
    ("aborted", [], NOT_SENT + "the command channel is closed\n"),
    ("closed by the controller", [], NOT_SENT + "the controller closed the command channel\n"),
    ("closed without its last sweep", [], NOT_SENT + "the event loop is closed\n"),
]

LIMIT = 1.0  # seconds from main()'s end to the end of the program

# The debug build that the sanitizer run uses has pybind11 announce its old-style constructor.
QUIET_DEBUG_BUILD = ["-W", "ignore:pybind11-bound class:FutureWarning"]


@pytest.mark.asyncio
@pytest.mark.parametrize("ending, received, stderr", ENDINGS, ids=[e[0] for e in ENDINGS])
async def test_a_host_exiting_while_servoing_stops_contact_while_the_channel_can_carry_it(fake, ending, received,
                                                                                         stderr):
    fake.on(CONTACT_OFF)  # answered by nothing: the exit hook reads no acknowledgement
    child = await asyncio.create_subprocess_exec(
        "/usr/bin/python3", *QUIET_DEBUG_BUILD, "-c", CHILD, str(fake.syncPort), str(fake.asyncPort), loopName(), ending,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=dict(os.environ))
    try:
        await fake.push(asyncMsg("IContactFound", regs("contactServoingStatus", "coilContactStatus")))
        if ending == "closed by the controller":
            fake.syncWriter.close()
        out, err = await asyncio.wait_for(child.communicate(), 5.0)
        ended = time.time()
    finally:
        if child.returncode is None:
            child.kill()
            await child.wait()
    assert child.returncode == 0, err.decode()
    assert err.decode() == stderr
    assert ended - float(out) < LIMIT
    await asyncio.sleep(0.05)  # what the child wrote last reaches the fake
    assert fake.requests == received and fake.unexpected == []
