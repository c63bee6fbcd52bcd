"""A host that ends (main() returns, or Ctrl-C) while an exchange waits on a silent controller."""
import asyncio
import os
import signal
import time

import pytest

from conftest import eachLoop, loopName, runPython
from fakes import GET_ROBOTREGS, ack, robotRegs
from hostile import slow

pytestmark = pytest.mark.timeout(30)
event_loop = eachLoop()

# Connects, then leaves a status poll waiting for an answer that never comes: given up
# after 0.2 s ("return": main() then returns) or awaited until Ctrl-C ("interrupt").
CHILD = """
import asyncio, signal, sys, time
from TavikClient import TavikClient

# Started with SIGINT ignored (a test run in the background of a shell), Python installs no handler.
signal.signal(signal.SIGINT, signal.default_int_handler)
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


# A host whose main() returns, on each way a host may end its loop, while the client still has
# an exchange out: a poll given up by its caller, waiting for an answer that never comes
# ("silent"), or the poll a task of the host keeps making ("polling", ended at a random point).
# The client's log goes to stdout: what reaches stderr is what Python or asyncio report.
LAST_SWEEP_CHILD = """
import asyncio, gc, logging, random, sys, time
from TavikClient import TavikClient

syncPort, asyncPort, loopName, limit, ending, host = sys.argv[1:7]
log = logging.getLogger("TavikClient.TavikClient")
log.addHandler(logging.StreamHandler(sys.stdout))
log.propagate = False
if limit == "None":
    TavikClient.exchangeTimeout = None
if loopName == "uvloop":
    import uvloop
    newLoop = uvloop.new_event_loop
else:
    newLoop = asyncio.new_event_loop

async def main():
    c = TavikClient(syncPort=int(syncPort), asyncPort=int(asyncPort), doAutoFeedWatchdog=False,
                    doAutoHandshake=False)
    await asyncio.wait_for(c.connectedEvent.wait(), 5)
    if host == "silent":
        try:
            await asyncio.wait_for(c.getRobotStatus(), 0.2)
        except TimeoutError:
            pass
    else:
        async def poll():
            while True:
                await c.getRobotStatus()
        main.poller = asyncio.create_task(poll())
        await asyncio.sleep(random.uniform(0.01, 0.05))
    print("main returned", flush=True)
    global returned
    returned = time.monotonic()

def end():
    if ending == "asyncio.run":
        if loopName == "uvloop":
            asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
        asyncio.run(main())
    elif ending == "Runner":
        with asyncio.Runner(loop_factory=newLoop) as runner:
            runner.run(main())
    else:  # the host's own loop
        loop = newLoop()
        loop.run_until_complete(main())
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()
    print(f"exit after {time.monotonic() - returned:.3f}", flush=True)

# A polling host ends many times in one program: each time at another point of an exchange.
for _ in range(20 if host == "polling" else 1):
    end()
    gc.collect()  # what was left pending on a closed loop is reported now
"""


async def runLastSweepChild(fake, limit, ending, host):
    code, out, err = await runPython(LAST_SWEEP_CHILD, str(fake.syncPort), str(fake.asyncPort), loopName(), limit,
                                     ending, host)
    return code, out.decode().splitlines(), err.decode()


ENDINGS = ["asyncio.run", "Runner", "own loop"]


def exitLines(out):
    return [line for line in out if line.startswith("exit after ")]


@pytest.mark.asyncio
@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("limit", ["10.0", "None"])
async def test_nothing_of_the_client_outlives_the_loops_last_sweep(fake, limit, ending):
    code, out, err = await runLastSweepChild(fake, limit, ending, "silent")
    assert (code, err) == (0, ""), err
    assert fake.requests == [GET_ROBOTREGS]
    # Closed with its reason while the loop still ran, and the program ends at once.
    closed = "Command channel closed: the exchange's task was cancelled before its answer came"
    (exit,) = exitLines(out)
    assert out.index("main returned") < out.index(closed) < out.index(exit)
    assert float(exit.split()[-1]) < LIMIT


@pytest.mark.asyncio
@pytest.mark.parametrize("ending", ["asyncio.run", "Runner"])  # which cancel the host's poller
async def test_a_host_that_keeps_polling_ends_at_any_point_without_a_report(hostileFake, ending):
    hostileFake.on(GET_ROBOTREGS, slow(0.02, ack(), robotRegs(0)))  # an exchange is mostly out
    code, out, err = await runLastSweepChild(hostileFake, "None", ending, "polling")
    assert (code, err) == (0, ""), err
    exits = [float(line.split()[-1]) for line in exitLines(out)]
    assert len(exits) == 20 and max(exits) < LIMIT
