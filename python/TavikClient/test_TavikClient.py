import asyncio
import logging
import pytest
import pytest_asyncio
import pytransform3d.transformations as ptt
import numpy as np
from Orvane.util.Asyncio import asyncWait
from Orvane.util.Transforms import concatenateTransforms, composeTransform

from .TavikClient import TavikClient
from .TavikClient import Messages

logger = logging.getLogger(__name__)


@pytest_asyncio.fixture()
async def connectedClient():
    # Against the simulator the client may set the simulated contact force.
    import os
    if os.environ.get("TAVIK_SIMULATED") == "1":
        client = TavikClient(isSimulated=True)
    else:
        client = TavikClient()
    await client.connectedEvent.wait()
    yield client
    if not client.sessionHasStarted:
        return
    if client.isPoweredOn:
        await client.powerOff()
    await client.disconnect()


@pytest_asyncio.fixture()
async def connectedClient_noAuto():
    client = TavikClient(doAutoFeedWatchdog=False, doAutoHandshake=False)
    await client.connectedEvent.wait()
    yield client
    if not client.sessionHasStarted:
        return
    if client.isPoweredOn:
        await client.powerOff()
    await client.disconnect()


async def initializeSessionAndHome(client: TavikClient):
    logger.debug("Starting session")
    await client.startSession(suffix="test")
    await client.powerOn()
    await client.poweredOnEvent.wait()
    await client.startHoming()
    await asyncWait([client.homedEvent.wait(), client.alignMotionAbortedEvent.wait()],
                    return_when=asyncio.FIRST_COMPLETED)
    assert client.isHomed


def posAndQuatToTransform(pos: tuple[float, float, float],
                          quat: tuple[float, float, float, float]) -> np.ndarray:
    pos = np.asarray(pos)
    quat = np.asarray(quat)
    pq = np.concatenate([pos, quat])
    return ptt.transform_from_pq(pq)


def transformToPosAndQuat(transform: np.ndarray) -> tuple[tuple[float, float, float],
                                                          tuple[float, float, float, float]]:
    pq = ptt.pq_from_transform(transform)
    pos, quat = np.split(pq, [3])
    return tuple(pos), tuple(quat)


def posePlusRelZOffset(pose: tuple[tuple[float, float, float], tuple[float, float, float, float]],
                       zOffset: float) -> tuple[tuple[float, float, float],
                                                tuple[float, float, float, float]]:
    poseTransform = posAndQuatToTransform(pose[0], pose[1])
    offsetTransform = composeTransform(np.eye(3), np.asarray([0, 0, zOffset]))
    transform = concatenateTransforms([offsetTransform, poseTransform])
    return transformToPosAndQuat(transform)


@pytest.mark.asyncio
async def test_handshake(connectedClient: TavikClient):
    client = connectedClient
    major, minor = await client.handshakeProtocolExtension()
    assert major == 2
    assert minor == 9

    ID = await client.getControllerID()
    assert ID.major == 2

    ID = await client.getRobotID()
    assert ID.major == 1
    assert ID.hardwareType.value == Messages.Msg_RobotID.RobotHardwareType.TMSTavik2Gen1.value

    coil = await client.getCoilIdentifier()
    assert coil.value in (Messages.Msg_COIL.CoilIdentifier.NONE.value,
                          Messages.Msg_COIL.CoilIdentifier.MAGVENTURE_COOL_B65AP1.value,
                          Messages.Msg_COIL.CoilIdentifier.MAGVENTURE_COOL_B65AP2.value)

    basePosXYZ, baseQuatWXYZ = await client.getBaseToWorldTransform()
    logger.info(f"Base coord: {basePosXYZ} {baseQuatWXYZ}")

    watchdogPeriod = await client.getWatchdogPeriod()
    logger.info(f"Watchdog period: {watchdogPeriod} s")
    assert watchdogPeriod > 0.0


