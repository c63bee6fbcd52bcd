/*
 * Simulates a robot arm controller as a state machine that never reads the clock itself: callers
 * pass in the time. handle looks up the handler for a request; gates refuse it or let it change
 * state, and replies and pushed texts are collected in an Outcome. Slow processes such as
 * power-on, homing, motion and contact are stored as state with a due time. nextDeadline tells
 * when the next one ends, and advance completes those that are due. handle does not do this
 * itself, so advance must run first if a request is to see events already due.
 */
#include "simulator/Controller.hpp"
#include "simulator/Log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace tavik::sim {

namespace {
// pose1's orientation: park and the welcome positions share it, so that the
// moves from them to the scenario targets involve no large turn.
constexpr Quat kWorkOrientation{0.49601, 0.763108, -0.413489, -0.025851};

// The lower limits are these values negated, so one table serves both queries.
const std::vector<double> kJointUpperLimits{180, 135, 150, 180, 135, 360};

std::vector<double> negated(const std::vector<double>& v) {
    std::vector<double> out(v.size());
    std::transform(v.begin(), v.end(), out.begin(), [](double x) { return -x; });
    return out;
}

struct CapabilitySet {
    std::vector<std::string> capabilities, readable, writable;
};

// What each device announces about itself, keyed by device name. Requests are not checked against
// it: handle dispatches on the message type alone, so a new handler needs its entry here added by
// hand.
const std::map<std::string, CapabilitySet>& capabilityTable() {
    static const std::map<std::string, CapabilitySet> table = {
        {"NONE", {{"ARM", "TAVIK", "WATCHDOG"}, {"ID", "WATCHDOGPER"}, {}}},
        {"ARM",
         {{"POWER", "CAL", "STOP", "ESTOP", "FREEDRIVE", "RESUME", "MOVEPARK", "MOVEWELCOME", "MOVEWELCOMEI",
           "ALIGN", "MOVE_C", "CHECKPOINT", "CONTACT"},
          {"ID", "COIL", "TOOL", "FORCE", "COILRAWVAL", "SENSITIVITY", "WATCHDOGPER", "ROBOTREGS",
           "WELCOMECOUNT", "WELCOMENAMES", "JPOS", "JPOSLIM", "JNEGLIM", "BASEI", "BASE", "POSITION"},
          {"TOOL", "FORCE", "SENSITIVITY", "BASEI"}}},
        {"TAVIK",
         {{"JPOS", "BASE"}, {"JPOS", "JPOSLIM", "JNEGLIM", "JDYNPOSLIM", "JDYNNEGLIM", "BASE"}, {}}},
    };
    return table;
}

std::string formatPose(const Pose& p) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "(%.3f, %.3f, %.3f) (%.6f, %.6f, %.6f, %.6f)", p.position[0], p.position[1],
                  p.position[2], p.orientation[0], p.orientation[1], p.orientation[2], p.orientation[3]);
    return buf;
}

constexpr const char* kOk = "";
}  // namespace

const Pose kHomePose{{650, 0, 500}, {1, 0, 0, 0}};
const Pose kParkPose{{700, 250, 450}, kWorkOrientation};
const std::vector<NamedPose> kWelcomePoses{
    {"Front", {{750, 150, 400}, kWorkOrientation}},
    {"Side", {{650, 400, 400}, kWorkOrientation}},
};

const char* toString(ContactState c) {
    switch (c) {
        case ContactState::Idle: return "idle";
        case ContactState::Approaching: return "approaching";
        case ContactState::InContact: return "inContact";
        case ContactState::Retracting: return "retracting";
    }
    return "?";
}

// Working data of one request. It refers to the caller's header, body and outcome, so it must not
// outlive the handle call that creates it.
struct Controller::Context {
    ConnId conn;
    const wire::Header& header;
    std::span<const std::uint8_t> body;
    Time now;
    Outcome& out;
    std::vector<std::string> texts;  // pushed after the acknowledgement

    // Status 1 means accepted and 0 refused. The note is the short form for the log and leaves the
    // message out on success.
    void ack(std::int32_t status, std::string_view message) {
        out.replies.push_back({"ACK", header.device, wire::ack(status, message),
                               status == 1 ? "status=1" : "status=" + std::to_string(status) + " " + std::string(message)});
    }
    void ok() { ack(1, kOk); }
    void refuse(std::string_view message) { ack(0, message); }
    void reply(std::string type, wire::Bytes body, std::string note = {}) {
        out.replies.push_back({std::move(type), header.device, std::move(body), std::move(note)});
    }
};

