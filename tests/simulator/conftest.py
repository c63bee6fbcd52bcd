import asyncio

import pytest

from simharness import SIM, EventStream, Simulator, set_up

# Without the binary there is nothing to test; `make test-sim` builds it first.
if not SIM.exists():
    collect_ignore_glob = ["test_*.py"]

# Durations short enough to keep the run quick, long enough to order events reliably.
FAST = ["--power-time", "0.1", "--homing-time", "0.1", "--motion-time", "0.5", "--approach-time", "0.15",
        "--retract-time", "0.4", "--watchdog-period", "5", "--log-level", "warn"]


@pytest.fixture
def start_sim(tmp_path):
    started = []

    def start(*args, control=True):
        sim = Simulator(*args, log_path=tmp_path / f"sim{len(started)}.log", control=control)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(start_sim):
    return start_sim(*FAST)


@pytest.fixture
def arm(sim):
    """A command connection holding a session on a powered, homed arm, and an event stream."""
    with sim.command() as cmd, sim.events() as events:
        set_up(cmd, events)
        yield cmd, events


async def releaseClient(c):
    """Ends a client a test made against the simulator: its tasks, its session, its channels."""
    c.controlLockedEvent.clear()
    tasks = [t for t in (c._autoFeedWatchdogTask, c._initialConnectTask) if t]
    for task in tasks:
        task.cancel()
    try:
        await asyncio.wait_for(c.disconnect(), 2)
    except BaseException:
        pass
    await asyncio.wait([t for t in (*tasks, c._monitorAsyncSocketTask) if t], timeout=2)
