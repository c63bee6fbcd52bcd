"""A host that exits while the controller reports the coil servoing: the contact-off request."""
import asyncio
import os
import time

import pytest

from conftest import eachLoop, loopName
from fakes import CONTACT_OFF, GET_ROBOTREGS, ack, asyncMsg, regs, robotRegs

pytestmark = pytest.mark.timeout(30)
event_loop = eachLoop()

# Connects, waits until the controller reports contact servoing, starts a task that keeps polling
# the status unless `exchange` is "none", does what `ending` says to the command channel, prints the
# wall-clock time at which main() returned, and ends the loop the way `ending` says (a daemon-thread
# host ends with its main thread while its loop still runs).
CHILD = """
import asyncio, signal, sys, threading, time
from TavikClient import TavikClient

syncPort, asyncPort, loopName, ending = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
exchange = sys.argv[5] if len(sys.argv) > 5 else "none"
signal.signal(signal.SIGINT, signal.default_int_handler)  # a background shell may ignore it
ready = threading.Event()

async def main():
    c = main.client = TavikClient(syncPort=syncPort, asyncPort=asyncPort, doAutoFeedWatchdog=False,
                                  doAutoHandshake=False)
    await asyncio.wait_for(c.servoingEvent.wait(), 5)
    if exchange != "none":
        async def poll():
            while True:
                await c.getRobotStatus()
        main.poller = asyncio.create_task(poll())
        await asyncio.sleep(0.1)  # a request is out
    if ending == "Ctrl-C":
        signal.raise_signal(signal.SIGINT)
        await asyncio.sleep(5)
    elif ending == "daemon thread":
        ready.set()
        await asyncio.sleep(30)
    elif ending == "disconnected":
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
elif ending == "own loop, polled after":  # the host polls once more after the loop's last sweep
    loop = asyncio.new_event_loop()
    loop.run_until_complete(main())
    loop.run_until_complete(loop.shutdown_asyncgens())
    try:
        loop.run_until_complete(asyncio.wait_for(main.client.getRobotStatus(), 2))
    except ConnectionError as e:
        print("then:", e, flush=True)
    loop.close()
elif ending == "Ctrl-C":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
elif ending.startswith("Runner"):
    runner = asyncio.Runner()
    runner.run(main())
    if ending == "Runner closed":
        runner.close()
elif ending == "daemon thread":  # a GUI host's pattern: the program ends with its main thread
    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    ready.wait(10)
else:
    asyncio.run(main())
"""

SERVOING = regs("contactServoingStatus", "coilContactStatus")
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


async def runChild(fake, ending, exchange="none"):
    """Runs CHILD on the running loop's kind, the coil servoing: its exit status, stdout, stderr and end."""
    child = await asyncio.create_subprocess_exec(
        "/usr/bin/python3", *QUIET_DEBUG_BUILD, "-c", CHILD, str(fake.syncPort), str(fake.asyncPort), loopName(), ending,
        exchange, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env=dict(os.environ))
    try:
        await fake.push(asyncMsg("IContactFound", SERVOING))
        if ending == "closed by the controller":
            fake.syncWriter.close()
        out, err = await asyncio.wait_for(child.communicate(), 5.0)
        ended = time.time()
    finally:
        if child.returncode is None:
            child.kill()
            await child.wait()
    return child.returncode, out.decode(), err.decode(), ended


@pytest.mark.asyncio
@pytest.mark.parametrize("ending, received, stderr", ENDINGS, ids=[e[0] for e in ENDINGS])
async def test_a_host_exiting_while_servoing_stops_contact_while_the_channel_can_carry_it(fake, ending, received,
                                                                                         stderr):
    fake.on(CONTACT_OFF)  # answered by nothing: the exit hook reads no acknowledgement
    code, out, err, ended = await runChild(fake, ending)
    assert code == 0, err
    assert err == stderr
    assert ended - float(out) < LIMIT
    await asyncio.sleep(0.05)  # what the child wrote last reaches the fake
    assert fake.requests == received and fake.unexpected == []


# Each way a host's loop may end while the coil servoes, with no exchange out, or with a task of the
# host polling the status: the controller never answering ("poll out": the run's end cancels the
# exchange's own task while it waits), or answering ("polling": it ends at any point of one).
LOOP_ENDINGS = ["asyncio.run", "Ctrl-C", "Runner closed", "own loop", "Runner never closed", "daemon thread"]
# The controller's answers to a poll, and how many polls it sees.
EXCHANGES = {
    "none": ([], range(0, 1)),
    "poll out": ([], range(1, 2)),
    "polling": ([ack(), robotRegs(SERVOING)], range(1, 10**6)),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("exchange", list(EXCHANGES))
@pytest.mark.parametrize("ending", LOOP_ENDINGS)
async def test_the_contact_off_reaches_the_controller_at_every_ending_or_a_warning_says_why(fake, ending, exchange):
    answers, pollsSeen = EXCHANGES[exchange]
    fake.on(GET_ROBOTREGS, *answers)
    fake.on(CONTACT_OFF)
    code, out, err, _ = await runChild(fake, ending, exchange)
    # uvloop writes a transport's bytes in a pass of its loop, which a Runner never closed does not make.
    queued = ending == "Runner never closed" and loopName() == "uvloop"
    if ending != "daemon thread":  # the exit status of a daemon-thread host is tested elsewhere
        assert code == 0, err
    assert [line for line in err.splitlines() if NOT_SENT in line] == (
        [NOT_SENT + "the request is still queued in the transport"] if queued else [])
    await asyncio.sleep(0.05)  # what the child wrote last reaches the fake
    # A host's poll may go on after it, where the host's task outlives the client's.
    assert [r for r in fake.requests if r != GET_ROBOTREGS] == [CONTACT_OFF] * (not queued)
    assert fake.requests.count(GET_ROBOTREGS) in pollsSeen
    assert fake.unexpected == []


@pytest.mark.asyncio
async def test_no_exchange_reads_on_after_the_contact_off_of_the_loops_end(fake):
    fake.on(GET_ROBOTREGS, ack(), robotRegs(SERVOING))
    fake.on(CONTACT_OFF, ack())  # an acknowledgement that no exchange of the host may take for its own
    code, out, err, _ = await runChild(fake, "own loop, polled after")
    assert code == 0, err
    assert out.splitlines()[-1] == ("then: Command channel closed: the contact-off request was written at the "
                                    "loop's end, outside any exchange"), err
    assert fake.requests.count(CONTACT_OFF) == 1