// Starting up and resetting share one path, so a new field needs its initial value in reset only.
Controller::Controller(ModelSettings settings, Time now) : settings_(std::move(settings)) { reset(now); }

// Returns to the unpowered, unhomed start state with no session and no pending process. Settings
// are kept and nothing is pushed, so clients are not told.
void Controller::reset(Time now) {
    powered_ = false;
    powerOnDue_.reset();
    homed_ = false;
    homingDue_.reset();
    session_.reset();
    lastFeed_ = now;
    pose_ = kHomePose;
    motion_.reset();
    lastMotionEnd_ = now;
    motionComplete_ = motionAborted_ = inTolerance_ = false;
    contact_ = ContactState::Idle;
    contactOnTime_ = now;
    retractDue_.reset();
    freedrive_ = freedriveButton_ = protectiveStop_ = false;
    simulatedForce_ = 0.0;
    sensitivity_ = settings_.sensitivity;
    tool_ = Pose{};
    baseIndex_ = 0;
    coil_ = settings_.coil;
}

// Due times are computed in whole clock ticks; the fraction of a tick is cut off.
std::chrono::steady_clock::duration Controller::seconds(double s) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// ---------------------------------------------------------------- state views

Pose Controller::currentPose(Time now) const {
    if (!motion_) return pose_;
    const double elapsed = std::chrono::duration<double>(now - motion_->startTime).count();
    // Share of the path covered: 0.5 s into a 2 s motion gives 0.25.
    double s = elapsed / motion_->duration;
    // A motion bound to abort stops advancing at its abort share. With abortAt 0.4 and a 2 s
    // duration, the pose after 1 s is that of 0.4, not 0.5.
    if (motion_->abortAt) s = std::min(s, *motion_->abortAt);
    return interpolate(motion_->start, motion_->target, s);
}

// Built afresh from the state on each call, so no stored copy can fall out of step. The first
// three bits are set unconditionally.
std::uint64_t Controller::statusRegister(Time now) const {
    using namespace bits;
    std::uint64_t r = workspace | hardwareConnected | extendedWorkspace;
    if (powered_) r |= robotEnabled | powerStatus;
    if (homed_) r |= homingStatus;
    if (homingDue_) r |= homingRunning | axesMoving;
    if (motion_) r |= axesMoving;
    if (session_) r |= lockedStatus | controlStatus;
    bool tolerance = inTolerance_;
    // A running motion counts as in tolerance during its last quarter, from 1.5 s on for a 2 s
    // motion. One that is going to abort does not get there.
    if (motion_ && !motion_->abortAt) {
        const double elapsed = std::chrono::duration<double>(now - motion_->startTime).count();
        tolerance = tolerance || elapsed >= 0.75 * motion_->duration;
    }
    if (tolerance) r |= inTolerance;
    if (motionComplete_) r |= motionComplete;
    if (motionAborted_) r |= motionAborted;
    if (freedrive_) r |= bits::freedrive;
    if (protectiveStop_) r |= waitingForResume;
    // Servoing covers the approach and the contact itself, while the contact bit waits until the
    // coil has been found.
    if (contact_ == ContactState::Approaching || contact_ == ContactState::InContact) r |= contactServoing;
    if (contact_ == ContactState::InContact) r |= coilContact;
    if (freedriveButton_) r |= bits::freedriveButton;
    if (baseIndex_ == 1) r |= wristLeft;
    return r;
}

std::optional<ConnId> Controller::sessionOwner() const {
    if (!session_) return std::nullopt;
    return session_->owner;
}

std::string Controller::statusLine(Time now) const {
    std::ostringstream s;
    s << "register=" << hexText(statusRegister(now)) << " powered=" << powered_ << " homed=" << homed_ << " session=";
    if (session_) s << "conn" << session_->owner << ":" << session_->name;
    else s << "none";
    s << " contact=" << toString(contact_) << " pose=" << formatPose(currentPose(now));
    return s.str();
}

// The register is read at this moment, so state must be changed before the text announcing it is
// pushed.
void Controller::push(std::vector<Push>& out, std::string text, Time now) const {
    out.push_back({std::move(text), statusRegister(now)});
}

// ---------------------------------------------------------------- requests

