"""The scenario modules: pose conversions (with the stand-ins), layout, fixtures and set-up routine."""
import asyncio
import inspect

import numpy as np
import pytest

import support_path  # noqa: F401  (the module imports the stand-ins)
import TavikClient.test_TavikClient as scenarios
import TavikClient.test_TavikClient_withInteraction as interactive


def sameRotation(q1, q2):
    q1 = np.asarray(q1, dtype=float) / np.linalg.norm(q1)
    q2 = np.asarray(q2, dtype=float) / np.linalg.norm(q2)
    return abs(abs(float(q1 @ q2)) - 1.0) < 1e-9


@pytest.mark.parametrize("poseName, zOffset, expected", [
    ("pose1", -20, (914.993, 270.713, 237.132)),
    ("pose1", -100, (950.964, 329.564, 277.661)),
    ("pose3", -10, (900.872, 149.073, 228.709)),
    ("pose2", 0, (872.0, 256.0, 245.0)),
])
def test_pose_plus_rel_z_offset(poseName, zOffset, expected):
    pose = getattr(scenarios, poseName)
    pos, quat = scenarios.posePlusRelZOffset(pose, zOffset)
    assert len(pos) == 3 and len(quat) == 4
    assert all(isinstance(v, float) for v in pos + quat)
    np.testing.assert_allclose(pos, expected, atol=1e-3)
    assert sameRotation(quat, pose[1])


@pytest.mark.parametrize("pos, quat", [
    ((906, 256, 227), (0.49601, 0.763108, -0.413489, -0.025851)),
    ((0.5, -1.5, 2.0), (-0.5, 0.5, 0.5, -0.5)),  # w < 0: the same rotation may come back negated
    ((1, 2, 3), (0, 0, 1, 0)),                    # half turn
])
def test_transform_round_trip(pos, quat):
    transform = scenarios.posAndQuatToTransform(pos, quat)
    assert transform.shape == (4, 4)
    backPos, backQuat = scenarios.transformToPosAndQuat(transform)
    assert type(backPos) is tuple and type(backQuat) is tuple
    np.testing.assert_allclose(backPos, pos, atol=1e-9)
    assert sameRotation(backQuat, quat)


def test_reference_poses_are_unit_quaternions():
    for pose in (scenarios.pose1, scenarios.pose2, scenarios.pose3):
        assert abs(np.linalg.norm(pose[1]) - 1.0) < 1e-6


MODULE_NAMES = [
    "asyncio", "logging", "pytest", "pytest_asyncio", "ptt", "np", "asyncWait", "concatenateTransforms",
    "composeTransform", "TavikClient", "Messages", "logger", "connectedClient", "connectedClient_noAuto",
    "initializeSessionAndHome", "posAndQuatToTransform", "transformToPosAndQuat", "posePlusRelZOffset",
    "test_handshake", "test_reconnect", "test_watchdog_fail", "test_watchdog_autofeed", "test_startSession",
    "test_endsession", "test_poweroff", "test_estop_software", "test_freedrive", "test_welcome_park",
    "pose1", "pose2", "pose3",
    "test_align_contact", "test_move_to_target", "test_move_to_target_while_servoing", "test_move_then_retract",
    "test_stop_during_servoing", "test_align_then_park", "test_align_contact_rapid", "test_checkpoint",
    "test_param_discovery", "test_get_transforms", "test_get_joint_positions", "test_sensitivity",
]


def test_module_defines_exactly_its_names_in_order():
    names = [n for n in vars(scenarios) if n.isidentifier() and not n.startswith("__")]
    assert names == MODULE_NAMES


def test_scenarios_take_one_annotated_fixture_and_carry_only_the_asyncio_marker():
    for name in MODULE_NAMES:
        if not name.startswith("test_"):
            continue
        scenario = getattr(scenarios, name)
        assert inspect.iscoroutinefunction(scenario), name
        (param,) = inspect.signature(scenario).parameters.values()
        expectedFixture = "connectedClient_noAuto" if name == "test_watchdog_fail" else "connectedClient"
        assert (param.name, param.annotation) == (expectedFixture, scenarios.TavikClient), name
        assert [m.name for m in scenario.pytestmark] == ["asyncio"] and not scenario.pytestmark[0].args, name


