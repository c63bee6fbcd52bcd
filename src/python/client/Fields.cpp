/*
 * Maps the client's C++ members to Python attributes through one constant table. Each entry pairs
 * a Python name with a getter and a setter instantiated for one member pointer; the getter goes
 * through an expose overload and the setter through the matching assign overload, both picked by
 * the member's type. The module code takes the table from fields() and builds the properties,
 * annotations, text form and equality from it, so a change to an entry shows in all four. The
 * table holds no client state: get and set work on the client passed in.
 */
#include "python/client/Fields.hpp"

#include <array>

namespace tavik::client {

namespace {

// How a member of each kind is exposed: asyncio objects are exposed as
// themselves; an absent stream is None.
py::object expose(const py::object& v) { return v; }
py::object expose(const aio::Event& v) { return v.object(); }
py::object expose(const aio::Lock& v) { return v.object(); }
py::object expose(const aio::StreamReader& v) { return v ? v.object() : py::none(); }
py::object expose(const aio::StreamWriter& v) { return v ? v.object() : py::none(); }

// Plain members take whatever object Python assigns, with no check against the kind declared in
// the table.
void assign(py::object& m, py::object v) { m = std::move(v); }
void assign(aio::Event& m, py::object v) { m = aio::Event(std::move(v)); }
void assign(aio::Lock& m, py::object v) { m = aio::Lock(std::move(v)); }
// The inverse of expose: None becomes an empty stream, which expose turns back into None, so a
// value read from the property can be assigned again unchanged.
void assign(aio::StreamReader& m, py::object v) { m = v.is_none() ? aio::StreamReader() : aio::StreamReader(v); }
void assign(aio::StreamWriter& m, py::object v) { m = v.is_none() ? aio::StreamWriter() : aio::StreamWriter(v); }

// The member pointer is a template argument rather than a captured value, so each instantiation is
// an ordinary function whose address fits the plain function pointer in FieldDef.
template <auto Member>
py::object get(const Client& c) {
    return expose(c.*Member);
}
template <auto Member>
void set(Client& c, py::object v) {
    assign(c.*Member, std::move(v));
}

#define TAVIK_FIELD(name, member, kind) FieldDef{name, &get<&Client::member>, &set<&Client::member>, true, kind}
// Signals are left out of the text form (inRepr is false) but still count in equality, because
// fieldValues in Module.cpp does not look at inRepr.
#define TAVIK_SIGNAL(name) FieldDef{#name, &get<&Client::name>, &set<&Client::name>, false, "Signal"}
// For members whose Python name equals the C++ name; the name is turned into a string here and
// passed on as the first argument.
#define TAVIK_STATE(name, kind) TAVIK_FIELD(#name, name, kind)

// The size must equal the number of entries. Too small does not compile; too large compiles and
// leaves entries with null pointers at the end, which fieldValues would then call.
const std::array<FieldDef, 62> kFields{{
    TAVIK_FIELD("_host", host, "str"),
    TAVIK_FIELD("_syncPort", syncPort, "int"),
    TAVIK_FIELD("_asyncPort", asyncPort, "int"),
    TAVIK_FIELD("_isSimulated", isSimulated, "bool"),
    TAVIK_FIELD("_doAutoFeedWatchdog", doAutoFeedWatchdog, "bool"),
    TAVIK_FIELD("_doAutoHandshake", doAutoHandshake, "bool"),
    TAVIK_FIELD("_sessionPrefix", sessionPrefix, "str"),
    TAVIK_FIELD("_syncReader", syncReader, "Optional[asyncio.StreamReader]"),
    TAVIK_FIELD("_syncWriter", syncWriter, "Optional[asyncio.StreamWriter]"),
    TAVIK_FIELD("_syncCommLock", syncCommLock, "asyncio.Lock"),
    TAVIK_FIELD("_asyncReader", asyncReader, "Optional[asyncio.StreamReader]"),
    TAVIK_FIELD("_asyncStatusUpdatedEvent", asyncStatusUpdatedEvent, "asyncio.Event"),
    TAVIK_FIELD("_syncStatusUpdatedEvent", syncStatusUpdatedEvent, "asyncio.Event"),
    TAVIK_FIELD("_installedCoil", installedCoil, "Optional[str]"),
    TAVIK_FIELD("_isInWorkspace", isInWorkspace_, "bool"),
    TAVIK_FIELD("_isInExtendedWorkspace", isInExtendedWorkspace_, "bool"),
    TAVIK_FIELD("_protocolVersion", protocolVersion, "Optional[Tuple[int, int]]"),
    TAVIK_FIELD("_controllerVersion", controllerVersion, "Optional[Tuple[int, int, int, int]]"),
    TAVIK_FIELD("_robotVersion", robotVersion, "Optional[Tuple[int, int, int]]"),
    TAVIK_STATE(isConnecting, "asyncio.Lock"),
    TAVIK_STATE(connectedEvent, "asyncio.Event"),
    TAVIK_SIGNAL(sigConnectedChanged),
    TAVIK_STATE(enabledEvent, "asyncio.Event"),
    TAVIK_SIGNAL(sigEnabledChanged),
    TAVIK_FIELD("_startingSessionLock", startingSessionLock, "asyncio.Lock"),
    TAVIK_STATE(controlLockedEvent, "asyncio.Event"),
    TAVIK_STATE(controlLockedBySomeoneElseEvent, "asyncio.Event"),
    TAVIK_SIGNAL(sigControlIsLockedChanged),
    TAVIK_STATE(handshakedEvent, "asyncio.Event"),
    TAVIK_STATE(poweredOnEvent, "asyncio.Event"),
    TAVIK_SIGNAL(sigPoweredChanged),
    TAVIK_STATE(homedEvent, "asyncio.Event"),
    TAVIK_SIGNAL(sigHomedChanged),
    TAVIK_STATE(coilInstalledEvent, "asyncio.Event"),
    TAVIK_STATE(motionStartedEvent, "asyncio.Event"),
    TAVIK_SIGNAL(sigAlignMotionInProgressChanged),
    TAVIK_STATE(alignMotionCompletedEvent, "asyncio.Event"),
    TAVIK_STATE(alignMotionAbortedEvent, "asyncio.Event"),
    TAVIK_SIGNAL(sigAlignMotionAbortedChanged),
    TAVIK_STATE(inToleranceToDestinationEvent, "asyncio.Event"),
    TAVIK_SIGNAL(sigInToleranceToDestinationChanged),
    TAVIK_STATE(contactEstablishedEvent, "asyncio.Event"),
    TAVIK_SIGNAL(sigContactChanged),
    TAVIK_STATE(servoingEvent, "asyncio.Event"),
    TAVIK_SIGNAL(sigServoingChanged),
    TAVIK_STATE(coilRetractingEvent, "asyncio.Event"),
    TAVIK_STATE(coilRetractedEvent, "asyncio.Event"),
    TAVIK_STATE(freedriveButtonPressedEvent, "asyncio.Event"),
    TAVIK_SIGNAL(sigFreedriveButtonPressedChanged),
    TAVIK_STATE(axesMovingEvent, "asyncio.Event"),
    TAVIK_SIGNAL(sigAxesMovingChanged),
    TAVIK_SIGNAL(sigEstopped),
    TAVIK_STATE(freedrivingEvent, "asyncio.Event"),
    TAVIK_SIGNAL(sigFreedrivingChanged),
    TAVIK_STATE(notInProtectiveStopEvent, "asyncio.Event"),
    TAVIK_SIGNAL(sigInProtectiveStopChanged),
    TAVIK_FIELD("_timeEnteredProtectiveStop", timeEnteredProtectiveStop, "Optional[float]"),
    TAVIK_SIGNAL(sigWatchdogTriggered),
    TAVIK_SIGNAL(sigInWorkspaceChanged),
    TAVIK_FIELD("_initialConnectTask", initialConnectTask, "asyncio.Task"),
    TAVIK_FIELD("_monitorAsyncSocketTask", monitorAsyncSocketTask, "Optional[asyncio.Task]"),
    TAVIK_FIELD("_autoFeedWatchdogTask", autoFeedWatchdogTask, "Optional[asyncio.Task]"),
}};

#undef TAVIK_FIELD
#undef TAVIK_SIGNAL
#undef TAVIK_STATE

}  // namespace

// The span refers to static storage, so callers may keep it, or pointers taken from it, while the
// process runs.
std::span<const FieldDef> fields() { return kFields; }

}  // namespace tavik::client
