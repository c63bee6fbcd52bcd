"""A host that ends (main() returns, or Ctrl-C) while an exchange waits on a silent controller."""
import asyncio
import os
import signal
import time

import pytest

from conftest import eachLoop, loopName
from fakes import GET_ROBOTREGS

pytestmark = pytest.mark.timeout(30)
event_loop = eachLoop()

# Connects, then leaves a status poll waiting for an answer that never comes: given up
# after 0.2 s ("return": main() then returns) or awaited until Ctrl-C ("interrupt").
CHILD = """
import asyncio, sys, time
from TavikClient import TavikClient

TavikClient.exchangeTimeout = None

async def main():
    c = TavikClient(syncPort=int(sys.argv[1]), asyncPort=int(sys.argv[2]), doAutoFeedWatchdog=False,
                    doAutoHandshake=False)
    await asyncio.wait_for(c.connectedEvent.wait(), 5)
    if sys.argv[3] == "return":
        try:
            await asyncio.wait_for(c.getRobotStatus(), 0.2)
        except TimeoutError:
            pass
    else:
        await c.getRobotStatus()
    global returned
    returned = time.monotonic()

if sys.argv[4] == "uvloop":
    import uvloop
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
returned = None
try:
    asyncio.run(main())
finally:
    print(time.monotonic() - returned if returned else "interrupted", flush=True)
"""

LIMIT = 1.0  # seconds from main()'s end, or from Ctrl-C, to the end of the program


@pytest.mark.asyncio
@pytest.mark.parametrize("ending", ["return", "interrupt"])
async def test_a_host_ends_at_once_with_an_exchange_waiting_for_ever(fake, ending):
    child = await asyncio.create_subprocess_exec(
        "/usr/bin/python3", "-c", CHILD, str(fake.syncPort), str(fake.asyncPort), ending, loopName(),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=dict(os.environ))
    try:
        await fake.waitRequests(1)
        start = time.monotonic()
        if ending == "interrupt":
            await asyncio.sleep(0.1)
            start = time.monotonic()
            child.send_signal(signal.SIGINT)
        out, err = await asyncio.wait_for(child.communicate(), 5.0)
    finally:
        if child.returncode is None:
            child.kill()
            await child.wait()
    elapsed = time.monotonic() - start
    assert fake.requests == [GET_ROBOTREGS]
    assert b"Command channel closed: the exchange's task was cancelled before its answer came" in err
    if ending == "return":
        assert child.returncode == 0, err.decode()
        assert float(out) < LIMIT
    else:
        assert b"KeyboardInterrupt" in err and out.strip() == b"interrupted"
        assert elapsed < LIMIT
