"""Every C-level callable of TavikClient.Messages refuses objects of the wrong kind with a TypeError.

The table is built from the module itself: each class, each C-level descriptor in its own
namespace, called through the class with foreign objects in the place of the receiver and of
each argument. A new hook, method or property is covered without touching this file; a new
parameter name must be added to ARGUMENTS.
"""

import inspect
import types

import pytest

from TavikClient import Messages as M

HEADER = M.Msg_Header("X", 1, 0.0, "NONE", 0)
HEADER_BYTES = M.Msg_STOP().pack()

C_DESCRIPTORS = (types.MethodDescriptorType, types.ClassMethodDescriptorType, types.WrapperDescriptorType,
                 types.GetSetDescriptorType, types.MemberDescriptorType, types.BuiltinFunctionType, staticmethod)
SIGNATURE_DESCRIPTOR = type(vars(M.Msg_Base)["__signature__"])


def record_classes():
    # The nested enumerations are Python's own Enum classes: nothing of theirs is ours in C.
    for value in vars(M).values():
        if isinstance(value, type):
            yield value


def instance_of(cls):
    """An object of a record class, every required field given as 0."""
    kwargs = {p.name: 0 for p in inspect.signature(cls).parameters.values() if p.default is p.empty}
    return cls(**kwargs)


def other_instance(owner):
    """An object of another record class; for a message class, one with as many fields of its own."""
    if not issubclass(owner, M.Msg_Base):
        return M.Msg_STOP()
    if owner is M.Msg_Base:
        return HEADER
    width = len(inspect.signature(owner).parameters)
    others = [c for c in record_classes() if issubclass(c, M.Msg_Base) and c is not M.Msg_Base
              and not issubclass(c, owner) and not issubclass(owner, c)]
    same = [c for c in others if len(inspect.signature(c).parameters) == width]
    return instance_of((same or others)[0])


def valid_receiver(owner):
    return instance_of(M.Msg_STOP if owner is M.Msg_Base else owner)


# What each parameter of our functions takes (the receiver aside). The slots' own
# parameters (`value`, `args`, `kwargs`) take any object.
ANY = object()


def arguments(owner, name):
    raw_header = name == "unpackHeader" or owner is M.Msg_Header
    return {"hdr": HEADER_BYTES if raw_header else HEADER, "body": b"", "state": {},
            "value": ANY, "args": ANY, "kwargs": ANY}


def callables():
    """(owner, name, raw descriptor) of every C-level entry of every class of the module."""
    for owner in record_classes():
        for name, raw in vars(owner).items():
            if isinstance(raw, C_DESCRIPTORS + (SIGNATURE_DESCRIPTOR,)):
                yield owner, name, raw


CALLABLES = list(callables())
FOREIGN = [None, HEADER_BYTES, 0, "other"]  # "other": an object of another record class


def foreign_value(foreign, owner):
    return other_instance(owner) if foreign == "other" else foreign


def positional_parameters(fn):
    try:
        params = list(inspect.signature(fn).parameters.values())
    except ValueError:
        pytest.fail(f"{fn!r} has no signature")
    return [p.name for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]


def test_the_table_covers_the_hooks_and_the_view():
    named = {(owner.__name__, name) for owner, name, _ in CALLABLES}
    assert {("Msg_GET", "_packBody"), ("Msg_ACK", "_unpackBody"), ("Msg_ControllerID", "__attrs_post_init__"),
            ("Msg_Base", "unpack"), ("Msg_Base", "unpackHeader"), ("Msg_Header", "unpack"),
            ("RobotRegs", "powerStatus"), ("RobotRegs", "__str__")} <= named
    assert {M.Msg_Base, M.Msg_Header, M.RobotRegs, M.Msg_PROTOCOL_EXT, M.Msg_RESUME} <= {o for o, _, _ in CALLABLES}