const std::vector<Controller::Rule>& Controller::rules() {
    // Maps message types to handlers. The three capability queries share one, which looks at the
    // type again to choose its list.
    static const std::vector<Rule> table = {
        {"PROTOCOL_EXT", &Controller::onProtocolExt},
        {"GET", &Controller::onGet},
        {"GET_CAPABIL", &Controller::onCapabilities},
        {"GETREADABLE", &Controller::onCapabilities},
        {"GETWRITABLE", &Controller::onCapabilities},
        {"STARTSESSION", &Controller::onStartSession},
        {"ENDSESSION", &Controller::onEndSession},
        {"POWER", &Controller::onPower},
        {"CAL", &Controller::onCal},
        {"ESTOP", &Controller::onEstop},
        {"STOP", &Controller::onStop},
        {"FREEDRIVE", &Controller::onFreedrive},
        {"RESUME", &Controller::onResume},
        {"MOVEWELCOME", &Controller::onMoveWelcome},
        {"MOVEWELCOMEI", &Controller::onMoveWelcomeIndex},
        {"MOVEPARK", &Controller::onMovePark},
        {"ALIGN", &Controller::onAlign},
        {"MOVE_C", &Controller::onMoveC},
        {"CHECKPOINT", &Controller::onCheckpoint},
        {"CONTACT", &Controller::onContact},
        {"TOOL", &Controller::onTool},
        {"FORCE", &Controller::onForce},
        {"SENSITIVITY", &Controller::onSensitivity},
        {"BASEI", &Controller::onBaseIndex},
    };
    return table;
}

Outcome Controller::handle(ConnId conn, const wire::Header& header, std::span<const std::uint8_t> body, Time now) {
    Outcome out;
    Context c{conn, header, body, now, out, {}};
    // A message from the session's owner feeds the watchdog even if it turns out unknown or
    // malformed. Traffic from other connections does not.
    if (session_ && session_->owner == conn) lastFeed_ = now;

    const auto& table = rules();
    auto rule = std::find_if(table.begin(), table.end(), [&](const Rule& r) { return header.type == r.type; });
    // An unknown type is still acknowledged, as a refusal, so the client is not left waiting.
    if (rule == table.end()) {
        c.refuse("EUnknownMessage");
        return out;
    }
    try {
        (this->*rule->handler)(c);
    } catch (const wire::Malformed& e) {
        // Decoding happens before any state change, so nothing needs undoing.
        out.replies.clear();
        c.texts.clear();
        c.refuse("EMalformedMessage");
    }
    // Pushed only once the handler is done, so texts of the same request carry the same, final
    // register value.
    for (auto& t : c.texts) push(out.pushes, std::move(t), now);
    return out;
}

// Sends the refusal itself, so a caller only has to return on false. Handlers decode the body
// before calling it, which means a malformed body is reported as such even without a session.
bool Controller::sessionGate(Context& c) {
    if (!session_) {
        c.refuse("ESessionNotStarted");
        return false;
    }
    if (session_->owner != c.conn) {
        c.refuse("EControlLockedBySomeoneElse");
        return false;
    }
    return true;
}

// The order of the tests decides which error a client sees: session, then homing, then state. Park
// and welcome moves need idle contact; ALIGN and MOVE_C do not and are limited by tooFarCheck
// instead. A motion already running is no reason to refuse.
bool Controller::motionGate(Context& c, bool needsIdleContact) {
    if (!sessionGate(c)) return false;
    if (!homed_) {
        c.refuse("EHomingNotDone");
        return false;
    }
    if (!powered_ || freedrive_ || protectiveStop_ || (needsIdleContact && contact_ != ContactState::Idle)) {
        c.refuse("EIncompatibleState");
        return false;
    }
    return true;
}

bool Controller::poseCheck(Context& c, Pose& target) {
    // Comparisons with NaN are false, so without this test a NaN would slip past the limits below.
    bool finite = true;
    for (double v : target.position) finite = finite && std::isfinite(v);
    for (double v : target.orientation) finite = finite && std::isfinite(v);
    // Rejects quaternions too short to give a reliable direction, such as all zeros. One of length
    // 0.6 is accepted and scaled to length 1.
    if (!finite || quatNorm(target.orientation) < 0.5) {
        c.refuse("EInvalidPose");
        return false;
    }
    // Changes the caller's target, so later checks and the motion itself work with a unit
    // quaternion.
    target.orientation = normalized(target.orientation);
    // Distance from the origin of the coordinate system. A target exactly on either limit is
    // accepted.
    const double d = norm(target.position);
    if (d > settings_.reach || d < settings_.minReach) {
        c.refuse("EOutOfReach");
        return false;
    }
    if (target.position[2] < 0) {
        c.refuse("EJointOutOfRange");
        return false;
    }
    return true;
}

// Applies while approaching, in contact and retracting alike, and measures from where the arm is
// now, including partway through a motion.
bool Controller::tooFarCheck(Context& c, const Pose& target) {
    if (contact_ != ContactState::Idle &&
        distance(currentPose(c.now).position, target.position) > settings_.contactDistance) {
        c.refuse("ETooFarFromCurrentPosition");
        return false;
    }
    return true;
}