@pytest.mark.asyncio
async def test_reconnect(connectedClient: TavikClient):
    client = connectedClient
    await client.startSession(suffix="test")
    assert client.sessionHasStarted
    await client.powerOn()
    await client.poweredOnEvent.wait()
    await client.startHoming()
    await asyncWait([client.homedEvent.wait(), client.alignMotionAbortedEvent.wait()],
                    return_when=asyncio.FIRST_COMPLETED)
    assert client.isHomed
    assert client.isConnected

    await client.startMovingToWelcome(1)
    assert client.alignMotionInProgress
    await client.alignMotionCompletedEvent.wait()
    assert not client._monitorAsyncSocketTask.done()

    await client.disconnect()
    assert not client.isConnected
    await client.connect()
    assert client.isConnected
    assert client.isHomed
    assert not client.sessionHasStarted

    await client.startSession(suffix="test")
    assert client.sessionHasStarted
    assert client.isPoweredOn
    assert client.isHomed
    assert not client._monitorAsyncSocketTask.done()

    await client.startMovingToPark()
    assert client.alignMotionInProgress
    await client.alignMotionCompletedEvent.wait()
    assert not client._monitorAsyncSocketTask.done()


@pytest.mark.asyncio
async def test_watchdog_fail(connectedClient_noAuto: TavikClient):
    client = connectedClient_noAuto
    await client.connectedEvent.wait()
    await client.handshakeProtocolExtension()

    watchdogHasTriggered = False

    def onWatchdogTriggered():
        nonlocal watchdogHasTriggered
        watchdogHasTriggered = True

    client.sigWatchdogTriggered.connect(onWatchdogTriggered)

    watchdogPeriod = await client.getWatchdogPeriod()
    await client.startSession()

    await asyncio.sleep(watchdogPeriod * 0.7)
    assert not watchdogHasTriggered
    await client.getRobotStatus()  # feeds the watchdog
    await asyncio.sleep(watchdogPeriod * 0.7)
    assert not watchdogHasTriggered
    await asyncio.sleep(watchdogPeriod)
    assert watchdogHasTriggered


@pytest.mark.asyncio
async def test_watchdog_autofeed(connectedClient: TavikClient):
    client = connectedClient
    await client.handshakeProtocolExtension()

    watchdogHasTriggered = False

    def onWatchdogTriggered():
        nonlocal watchdogHasTriggered
        watchdogHasTriggered = True

    client.sigWatchdogTriggered.connect(onWatchdogTriggered)

    watchdogPeriod = await client.getWatchdogPeriod()
    await client.startSession()

    await asyncio.sleep(watchdogPeriod * 0.5)
    assert not watchdogHasTriggered
    await asyncio.sleep(watchdogPeriod)
    assert not watchdogHasTriggered


@pytest.mark.asyncio
async def test_startSession(connectedClient: TavikClient):
    client = connectedClient
    assert not client.sessionHasStarted
    await client.startSession(suffix="test")
    assert client.sessionHasStarted

    await client.setCoilToTavikToolTransform(toolPosXYZ=(0, 0, 0), toolQuatWXYZ=(1, 0, 0, 0))

    with pytest.raises((client.HomingNotDoneError, client.SensorMissingError)):
        await client.getForce()

    assert not client.isPoweredOn
    await client.powerOn()
    assert not client.isPoweredOn  # only the controller's report changes it
    await client.poweredOnEvent.wait()
    assert client.isPoweredOn

    await asyncio.sleep(3.0)

    assert not client.isHomed
    await client.startHoming()
    assert not client.isHomed
    await client.homedEvent.wait()
    assert client.isHomed

    robotRegs = await client.getRobotStatus()
    logger.debug(f"robotRegs: {robotRegs}")
    for i in range(5):
        robotRegs = await client.getRobotStatus()
        logger.debug(f"robotRegs: {robotRegs}")
        await asyncio.sleep(1)

    assert client.isHomed

    await asyncio.sleep(10)

    robotRegs = await client.getRobotStatus()
    logger.debug(f"robotRegs: {robotRegs}")

    force = await client.getForce()
    logger.debug(f"Force: {force}")

    robotRegs = await client.getRobotStatus()
    logger.debug(f"robotRegs: {robotRegs}")


