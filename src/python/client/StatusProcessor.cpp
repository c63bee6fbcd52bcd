// Status polling and the mapping of a status register onto the client's view.
#include <array>

#include "protocol/RobotRegs.hpp"
#include "python/client/Client.hpp"
#include "python/host/AtomicCancellable.hpp"

namespace tavik::client {

namespace {

using protocol::RobotRegs;

// How a section compares the register with the view and applies a difference.
enum class Rule {
    Follow,          // the event follows the bit
    ControlLock,     // attributed to this client only while a session start holds its lock
    Workspace,       // two flags, assigned together
    MotionComplete,  // turning on also ends the started motion
    MotionAborted,   // turning on also ends the started motion and tells so
    Freedrive,       // follows the bit; turning on is confirmed first
    ProtectiveStop,  // the event is the negation of the bit; the end is confirmed first
};

struct Section {
    const char* name;  // as logged
    bool (RobotRegs::*bit)() const;
    aio::Event Client::*event;
    py::object Client::*signal;
    Rule rule;
};

// In order of processing.
const std::array<Section, 14> kSections{{
    {"isEnabled", &RobotRegs::robotEnabled, &Client::enabledEvent, &Client::sigEnabledChanged, Rule::Follow},
    {"isPoweredOn", &RobotRegs::powerStatus, &Client::poweredOnEvent, &Client::sigPoweredChanged, Rule::Follow},
    {"isHomed", &RobotRegs::homingStatus, &Client::homedEvent, &Client::sigHomedChanged, Rule::Follow},
    {"isMoving", &RobotRegs::axesMoving, &Client::axesMovingEvent, &Client::sigAxesMovingChanged, Rule::Follow},
    {"controlIsLocked", &RobotRegs::lockedStatus, &Client::controlLockedEvent, &Client::sigControlIsLockedChanged,
     Rule::ControlLock},
    {"inToleranceToDestination", &RobotRegs::inToleranceToDestination, &Client::inToleranceToDestinationEvent,
     &Client::sigInToleranceToDestinationChanged, Rule::Follow},
    {"isInWorkspace/isInExtendedWorkspace", &RobotRegs::workspaceStatus, nullptr, &Client::sigInWorkspaceChanged,
     Rule::Workspace},
    {"motionComplete", &RobotRegs::motionComplete, &Client::alignMotionCompletedEvent,
     &Client::sigAlignMotionInProgressChanged, Rule::MotionComplete},
    {"motionAborted", &RobotRegs::motionAborted, &Client::alignMotionAbortedEvent,
     &Client::sigAlignMotionAbortedChanged, Rule::MotionAborted},
    {"isFreedriving", &RobotRegs::freedriveStatus, &Client::freedrivingEvent, &Client::sigFreedrivingChanged,
     Rule::Freedrive},
    {"isInContact", &RobotRegs::coilContactStatus, &Client::contactEstablishedEvent, &Client::sigContactChanged,
     Rule::Follow},
    {"isServoing", &RobotRegs::contactServoingStatus, &Client::servoingEvent, &Client::sigServoingChanged,
     Rule::Follow},
    {"isInProtectiveStop", &RobotRegs::waitingForResume, &Client::notInProtectiveStopEvent,
     &Client::sigInProtectiveStopChanged, Rule::ProtectiveStop},
    {"freedriveButtonIsPressed", &RobotRegs::freedriveButtonPressed, &Client::freedriveButtonPressedEvent,
     &Client::sigFreedriveButtonPressedChanged, Rule::Follow},
}};

const char* text(bool b) { return b ? "True" : "False"; }

void reportUpdate(const char* attr, const std::string& value) {
    log().info(std::string("Updating ") + attr + " status based on robotRegs: " + value);
}


// The view a section compares the register's bit with.
bool view(const Client& c, const Section& s) {
    switch (s.rule) {
        case Rule::ControlLock:
            return c.controlIsLocked() || c.controlIsLockedBySomeoneElse();
        case Rule::ProtectiveStop:
            return c.isInProtectiveStop();
        case Rule::Workspace:
            return truthy(c.isInWorkspace_);
        default:
            return (c.*s.event).isSet();
    }
}

// Applies a difference (after the log line), then emits the section's signal.
void apply(Client& c, const Section& s, const RobotRegs& reg, bool on) {
    // The workspace section has no event of its own.
    auto event = [&]() -> aio::Event& { return c.*s.event; };
    switch (s.rule) {
        case Rule::Follow:
        case Rule::Freedrive:
            on ? event().set() : event().clear();
            break;
        case Rule::ControlLock:
            log().info("Updating controlIsLocked status based on robotRegs");
            if (!on) {
                c.controlLockedEvent.clear();
                c.controlLockedBySomeoneElseEvent.clear();
            } else if (c.startingSessionLock.locked()) {
                c.controlLockedBySomeoneElseEvent.clear();
                c.controlLockedEvent.set();
            } else {
                c.controlLockedEvent.clear();
                c.controlLockedBySomeoneElseEvent.set();
            }
            break;
        case Rule::Workspace:
            c.isInWorkspace_ = py::bool_(reg.workspaceStatus());
            c.isInExtendedWorkspace_ = py::bool_(reg.tavikInExtendedWorkspace());
            break;
        case Rule::MotionComplete:
            if (on) {
                c.motionStartedEvent.clear();
                event().set();
            } else {
                event().clear();
            }
            break;
        case Rule::MotionAborted:
            if (on) {
                c.motionStartedEvent.clear();
                event().set();
                Client::emit(c.sigAlignMotionInProgressChanged);
            } else {
                event().clear();
            }
            break;
        case Rule::ProtectiveStop:
            if (on) {
                c.timeEnteredProtectiveStop = py::float_(Client::now());
                event().clear();
            } else {
                event().set();
            }
            break;
    }
    Client::emit(c.*s.signal);
}

// Freedrive turning on and the protective stop ending are believed only after a second look.
bool needsConfirmation(const Section& s, bool on) {
    return (s.rule == Rule::Freedrive && on) || (s.rule == Rule::ProtectiveStop && !on);
}

}  // namespace

aio::Task<py::object> Client::getRobotStatus(bool doAllowDoubleCheck) {
    std::uint64_t bits = 0;
    do {
        asyncStatusUpdatedEvent.clear();
        // The poll is the exchange of GET "ROBOTREGS" with its typed reply (guarded like every exchange).
        auto poll = host::atomicCancellable(pollStatusRegisterUnguarded());
        bits = co_await poll;
        // A pushed report dispatched meanwhile may be newer than this reply: ask again.
    } while (asyncStatusUpdatedEvent.isSet());
    syncStatusUpdatedEvent.set();
    py::object statusReg = robotRegsObject(bits);
    auto process = processStatus(statusReg, bits, doAllowDoubleCheck);
    co_await process;
    co_return statusReg;
}

aio::Task<void> Client::processLatestStatusReg(py::object statusReg, bool doAllowDoubleCheck) {
    const auto bits = statusReg.attr("_statusReg").cast<std::uint64_t>();
    auto process = processStatus(statusReg, bits, doAllowDoubleCheck);
    co_await process;
}

aio::Task<void> Client::processStatus(py::object statusReg, std::uint64_t bits, bool doAllowDoubleCheck) {
    if (log().debugEnabled())
        log().debug("Latest status reg:\n" + strOf(statusReg));
    const RobotRegs reg(bits);
    for (const Section& s : kSections) {
        const bool on = (reg.*s.bit)();
        bool differs = on != view(*this, s);
        if (s.rule == Rule::Workspace)
            differs = differs || reg.tavikInExtendedWorkspace() != truthy(isInExtendedWorkspace_);
        if (!differs)
            continue;
        if (doAllowDoubleCheck && needsConfirmation(s, on)) {
            auto wait = aio::sleep(0.1);
            co_await wait;
            auto confirm = getRobotStatus(false);
            co_await confirm;
            co_return;
        }
        if (s.rule == Rule::Workspace)
            reportUpdate(s.name, std::string("(") + text(on) + ", " + text(reg.tavikInExtendedWorkspace()) + ")");
        else
            reportUpdate(s.name, text(on));
        apply(*this, s, reg, on);
    }
}

}  // namespace tavik::client
