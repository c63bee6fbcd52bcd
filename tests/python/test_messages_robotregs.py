"""RobotRegs, the status-register view."""

import pytest

from TavikClient import Messages as M

FLAGS = [  # declaration order: (name, bit)
    ("robotEnabled", 0), ("powerStatus", 1), ("homingStatus", 2), ("homingRunning", 3), ("axesMoving", 4),
    ("lockedStatus", 5), ("inToleranceToDestination", 6), ("motionComplete", 7), ("controlStatus", 8),
    ("workspaceStatus", 9), ("motionAborted", 10), ("freedriveStatus", 11), ("waitingForResume", 12),
    ("contactServoingStatus", 32), ("coilContactStatus", 33), ("freedriveButtonPressed", 34),
    ("tavikHardwareConnected", 35), ("wrongTavikArmConfiguration", 36), ("wristConfiguredForLeftSide", 37),
    ("tavikInExtendedWorkspace", 38),
]
NAME_ORDER = [
    "axesMoving", "coilContactStatus", "contactServoingStatus", "controlStatus", "freedriveButtonPressed",
    "freedriveStatus", "homingRunning", "homingStatus", "inToleranceToDestination", "lockedStatus",
    "motionAborted", "motionComplete", "powerStatus", "robotEnabled", "tavikHardwareConnected",
    "tavikInExtendedWorkspace", "waitingForResume", "workspaceStatus", "wristConfiguredForLeftSide",
    "wrongTavikArmConfiguration",
]
ALL_NAMED = sum(1 << bit for _, bit in FLAGS)
UNNAMED = ((1 << 64) - 1) & ~ALL_NAMED


def set_flags(regs):
    return {name for name, _ in FLAGS if getattr(regs, name)}


@pytest.mark.parametrize(
    "register, expected",
    [
        (0, set()),
        (ALL_NAMED, {n for n, _ in FLAGS}),
        ((1 << 64) - 1, {n for n, _ in FLAGS}),
        (UNNAMED, set()),
        (1 << 63, set()),
        ((1 << 0) | (1 << 12), {"robotEnabled", "waitingForResume"}),
        ((1 << 0) | (1 << 38), {"robotEnabled", "tavikInExtendedWorkspace"}),
        (1 << 13, set()),
        (1 << 32, {"contactServoingStatus"}),
    ]
    + [(1 << bit, {name}) for name, bit in FLAGS],
    ids=lambda v: hex(v) if isinstance(v, int) else "",
)
def test_flags_read_their_bits(register, expected):
    regs = M.RobotRegs(register)
    assert set_flags(regs) == expected
    assert all(type(getattr(regs, n)) is bool for n, _ in FLAGS)


def test_text_form_lists_the_flags_in_name_order():
    expected_zero = "".join(f"{n}: False\n" for n in NAME_ORDER)
    assert str(M.RobotRegs(0)) == expected_zero
    assert str(M.RobotRegs(UNNAMED)) == expected_zero
    text = str(M.RobotRegs((1 << 4) | (1 << 33)))
    lines = text.split("\n")
    assert text.count("\n") == 20 and text.endswith("\n") and lines[-1] == ""
    assert lines[0] == "axesMoving: True" and lines[1] == "coilContactStatus: True"
    assert lines[19] == "wrongTavikArmConfiguration: False"
    assert sum(line.endswith("True") for line in lines) == 2


def test_public_members_are_exactly_the_flags():
    assert [n for n in dir(M.RobotRegs) if not n.startswith("_")] == NAME_ORDER


def test_record_form_and_equality():
    regs = M.RobotRegs(statusReg=1 << 63)
    assert regs._statusReg == 9223372036854775808
    assert repr(regs) == "RobotRegs(_statusReg=9223372036854775808)"
    assert regs == M.RobotRegs(1 << 63)
    assert M.RobotRegs(0) != M.RobotRegs(UNNAMED)
    assert M.RobotRegs(5) != 5
    msg = M.Msg_ROBOTREGS(statusReg=M.RobotRegs(3), errorReg=0, requestReg=0, configReg=0)
    assert "statusReg=RobotRegs(_statusReg=3), errorReg=0" in repr(msg)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"_statusReg": 1}), ((1,), {"statusReg": 1})])
def test_construction_errors(args, kwargs):
    with pytest.raises(TypeError):
        M.RobotRegs(*args, **kwargs)


def test_flags_are_read_only_and_computed_on_every_read():
    regs = M.RobotRegs(0)
    with pytest.raises(AttributeError):
        regs.powerStatus = True
    regs._statusReg = 2
    assert regs.powerStatus


def test_a_subclass_lists_the_flags_it_adds_in_name_order():
    class MoreRegs(M.RobotRegs):
        @property
        def brakeReleased(self):
            return bool(self._statusReg & (1 << 40))

    text = str(MoreRegs(1 << 40))
    lines = text.splitlines()
    assert len(lines) == 21 and lines[1] == "brakeReleased: True"
    assert [line.split(":")[0] for line in lines] == sorted(NAME_ORDER + ["brakeReleased"])


@pytest.fixture
def flag_added_to_the_view():
    M.RobotRegs.brakeReleased = property(lambda self: bool(self._statusReg & (1 << 40)))
    yield
    del M.RobotRegs.brakeReleased


def test_the_view_lists_a_flag_added_to_it(flag_added_to_the_view):
    lines = str(M.RobotRegs((1 << 40) | (1 << 4))).splitlines()
    assert [line.split(":")[0] for line in lines] == sorted(NAME_ORDER + ["brakeReleased"])
    assert lines[0] == "axesMoving: True" and lines[1] == "brakeReleased: True"
