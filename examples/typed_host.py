#!/usr/bin/env python3
"""A small host program written against the client's declared kinds: it connects, reports
the controller's identification, takes a session, powers the arm on and homes it if needed,
keeps the session for two watchdog periods (the client feeds the watchdog meanwhile), checks
a target, powers off, ends the session and disconnects. `make test-types` type-checks it with
mypy --strict, and `make test-typed-host` runs it against the simulator on free ports. By hand:

    build/bin/tavik-sim &
    PYTHONPATH=python /usr/bin/python3 examples/typed_host.py  # --help for host and ports
"""
import argparse
import asyncio
from collections.abc import Awaitable, Sequence
from typing import TypeVar

from TavikClient import TavikClient
from TavikClient.Messages import RobotRegs

TARGET_POSITION: tuple[float, float, float] = (906.0, 256.0, 227.0)
TARGET_ORIENTATION: tuple[float, float, float, float] = (0.49601, 0.763108, -0.413489, -0.025851)

_T = TypeVar("_T")


def describe(version: Sequence[int] | None) -> str:
    return "unknown" if version is None else ".".join(str(part) for part in version)


async def within(seconds: float, text: str, awaitable: Awaitable[_T]) -> _T:
    try:
        return await asyncio.wait_for(awaitable, seconds)
    except asyncio.TimeoutError:
        raise SystemExit(f"{text}: nothing within {seconds} s") from None


async def run(client: TavikClient, timeout: float) -> None:
    await within(timeout, "connecting", client.connectedEvent.wait())
    print(f"protocol {describe(client.protocolVersion)}, controller {describe(client.controllerVersion)}, "
          f"robot {describe(client.robotVersion)}")

    await client.startSession("typed")
    status: RobotRegs = await client.getRobotStatus()
    print(f"status: {status}")
    # Homing needs the drives powered.
    if not client.isPoweredOn:
        await client.powerOn()
        await within(timeout, "powering on", client.poweredOnEvent.wait())
    if not client.isHomed:
        await client.startHoming()
        await within(timeout, "homing", client.homedEvent.wait())

    period: float = await client.getWatchdogPeriod()
    joints: list[float] = await client.getJointPositions()
    tracker: TavikClient.BaseTracker = await client.getActiveBaseTracker()
    print(f"watchdog {period} s, joints {joints}, base tracker {tracker.name}")
    # The controller ends a session whose watchdog goes unfed for a period; the client's own
    # task feeds it for as long as this client holds the session.
    await asyncio.sleep(2 * period)
    if not client.sessionHasStarted:
        raise SystemExit("the controller ended the session")
    reachable: bool = await client.checkTargetReachable(TARGET_POSITION, TARGET_ORIENTATION)
    print("target reachable" if reachable else "target out of reach")

    await client.powerOff()
    await client.endSession()


async def main(host: str, syncPort: int, asyncPort: int, timeout: float) -> int:
    TavikClient.exchangeTimeout = timeout
    client = TavikClient(host, syncPort, asyncPort)
    changes: list[str] = []
    client.sigConnectedChanged.connect(lambda: changes.append(f"connected: {client.isConnected}"))
    client.sigWatchdogTriggered.connect(lambda: changes.append("watchdog triggered"))
    try:
        await run(client, timeout)
    finally:
        await client.disconnect()
        print("\n".join(changes))
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Run a short typed session against a controller.")
    parser.add_argument("--host", default="127.0.0.1", help="controller address (default 127.0.0.1)")
    parser.add_argument("--sync-port", type=int, default=13000, help="command channel port (default 13000)")
    parser.add_argument("--async-port", type=int, default=13001, help="event channel port (default 13001)")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds to wait for each step and each answer (default 30)")
    args = parser.parse_args()
    raise SystemExit(asyncio.run(main(args.host, args.sync_port, args.async_port, args.timeout)))
