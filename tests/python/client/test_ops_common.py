"""Helpers shared by the operation tests (no tests of its own)."""
import asyncio
import logging

from fakes import ack, frame, getRequest

LOGGER = "TavikClient.TavikClient"

# A query that every test may use as a probe: its request is the only one on the wire.
PROBE_REQUEST = getRequest("SENSITIVITY", "ARM")
PROBE_REPLY = frame("SENSITIVITY", "ARM", bytes.fromhex("3fe8000000000000"))  # 0.75


def logLines(caplog, level=None):
    """The client logger's messages, in order (optionally only those of one level)."""
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


async def assertNothingSent(fake, client):
    """Proves that nothing went out before: a probe query must be the first request."""
    fake.expect(PROBE_REQUEST, ack(), PROBE_REPLY)
    assert await asyncio.wait_for(client.getSensitivity(), 5) == 0.75
    assert fake.requests == [PROBE_REQUEST]
    assert fake.unexpected == []


class SignalLog:
    """Connects to change signals and records which fired, optionally with a snapshot."""

    def __init__(self, client, *names, snapshot=None):
        self.fired = []
        for name in names:
            getattr(client, name).connect(self._listener(name, snapshot))

    def _listener(self, name, snapshot):
        def listener():
            self.fired.append((name, snapshot()) if snapshot else name)
        return listener


def info(caplog):
    return logLines(caplog, logging.INFO)
