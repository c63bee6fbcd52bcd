"""The client's watchdog feeds on across many connect/session/disconnect cycles."""

import asyncio
import atexit
import logging

import pytest

from conftest import releaseClient
from TavikClient import TavikClient

PERIOD = 0.2  # the watchdog period: the client feeds every 0.1 s
CYCLING = 30 * PERIOD  # long enough for many feeds to meet a disconnect under way
ARGS = ["--watchdog-period", str(PERIOD), "--log-level", "warn"]


@pytest.mark.asyncio
@pytest.mark.timeout(60)
async def test_the_watchdog_survives_disconnects_racing_its_feeds(start_sim, caplog, monkeypatch):
    monkeypatch.setattr(TavikClient, "exchangeTimeout", 1.0, raising=False)
    sim = start_sim(*ARGS)
    c = TavikClient(syncPort=sim.command_port, asyncPort=sim.event_port, doAutoHandshake=True)
    atexit.unregister(c._cleanup)
    watchdog = c._autoFeedWatchdogTask
    try:
        await asyncio.wait_for(c.connectedEvent.wait(), 5)
        loop = asyncio.get_running_loop()
        end = loop.time() + CYCLING
        while loop.time() < end:
            await asyncio.wait_for(c.startSession(), 5)
            await asyncio.wait_for(c.disconnect(), 5)
            await asyncio.wait_for(c.connect(), 5)
            assert not watchdog.done(), watchdog
        await asyncio.wait_for(c.startSession(), 5)
        triggered = []
        c.sigWatchdogTriggered.connect(lambda: triggered.append(True))
        await asyncio.sleep(10 * PERIOD)
        assert c.controlIsLocked and triggered == [] and not watchdog.done()
        assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []
    finally:
        await releaseClient(c)
