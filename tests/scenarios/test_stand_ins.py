"""Numeric and behavioural checks of the stand-ins in tests/support."""
import asyncio
import io
import os
import sys
import threading

import numpy as np
import pytest

import support_path

from Orvane.util.Asyncio import asyncWait
from Orvane.util.Transforms import composeTransform, concatenateTransforms
import pytransform3d.transformations as ptt
import aioconsole

POSE1 = ((906, 256, 227), (0.49601, 0.763108, -0.413489, -0.025851))
POSE3 = ((897, 157, 224), (0.51234, -0.734497, -0.442691, -0.045236))


def rotationMatrix(axis, angleDeg):
    # Rodrigues' formula, independent of the quaternion code under test.
    axis = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
    k = np.array(((0, -axis[2], axis[1]), (axis[2], 0, -axis[0]), (-axis[1], axis[0], 0)))
    a = np.radians(angleDeg)
    return np.eye(3) + np.sin(a) * k + (1 - np.cos(a)) * (k @ k)


def sameRotation(q1, q2):
    q1 = np.asarray(q1, dtype=float) / np.linalg.norm(q1)
    q2 = np.asarray(q2, dtype=float) / np.linalg.norm(q2)
    return abs(abs(float(q1 @ q2)) - 1.0) < 1e-9


def test_stand_ins_come_after_the_installed_packages():
    support = support_path.SUPPORT_DIR
    assert sys.path[-1] == support or sys.path.index(support) > max(
        i for i, p in enumerate(sys.path) if p.endswith(("site-packages", "dist-packages")))
    for module in ("Orvane.util.Asyncio", "pytransform3d.transformations", "aioconsole"):
        assert sys.modules[module].__file__.startswith(support + os.sep)


# --- pytransform3d.transformations -------------------------------------------------------

@pytest.mark.parametrize("axis, angle, quat", [
    ((1, 0, 0), 0.0, (1, 0, 0, 0)),
    ((0, 0, 1), 90.0, (np.cos(np.pi / 4), 0, 0, np.sin(np.pi / 4))),
    ((1, 0, 0), 180.0, (0, 1, 0, 0)),
    ((0, 1, 0), 180.0, (0, 0, 1, 0)),
    ((0, 0, 1), 180.0, (0, 0, 0, 1)),
    ((1, 1, 1), 120.0, (0.5, 0.5, 0.5, 0.5)),
    ((1, -2, 3), 179.9, None),
    ((-3, 1, 2), 37.0, None),
])
def test_quaternion_and_matrix_agree_with_rodrigues(axis, angle, quat):
    R = rotationMatrix(axis, angle)
    if quat is None:  # w = cos(a/2), (x, y, z) = sin(a/2) * unit axis
        unit = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
        quat = np.concatenate([[np.cos(np.radians(angle) / 2)], np.sin(np.radians(angle) / 2) * unit])

    A = ptt.transform_from_pq(np.concatenate([[1.0, -2.0, 3.0], quat]))
    assert A.shape == (4, 4) and A.dtype == np.float64
    np.testing.assert_allclose(A[:3, :3], R, atol=1e-12)
    np.testing.assert_allclose(A[:3, 3], (1.0, -2.0, 3.0))
    np.testing.assert_array_equal(A[3], (0, 0, 0, 1))

    T = np.eye(4)
    T[:3, :3] = R
    pq = ptt.pq_from_transform(T)
    assert pq.shape == (7,) and pq.dtype == np.float64
    assert pq[3] >= 0.0
    assert abs(np.linalg.norm(pq[3:]) - 1.0) < 1e-12
    assert sameRotation(pq[3:], quat)


def test_transform_from_pq_normalises_the_quaternion():
    A = ptt.transform_from_pq((0, 0, 0, 2.0, 0, 0, 2.0))  # 90 degrees about z, norm 2*sqrt(2)
    np.testing.assert_allclose(A[:3, :3], rotationMatrix((0, 0, 1), 90.0), atol=1e-12)


def test_pq_from_transform_picks_the_sign_with_non_negative_w():
    A = ptt.transform_from_pq((5, 6, 7, -0.5, 0.5, -0.5, 0.5))
    pq = ptt.pq_from_transform(A)
    np.testing.assert_allclose(pq, (5, 6, 7, 0.5, -0.5, 0.5, -0.5), atol=1e-12)


@pytest.mark.parametrize("call, arg", [
    (ptt.transform_from_pq, (1, 2, 3, 1, 0, 0)),
    (ptt.transform_from_pq, (1, 2, 3, 0, 0, 0, 0)),
    (ptt.pq_from_transform, np.eye(3)),
])
def test_conversions_refuse_malformed_input(call, arg):
    with pytest.raises(ValueError):
        call(arg)


# --- Orvane.util.Transforms --------------------------------------------------------------

def test_compose_transform_places_rotation_and_translation():
    R = rotationMatrix((0, 1, 0), 30.0)
    T = composeTransform(R, np.asarray([0, 0, -20]))  # integer translation, as the suite passes it
    assert T.dtype == np.float64
    np.testing.assert_allclose(T[:3, :3], R)
    np.testing.assert_array_equal(T[:3, 3], (0, 0, -20))
    np.testing.assert_array_equal(T[3], (0, 0, 0, 1))
    with pytest.raises(ValueError):
        composeTransform(np.eye(3), (1, 2))