@pytest.mark.asyncio
async def test_endsession(connectedClient: TavikClient):
    client = connectedClient
    assert not client.sessionHasStarted
    await client.startSession(suffix="test")
    assert client.sessionHasStarted
    await client.endSession()
    assert not client.sessionHasStarted
    await asyncio.sleep(5)


@pytest.mark.asyncio
async def test_poweroff(connectedClient: TavikClient):
    client = connectedClient
    await initializeSessionAndHome(client)

    robotRegs = await client.getRobotStatus()
    assert robotRegs.powerStatus
    assert client.isPoweredOn

    await client.powerOff()
    while client.isPoweredOn:
        await asyncio.sleep(0.1)
    assert not client.isPoweredOn

    robotRegs = await client.getRobotStatus()
    assert not robotRegs.powerStatus


@pytest.mark.asyncio
async def test_estop_software(connectedClient: TavikClient):
    client = connectedClient
    estopHasTriggered = False

    def onEstopTriggered():
        nonlocal estopHasTriggered
        estopHasTriggered = True

    client.sigEstopped.connect(onEstopTriggered)

    await initializeSessionAndHome(client)

    robotRegs = await client.getRobotStatus()
    logger.debug(f"robotRegs: {robotRegs}")

    assert not estopHasTriggered
    await client.estop()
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


@pytest.mark.asyncio
async def test_freedrive(connectedClient: TavikClient):
    client = connectedClient
    await asyncio.sleep(5.0)

    with pytest.raises(AssertionError):
        await client.startFreedrive()  # not homed yet

    await initializeSessionAndHome(client)

    assert not client.isFreedriving
    await client.startFreedrive()
    await client.freedrivingEvent.wait()
    assert client.isFreedriving

    status = await client.getRobotStatus()
    logger.debug(f"Status while freedriving: {status}")

    await asyncio.sleep(1.0)
    await client.stopFreedrive()
    await asyncio.sleep(1.0)
    assert not client.isFreedriving


@pytest.mark.asyncio
async def test_welcome_park(connectedClient: TavikClient):
    client = connectedClient
    await initializeSessionAndHome(client)

    assert client.isInWorkspace or client.isInExtendedWorkspace

    numWelcomePositions = await client.getNumWelcomePositions()
    welcomeNames = await client.getWelcomePositionNames()
    logger.debug(f"Welcome position names: {welcomeNames}")
    assert numWelcomePositions == len(welcomeNames)

    status = await client.getRobotStatus()
    logger.debug(f"Status: {status}")
    assert not status.axesMoving

    for startMotion in (lambda: client.startMovingToWelcome(),
                        lambda: client.startMovingToWelcome(positionIndex=numWelcomePositions - 1),
                        lambda: client.startMovingToPark()):
        await startMotion()
        assert client.alignMotionInProgress
        await client.alignMotionCompletedEvent.wait()
        assert not client.alignMotionInProgress

        status = await client.getRobotStatus()
        logger.debug(f"Status: {status}")
        assert status.motionComplete


pose1 = ((906, 256, 227), (0.49601, 0.763108, -0.413489, -0.025851))
pose2 = ((872, 256, 245), (0.351594, 0.840867, -0.409623, 0.039142))
pose3 = ((897, 157, 224), (0.51234, -0.734497, -0.442691, -0.045236))


