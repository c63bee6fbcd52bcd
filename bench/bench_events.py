"""Event messages per second through the client's event-channel monitor.

One run, one minimal fake controller in the same process (that of bench_client.py): its
command channel answers every request with an acknowledgement and a status register of 0;
its event channel writes each round as one burst of event messages that carry that same
register, so that status processing changes nothing: "IMotionComplete" (no effect of its
own), and last "IContactLost", whose signal ends the round. The monitor logs every message
at INFO; logging is left as a host that sets up none has it. The best round counts.

    PYTHONPATH=python /usr/bin/python3 bench/bench_events.py [events-per-round] [rounds] [--quick]

--quick makes a short run, to see that it runs.
"""
import argparse
import asyncio
import struct
import time

from bench_client import frame, serve
from TavikClient import TavikClient


def event(text):
    raw = text.encode()
    return frame("ASYNC", "NONE", struct.pack(">iQQH", 0, 0, 0, len(raw)) + raw)


async def main(events, rounds):
    loop = asyncio.get_running_loop()
    eventChannel = loop.create_future()
    syncServer = await asyncio.start_server(serve, "127.0.0.1", 0)
    asyncServer = await asyncio.start_server(lambda r, w: eventChannel.set_result(w), "127.0.0.1", 0)
    client = TavikClient(syncPort=syncServer.sockets[0].getsockname()[1],
                         asyncPort=asyncServer.sockets[0].getsockname()[1],
                         doAutoFeedWatchdog=False, doAutoHandshake=False)
    await asyncio.wait_for(client.connectedEvent.wait(), 5)
    await client.getRobotStatus()  # the view takes the register every event carries
    writer = await asyncio.wait_for(eventChannel, 5)

    burst = event("IMotionComplete") * (events - 1) + event("IContactLost")
    roundEnd = None
    client.sigContactChanged.connect(lambda: roundEnd.set_result(None))

    async def oneRound():
        nonlocal roundEnd
        roundEnd = loop.create_future()
        start = time.perf_counter()
        writer.write(burst)
        await asyncio.wait_for(roundEnd, 30)
        return events / (time.perf_counter() - start)

    await oneRound()  # warm-up
    best = max([await oneRound() for _ in range(rounds)])
    await client.disconnect()
    writer.close()
    syncServer.close()
    asyncServer.close()
    print(f"events per round: {events}, rounds: {rounds}")
    print(f"TavikClient event monitor: {best:10,.0f} events per second")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("events", type=int, nargs="?", default=20000, help="events per round")
    parser.add_argument("rounds", type=int, nargs="?", default=5)
    parser.add_argument("--quick", action="store_true", help="a short run, to see that it runs")
    args = parser.parse_args()
    asyncio.run(main(*((200, 1) if args.quick else (args.events, args.rounds))))
