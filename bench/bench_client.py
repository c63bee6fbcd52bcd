"""Time per status poll of the client against the floor of a bare asyncio streams loop.

One run, one minimal fake controller (an asyncio server in the same process that
answers every request with an acknowledgement and a status-register reply).
The client polls with getRobotStatus() (handshake and watchdog off, so one poll
is one request, one acknowledgement and one reply); the floor exchanges the very
same bytes with asyncio streams in plain Python, reading header first as the
client does. Rounds alternate between the two; the best round of each counts.

    PYTHONPATH=python /usr/bin/python3 bench/bench_client.py [polls-per-round] [rounds]
        [--loop {asyncio,uvloop}] [--quick]

--loop picks the event loop both run on; --quick makes a short run, to see that it runs.
"""
import argparse
import asyncio
import logging
import struct
import time

from TavikClient import TavikClient

HEADER = struct.Struct(">H12s20sIIQQ")
POLY = 0x42F0E1EBA9EA3693


def crc64(data):
    crc = 0
    for byte in data:
        crc ^= byte << 56
        for _ in range(8):
            crc = ((crc << 1) ^ POLY) & ((1 << 64) - 1) if crc & (1 << 63) else (crc << 1) & ((1 << 64) - 1)
    return crc


def frame(msgType, device, body):
    return HEADER.pack(1, msgType.encode(), device.encode(), 0, 0, len(body), crc64(body)) + body


REQUEST = frame("GET", "ARM", struct.pack(">H", 9) + b"ROBOTREGS")
# No protective stop, nothing else: after the first poll the view stays unchanged.
ANSWER = frame("ACK", "NONE", struct.pack(">ih", 1, 0)) + frame("ROBOTREGS", "NONE", struct.pack(">QQQQ", 0, 0, 0, 0))


async def serve(reader, writer):
    try:
        while True:
            header = await reader.readexactly(58)
            size = HEADER.unpack(header)[5]
            if size:
                await reader.readexactly(size)
            writer.write(ANSWER)
    except (asyncio.IncompleteReadError, ConnectionError):
        writer.close()


async def floorRound(host, port, polls):
    reader, writer = await asyncio.open_connection(host, port)
    unpack = HEADER.unpack
    start = time.perf_counter()
    for _ in range(polls):
        writer.write(REQUEST)
        await writer.drain()
        for _ in range(2):  # acknowledgement, then reply
            header = await reader.readexactly(58)
            size = unpack(header)[5]
            if size:
                await reader.readexactly(size)
    elapsed = time.perf_counter() - start
    writer.close()
    await writer.wait_closed()
    return elapsed / polls


async def clientRound(client, polls):
    poll = client.getRobotStatus
    start = time.perf_counter()
    for _ in range(polls):
        await poll()
    return (time.perf_counter() - start) / polls


async def main(polls, rounds):
    logging.getLogger("TavikClient.TavikClient").setLevel(logging.WARNING)
    syncServer = await asyncio.start_server(serve, "127.0.0.1", 0)
    asyncServer = await asyncio.start_server(lambda r, w: None, "127.0.0.1", 0)
    syncPort = syncServer.sockets[0].getsockname()[1]
    asyncPort = asyncServer.sockets[0].getsockname()[1]

    client = TavikClient(syncPort=syncPort, asyncPort=asyncPort, doAutoFeedWatchdog=False, doAutoHandshake=False)
    await asyncio.wait_for(client.connectedEvent.wait(), 5)
    await client.getRobotStatus()  # the first register differs from the initial view; settle it
    await floorRound("127.0.0.1", syncPort, polls // 10)  # warm-up of both paths
    await clientRound(client, polls // 10)

    floors, clients = [], []
    for _ in range(rounds):
        floors.append(await floorRound("127.0.0.1", syncPort, polls))
        clients.append(await clientRound(client, polls))
    await client.disconnect()
    await asyncio.sleep(0)
    syncServer.close()
    asyncServer.close()

    floor, ours = min(floors), min(clients)
    print(f"polls per round: {polls}, rounds: {rounds}")
    print(f"bare asyncio streams (floor): {floor * 1e6:8.1f} us per exchange")
    print(f"TavikClient.getRobotStatus(): {ours * 1e6:8.1f} us per poll")
    print(f"ratio: {ours / floor:.2f}x (target <= 1.5x)")


def loopFactory(name):
    if name == "uvloop":
        import uvloop
        return uvloop.new_event_loop
    return None  # asyncio's own


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("polls", type=int, nargs="?", default=5000, help="polls per round")
    parser.add_argument("rounds", type=int, nargs="?", default=5)
    parser.add_argument("--loop", choices=["asyncio", "uvloop"], default="asyncio")
    parser.add_argument("--quick", action="store_true", help="a short run, to see that it runs")
    args = parser.parse_args()
    polls, rounds = (50, 1) if args.quick else (args.polls, args.rounds)
    print(f"loop: {args.loop}")
    with asyncio.Runner(loop_factory=loopFactory(args.loop)) as runner:
        runner.run(main(polls, rounds))
