import aioconsole
import asyncio
import logging
import pytest
import pytest_asyncio

from TavikClient.TavikClient import TavikClient

logger = logging.getLogger(__name__)


@pytest_asyncio.fixture()
async def connectedClient():
    client = TavikClient()
    await client.connectedEvent.wait()
    return client


@pytest.fixture
def suspend_capture(pytestconfig):
    class suspend_guard:
        def __init__(self):
            self.capmanager = pytestconfig.pluginmanager.getplugin("capturemanager")

        def __enter__(self):
            self.capmanager.suspend_global_capture(in_=True)

        def __exit__(self, _1, _2, _3):
            self.capmanager.resume_global_capture()

    yield suspend_guard()


@pytest.mark.asyncio
async def test_estop_hardware(connectedClient: TavikClient, suspend_capture):
    client = connectedClient
    estopHasTriggered = False

    def onEstopTriggered():
        nonlocal estopHasTriggered
        estopHasTriggered = True

    client.sigEstopped.connect(onEstopTriggered)

    await client.startSession(suffix="test")
    await client.powerOn()
    await client.poweredOnEvent.wait()
    await asyncio.sleep(3.0)
    await client.startHoming()
    await client.homedEvent.wait()
    assert client.isHomed

    robotRegs = await client.getRobotStatus()
    logger.debug(f"robotRegs: {robotRegs}")
    assert not estopHasTriggered

    # The console is handed to the operator while the prompt waits.
    with suspend_capture:
        await aioconsole.ainput("Press physical estop (or trigger in simulator) and then press enter here to continue")
    logger.info("Continuing test")

    await asyncio.sleep(0.5)
    assert estopHasTriggered

    await asyncio.sleep(2.0)
    assert not client.isHomed
    assert not client.isPoweredOn

    # Recovery within the same session.
    await asyncio.sleep(2)
    await client.powerOn()
    await client.poweredOnEvent.wait()
    await asyncio.sleep(3.0)
    await client.startHoming()
    await client.homedEvent.wait()
    assert client.isHomed
