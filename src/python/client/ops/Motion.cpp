// Motion commands: welcome, park, align and target moves, the reachability check and
// the welcome-position queries. A start returns after its acknowledgement; the end of
// the motion comes from status processing.
#include "python/client/ops/Common.hpp"

namespace tavik::client::ops {
namespace {

// What a start records once acknowledged. A move marks the motion started before it
// announces the cleared tolerance; welcome, park and align announce it first.
enum class StartOrder { ToleranceFirst, MotionFirst };

// Called by every start after its acknowledgement. Both events left over from an earlier motion
// are cleared before the first signal goes out, so a listener that reads them does not take an old
// completion or tolerance for the new motion's.
void recordMotionStart(Client& c, StartOrder order) {
    c.alignMotionCompletedEvent.clear();
    c.inToleranceToDestinationEvent.clear();
    // The order shows to code that runs during the emit: with ToleranceFirst it can still find
    // motionStartedEvent unset, with MotionFirst the event is already set.
    if (order == StartOrder::ToleranceFirst) {
        Client::emit(c.sigInToleranceToDestinationChanged);
        c.motionStartedEvent.set();
    } else {
        c.motionStartedEvent.set();
        Client::emit(c.sigInToleranceToDestinationChanged);
    }
    Client::emit(c.sigAlignMotionInProgressChanged);
}

// Checks lengths only, 3 for the position and 4 for the quaternion; element types and values are
// not looked at. An object without a length raises from py::len itself.
void assertPose(const py::object& posXYZ, const py::object& quatWXYZ) {
    assertThat(py::len(posXYZ) == 3);
    assertThat(py::len(quatWXYZ) == 4);
}

std::string poseText(const py::object& posXYZ, const py::object& quatWXYZ) {
    return strOf(posXYZ) + " " + strOf(quatWXYZ);
}

aio::Task<void> startMovingToWelcome(Client& c, py::object positionIndex) {
    // Welcome and park moves require only the extended workspace. Target moves go through
    // startTargetMotion, which requires the workspace and a started session.
    assertThat(truthy(c.isInExtendedWorkspace()));
    py::object request;
    // Only None selects the message without an index. Index 0 is a real argument: it sends
    // Msg_MOVEWELCOMEI with welcomeIndex 0 and logs "#0".
    if (positionIndex.is_none()) {
        request = Client::message("Msg_MOVEWELCOME");
        c.log().info("Moving to welcome position");
    } else {
        request = Client::message("Msg_MOVEWELCOMEI", py::arg("welcomeIndex") = positionIndex);
        c.log().info("Moving to welcome position #" + strOf(positionIndex));
    }
    auto exchange = c.command(std::move(request));
    co_await exchange;
    recordMotionStart(c, StartOrder::ToleranceFirst);
}

// Each row becomes one registered operation: `op` is its Python name, and the last column is the
// reply attribute that queryField returns.
constexpr FieldQuery kWelcomeQueries[] = {
    {"getNumWelcomePositions", "WELCOMECOUNT", "Msg_WELCOMECOUNT", "count"},
    {"getWelcomePositionNames", "WELCOMENAMES", "Msg_WELCOMENAMES", "names"},
};

aio::Task<void> startMovingToPark(Client& c) {
    assertThat(truthy(c.isInExtendedWorkspace()));
    py::object request = Client::message("Msg_MOVEPARK");
    c.log().info("Moving to park position");
    auto exchange = c.command(std::move(request));
    co_await exchange;
    // An exception from the await skips this step, so a park command that fails leaves the events
    // of the previous motion as they were.
    recordMotionStart(c, StartOrder::ToleranceFirst);
}

// Turns a query into yes or no: a Msg_JPOS reply means reachable, and its content is only logged.
// Neither answer touches the motion events.
aio::Task<bool> checkTargetReachable(Client& c, py::object posXYZ, py::object quatWXYZ) {
    assertPose(posXYZ, quatWXYZ);
    // The guard saves building the pose text, which converts both Python objects to strings, when
    // debug output is off.
    if (c.log().debugEnabled())
        c.log().debug("Checking if target is reachable: " + poseText(posXYZ, quatWXYZ));
    py::object request =
        Client::message("Msg_CHECKPOINT", py::arg("posXYZ") = posXYZ, py::arg("quatWXYZ") = quatWXYZ);
    auto exchange = c.query(std::move(request), Client::messageClass("Msg_JPOS"));
    // Starts as a null handle and is assigned only if the await returns. It is therefore still
    // null after the handler only when one of the two reach errors was caught.
    py::object reply;
    try {
        reply = co_await exchange;
    } catch (py::error_already_set& e) {
        // The two reach errors are the answer "no"; every other failure propagates.
        if (isError(e, ClientError::OutOfReach))
            c.log().info("Target out of reach");
        else if (isError(e, ClientError::JointOutOfRange))
            c.log().info("Target would put joints out of range");
        else
            throw;
    }
    // Tests for the null handle, not for Python truth, so a reply object that Python would treat
    // as false still counts as reachable.
    if (!reply)
        co_return false;
    if (c.log().debugEnabled())
        c.log().debug("JPOS: " + strOf(reply));
    co_return true;
}

// Common body of align and move, which differ in message class, log text and the order in which
// the start is recorded.
aio::Task<void> startTargetMotion(Client& c, const char* className, const char* what, StartOrder order,
                                  py::object posXYZ, py::object quatWXYZ) {
    // All checks come before the request is built and logged, so a failed one sends nothing. A
    // pose of wrong length given outside the workspace fails on the workspace check first.
    assertThat(truthy(c.isInWorkspace()));
    assertThat(c.sessionHasStarted());
    assertPose(posXYZ, quatWXYZ);
    py::object request = Client::message(className, py::arg("posXYZ") = posXYZ, py::arg("quatWXYZ") = quatWXYZ);
    c.log().info(std::string(what) + poseText(posXYZ, quatWXYZ));
    auto exchange = c.command(std::move(request));
    co_await exchange;
    recordMotionStart(c, order);
}

aio::Task<void> startAligningToTarget(Client& c, py::object posXYZ, py::object quatWXYZ) {
    // The pose objects are moved on, as nothing here reads them after the call.
    auto start = startTargetMotion(c, "Msg_ALIGN", "Starting align to target ", StartOrder::ToleranceFirst,
                                   std::move(posXYZ), std::move(quatWXYZ));
    co_await start;
}

aio::Task<void> startMovingToTarget(Client& c, py::object posXYZ, py::object quatWXYZ) {
    auto start = startTargetMotion(c, "Msg_MOVEC", "Starting move to target ", StartOrder::MotionFirst,
                                   std::move(posXYZ), std::move(quatWXYZ));
    co_await start;
}

}  // namespace

void registerMotion(Registry& m) {
    defTakingClient(m, "startMovingToWelcome", &startMovingToWelcome, py::arg("positionIndex") = py::none());
    for (const FieldQuery& q : kWelcomeQueries)
        defTakingClient(m, q.op, [q = &q](Client& c) { return queryField(c, q, py::str("ARM")); });
    defTakingClient(m, "startMovingToPark", &startMovingToPark);
    defTakingClient(m, "checkTargetReachable", &checkTargetReachable, py::arg("posXYZ"), py::arg("quatWXYZ"));
    defTakingClient(m, "startAligningToTarget", &startAligningToTarget, py::arg("posXYZ"), py::arg("quatWXYZ"));
    defTakingClient(m, "startMovingToTarget", &startMovingToTarget, py::arg("posXYZ"), py::arg("quatWXYZ"));
}

}  // namespace tavik::client::ops
