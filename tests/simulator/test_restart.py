"""A client holding a session gets it back after the controller was killed and restarted."""

import asyncio
import atexit
import logging
import signal

import pytest

from conftest import releaseClient
from TavikClient import TavikClient

PERIOD = 0.5  # the watchdog period: short, so that five of them pass quickly
ARGS = ["--power-time", "0.1", "--homing-time", "0.1", "--watchdog-period", str(PERIOD), "--log-level", "warn"]
PAUSED = "Watchdog feeding paused until the next connect: "


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "TavikClient.TavikClient"
            and r.levelno == logging.WARNING]


async def until(predicate, limit):
    for _ in range(int(limit / 0.01)):
        if predicate():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("condition not reached")


@pytest.mark.asyncio
@pytest.mark.timeout(30)
async def test_session_is_held_again_after_the_controller_restarts(start_sim, caplog, monkeypatch):
    monkeypatch.setattr(TavikClient, "exchangeTimeout", 1.0, raising=False)
    sim = start_sim(*ARGS)
    ports = ["--command-port", str(sim.command_port), "--event-port", str(sim.event_port)]
    c = TavikClient(syncPort=sim.command_port, asyncPort=sim.event_port, doAutoHandshake=True)
    atexit.unregister(c._cleanup)
    watchdog = c._autoFeedWatchdogTask
    try:
        await asyncio.wait_for(c.connectedEvent.wait(), 5)
        await asyncio.wait_for(c.startSession(), 5)
        assert c.controlIsLocked

        sim.stop(signal.SIGKILL)
        start_sim(*ARGS, *ports)
        # A feed meets the dead channel.
        await until(lambda: watchdog.done() or any(m.startswith(PAUSED) for m in warnings(caplog)), 5)
        assert not watchdog.done()

        await asyncio.wait_for(c.disconnect(), 5)
        await asyncio.wait_for(c.connect(), 5)
        await asyncio.wait_for(c.startSession(), 5)
        triggered = []
        c.sigWatchdogTriggered.connect(lambda: triggered.append(True))
        await asyncio.sleep(5 * PERIOD)
        assert c.controlIsLocked and triggered == []
        assert "Watchdog triggered" not in warnings(caplog) and not watchdog.done()
    finally:
        await releaseClient(c)
