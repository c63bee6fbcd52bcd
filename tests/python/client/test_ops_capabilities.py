"""Capability and parameter-list queries."""
import asyncio
import logging

import pytest

from fakes import ack, frame
from test_ops_common import info


def record(name: str) -> bytes:
    """One 12-byte name record of a capability reply, NUL-padded."""
    raw = name.encode()
    return raw + b"\x00" * (12 - len(raw))


@pytest.fixture(autouse=True)
def infoLogs(caplog):
    caplog.set_level(logging.INFO, logger="TavikClient.TavikClient")


# operation, request type, log prefix (None: logs nothing)
LISTS = [
    ("getCapabilities", "GET_CAPABIL", None),
    ("getGettableParams", "GETREADABLE", "Gettable params for device "),
    ("getSettableParams", "GETWRITABLE", "Settable params for device "),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("op, requestType, prefix", LISTS, ids=[x[0] for x in LISTS])
@pytest.mark.parametrize("args, device, names", [
    ((), "NONE", ["JPOS", "WATCHDOGPER"]),
    (("ARM",), "ARM", []),
    (("TAVIK",), "TAVIK", ["POSITION"]),
])
async def test_list_query(fake, client, caplog, op, requestType, prefix, args, device, names):
    request_ = frame(requestType, device)  # empty body, the device in the header
    reply = frame("CAPABILITY", device, b"".join(record(n) for n in names))
    fake.expect(request_, ack(), reply)

    got = await asyncio.wait_for(getattr(client, op)(*args), 5)

    assert got == names and type(got) is list
    assert fake.requests == [request_] and fake.unexpected == []
    assert info(caplog) == ([f"{prefix}{device}:\n{names!r}"] if prefix else [])


@pytest.mark.asyncio
async def test_twelve_character_names_and_order_are_kept(fake, client):
    names = ["WELCOMENAMES", "BASE", "ABCDEFGHIJKL", "A"]
    fake.expect(frame("GET_CAPABIL", "NONE"), ack(),
                frame("CAPABILITY", "NONE", b"".join(record(n) for n in names)))
    assert await asyncio.wait_for(client.getCapabilities(), 5) == names


@pytest.mark.asyncio
@pytest.mark.parametrize("op, requestType, prefix", LISTS, ids=[x[0] for x in LISTS])
async def test_refused_list_query_logs_nothing(fake, client, caplog, op, requestType, prefix):
    fake.expect(frame(requestType, "NONE"), ack(0, "EIncompatibleState"))
    with pytest.raises(client.IncompatibleStateError):
        await asyncio.wait_for(getattr(client, op)(), 5)
    assert info(caplog) == []
