#pragma once
// The simulated controller: one global arm state shared by every connection, driven by
// requests, by its own timed processes and by the operator actions of the control port.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/Geometry.hpp"
#include "simulator/Options.hpp"
#include "simulator/Wire.hpp"

namespace tavik::sim {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using ConnId = std::uint64_t;

// One event-channel message: its text and the status register after the change.
struct Push {
    std::string text;
    std::uint64_t status = 0;
};

// One message written back on the command channel.
struct OutMessage {
    std::string type;
    std::string device;
    wire::Bytes body;
    std::string note;  // what the log line shows of it
};

struct Outcome {
    std::string request;              // the decoded essentials of the request, for the log
    std::vector<OutMessage> replies;  // written as one buffer
    std::vector<Push> pushes;         // broadcast after the replies
};

enum class ContactState { Idle, Approaching, InContact, Retracting };
const char* toString(ContactState c);

namespace bits {
constexpr std::uint64_t robotEnabled = 1ull << 0;
constexpr std::uint64_t powerStatus = 1ull << 1;
constexpr std::uint64_t homingStatus = 1ull << 2;
constexpr std::uint64_t homingRunning = 1ull << 3;
constexpr std::uint64_t axesMoving = 1ull << 4;
constexpr std::uint64_t lockedStatus = 1ull << 5;
constexpr std::uint64_t inTolerance = 1ull << 6;
constexpr std::uint64_t motionComplete = 1ull << 7;
constexpr std::uint64_t controlStatus = 1ull << 8;
constexpr std::uint64_t workspace = 1ull << 9;
constexpr std::uint64_t motionAborted = 1ull << 10;
constexpr std::uint64_t freedrive = 1ull << 11;
constexpr std::uint64_t waitingForResume = 1ull << 12;
constexpr std::uint64_t contactServoing = 1ull << 32;
constexpr std::uint64_t coilContact = 1ull << 33;
constexpr std::uint64_t freedriveButton = 1ull << 34;
constexpr std::uint64_t hardwareConnected = 1ull << 35;
constexpr std::uint64_t wristLeft = 1ull << 37;
constexpr std::uint64_t extendedWorkspace = 1ull << 38;
}  // namespace bits

struct NamedPose {
    const char* name;
    Pose pose;
};
extern const Pose kHomePose;
extern const Pose kParkPose;
extern const std::vector<NamedPose> kWelcomePoses;

class Controller {
public:
    Controller(ModelSettings settings, Time now);

    // Applies one complete request from a command connection. Call advance(now) first.
    Outcome handle(ConnId conn, const wire::Header& header, std::span<const std::uint8_t> body, Time now);

    // Runs every timed process that is due by `now`, in time order.
    std::vector<Push> advance(Time now);
    std::optional<Time> nextDeadline() const;

    // A command connection closed: an owner gives the session up at once, silently.
    void connectionClosed(ConnId conn);

    // Operator actions (control port). Call advance(now) first.
    std::vector<Push> hardwareEstop(Time now);
    std::vector<Push> protectiveStop(Time now);
    void setFreedriveButton(bool pressed) { freedriveButton_ = pressed; }
    // Empty error on success.
    std::string changeCoil(const std::string& identifier, Time now, std::vector<Push>& pushes);
    std::string statusLine(Time now) const;
    void reset(Time now);

    std::uint64_t statusRegister(Time now) const;
    Pose currentPose(Time now) const;
    ContactState contact() const { return contact_; }
    std::optional<ConnId> sessionOwner() const;
    const ModelSettings& settings() const { return settings_; }

private:
    struct Context;
    using Handler = void (Controller::*)(Context&);
    struct Rule {
        const char* type;
        Handler handler;
    };
    static const std::vector<Rule>& rules();

    struct Motion {
        Pose start;
        Pose target;
        Time startTime;
        double duration = 1.0;
        std::optional<double> abortAt;
    };
    struct Session {
        ConnId owner = 0;
        std::string name;
    };
    enum class Due { PowerOn, Homing, Motion, ContactFound, Retracted, Watchdog };

    // request handlers
    void onProtocolExt(Context&);
    void onGet(Context&);
    void onCapabilities(Context&);
    void onStartSession(Context&);
    void onEndSession(Context&);
    void onPower(Context&);
    void onCal(Context&);
    void onEstop(Context&);
    void onStop(Context&);
    void onFreedrive(Context&);
    void onResume(Context&);
    void onMoveWelcome(Context&);
    void onMoveWelcomeIndex(Context&);
    void onMovePark(Context&);
    void onAlign(Context&);
    void onMoveC(Context&);
    void onCheckpoint(Context&);
    void onContact(Context&);
    void onTool(Context&);
    void onForce(Context&);
    void onSensitivity(Context&);
    void onBaseIndex(Context&);

    // the checks shared by several requests; each refuses through the context and returns false
    bool sessionGate(Context&);
    bool motionGate(Context&, bool needsIdleContact);
    bool poseCheck(Context&, Pose& target);
    bool tooFarCheck(Context&, const Pose& target);

    void startMotion(Context&, const Pose& target, std::optional<double> abortAt);
    void abortMotion(Time now);
    void applyPowerLoss(Time now);
    void beginRetraction(Time now);
    bool stopEverything(Time now, std::vector<std::string>& texts);
    bool forceAbortsMotion() const;

    std::optional<std::pair<Time, Due>> earliestDue() const;
    void fire(Due due, Time at, std::vector<Push>& pushes);
    void push(std::vector<Push>& out, std::string text, Time now) const;

    std::chrono::steady_clock::duration seconds(double s) const;

    ModelSettings settings_;

    bool powered_ = false;
    std::optional<Time> powerOnDue_;
    bool homed_ = false;
    std::optional<Time> homingDue_;
    std::optional<Session> session_;
    Time lastFeed_{};
    Pose pose_ = kHomePose;
    std::optional<Motion> motion_;
    Time lastMotionEnd_{};
    bool motionComplete_ = false;
    bool motionAborted_ = false;
    bool inTolerance_ = false;
    ContactState contact_ = ContactState::Idle;
    Time contactOnTime_{};
    std::optional<Time> retractDue_;
    bool freedrive_ = false;
    bool freedriveButton_ = false;
    bool protectiveStop_ = false;
    double simulatedForce_ = 0.0;
    double sensitivity_ = 1.0;
    Pose tool_{};
    std::int32_t baseIndex_ = 0;
    std::string coil_;
};

}  // namespace tavik::sim