def test_concatenate_applies_the_first_transform_first():
    shift = composeTransform(np.eye(3), (1, 0, 0))
    turn = composeTransform(rotationMatrix((0, 0, 1), 90.0), (0, 0, 0))
    point = np.array((0, 0, 0, 1.0))
    # Shift along x, then turn about z: the point ends up on the y axis.
    np.testing.assert_allclose(concatenateTransforms([shift, turn]) @ point, (0, 1, 0, 1), atol=1e-12)
    np.testing.assert_allclose(concatenateTransforms([turn, shift]) @ point, (1, 0, 0, 1), atol=1e-12)
    np.testing.assert_array_equal(concatenateTransforms([]), np.eye(4))


@pytest.mark.parametrize("pose, zOffset, expected", [
    (POSE1, -20, (914.993, 270.713, 237.132)),
    (POSE1, -100, (950.964, 329.564, 277.661)),
    (POSE3, -10, (900.872, 149.073, 228.709)),
    (POSE1, 0, (906.0, 256.0, 227.0)),
])
def test_offset_along_the_pose_z_axis(pose, zOffset, expected):
    # The composition the scenarios use: the offset first, then the pose.
    poseTransform = ptt.transform_from_pq(np.concatenate([np.asarray(pose[0]), np.asarray(pose[1])]))
    offset = composeTransform(np.eye(3), np.asarray([0, 0, zOffset]))
    pq = ptt.pq_from_transform(concatenateTransforms([offset, poseTransform]))
    np.testing.assert_allclose(pq[:3], expected, atol=1e-3)
    assert sameRotation(pq[3:], pose[1])


# --- Orvane.util.Asyncio -----------------------------------------------------------------

@pytest.mark.asyncio
async def test_async_wait_first_completed_returns_on_a_set_event_and_reaps_the_other():
    ready, never = asyncio.Event(), asyncio.Event()
    ready.set()
    done, pending = await asyncio.wait_for(
        asyncWait([never.wait(), ready.wait()], return_when=asyncio.FIRST_COMPLETED), 1.0)
    assert len(done) == 1 and len(pending) == 1
    assert all(t.cancelled() for t in pending)
    assert asyncio.all_tasks() == {asyncio.current_task()}


@pytest.mark.asyncio
async def test_async_wait_waits_for_all_by_default_and_honours_a_timeout():
    first, second = asyncio.Event(), asyncio.Event()
    waiter = asyncio.ensure_future(asyncWait([first.wait(), second.wait()]))
    first.set()
    await asyncio.sleep(0.01)
    assert not waiter.done()
    second.set()
    done, pending = await asyncio.wait_for(waiter, 1.0)
    assert len(done) == 2 and not pending

    done, pending = await asyncWait([asyncio.Event().wait()], timeout=0.01)
    assert not done and len(pending) == 1
    assert asyncio.all_tasks() == {asyncio.current_task()}


@pytest.mark.asyncio
async def test_async_wait_cancelled_caller_leaves_no_task_behind():
    waiter = asyncio.ensure_future(
        asyncWait([asyncio.Event().wait(), asyncio.Event().wait()], return_when=asyncio.FIRST_COMPLETED))
    await asyncio.sleep(0.01)
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    assert asyncio.all_tasks() == {asyncio.current_task()}


@pytest.mark.asyncio
async def test_async_wait_does_not_cancel_futures_it_was_given():
    given = asyncio.get_running_loop().create_future()
    done, pending = await asyncWait([given, asyncio.sleep(0)], return_when=asyncio.FIRST_COMPLETED)
    assert pending == {given} and not given.cancelled()
    given.cancel()


# --- aioconsole --------------------------------------------------------------------------

class BlockingInput:
    """stdin whose readline blocks until the test releases a line."""

    def __init__(self):
        self.released = threading.Event()
        self.line = ""

    def give(self, line):
        self.line = line
        self.released.set()

    def readline(self):
        self.released.wait(5.0)
        return self.line


@pytest.mark.asyncio
async def test_ainput_prompts_and_keeps_the_loop_running(monkeypatch):
    stdin, stdout = BlockingInput(), io.StringIO()
    monkeypatch.setattr(sys, "stdin", stdin)  # looked up at call time, after the import
    monkeypatch.setattr(sys, "stdout", stdout)
    reading = asyncio.ensure_future(aioconsole.ainput("Go? "))
    ticks = 0
    while ticks < 5:  # the loop keeps running while the line is awaited
        await asyncio.sleep(0.01)
        ticks += 1
    assert not reading.done()
    assert stdout.getvalue() == "Go? "
    stdin.give("yes please\n")
    assert await asyncio.wait_for(reading, 2.0) == "yes please"


@pytest.mark.parametrize("content, expected", [("\n", ""), ("last line", "last line"), ("", EOFError)])
@pytest.mark.asyncio
async def test_ainput_line_endings_and_end_of_input(monkeypatch, content, expected):
    monkeypatch.setattr(sys, "stdin", io.StringIO(content))
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    if expected is EOFError:
        with pytest.raises(EOFError):
            await asyncio.wait_for(aioconsole.ainput(), 2.0)
    else:
        assert await asyncio.wait_for(aioconsole.ainput(), 2.0) == expected
