"""Declared arguments of the client's operations, for mypy --strict (type-checked, not run):
a position and an orientation are sequences of floats, lists as well as tuples; the compiled
core takes the client by position only."""
from TavikClient import TavikClient
from TavikClient import _TavikClient as core


async def place(client: TavikClient) -> None:
    await client.setCoilToTavikToolTransform([0.0, 0.0, 0.5], [1.0, 0.0, 0.0, 0.0])
    await client.setCoilToTavikToolTransform((0.0, 0.0, 0.5), (1.0, 0.0, 0.0, 0.0))
    await client.checkTargetReachable([0.0, 0.0, 0.5], [1.0, 0.0, 0.0, 0.0])
    await core.setCoilToTavikToolTransform(client, [0.0, 0.0, 0.5], [1.0, 0.0, 0.0, 0.0])
    await core.getRobotStatus(client=client)  # type: ignore[call-arg]