class RecordingClient:
    """Duck-typed client for the fixtures and the set-up routine: records the calls, and
    plays the controller's reports through ``reports`` (call name -> event names to set)."""

    def __init__(self, **keywords):
        self.keywords = keywords
        self.calls = []
        self.reports = {}
        self.failOn = None
        for name in ("connectedEvent", "poweredOnEvent", "homedEvent", "alignMotionAbortedEvent", "sessionEvent"):
            setattr(self, name, asyncio.Event())
        self.connectedEvent.set()

    sessionHasStarted = property(lambda self: self.sessionEvent.is_set())
    isPoweredOn = property(lambda self: self.poweredOnEvent.is_set())
    isHomed = property(lambda self: self.homedEvent.is_set())

    def __getattr__(self, name):  # every other attribute is an operation
        async def operation(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name == self.failOn:
                raise RuntimeError(name)
            for event in self.reports.get(name, ()):
                asyncio.get_running_loop().call_later(0.01, getattr(self, event).set)
        return operation


@pytest.mark.parametrize("reports, before, passes", [
    ({"powerOn": ["poweredOnEvent"], "startHoming": ["homedEvent"]}, [], True),
    ({}, ["poweredOnEvent", "homedEvent"], True),           # already powered and homed: requests still sent
    ({"powerOn": ["poweredOnEvent"], "startHoming": ["alignMotionAbortedEvent"]}, [], False),  # homing aborted
    ({"powerOn": ["poweredOnEvent"]}, ["alignMotionAbortedEvent"], False),  # a stale abort ends the wait
])
@pytest.mark.asyncio
async def test_set_up_routine(reports, before, passes):
    client = RecordingClient()
    client.reports = reports
    for event in before:
        getattr(client, event).set()
    if passes:
        await asyncio.wait_for(scenarios.initializeSessionAndHome(client), 1.0)
    else:
        with pytest.raises(AssertionError):
            await asyncio.wait_for(scenarios.initializeSessionAndHome(client), 1.0)
    assert client.calls == [("startSession", (), {"suffix": "test"}), ("powerOn", (), {}), ("startHoming", (), {})]
    assert asyncio.all_tasks() == {asyncio.current_task()}  # the first-completed wait left nothing behind


async def runFixture(monkeypatch, fixtureName, session=False, powered=False, failOn=None):
    created = []

    def construct(**keywords):
        client = RecordingClient(**keywords)
        client.failOn = failOn
        if session:
            client.sessionEvent.set()
        if powered:
            client.poweredOnEvent.set()
        created.append(client)
        return client

    monkeypatch.setattr(scenarios, "TavikClient", construct)
    generator = getattr(scenarios, fixtureName).__pytest_wrapped__.obj()
    client = await generator.__anext__()
    with pytest.raises((StopAsyncIteration, RuntimeError)):
        await generator.__anext__()
    assert created == [client]
    return client


@pytest.mark.parametrize("session, powered, failOn, teardown", [
    (False, True, None, []),                        # no session: the arm and the connection are left as they are
    (True, True, None, ["powerOff", "disconnect"]),
    (True, False, None, ["disconnect"]),
    (True, True, "powerOff", ["powerOff"]),         # a failed power-off ends the teardown
])
@pytest.mark.parametrize("fixtureName", ["connectedClient", "connectedClient_noAuto"])
@pytest.mark.asyncio
async def test_fixture_teardown(monkeypatch, fixtureName, session, powered, failOn, teardown):
    client = await runFixture(monkeypatch, fixtureName, session, powered, failOn)
    assert [name for name, _, _ in client.calls] == teardown


@pytest.mark.parametrize("fixtureName, simulated, keywords", [
    ("connectedClient", None, {}),
    ("connectedClient", "0", {}),
    ("connectedClient", "1", {"isSimulated": True}),
    ("connectedClient_noAuto", "1", {"doAutoFeedWatchdog": False, "doAutoHandshake": False}),
])
@pytest.mark.asyncio
async def test_fixture_construction(monkeypatch, fixtureName, simulated, keywords):
    if simulated is None:
        monkeypatch.delenv("TAVIK_SIMULATED", raising=False)
    else:
        monkeypatch.setenv("TAVIK_SIMULATED", simulated)
    client = await runFixture(monkeypatch, fixtureName)
    assert client.keywords == keywords


class FakeCaptureManager:
    def __init__(self):
        self.calls = []

    def suspend_global_capture(self, in_=False):
        self.calls.append(("suspend", in_))

    def resume_global_capture(self):
        self.calls.append(("resume",))


class FakeConfig:
    def __init__(self):
        self.capmanager = FakeCaptureManager()
        self.lookups = []
        self.pluginmanager = self

    def getplugin(self, name):
        self.lookups.append(name)
        return self.capmanager


def test_suspend_guard_resumes_capture_and_lets_exceptions_through():
    config = FakeConfig()
    generator = interactive.suspend_capture.__pytest_wrapped__.obj(config)
    guard = next(generator)
    assert config.lookups == ["capturemanager"]  # looked up once, at set-up
    with guard:
        assert config.capmanager.calls == [("suspend", True)]
    with pytest.raises(EOFError):
        with guard:
            raise EOFError
    assert config.capmanager.calls == [("suspend", True), ("resume",)] * 2
    assert config.lookups == ["capturemanager"]
    with pytest.raises(StopIteration):
        next(generator)  # no clean-up of its own


@pytest.mark.asyncio
async def test_interactive_fixture_returns_a_connected_client_and_has_no_teardown(monkeypatch):
    created = []
    monkeypatch.setattr(interactive, "TavikClient", lambda **kw: created.append(RecordingClient(**kw)) or created[-1])
    client = await interactive.connectedClient.__pytest_wrapped__.obj()
    assert created == [client] and client.keywords == {} and client.calls == []
