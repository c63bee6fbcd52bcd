// Parameter queries and settings: each moves one value between the caller and the
// controller and keeps no state.
#include "python/client/ops/Common.hpp"

namespace tavik::client::ops {
namespace {

// Queries of the arm that return one field of their reply.
constexpr FieldQuery kArmFieldQueries[] = {
    {"getCoilIdentifier", "COIL", "Msg_COIL", "coilIdentifier"},
    {"getForce", "FORCE", "Msg_FORCE", "force"},
    {"getSensitivity", "SENSITIVITY", "Msg_SENSITIVITY", "sensitivity"},
    {"getWatchdogPeriod", "WATCHDOGPER", "Msg_WATCHDOGPER", "period"},
};

// Kept out of the table above because its operation takes the device from the caller, while the
// table's rows are registered for "ARM" only.
constexpr FieldQuery kJointPositions{"getJointPositions", "JPOS", "Msg_JPOS", "jointPositions"};

// A transform query: the pair (position, orientation) of its reply.
struct PoseQuery {
    // Both names go to queryParam: this one says what is asked for, the next which message class
    // must answer. They need not match, as with "BASE" and Msg_BASETRANSF.
    const char* paramName;
    const char* replyClass;
    const char* posField;
    const char* quatField;
};

// The attribute names differ from reply to reply, so each query spells out its own pair. For this
// one the caller gets (reply.toolPosXYZ, reply.toolQuatWXYZ).
constexpr PoseQuery kToolPose{"TOOL", "Msg_TOOL", "toolPosXYZ", "toolQuatWXYZ"};
constexpr PoseQuery kBasePose{"BASE", "Msg_BASETRANSF", "basePosXYZ", "baseQuatWXYZ"};
constexpr PoseQuery kCoilPose{"POSITION", "Msg_POSITION", "posXYZ", "quatWXYZ"};

// Works like queryField but takes two attributes of one reply, so position and orientation come
// from the same exchange. `q` is read after the await and must outlive the task.
aio::Task<py::object> queryPose(Client& c, const PoseQuery* q, py::object deviceName) {
    auto exchange = queryParam(c, q->paramName, std::move(deviceName), q->replyClass);
    py::object reply = co_await exchange;
    co_return py::make_tuple(reply.attr(q->posField), reply.attr(q->quatField));
}

// Makes a new Python string on each call, so the caller must hold the GIL.
py::object arm() { return py::str("ARM"); }

aio::Task<py::object> getCoilRawValues(Client& c) {
    auto exchange = queryParam(c, "COILRAWVAL", arm(), "Msg_COILRAWVAL");
    py::object reply = co_await exchange;
    py::dict values;
    // The keys are not the reply's own names throughout: `idValue` becomes "id" and `contactValue`
    // becomes "contact".
    values["connected"] = reply.attr("connected");
    values["id"] = reply.attr("idValue");
    values["contact"] = reply.attr("contactValue");
    co_return std::move(values);
}

aio::Task<py::object> getJointPositionLimits(Client& c, py::object deviceName) {
    // Two separate exchanges: another coroutine's exchange may run between them.
    py::dict limits;
    // The name is copied for both exchanges, since the second one needs it after the first has
    // finished.
    auto upper = queryParam(c, "JPOSLIM", deviceName, "Msg_JPOSLIM");
    py::object upperReply = co_await upper;
    limits["JPOSLIM"] = upperReply.attr("jointPositions");
    // Starts only after the upper reply is in. If this exchange raises, the caller gets the
    // exception and not a dict with the upper half alone.
    auto lower = queryParam(c, "JNEGLIM", deviceName, "Msg_JNEGLIM");
    py::object lowerReply = co_await lower;
    // Both replies carry their values in `jointPositions`; only the key, which is the parameter
    // name, tells the limits apart.
    limits["JNEGLIM"] = lowerReply.attr("jointPositions");
    co_return std::move(limits);
}

aio::Task<py::object> getActiveBaseTracker(Client& c) {
    auto exchange = queryParam(c, "BASEI", arm(), "Msg_BASEI");
    py::object reply = co_await exchange;
    // BaseTracker is looked up on the Python class of Client at each call, then called with the
    // reply's index. setActiveBaseTracker goes the opposite way by reading `value`.
    py::object baseTracker = py::type::of<Client>().attr("BaseTracker");
    co_return baseTracker(reply.attr("baseIndex"));
}

// Settings: the value in the field of the parameter's own message, default device "ARM".
aio::Task<void> setCoilToTavikToolTransform(Client& c, py::object toolPosXYZ, py::object toolQuatWXYZ) {
    // Msg_TOOL is also the class that answers the tool pose query, with the same two fields, so a
    // pair read there can be passed back here.
    auto exchange = c.command(Client::message("Msg_TOOL", py::arg("toolPosXYZ") = toolPosXYZ,
                                              py::arg("toolQuatWXYZ") = toolQuatWXYZ));
    co_await exchange;
}

aio::Task<void> setSimulatedForceValue(Client& c, py::object force) {
    // Comes before the log line and the command, so a client that is not simulated sends nothing.
    assertThat(truthy(c.isSimulated));
    c.log().info("Setting simulated force value: " + strOf(force));
    auto exchange = c.command(Client::message("Msg_FORCE", py::arg("force") = force));
    co_await exchange;
}

aio::Task<void> setSensitivity(Client& c, py::object sensitivity) {
    // Written before the command goes out: the line records the request, not its acknowledgement.
    c.log().info("Setting sensitivity: " + strOf(sensitivity));
    auto exchange = c.command(Client::message("Msg_SENSITIVITY", py::arg("sensitivity") = sensitivity));
    co_await exchange;
}

aio::Task<void> setActiveBaseTracker(Client& c, py::object baseTracker) {
    // Needs an object with a `value` attribute. A plain int such as 1 has none and raises
    // AttributeError before a command is made.
    auto exchange = c.command(Client::message("Msg_BASEI", py::arg("baseIndex") = baseTracker.attr("value")));
    co_await exchange;
}

}  // namespace

void registerParameters(Registry& m) {
    for (const FieldQuery& q : kArmFieldQueries)
        defTakingClient(m, q.op, [q = &q](Client& c) { return queryField(c, q, arm()); });
    defTakingClient(m, "getCoilToTavikToolTransform", [](Client& c) { return queryPose(c, &kToolPose, arm()); });
    defTakingClient(m, "setCoilToTavikToolTransform", &setCoilToTavikToolTransform, py::arg("toolPosXYZ"),
                    py::arg("toolQuatWXYZ"));
    defTakingClient(m, "getCoilRawValues", &getCoilRawValues);
    defTakingClient(m, "setSimulatedForceValue", &setSimulatedForceValue, py::arg("force"));
    defTakingClient(m, "setSensitivity", &setSensitivity, py::arg("sensitivity"));
    defTakingClient(
        m, "getJointPositions",
        [](Client& c, py::object deviceName) { return queryField(c, &kJointPositions, std::move(deviceName)); },
        py::arg("deviceName") = "TAVIK");
    defTakingClient(m, "getJointPositionLimits", &getJointPositionLimits, py::arg("deviceName") = "TAVIK");
    defTakingClient(m, "getActiveBaseTracker", &getActiveBaseTracker);
    defTakingClient(m, "setActiveBaseTracker", &setActiveBaseTracker, py::arg("baseTracker"));
    defTakingClient(
        m, "getBaseToWorldTransform",
        [](Client& c, py::object deviceName) { return queryPose(c, &kBasePose, std::move(deviceName)); },
        py::arg("deviceName") = "ARM");
    defTakingClient(m, "getCoilToWorldTransform", [](Client& c) { return queryPose(c, &kCoilPose, arm()); });
}

}  // namespace tavik::client::ops
