#!/usr/bin/env python3
"""A small host program written against the client's declared kinds: `make test-types`
type-checks it with mypy --strict (it is not run there). It connects, reports the
controller's identification, takes a session, homes the arm if needed, checks a target
and ends the session.

    build/bin/tavik-sim &
    PYTHONPATH=python /usr/bin/python3 examples/typed_host.py
"""
import asyncio
from collections.abc import Sequence

from TavikClient import TavikClient
from TavikClient.Messages import RobotRegs

TARGET_POSITION: tuple[float, float, float] = (906.0, 256.0, 227.0)
TARGET_ORIENTATION: tuple[float, float, float, float] = (0.49601, 0.763108, -0.413489, -0.025851)


def describe(version: Sequence[int] | None) -> str:
    return "unknown" if version is None else ".".join(str(part) for part in version)


async def reachable(client: TavikClient) -> bool:
    try:
        return await client.checkTargetReachable(TARGET_POSITION, TARGET_ORIENTATION)
    except TavikClient.NotConnectedError:
        return False


async def main(host: str = "127.0.0.1") -> int:
    TavikClient.exchangeTimeout = 5.0
    client = TavikClient(host, doAutoFeedWatchdog=False)
    changes: list[str] = []
    client.sigConnectedChanged.connect(lambda: changes.append(f"connected: {client.isConnected}"))
    await asyncio.wait_for(client.connectedEvent.wait(), 30)
    print(f"protocol {describe(client.protocolVersion)}, controller {describe(client.controllerVersion)}, "
          f"robot {describe(client.robotVersion)}")

    await client.startSession("typed")
    status: RobotRegs = await client.getRobotStatus()
    print(f"status: {status}")
    if not client.isHomed:
        await client.startHoming()
        await asyncio.wait_for(client.homedEvent.wait(), 60)
    period: float = await client.getWatchdogPeriod()
    joints: list[float] = await client.getJointPositions()
    tracker: TavikClient.BaseTracker = await client.getActiveBaseTracker()
    print(f"watchdog {period} s, joints {joints}, base tracker {tracker.name}")
    print("target reachable" if await reachable(client) else "target out of reach")

    await client.endSession()
    await client.disconnect()
    print("\n".join(changes))
    return 0


if __name__ == "__main__":
    raise SystemExit(asyncio.run(main()))
