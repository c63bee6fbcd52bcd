#include "python/client/Fields.hpp"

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

template <auto Member>
py::object get(const Client& c) {
    return expose(c.*Member);
}
template <auto Member>
void set(Client& c, py::object v) {
    assign(c.*Member, std::move(v));
}

#define TAVIK_FIELD(name, member, kind) \
    FieldDef{name, &get<&Client::member>, &set<&Client::member>, true, kind, nullptr}
// The public fields, each with its docstring: the mirrored state and its change signals.
#define TAVIK_STATE(name, kind, doc) FieldDef{#name, &get<&Client::name>, &set<&Client::name>, true, kind, doc}
#define TAVIK_SIGNAL(name, doc) FieldDef{#name, &get<&Client::name>, &set<&Client::name>, false, "Signal", doc}

// Counted by the compiler: a row more or less needs no size to be kept in step.
const FieldDef kFields[] = {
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
    TAVIK_STATE(isConnecting, "asyncio.Lock",
                "Lock held for the whole of connect, so that one connect runs at a time (a lock, not a flag)."),
    TAVIK_STATE(connectedEvent, "asyncio.Event",
                "Connected (and, with doAutoHandshake, handshaken): set as connect's last step, cleared when "
                "connect starts and by disconnect; a channel the controller closed leaves it set until "
                "disconnect."),
    TAVIK_SIGNAL(sigConnectedChanged,
                "Tells of connectedEvent: emitted by connect after it clears it and after it sets it, and by "
                "disconnect after it clears it."),
    TAVIK_STATE(enabledEvent, "asyncio.Event",
                "The robot is enabled: follows the status bit robotEnabled."),
    TAVIK_SIGNAL(sigEnabledChanged,
                "Tells of enabledEvent: emitted by status processing when the bit robotEnabled changed."),
    TAVIK_FIELD("_startingSessionLock", startingSessionLock, "asyncio.Lock"),
    TAVIK_STATE(controlLockedEvent, "asyncio.Event",
                "This client holds the controller's control lock (its session runs): set and cleared by status "
                "processing, cleared by the event text EWatchdogTriggered."),
    TAVIK_STATE(controlLockedBySomeoneElseEvent, "asyncio.Event",
                "Another client holds the controller's control lock: set and cleared by status processing; "
                "startSession requires it clear."),
    TAVIK_SIGNAL(sigControlIsLockedChanged,
                "Tells of controlLockedEvent and controlLockedBySomeoneElseEvent: emitted by status processing "
                "when the bit lockedStatus changed, and by the event text EWatchdogTriggered."),
    TAVIK_STATE(handshakedEvent, "asyncio.Event",
                "The protocol handshake is done: set by handshakeProtocolExtension and never cleared."),
    TAVIK_STATE(poweredOnEvent, "asyncio.Event",
                "The drives are powered: follows the status bit powerStatus."),
    TAVIK_SIGNAL(sigPoweredChanged,
                "Tells of poweredOnEvent: emitted by status processing when the bit powerStatus changed."),
    TAVIK_STATE(homedEvent, "asyncio.Event",
                "Homing is done: follows the status bit homingStatus."),
    TAVIK_SIGNAL(sigHomedChanged,
                "Tells of homedEvent: emitted by status processing when the bit homingStatus changed."),
    TAVIK_STATE(coilInstalledEvent, "asyncio.Event",
                "A coil is installed: set by the event texts ICoilInstalled and ICoilChanged, cleared by "
                "ICoilRemoved."),
    TAVIK_STATE(motionStartedEvent, "asyncio.Event",
                "A motion is in progress: set when a welcome, park, align or target motion's start is "
                "acknowledged, cleared when the bit motionComplete or motionAborted turns on."),
    TAVIK_SIGNAL(sigAlignMotionInProgressChanged,
                "Tells of motionStartedEvent (and alignMotionCompletedEvent): emitted by every motion start, and "
                "by status processing when motionComplete changed or motionAborted turned on."),
    TAVIK_STATE(alignMotionCompletedEvent, "asyncio.Event",
                "The last motion completed: follows the status bit motionComplete; cleared by every motion start."),
    TAVIK_STATE(alignMotionAbortedEvent, "asyncio.Event",
                "The last motion aborted: follows the status bit motionAborted."),
    TAVIK_SIGNAL(sigAlignMotionAbortedChanged,
                "Tells of alignMotionAbortedEvent: emitted by status processing when the bit motionAborted "
                "changed."),
    TAVIK_STATE(inToleranceToDestinationEvent, "asyncio.Event",
                "The robot is within tolerance of its destination: follows the status bit "
                "inToleranceToDestination; cleared by every motion start."),
    TAVIK_SIGNAL(sigInToleranceToDestinationChanged,
                "Tells of inToleranceToDestinationEvent: emitted by every motion start, and by status processing "
                "when the bit inToleranceToDestination changed."),
    TAVIK_STATE(contactEstablishedEvent, "asyncio.Event",
                "The coil is in contact: follows the status bit coilContactStatus and the event texts "
                "IContactFound and IContactLost."),
    TAVIK_SIGNAL(sigContactChanged,
                "Tells of contactEstablishedEvent: emitted by the event texts IContactFound and IContactLost, and "
                "by status processing when the bit coilContactStatus changed."),
    TAVIK_STATE(servoingEvent, "asyncio.Event",
                "Contact servoing is active: follows the status bit contactServoingStatus; cleared once the "
                "contact-off request of the loop's end has left (at its last sweep, or from the exit hook)."),
    TAVIK_SIGNAL(sigServoingChanged,
                "Tells of servoingEvent, coilRetractingEvent and coilRetractedEvent: emitted by startContact, "
                "stopContact, stop while servoing, the event text ICoilRetracted, and by status processing when "
                "the bit contactServoingStatus changed."),
    TAVIK_STATE(coilRetractingEvent, "asyncio.Event",
                "A coil retraction was requested and has not finished: set by stopContact and by stop while "
                "servoing, cleared by startContact, by the event text ICoilRetracted, and at once when the coil "
                "is retracted already."),
    TAVIK_STATE(coilRetractedEvent, "asyncio.Event",
                "The coil is retracted: set by the event text ICoilRetracted, cleared by startContact."),
    TAVIK_STATE(freedriveButtonPressedEvent, "asyncio.Event",
                "The freedrive button is held: follows the status bit freedriveButtonPressed."),
    TAVIK_SIGNAL(sigFreedriveButtonPressedChanged,
                "Tells of freedriveButtonPressedEvent: emitted by status processing when the bit "
                "freedriveButtonPressed changed."),
    TAVIK_STATE(axesMovingEvent, "asyncio.Event",
                "The axes are moving: follows the status bit axesMoving."),
    TAVIK_SIGNAL(sigAxesMovingChanged,
                "Tells of axesMovingEvent: emitted by status processing when the bit axesMoving changed."),
    TAVIK_SIGNAL(sigEstopped,
                "An e-stop occurred: emitted by the event texts EEStopDetected and ESoftwareEStop; no event goes "
                "with it."),
    TAVIK_STATE(freedrivingEvent, "asyncio.Event",
                "Freedrive is active: follows the status bit freedriveStatus (its turning on believed only once a "
                "second poll confirms it); cleared by the event text IFreedriveComplete."),
    TAVIK_SIGNAL(sigFreedrivingChanged,
                "Tells of freedrivingEvent: emitted by the event text IFreedriveComplete, and by status "
                "processing when the bit freedriveStatus changed."),
    TAVIK_STATE(notInProtectiveStopEvent, "asyncio.Event",
                "Set while the robot is not in a protective stop: follows the status bit waitingForResume, "
                "negated (the end of a stop believed only once a second poll confirms it); cleared by the event "
                "text \"Protective stop detected\"; clear until a status report shows no stop."),
    TAVIK_SIGNAL(sigInProtectiveStopChanged,
                "Tells of notInProtectiveStopEvent: emitted by the event text \"Protective stop detected\", and "
                "by status processing when the bit waitingForResume changed."),
    TAVIK_FIELD("_timeEnteredProtectiveStop", timeEnteredProtectiveStop, "Optional[float]"),
    TAVIK_SIGNAL(sigWatchdogTriggered,
                "The controller's watchdog expired: emitted by the event text EWatchdogTriggered; no event goes "
                "with it."),
    TAVIK_SIGNAL(sigInWorkspaceChanged,
                "Tells of isInWorkspace and isInExtendedWorkspace: emitted by status processing when the bit "
                "workspaceStatus or tavikInExtendedWorkspace changed."),
    TAVIK_FIELD("_initialConnectTask", initialConnectTask, "asyncio.Task"),
    TAVIK_FIELD("_monitorAsyncSocketTask", monitorAsyncSocketTask, "Optional[asyncio.Task]"),
    TAVIK_FIELD("_autoFeedWatchdogTask", autoFeedWatchdogTask, "Optional[asyncio.Task]"),
};

#undef TAVIK_FIELD
#undef TAVIK_SIGNAL
#undef TAVIK_STATE

}  // namespace

// The span refers to static storage, so callers may keep it, or pointers taken from it, while the
// process runs.
std::span<const FieldDef> fields() { return kFields; }

}  // namespace tavik::client