// The sign of the force does not matter, and a force equal to the limit is still tolerated.
// Outside idle contact, force is expected and aborts nothing.
bool Controller::forceAbortsMotion() const {
    return motion_ && contact_ == ContactState::Idle && std::fabs(simulatedForce_) > settings_.abortForce;
}

void Controller::startMotion(Context& c, const Pose& target, std::optional<double> abortAt) {
    // A running motion is replaced without a report of its own.
    motion_ = Motion{currentPose(c.now), target, c.now, settings_.motionTime, abortAt};
    // Cleared before the acknowledgement, so a client polling the register does not take the
    // previous motion's result for this one.
    motionComplete_ = motionAborted_ = inTolerance_ = false;
    c.ok();
    // A force set earlier can end the motion at once. The move has been acknowledged by then, and
    // the client learns of the abort through the text.
    if (forceAbortsMotion()) {
        abortMotion(c.now);
        c.texts.push_back("EUnexpectedContact");
    }
}

void Controller::abortMotion(Time now) {
    if (!motion_) return;
    // Must come before the reset, because the pose is interpolated from the motion.
    pose_ = currentPose(now);
    motion_.reset();
    // An approach in progress counts its time from here, see earliestDue.
    lastMotionEnd_ = now;
    // An aborted motion also counts as complete, so a client waiting for completion is released
    // and then finds the abort bit. No text is sent from here; that is left to the callers.
    motionComplete_ = motionAborted_ = true;
    inTolerance_ = false;
}

void Controller::beginRetraction(Time now) {
    contact_ = ContactState::Retracting;
    retractDue_ = now + seconds(settings_.retractTime);
}

// Shared by POWER off, ESTOP and the hardware stop. The session, the protective stop, the tool and
// the simulated force survive it, while homing has to be done again.
void Controller::applyPowerLoss(Time now) {
    // Noted first because abortMotion clears the motion. An interrupted homing run does not pass
    // through there and gets its flags set below.
    const bool interrupted = motion_.has_value() || homingDue_.has_value();
    abortMotion(now);
    if (interrupted) motionComplete_ = motionAborted_ = true;
    inTolerance_ = false;
    powered_ = false;
    powerOnDue_.reset();
    homed_ = false;
    homingDue_.reset();
    freedrive_ = false;
    // No retraction is simulated without power: contact ends at once and silently.
    contact_ = ContactState::Idle;
    retractDue_.reset();
}

// Shared by STOP and the watchdog. Power, homing status and session are left alone, and one text
// is added for each process that a client has to hear about.
bool Controller::stopEverything(Time now, std::vector<std::string>& texts) {
    const std::size_t before = texts.size();
    bool changed = false;
    if (motion_) {
        abortMotion(now);
        texts.push_back("IMotionComplete");
    }
    // Homing and motion do not overlap: a motion needs homed_, and onCal refuses to start while
    // one runs. So IMotionComplete is added at most once.
    if (homingDue_) {
        homingDue_.reset();
        motionComplete_ = motionAborted_ = true;
        inTolerance_ = false;
        texts.push_back("IMotionComplete");
    }
    if (contact_ == ContactState::Approaching) {
        beginRetraction(now);
        // Contact was not yet reported as found, so its end produces no text and has to be noted
        // separately.
        changed = true;
    } else if (contact_ == ContactState::InContact) {
        beginRetraction(now);
        texts.push_back("IContactLost");
    }
    if (freedrive_) {
        freedrive_ = false;
        texts.push_back("IFreedriveComplete");
    }
    return changed || texts.size() != before;
}

// Unlike the other handlers, this one sends no acknowledgement and addresses its reply to NONE
// whatever device was asked.
void Controller::onProtocolExt(Context& c) {
    // Any body is accepted: the handshake is answered whatever the client announces.
    c.out.replies.push_back({"PROTOCOL_EXT", "NONE", wire::protocolExt(2, 9), "2.9"});
}

