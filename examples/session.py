#!/usr/bin/env python3
"""A whole session with the arm: connect, start a session, power and home the arm, move to a
welcome position, align the coil to a target, bring it into contact, retract it, park, end
the session and disconnect. Every state change is printed as its change signal arrives.

Run it against the simulator with ``make demo``, or by hand:

    build/bin/tavik-sim &
    PYTHONPATH=python /usr/bin/python3 examples/session.py
"""
import argparse
import asyncio
import sys

from TavikClient import TavikClient

# A coil pose in front of the arm: position, then the orientation quaternion (w, x, y, z).
TARGET = ((906.0, 256.0, 227.0), (0.49601, 0.763108, -0.413489, -0.025851))

# Change signal -> the state it tells of, read from the client when the signal arrives.
WATCHED_STATES = {
    "sigConnectedChanged": ("connected", lambda c: c.isConnected),
    "sigControlIsLockedChanged": ("session held", lambda c: c.sessionHasStarted),
    "sigPoweredChanged": ("powered", lambda c: c.isPoweredOn),
    "sigHomedChanged": ("homed", lambda c: c.isHomed),
    "sigAxesMovingChanged": ("axes moving", lambda c: c.isMoving),
    "sigAlignMotionInProgressChanged": ("motion in progress", lambda c: c.alignMotionInProgress),
    "sigInToleranceToDestinationChanged": ("within tolerance", lambda c: c.isInToleranceToDestination),
    "sigServoingChanged": ("servoing", lambda c: c.isServoing),
    "sigContactChanged": ("coil in contact", lambda c: c.isInContact),
}


def printStateChanges(client):
    last = {}

    def listener(label, read):
        def onChanged():
            value = read(client)
            if last.get(label) != value:  # several signals may tell of one change
                last[label] = value
                print(f"  {label}: {value}", flush=True)
        return onChanged

    for signalName, (label, read) in WATCHED_STATES.items():
        last[label] = read(client)
        getattr(client, signalName).connect(listener(label, read))
    client.sigEstopped.connect(lambda: print("  E-STOP", flush=True))
    client.sigWatchdogTriggered.connect(lambda: print("  watchdog triggered", flush=True))


async def step(text, awaitable, timeout):
    print(text, flush=True)
    try:
        return await asyncio.wait_for(awaitable, timeout)
    except asyncio.TimeoutError:
        raise SystemExit(f"{text}: no answer within {timeout} s") from None


async def runSession(client, timeout):
    await step("Connecting", client.connectedEvent.wait(), timeout)
    await step("Starting session", client.startSession(suffix="example"), timeout)

    await step("Powering on", client.powerOn(), timeout)
    await step("Waiting for power", client.poweredOnEvent.wait(), timeout)
    await step("Homing", client.startHoming(), timeout)
    await step("Waiting for homing", client.homedEvent.wait(), timeout)

    async def move(text, start):
        await step(text, start, timeout)
        await step("Waiting for the motion to end", client.alignMotionCompletedEvent.wait(), timeout)
        if client.alignMotionAborted:
            raise SystemExit(f"{text}: the motion was aborted")

    await move("Moving to the welcome position", client.startMovingToWelcome())
    await move("Aligning the coil to the target", client.startAligningToTarget(posXYZ=TARGET[0], quatWXYZ=TARGET[1]))

    await step("Starting contact", client.startContact(), timeout)
    await step("Waiting for contact", client.contactEstablishedEvent.wait(), timeout)
    await step("Retracting the coil", client.stopContact(), timeout)
    await step("Waiting for the retraction", client.coilRetractedEvent.wait(), timeout)

    await move("Parking", client.startMovingToPark())
    await step("Powering off", client.powerOff(), timeout)
    await step("Ending session", client.endSession(), timeout)


async def main(args):
    client = TavikClient(host=args.host, syncPort=args.sync_port, asyncPort=args.async_port)
    printStateChanges(client)
    try:
        await runSession(client, args.timeout)
    finally:
        await step("Disconnecting", client.disconnect(), args.timeout)
    print("Session complete", flush=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Run a whole session against a controller.")
    parser.add_argument("--host", default="127.0.0.1", help="controller address (default 127.0.0.1)")
    parser.add_argument("--sync-port", type=int, default=13000, help="command channel port (default 13000)")
    parser.add_argument("--async-port", type=int, default=13001, help="event channel port (default 13001)")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for each step (default 30)")
    sys.exit(asyncio.run(main(parser.parse_args())))