@pytest.mark.asyncio
async def test_align_contact(connectedClient: TavikClient):
    client = connectedClient
    await initializeSessionAndHome(client)
    assert client.isInWorkspace

    await client.startMovingToPark()
    await client.alignMotionCompletedEvent.wait()

    # A simulated contact force aborts the alignment.
    await client.startAligningToTarget(posXYZ=pose1[0], quatWXYZ=pose1[1])
    await asyncio.sleep(0.5)
    await client.setSimulatedForceValue(4)
    await asyncio.sleep(2.0)
    await client.alignMotionCompletedEvent.wait()
    assert client.alignMotionAbortedEvent.is_set()
    await client.setSimulatedForceValue(0)

    await client.startAligningToTarget(posXYZ=pose1[0], quatWXYZ=pose1[1])
    await client.alignMotionCompletedEvent.wait()
    status = await client.getRobotStatus()
    logger.debug(f"Status: {status}")
    assert status.motionComplete

    # Contact, then retraction.
    await client.startContact()
    await client.servoingEvent.wait()
    assert client.isServoing
    assert not client.isRetracting
    await client.contactEstablishedEvent.wait()
    status = await client.getRobotStatus()
    logger.debug(f"Status: {status}")
    assert status.coilContactStatus
    assert client.isServoing
    await asyncio.sleep(2.0)

    await client.stopContact()
    await client.coilRetractingEvent.wait()
    assert client.isRetracting
    await client.coilRetractedEvent.wait()
    assert not client.isRetracting
    assert not client.isServoing
    status = await client.getRobotStatus()
    logger.debug(f"Status: {status}")
    await asyncio.sleep(2.0)

    # Re-alignment while the coil stays in contact.
    await client.startContact()
    await client.contactEstablishedEvent.wait()
    await asyncio.sleep(2.0)
    await client.startAligningToTarget(posXYZ=pose2[0], quatWXYZ=pose2[1])
    await client.alignMotionCompletedEvent.wait()
    status = await client.getRobotStatus()
    logger.debug(f"Status: {status}")
    assert status.motionComplete
    await asyncio.sleep(2.0)

    # Alignment while contact is being established.
    await client.stopContact()
    await client.coilRetractedEvent.wait()
    await client.startContact()
    await asyncio.sleep(0.5)
    await client.startAligningToTarget(posXYZ=pose1[0], quatWXYZ=pose1[1])
    await client.alignMotionCompletedEvent.wait()
    await client.contactEstablishedEvent.wait()
    await client.stopContact()
    await client.coilRetractedEvent.wait()

    # Contact requested right after the alignment starts.
    await client.startMovingToPark()
    await client.alignMotionCompletedEvent.wait()
    await client.startAligningToTarget(posXYZ=pose1[0], quatWXYZ=pose1[1])
    assert not client.isInToleranceToDestination
    await client.startContact()
    await client.contactEstablishedEvent.wait()
    await client.stopContact()
    status = await client.getRobotStatus()
    logger.debug(f"Status: {status}")
    await client.coilRetractedEvent.wait()
    status = await client.getRobotStatus()
    logger.debug(f"Status: {status}")

    # Contact requested once the arm is within tolerance of the target.
    await client.startMovingToPark()
    await client.alignMotionCompletedEvent.wait()
    await client.startAligningToTarget(posXYZ=pose1[0], quatWXYZ=pose1[1])
    assert client.alignMotionInProgress
    await client.inToleranceToDestinationEvent.wait()
    await client.startContact()
    await client.getRobotStatus()
    assert client.isServoing
    await client.alignMotionCompletedEvent.wait()
    await client.contactEstablishedEvent.wait()
    await asyncio.sleep(2.0)