// Reading needs no session, so other connections can watch while one is in control. A successful
// answer is two messages, the acknowledgement and then the data.
void Controller::onGet(Context& c) {
    const std::string param = wire::text("GET", c.body);
    c.out.request = param;
    const std::string& dev = c.header.device;
    const Time now = c.now;
    auto okReply = [&](std::string type, wire::Bytes body, std::string note = {}) {
        c.ok();
        c.reply(std::move(type), std::move(body), std::move(note));
    };

    if (param == "ID") {
        if (dev == "NONE") okReply("ID", wire::controllerId({2, 0, 0, 0, 65537, 1, 1}), "controller");
        else okReply("ID", wire::robotId({1, 0, 0, 0, 0, settings_.robotHardwareType, 2}), "robot");
    } else if (param == "COIL") {
        okReply("COIL", wire::coil(coil_), coil_);
    } else if (param == "BASE") {
        okReply("BASE", wire::poseBody("BASE", Pose{}));
    } else if (param == "WATCHDOGPER") {
        okReply("WATCHDOGPER", wire::float64Body("WATCHDOGPER", settings_.watchdogPeriod));
    } else if (param == "ROBOTREGS") {
        const auto reg = statusRegister(now);
        okReply("ROBOTREGS", wire::robotRegs(reg, 0, 0, 0), hexText(reg));
    } else if (param == "TOOL") {
        okReply("TOOL", wire::poseBody("TOOL", tool_), formatPose(tool_));
    } else if (param == "FORCE") {
        if (!settings_.forceSensor) return c.refuse("ESensorMissing");
        if (!homed_) return c.refuse("EHomingNotDone");
        // A force set by a client wins over the derived one. At 0.0 the answer depends on contact:
        // 1.5 while in contact, otherwise 0.0.
        double f = simulatedForce_ != 0.0 ? simulatedForce_ : (contact_ == ContactState::InContact ? 1.5 : 0.0);
        okReply("FORCE", wire::forceBody(f), std::to_string(f));
    } else if (param == "COILRAWVAL") {
        okReply("COILRAWVAL",
                wire::coilRawValues(coil_ != "NONE", 0.42, contact_ == ContactState::InContact ? 0.9 : 0.1));
    } else if (param == "SENSITIVITY") {
        okReply("SENSITIVITY", wire::float64Body("SENSITIVITY", sensitivity_));
    } else if (param == "WELCOMECOUNT") {
        okReply("WELCOMECOUNT", wire::int32Body("WELCOMECOUNT", static_cast<std::int32_t>(kWelcomePoses.size())));
    } else if (param == "WELCOMENAMES") {
        std::vector<std::string> names;
        for (const auto& w : kWelcomePoses) names.push_back(w.name);
        okReply("WELCOMENAMES", wire::welcomeNames(names));
    } else if (param == "JPOS") {
        const auto j = jointsOf(currentPose(now), settings_.reach);
        okReply("JPOS", wire::joints("JPOS", std::vector<double>(j.begin(), j.end())));
    } else if (param == "JPOSLIM" || param == "JDYNPOSLIM") {
        // Static and dynamic limits are the same here; the parameter name is repeated as the reply
        // type so that the client can match them.
        okReply(param, wire::joints(param, kJointUpperLimits));
    } else if (param == "JNEGLIM" || param == "JDYNNEGLIM") {
        okReply(param, wire::joints(param, negated(kJointUpperLimits)));
    } else if (param == "BASEI") {
        okReply("BASEI", wire::int32Body("BASEI", baseIndex_));
    } else if (param == "POSITION") {
        const Pose p = currentPose(now);
        okReply("POSITION", wire::poseBody("POSITION", p), formatPose(p));
    } else {
        c.refuse("EUnknownParameter");
    }
}

void Controller::onCapabilities(Context& c) {
    wire::expectEmpty(c.header.type, c.body);
    std::vector<std::string> names;
    // An unknown device is not an error and gets an empty list.
    if (auto it = capabilityTable().find(c.header.device); it != capabilityTable().end()) {
        if (c.header.type == "GET_CAPABIL") names = it->second.capabilities;
        else if (c.header.type == "GETREADABLE") names = it->second.readable;
        else names = it->second.writable;
    }
    c.ok();
    c.reply("CAPABILITY", wire::capabilities(names), std::to_string(names.size()) + " names");
}

void Controller::onStartSession(Context& c) {
    std::string name = wire::text("STARTSESSION", c.body);
    // Has to precede the move of name into the session.
    c.out.request = "\"" + name + "\"";
    if (session_ && session_->owner != c.conn) return c.refuse("EControlLockedBySomeoneElse");
    // A repeated start by the owner is accepted but keeps the first name.
    if (!session_) session_ = Session{c.conn, std::move(name)};
    // handle feeds the watchdog only for an existing owner. Without this line a new session would
    // start with an old feed time and might expire at once.
    lastFeed_ = c.now;
    c.ok();
}

// Only the session goes; power, motion and contact carry on, and the watchdog no longer applies.
void Controller::onEndSession(Context& c) {
    wire::expectEmpty("ENDSESSION", c.body);
    // Lenient: ending a session one does not hold is not an error.
    if (session_ && session_->owner == c.conn) session_.reset();
    c.ok();
}

