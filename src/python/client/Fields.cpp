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

void assign(py::object& m, py::object v) { m = std::move(v); }
void assign(aio::Event& m, py::object v) { m = aio::Event(std::move(v)); }
void assign(aio::Lock& m, py::object v) { m = aio::Lock(std::move(v)); }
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

#define TAVIK_FIELD(name, member) FieldDef{name, &get<&Client::member>, &set<&Client::member>, true}
#define TAVIK_SIGNAL(name) FieldDef{#name, &get<&Client::name>, &set<&Client::name>, false}
#define TAVIK_STATE(name) TAVIK_FIELD(#name, name)

const std::array<FieldDef, 62> kFields{{
    TAVIK_FIELD("_host", host),
    TAVIK_FIELD("_syncPort", syncPort),
    TAVIK_FIELD("_asyncPort", asyncPort),
    TAVIK_FIELD("_isSimulated", isSimulated),
    TAVIK_FIELD("_doAutoFeedWatchdog", doAutoFeedWatchdog),
    TAVIK_FIELD("_doAutoHandshake", doAutoHandshake),
    TAVIK_FIELD("_sessionPrefix", sessionPrefix),
    TAVIK_FIELD("_syncReader", syncReader),
    TAVIK_FIELD("_syncWriter", syncWriter),
    TAVIK_FIELD("_syncCommLock", syncCommLock),
    TAVIK_FIELD("_asyncReader", asyncReader),
    TAVIK_FIELD("_asyncStatusUpdatedEvent", asyncStatusUpdatedEvent),
    TAVIK_FIELD("_syncStatusUpdatedEvent", syncStatusUpdatedEvent),
    TAVIK_FIELD("_installedCoil", installedCoil),
    TAVIK_FIELD("_isInWorkspace", isInWorkspace_),
    TAVIK_FIELD("_isInExtendedWorkspace", isInExtendedWorkspace_),
    TAVIK_FIELD("_protocolVersion", protocolVersion),
    TAVIK_FIELD("_controllerVersion", controllerVersion),
    TAVIK_FIELD("_robotVersion", robotVersion),
    TAVIK_STATE(isConnecting),
    TAVIK_STATE(connectedEvent),
    TAVIK_SIGNAL(sigConnectedChanged),
    TAVIK_STATE(enabledEvent),
    TAVIK_SIGNAL(sigEnabledChanged),
    TAVIK_FIELD("_startingSessionLock", startingSessionLock),
    TAVIK_STATE(controlLockedEvent),
    TAVIK_STATE(controlLockedBySomeoneElseEvent),
    TAVIK_SIGNAL(sigControlIsLockedChanged),
    TAVIK_STATE(handshakedEvent),
    TAVIK_STATE(poweredOnEvent),
    TAVIK_SIGNAL(sigPoweredChanged),
    TAVIK_STATE(homedEvent),
    TAVIK_SIGNAL(sigHomedChanged),
    TAVIK_STATE(coilInstalledEvent),
    TAVIK_STATE(motionStartedEvent),
    TAVIK_SIGNAL(sigAlignMotionInProgressChanged),
    TAVIK_STATE(alignMotionCompletedEvent),
    TAVIK_STATE(alignMotionAbortedEvent),
    TAVIK_SIGNAL(sigAlignMotionAbortedChanged),
    TAVIK_STATE(inToleranceToDestinationEvent),
    TAVIK_SIGNAL(sigInToleranceToDestinationChanged),
    TAVIK_STATE(contactEstablishedEvent),
    TAVIK_SIGNAL(sigContactChanged),
    TAVIK_STATE(servoingEvent),
    TAVIK_SIGNAL(sigServoingChanged),
    TAVIK_STATE(coilRetractingEvent),
    TAVIK_STATE(coilRetractedEvent),
    TAVIK_STATE(freedriveButtonPressedEvent),
    TAVIK_SIGNAL(sigFreedriveButtonPressedChanged),
    TAVIK_STATE(axesMovingEvent),
    TAVIK_SIGNAL(sigAxesMovingChanged),
    TAVIK_SIGNAL(sigEstopped),
    TAVIK_STATE(freedrivingEvent),
    TAVIK_SIGNAL(sigFreedrivingChanged),
    TAVIK_STATE(notInProtectiveStopEvent),
    TAVIK_SIGNAL(sigInProtectiveStopChanged),
    TAVIK_FIELD("_timeEnteredProtectiveStop", timeEnteredProtectiveStop),
    TAVIK_SIGNAL(sigWatchdogTriggered),
    TAVIK_SIGNAL(sigInWorkspaceChanged),
    TAVIK_FIELD("_initialConnectTask", initialConnectTask),
    TAVIK_FIELD("_monitorAsyncSocketTask", monitorAsyncSocketTask),
    TAVIK_FIELD("_autoFeedWatchdogTask", autoFeedWatchdogTask),
}};

#undef TAVIK_FIELD
#undef TAVIK_SIGNAL
#undef TAVIK_STATE

}  // namespace

std::span<const FieldDef> fields() { return kFields; }

}  // namespace tavik::client