@pytest.mark.asyncio
async def test_move_to_target(connectedClient: TavikClient):
    client = connectedClient
    await initializeSessionAndHome(client)

    await client.startMovingToPark()
    await client.alignMotionCompletedEvent.wait()
    await asyncio.sleep(1.0)

    await client.startAligningToTarget(posXYZ=pose1[0], quatWXYZ=pose1[1])
    await client.alignMotionCompletedEvent.wait()
    await client.startContact()
    await client.contactEstablishedEvent.wait()
    logger.debug("Holding contact")
    await asyncio.sleep(1.0)

    pose = posePlusRelZOffset(pose1, -20)
    logger.debug("Starting move without explicitly stopping contact")
    await client.startMovingToTarget(posXYZ=pose[0], quatWXYZ=pose[1])
    await client.alignMotionCompletedEvent.wait()
    logger.debug("Waiting after move completed")
    await asyncio.sleep(5)

    await client.stop()
    await asyncio.sleep(0.5)
    await client.startMovingToTarget(posXYZ=pose[0], quatWXYZ=pose[1])
    await asyncio.sleep(10)
    await client.startMovingToTarget(posXYZ=pose[0], quatWXYZ=pose[1])
    await client.alignMotionCompletedEvent.wait()
    await asyncio.sleep(1)

    await client.startMovingToPark()
    await client.alignMotionCompletedEvent.wait()

    pose = posePlusRelZOffset(pose1, -10)
    await client.startMovingToTarget(posXYZ=pose[0], quatWXYZ=pose[1])
    await client.alignMotionCompletedEvent.wait()
    status = await client.getRobotStatus()
    logger.debug(f"Status: {status}")
    assert status.motionComplete
    assert not client.alignMotionAborted
    assert not client.isMoving
    await asyncio.sleep(1.0)

    pose = posePlusRelZOffset(pose1, -30)
    await client.startMovingToTarget(posXYZ=pose[0], quatWXYZ=pose[1])
    await client.alignMotionCompletedEvent.wait()
    assert not client.isMoving

    pose = posePlusRelZOffset(pose1, -100)
    with pytest.raises(client.OutOfReachError):
        await client.startMovingToTarget(posXYZ=pose[0], quatWXYZ=pose[1])
    assert not client.isMoving

    pose = posePlusRelZOffset(pose1, -60)
    await client.startMovingToTarget(posXYZ=pose[0], quatWXYZ=pose[1])
    await client.alignMotionCompletedEvent.wait()
    assert not client.isMoving
    status = await client.getRobotStatus()
    logger.debug(f"Status: {status}")
    assert status.motionComplete
    assert not client.alignMotionAborted

    pose = posePlusRelZOffset(pose2, -10)
    await client.startMovingToTarget(posXYZ=pose[0], quatWXYZ=pose[1])
    await client.alignMotionCompletedEvent.wait()
    assert not client.alignMotionAborted

    pose = posePlusRelZOffset(pose3, -10)
    await client.startMovingToTarget(posXYZ=pose[0], quatWXYZ=pose[1])
    await client.alignMotionCompletedEvent.wait()
    assert client.alignMotionAborted


@pytest.mark.asyncio
async def test_move_to_target_while_servoing(connectedClient: TavikClient):
    client = connectedClient
    await initializeSessionAndHome(client)

    await client.startMovingToPark()
    await client.alignMotionCompletedEvent.wait()
    await asyncio.sleep(1.0)

    await client.startAligningToTarget(posXYZ=pose1[0], quatWXYZ=pose1[1])
    await client.alignMotionCompletedEvent.wait()
    await client.startContact()
    await client.contactEstablishedEvent.wait()
    logger.debug("Holding contact")
    await asyncio.sleep(1.0)

    pose = posePlusRelZOffset(pose1, -20)
    logger.debug("Starting move without explicitly stopping contact")
    await client.startMovingToTarget(posXYZ=pose[0], quatWXYZ=pose[1])
    await client.alignMotionCompletedEvent.wait()
    logger.debug("Waiting after move completed")
    await asyncio.sleep(5)

    await client.stop()
    await asyncio.sleep(0.5)
    await client.startMovingToTarget(posXYZ=pose[0], quatWXYZ=pose[1])
    await asyncio.sleep(10)
    await client.startMovingToTarget(posXYZ=pose[0], quatWXYZ=pose[1])
    await client.alignMotionCompletedEvent.wait()
    await asyncio.sleep(1)

    await client.startMovingToPark()
    await client.alignMotionCompletedEvent.wait()