void Controller::onPower(Context& c) {
    const bool on = wire::flag("POWER", c.body);
    c.out.request = on ? "on" : "off";
    if (!sessionGate(c)) return;
    if (on) {
        // Power arrives later, when Due::PowerOn fires. Repeating the request does not restart the
        // wait.
        if (!powered_ && !powerOnDue_) powerOnDue_ = c.now + seconds(settings_.powerOnTime);
        return c.ok();
    }
    // A power-on still pending counts as a change too. It is read before applyPowerLoss clears
    // both, and a repeated "off" is acknowledged without a text.
    const bool changed = powered_ || powerOnDue_;
    if (changed) applyPowerLoss(c.now);
    c.ok();
    if (changed) c.texts.push_back("IDrivePowerOff");
}

void Controller::onCal(Context& c) {
    const bool on = wire::flag("CAL", c.body);
    c.out.request = on ? "on" : "off";
    if (!sessionGate(c)) return;
    if (!on) {
        // Switching off forgets the reference position and cancels a homing run without a text.
        homed_ = false;
        homingDue_.reset();
        return c.ok();
    }
    if (!powered_ || freedrive_ || motion_ || contact_ != ContactState::Idle) return c.refuse("EIncompatibleState");
    // When homing is done or under way, the request is acknowledged and nothing restarts.
    if (!homed_ && !homingDue_) {
        motionComplete_ = motionAborted_ = inTolerance_ = false;
        homingDue_ = c.now + seconds(settings_.homingTime);
    }
    c.ok();
}

// Needs no session, so any connection can stop the arm. The text is sent even if power was already
// off.
void Controller::onEstop(Context& c) {
    wire::expectEmpty("ESTOP", c.body);
    applyPowerLoss(c.now);
    c.ok();
    c.texts.push_back("ESoftwareEStop");
}

// Open to connections without a session as well, and acknowledged even when nothing was running.
void Controller::onStop(Context& c) {
    wire::expectEmpty("STOP", c.body);
    std::vector<std::string> texts;
    stopEverything(c.now, texts);
    c.ok();
    c.texts = std::move(texts);
}

void Controller::onFreedrive(Context& c) {
    wire::expectEmpty("FREEDRIVE", c.body);
    if (!sessionGate(c)) return;
    if (!homed_) return c.refuse("EHomingNotDone");
    if (!powered_ || motion_ || contact_ != ContactState::Idle || protectiveStop_) return c.refuse("EIncompatibleState");
    // Stays on until STOP, the watchdog, a power loss or a protective stop ends it.
    freedrive_ = true;
    c.ok();
}

void Controller::onResume(Context& c) {
    wire::expectEmpty("RESUME", c.body);
    if (!sessionGate(c)) return;
    // Remembered before clearing, so that a resume with no stop in force is accepted without a
    // text.
    const bool wasStopped = protectiveStop_;
    protectiveStop_ = false;
    c.ok();
    if (wasStopped) c.texts.push_back("IResumeComplete");
}

void Controller::onMoveWelcome(Context& c) {
    wire::expectEmpty("MOVEWELCOME", c.body);
    if (!motionGate(c, true)) return;
    // Same target as MOVEWELCOMEI with index 0. The built-in poses skip poseCheck and tooFarCheck.
    startMotion(c, kWelcomePoses.front().pose, std::nullopt);
}

void Controller::onMoveWelcomeIndex(Context& c) {
    const std::int32_t index = wire::int32("MOVEWELCOMEI", c.body);
    c.out.request = std::to_string(index);
    if (!motionGate(c, true)) return;
    // The test for negatives comes first because the cast would turn -1 into a huge number. With
    // two poses, 0 and 1 are valid.
    if (index < 0 || static_cast<std::size_t>(index) >= kWelcomePoses.size()) return c.refuse("EInvalidWelcomeIndex");
    startMotion(c, kWelcomePoses[static_cast<std::size_t>(index)].pose, std::nullopt);
}

void Controller::onMovePark(Context& c) {
    wire::expectEmpty("MOVEPARK", c.body);
    if (!motionGate(c, true)) return;
    startMotion(c, kParkPose, std::nullopt);
}

void Controller::onAlign(Context& c) {
    Pose target = wire::pose("ALIGN", c.body);
    c.out.request = formatPose(target);
    // The chain stops at the first failure, so just one refusal is sent. poseCheck has to run
    // before tooFarCheck, whose comparison would let a NaN distance through.
    if (!motionGate(c, false) || !poseCheck(c, target) || !tooFarCheck(c, target)) return;
    startMotion(c, target, std::nullopt);
}

