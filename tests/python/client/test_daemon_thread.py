"""A host whose loop runs in a daemon thread, and whose program ends while the client polls."""
import pytest

from conftest import eachLoop, loopName, runPython

pytestmark = pytest.mark.timeout(120)
event_loop = eachLoop()

# The GUI pattern: the main thread starts the loop in a daemon thread and ends soon after. At
# finalisation CPython ends the daemon thread with pthread_exit where it next takes the GIL: often
# inside the client's own code, which releases it to write a request or a line of its debug log.
CHILD = """
import asyncio, logging, sys, threading, time
from TavikClient import TavikClient

syncPort, asyncPort, loopName = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
polls = 0

async def main():
    global polls
    c = TavikClient(syncPort=syncPort, asyncPort=asyncPort, doAutoFeedWatchdog=False, doAutoHandshake=False)
    log = logging.getLogger("TavikClient.TavikClient")
    log.setLevel(logging.DEBUG)
    log.addHandler(logging.StreamHandler(sys.stdout))
    log.propagate = False
    await asyncio.wait_for(c.connectedEvent.wait(), 5)
    connected.set()
    while True:
        await c.getRobotStatus()
        polls += 1

def run():
    if loopName == "uvloop":
        import uvloop
        asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
    asyncio.run(main())

connected = threading.Event()
threading.Thread(target=run, daemon=True).start()
connected.wait(5)
time.sleep(0.2)
sys.stdout.write(f"polled {polls}\\n")
"""

RUNS = 10  # where the thread ends is a matter of chance: a faulty client aborts about every other run


@pytest.mark.asyncio
async def test_the_program_ends_cleanly_when_the_interpreter_ends_the_loops_daemon_thread(fake):
    fake.answerPolls(0)
    for _ in range(RUNS):
        code, out, err = await runPython(CHILD, str(fake.syncPort), str(fake.asyncPort), loopName())
        polled = [int(line.split()[1]) for line in out.decode().splitlines() if line.startswith("polled ")]
        assert (code, err.decode()) == (0, "")
        assert polled and polled[0] > 0


# The thread ends inside Python code that a C++ coroutine awaits while it holds a lock: the
# unwind destroys the lock's guard without the GIL, which must then leave the lock alone.
HOLDING_A_LOCK = """
import asyncio, sys, threading, time
from tavik_testing import aio_testmod as m

started = threading.Event()

async def spin():
    started.set()
    while True:  # pure Python: the main thread takes the GIL from it at every switch interval
        pass

def run():
    if sys.argv[1] == "uvloop":
        import uvloop
        asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
    asyncio.run(m.under_lock(asyncio.Lock(), spin()))

threading.Thread(target=run, daemon=True).start()
started.wait(5)
time.sleep(0.05)
"""


@pytest.mark.asyncio
async def test_a_lock_held_where_the_interpreter_ends_the_thread_is_left_alone(event_loop):
    for _ in range(RUNS):
        code, out, err = await runPython(HOLDING_A_LOCK, loopName())
        # CPython itself may say that it could not close the coroutine the ended thread ran.
        assert code == 0 and b"Fatal" not in err and b"terminate" not in err, err.decode()