@pytest.mark.parametrize("owner, name, raw", CALLABLES, ids=[f"{o.__name__}.{n}" for o, n, _ in CALLABLES])
def test_a_foreign_receiver_is_refused(owner, name, raw):
    if isinstance(raw, (staticmethod, types.BuiltinFunctionType)) and name != "__new__":
        return  # no receiver
    if callable(raw) and not isinstance(raw, SIGNATURE_DESCRIPTOR):
        valid = arguments(owner, name)
        rest = [0 if valid[p] is ANY else valid[p] for p in positional_parameters(getattr(owner, name))[1:]]
    for foreign in FOREIGN:
        obj = foreign_value(foreign, owner)
        if isinstance(raw, SIGNATURE_DESCRIPTOR):
            # Only our own classes have a signature to give; inspect looks further on anything else.
            for args in ((obj, type(obj)), (None, type(obj))):
                with pytest.raises(AttributeError):
                    raw.__get__(*args)
        elif isinstance(raw, (types.GetSetDescriptorType, types.MemberDescriptorType)):
            if obj is not None:  # __get__(None, cls) is the access through the class
                with pytest.raises(TypeError, match=owner.__name__):
                    raw.__get__(obj, type(obj))
                with pytest.raises(TypeError, match=owner.__name__):
                    raw.__set__(obj, 0)
        elif isinstance(raw, types.ClassMethodDescriptorType):
            with pytest.raises(TypeError, match=owner.__name__):
                raw(type(obj) if foreign == "other" else obj, *rest)
        else:
            with pytest.raises(TypeError, match=owner.__name__):
                getattr(owner, name)(obj, *([] if name == "__new__" else rest))


def argument_cases():
    for owner, name, raw in CALLABLES:
        if isinstance(raw, (types.GetSetDescriptorType, types.MemberDescriptorType, SIGNATURE_DESCRIPTOR)):
            continue
        params = positional_parameters(getattr(owner, name))
        takes_receiver = not isinstance(raw, (staticmethod, types.BuiltinFunctionType, types.ClassMethodDescriptorType))
        if takes_receiver:
            params = params[1:]
        kinds = arguments(owner, name)
        for position, param in enumerate(params):
            if kinds[param] is not ANY:
                yield pytest.param(owner, name, takes_receiver, params, position, id=f"{owner.__name__}.{name}-{param}")


@pytest.mark.parametrize("owner, name, takes_receiver, params, position", list(argument_cases()))
def test_a_foreign_argument_is_refused(owner, name, takes_receiver, params, position):
    kinds = arguments(owner, name)
    fn = getattr(owner, name)
    for foreign in FOREIGN:
        if foreign != "other" and isinstance(foreign, type(kinds[params[position]])):
            continue  # a value of the right kind
        args = [kinds[p] for p in params]
        args[position] = M.Msg_STOP() if foreign == "other" else foreign
        if takes_receiver:
            args.insert(0, valid_receiver(owner))
        with pytest.raises(TypeError):
            fn(*args)


def test_a_hook_does_not_encode_the_fields_of_another_class():
    with pytest.raises(TypeError, match="'Msg_FORCE' objects doesn't apply to a 'Msg_SENSITIVITY' object"):
        M.Msg_FORCE._packBody(M.Msg_SENSITIVITY(sensitivity=0.25))
    with pytest.raises(TypeError, match="'Msg_GET' objects doesn't apply to a 'NoneType' object"):
        M.Msg_GET._packBody(None)
    with pytest.raises(TypeError, match="argument 'hdr' must be Msg_Header, not bytes"):
        M.Msg_ACK.unpack(HEADER_BYTES, b"")


@pytest.mark.parametrize("register", [None, b"\0" * 8, 0.5, M.Msg_STOP()], ids=lambda r: type(r).__name__)
def test_a_view_over_a_register_of_the_wrong_kind_fails_on_reading(register):
    regs = M.RobotRegs(register)  # stored as given, like every record field
    with pytest.raises(TypeError):
        regs.powerStatus
    with pytest.raises(TypeError):
        str(regs)
    assert repr(regs) == f"RobotRegs(_statusReg={register!r})"