void Controller::onMoveC(Context& c) {
    Pose target = wire::pose("MOVE_C", c.body);
    c.out.request = formatPose(target);
    if (!motionGate(c, false) || !poseCheck(c, target) || !tooFarCheck(c, target)) return;
    // A straight-line move with a large turn would pass a wrist singularity.
    std::optional<double> abortAt;
    // The move is accepted all the same and stops partway; the client sees this from the abort bit
    // that comes with IMotionComplete.
    if (rotationAngleDeg(currentPose(c.now).orientation, target.orientation) > settings_.reorientationLimitDeg)
        abortAt = settings_.reorientationAbortAt;
    startMotion(c, target, abortAt);
}

// Asks which joint values a pose would give without moving there. It changes no state and needs
// neither session nor power.
void Controller::onCheckpoint(Context& c) {
    Pose target = wire::pose("CHECKPOINT", c.body);
    c.out.request = formatPose(target);
    if (!poseCheck(c, target)) return;
    const auto j = jointsOf(target, settings_.reach);
    c.ok();
    c.reply("JPOS", wire::joints("JPOS", std::vector<double>(j.begin(), j.end())));
}

void Controller::onContact(Context& c) {
    const bool on = wire::flag("CONTACT", c.body);
    c.out.request = on ? "on" : "off";
    if (!on) {
        // Never refused: stopping must always be possible.
        if (contact_ == ContactState::Approaching) {
            beginRetraction(c.now);
        } else if (contact_ == ContactState::InContact) {
            beginRetraction(c.now);
            c.texts.push_back("IContactLost");
        }
        return c.ok();
    }
    if (!sessionGate(c)) return;
    if (!homed_) return c.refuse("EHomingNotDone");
    if (!powered_ || freedrive_ || protectiveStop_) return c.refuse("EIncompatibleState");
    if (contact_ == ContactState::Idle || contact_ == ContactState::Retracting) {
        // A retraction still pending would otherwise fire during the new approach and set contact
        // back to idle.
        retractDue_.reset();
        contact_ = ContactState::Approaching;
        contactOnTime_ = c.now;
    }
    c.ok();
}

void Controller::onTool(Context& c) {
    const Pose p = wire::pose("TOOL", c.body);
    c.out.request = formatPose(p);
    if (!sessionGate(c)) return;
    tool_ = p;
    c.ok();
}

void Controller::onForce(Context& c) {
    const double f = wire::float32("FORCE", c.body);
    c.out.request = std::to_string(f);
    if (!sessionGate(c)) return;
    // The value stays in force, so it can also abort motions started later, until a client sets a
    // smaller one.
    simulatedForce_ = f;
    // Kept in a variable because the test turns false as soon as the motion is gone.
    const bool abort = forceAbortsMotion();
    if (abort) abortMotion(c.now);
    c.ok();
    if (abort) c.texts.push_back("EUnexpectedContact");
}

void Controller::onSensitivity(Context& c) {
    const double s = wire::float64("SENSITIVITY", c.body);
    c.out.request = std::to_string(s);
    if (!sessionGate(c)) return;
    if (std::isnan(s)) return c.refuse("EInvalidValue");
    sensitivity_ = s;
    c.ok();
}

void Controller::onBaseIndex(Context& c) {
    const std::int32_t i = wire::int32("BASEI", c.body);
    c.out.request = std::to_string(i);
    if (!sessionGate(c)) return;
    // Checked before storing; index 1 also sets the wristLeft bit in the register.
    if (i != 0 && i != 1) return c.refuse("EInvalidValue");
    baseIndex_ = i;
    c.ok();
}

// ---------------------------------------------------------------- timed processes

std::optional<std::pair<Time, Controller::Due>> Controller::earliestDue() const {
    // Searches the current state instead of keeping a queue, so cancelling a process only takes
    // clearing its field.
    std::optional<std::pair<Time, Due>> best;
    auto consider = [&](std::optional<Time> t, Due d) {
        // On equal times the one considered first wins. A motion ending at the very moment the
        // watchdog expires is therefore still reported as finished normally.
        if (t && (!best || *t < best->first)) best = std::make_pair(*t, d);
    };
    consider(powerOnDue_, Due::PowerOn);
    consider(homingDue_, Due::Homing);
    // With a 5 s duration and abortAt 0.4 the motion is due 2 s after its start; without abortAt
    // it runs the full time.
    if (motion_)
        consider(motion_->startTime + seconds(motion_->duration * motion_->abortAt.value_or(1.0)), Due::Motion);
    // The approach does not progress during a motion. Switched on at 1 s, with a motion ending at
    // 3 s and an approach time of 2 s, contact is found at 5 s.
    if (contact_ == ContactState::Approaching && !motion_)
        consider(std::max(contactOnTime_, lastMotionEnd_) + seconds(settings_.approachTime), Due::ContactFound);
    consider(retractDue_, Due::Retracted);
    if (session_) consider(lastFeed_ + seconds(settings_.watchdogPeriod), Due::Watchdog);
    return best;
}