@pytest.mark.asyncio
async def test_move_then_retract(connectedClient: TavikClient):
    client = connectedClient
    await initializeSessionAndHome(client)

    await client.startMovingToPark()
    await client.alignMotionCompletedEvent.wait()
    await asyncio.sleep(1.0)

    pose = posePlusRelZOffset(pose1, -20)
    await client.startMovingToTarget(posXYZ=pose[0], quatWXYZ=pose[1])
    await client.alignMotionCompletedEvent.wait()
    logger.debug("Waiting after move completed")
    await asyncio.sleep(1.0)

    await client.stop()
    await asyncio.sleep(5.0)

    # Without contact, a contact-off request retracts nothing.
    await client.stopContact()
    await asyncio.sleep(5)
    assert not client.coilRetractedEvent.is_set()

    await client.startContact()
    await client.stopContact()
    await client.coilRetractedEvent.wait()
    await asyncio.sleep(1)

    await client.startMovingToPark()
    await client.alignMotionCompletedEvent.wait()


@pytest.mark.asyncio
async def test_stop_during_servoing(connectedClient: TavikClient):
    client = connectedClient
    await initializeSessionAndHome(client)

    await client.startAligningToTarget(posXYZ=pose1[0], quatWXYZ=pose1[1])
    await client.alignMotionCompletedEvent.wait()
    await client.startContact()
    await client.contactEstablishedEvent.wait()

    await client.stopContact()
    await asyncio.sleep(5.0)
    await client.startContact()
    await client.contactEstablishedEvent.wait()


@pytest.mark.asyncio
async def test_align_then_park(connectedClient: TavikClient):
    client = connectedClient
    await initializeSessionAndHome(client)

    await client.startAligningToTarget(posXYZ=pose1[0], quatWXYZ=pose1[1])
    await client.startContact()  # while the arm is still moving
    await client.contactEstablishedEvent.wait()
    await client.stopContact()
    await client.coilRetractedEvent.wait()

    await client.startMovingToPark()
    await client.alignMotionCompletedEvent.wait()


@pytest.mark.asyncio
async def test_align_contact_rapid(connectedClient: TavikClient):
    client = connectedClient
    await initializeSessionAndHome(client)
    assert client.isInWorkspace

    await client.startMovingToPark()
    await client.alignMotionCompletedEvent.wait()
    await client.startAligningToTarget(posXYZ=pose1[0], quatWXYZ=pose1[1])
    await client.alignMotionCompletedEvent.wait()
    await client.startContact()
    await client.contactEstablishedEvent.wait()

    # pose3 is too far to align to while in contact, and still while retracting.
    with pytest.raises(TavikClient.TooFarFromCurrentPositionError):
        await client.startAligningToTarget(posXYZ=pose3[0], quatWXYZ=pose3[1])
        await client.alignMotionCompletedEvent.wait()
    await asyncio.sleep(1.0)
    with pytest.raises(TavikClient.TooFarFromCurrentPositionError):
        await client.stopContact()
        await asyncio.sleep(0.5)
        await client.startAligningToTarget(posXYZ=pose3[0], quatWXYZ=pose3[1])
        await client.alignMotionCompletedEvent.wait()
    await asyncio.sleep(1.0)

    await client.startContact()
    await client.contactEstablishedEvent.wait()
    await client.stopContact()
    await asyncio.sleep(0.3)
    await client.startAligningToTarget(posXYZ=pose2[0], quatWXYZ=pose2[1])
    while client.alignMotionInProgress:
        await client.stopContact()
        await asyncio.sleep(0.1)
        await client.startContact()
        await asyncio.sleep(0.1)
    await asyncio.sleep(3.0)

    await client.stopContact()
    await client.coilRetractedEvent.wait()
    await client.startAligningToTarget(posXYZ=pose3[0], quatWXYZ=pose3[1])
    await client.alignMotionCompletedEvent.wait()
    await client.startContact()
    await client.contactEstablishedEvent.wait()