// The answer holds only until the state next changes, so ask again after handling a request. Empty
// means nothing is pending.
std::optional<Time> Controller::nextDeadline() const {
    auto d = earliestDue();
    if (!d) return std::nullopt;
    return d->first;
}

std::vector<Push> Controller::advance(Time now) {
    std::vector<Push> pushes;
    // Searched again after each event, because one can enable or cancel another. The loop ends
    // because each event clears the condition that made it due.
    while (auto d = earliestDue()) {
        if (d->first > now) break;
        // Events take effect at their own time, not at now. If a motion ends at 3 s and contact
        // follows at 5 s, a single late call at 10 s still gives both in order with the right
        // registers.
        fire(d->second, d->first, pushes);
    }
    return pushes;
}

// Each case updates the state first and pushes afterwards, so the text carries the register as it
// is after the event.
void Controller::fire(Due due, Time at, std::vector<Push>& pushes) {
    switch (due) {
        case Due::PowerOn:
            powerOnDue_.reset();
            powered_ = true;
            // A stale abort from before must not end the next completion wait early.
            motionComplete_ = motionAborted_ = inTolerance_ = false;
            push(pushes, "IDrivePowerOn", at);
            break;
        case Due::Homing:
            homingDue_.reset();
            homed_ = true;
            push(pushes, "IHomingDone", at);
            break;
        case Due::Motion:
            // motion_ is set here, since earliestDue offers this event only for a running motion.
            // Both outcomes send the same text and differ in the register.
            if (motion_->abortAt) {
                abortMotion(at);
            } else {
                pose_ = motion_->target;
                motion_.reset();
                lastMotionEnd_ = at;
                motionComplete_ = true;
                motionAborted_ = false;
                inTolerance_ = true;
            }
            push(pushes, "IMotionComplete", at);
            break;
        case Due::ContactFound:
            contact_ = ContactState::InContact;
            push(pushes, "IContactFound", at);
            break;
        case Due::Retracted:
            retractDue_.reset();
            contact_ = ContactState::Idle;
            push(pushes, "ICoilRetracted", at);
            break;
        case Due::Watchdog: {
            // Dropped first, so the texts below already show the controller as unlocked. What was
            // stopped is reported before the watchdog itself.
            session_.reset();
            std::vector<std::string> texts;
            stopEverything(at, texts);
            texts.push_back("EWatchdogTriggered");
            for (auto& t : texts) push(pushes, std::move(t), at);
            break;
        }
    }
}

// Frees control for other connections without stopping the arm or pushing a text.
void Controller::connectionClosed(ConnId conn) {
    if (session_ && session_->owner == conn) session_.reset();
}

// ---------------------------------------------------------------- operator actions

std::vector<Push> Controller::hardwareEstop(Time now) {
    std::vector<Push> pushes;
    applyPowerLoss(now);
    push(pushes, "EEStopDetected", now);
    return pushes;
}

std::vector<Push> Controller::protectiveStop(Time now) {
    std::vector<Push> pushes;
    // Blocks motions, freedrive and new contact until RESUME. Power and homing status stay, so
    // work can go on without homing again.
    protectiveStop_ = true;
    abortMotion(now);
    // Contact ends at once, with no retraction phase and no text for it.
    contact_ = ContactState::Idle;
    retractDue_.reset();
    freedrive_ = false;
    push(pushes, "Protective stop detected", now);
    return pushes;
}

// Returns an error text for the operator, or an empty string on success. Only a successful change
// is pushed to clients.
std::string Controller::changeCoil(const std::string& identifier, Time now, std::vector<Push>& pushes) {
    if (!wire::isCoilIdentifier(identifier)) return "unknown coil identifier";
    if (identifier == "NONE") {
        if (coil_ == "NONE") return "no coil installed";
        // Copied before coil_ is overwritten, because the text names the coil that was removed.
        const std::string old = coil_;
        coil_ = identifier;
        push(pushes, "ICoilRemoved " + old, now);
    } else {
        // Tells a first installation from a swap. Setting the coil that is already there is also
        // reported as a change.
        const bool wasNone = coil_ == "NONE";
        coil_ = identifier;
        push(pushes, (wasNone ? "ICoilInstalled " : "ICoilChanged ") + identifier, now);
    }
    return {};
}

}  // namespace tavik::sim