@pytest.mark.asyncio
async def test_checkpoint(connectedClient: TavikClient):
    client = connectedClient
    await initializeSessionAndHome(client)

    isReachable = await client.checkTargetReachable(posXYZ=(100000000.0, 0, 0), quatWXYZ=(1, 0, 0, 0))
    assert not isReachable
    isReachable = await client.checkTargetReachable(posXYZ=pose1[0], quatWXYZ=pose1[1])
    assert isReachable

    await client.startAligningToTarget(posXYZ=pose1[0], quatWXYZ=pose1[1])
    await client.alignMotionCompletedEvent.wait()
    await client.startContact()
    await client.contactEstablishedEvent.wait()

    # Reachability is not limited by the distance from the current position.
    isReachable = await client.checkTargetReachable(posXYZ=pose3[0], quatWXYZ=pose3[1])
    assert isReachable


@pytest.mark.asyncio
async def test_param_discovery(connectedClient: TavikClient):
    client = connectedClient
    await initializeSessionAndHome(client)

    for deviceName in ("NONE", "ARM", "TAVIK"):
        capabilities = await client.getCapabilities(deviceName=deviceName)
        logger.debug(f"{deviceName} capabilities:\n{capabilities}")
        gettableParams = await client.getGettableParams(deviceName=deviceName)
        logger.info(f"{deviceName} gettable params:\n{gettableParams}")
        settableParams = await client.getSettableParams(deviceName=deviceName)
        logger.info(f"{deviceName} settable params:\n{settableParams}")


@pytest.mark.asyncio
async def test_get_transforms(connectedClient: TavikClient):
    client = connectedClient
    await initializeSessionAndHome(client)

    for deviceName in ("TAVIK", "ARM"):
        devToWorldTransf = await client.getBaseToWorldTransform(deviceName=deviceName)
        logger.info(f"{deviceName} to world transform:\n{devToWorldTransf}")

    coilToToolTransform = await client.getCoilToTavikToolTransform()
    logger.info(f"Coil to tool transform:\n{coilToToolTransform}")

    coilToWorldTransform = await client.getCoilToWorldTransform()
    logger.info(f"Coil to world transform:\n{coilToWorldTransform}")


@pytest.mark.asyncio
async def test_get_joint_positions(connectedClient: TavikClient):
    client = connectedClient
    await initializeSessionAndHome(client)

    await client.startMovingToWelcome()
    await client.alignMotionCompletedEvent.wait()

    jointPositions = await client.getJointPositions(deviceName="TAVIK")
    logger.info(f"Tavik joint positions:\n{jointPositions}")
    jointPositions = await client.getJointPositions(deviceName="ARM")
    logger.info(f"Arm joint positions:\n{jointPositions}")
    jointPositions = await client.getJointPositions(deviceName="TAVIK")
    logger.info(f"Joint positions:\n{jointPositions}")

    jointPositionLimits = await client.getJointPositionLimits(deviceName="TAVIK")
    logger.info(f"Tavik joint position limits:\n{jointPositionLimits}")
    jointPositionLimits = await client.getJointPositionLimits(deviceName="ARM")
    logger.info(f"Arm joint position limits:\n{jointPositionLimits}")


@pytest.mark.asyncio
async def test_sensitivity(connectedClient: TavikClient):
    client = connectedClient
    await initializeSessionAndHome(client)

    sensitivity = await client.getSensitivity()
    logger.info(f"Sensitivity: {sensitivity}")
    newSensitivity = 1 if sensitivity > 1 else 2
    await client.setSensitivity(newSensitivity)
    logger.info(f"Set sensitivity to {newSensitivity}")
    sensitivity = await client.getSensitivity()
    assert sensitivity == newSensitivity
