// Parameter queries and settings: each moves one value between the caller and the
// controller and keeps no state.
#include "python/client/ops/Common.hpp"

namespace tavik::client::ops {
namespace {

// One GET exchange; the reply of class `replyClass`, whose type string is `paramName`.
aio::Task<py::object> queryParam(Client& c, const char* paramName, py::object deviceName,
                                 const char* replyClass) {
    auto exchange = c.query(getRequest(paramName, std::move(deviceName)), Client::messageClass(replyClass));
    py::object reply = co_await exchange;
    co_return reply;
}

aio::Task<py::object> queryArm(Client& c, const char* paramName, const char* replyClass) {
    auto exchange = queryParam(c, paramName, py::str("ARM"), replyClass);
    py::object reply = co_await exchange;
    co_return reply;
}

py::tuple pair(const py::object& reply, const char* first, const char* second) {
    return py::make_tuple(reply.attr(first), reply.attr(second));
}

aio::Task<py::object> getCoilIdentifier(Client& c) {
    auto exchange = queryArm(c, "COIL", "Msg_COIL");
    py::object reply = co_await exchange;
    co_return reply.attr("coilIdentifier");
}

aio::Task<py::object> getCoilToTavikToolTransform(Client& c) {
    auto exchange = queryArm(c, "TOOL", "Msg_TOOL");
    py::object reply = co_await exchange;
    co_return pair(reply, "toolPosXYZ", "toolQuatWXYZ");
}

aio::Task<void> setCoilToTavikToolTransform(Client& c, py::object toolPosXYZ, py::object toolQuatWXYZ) {
    auto exchange = c.command(Client::message("Msg_TOOL", py::arg("toolPosXYZ") = toolPosXYZ,
                                              py::arg("toolQuatWXYZ") = toolQuatWXYZ));
    co_await exchange;
}

aio::Task<py::object> getForce(Client& c) {
    auto exchange = queryArm(c, "FORCE", "Msg_FORCE");
    py::object reply = co_await exchange;
    co_return reply.attr("force");
}

aio::Task<py::object> getCoilRawValues(Client& c) {
    auto exchange = queryArm(c, "COILRAWVAL", "Msg_COILRAWVAL");
    py::object reply = co_await exchange;
    py::dict values;
    values["connected"] = reply.attr("connected");
    values["id"] = reply.attr("idValue");
    values["contact"] = reply.attr("contactValue");
    co_return std::move(values);
}

aio::Task<py::object> getSensitivity(Client& c) {
    auto exchange = queryArm(c, "SENSITIVITY", "Msg_SENSITIVITY");
    py::object reply = co_await exchange;
    co_return reply.attr("sensitivity");
}

aio::Task<py::object> getWatchdogPeriod(Client& c) {
    auto exchange = queryArm(c, "WATCHDOGPER", "Msg_WATCHDOGPER");
    py::object reply = co_await exchange;
    co_return reply.attr("period");
}

aio::Task<void> setSimulatedForceValue(Client& c, py::object force) {
    assertThat(truthy(c.isSimulated));
    c.log().info("Setting simulated force value: " + strOf(force));
    auto exchange = c.command(Client::message("Msg_FORCE", py::arg("force") = force));
    co_await exchange;
}

aio::Task<void> setSensitivity(Client& c, py::object sensitivity) {
    c.log().info("Setting sensitivity: " + strOf(sensitivity));
    auto exchange = c.command(Client::message("Msg_SENSITIVITY", py::arg("sensitivity") = sensitivity));
    co_await exchange;
}

aio::Task<py::object> getJointPositions(Client& c, py::object deviceName) {
    auto exchange = queryParam(c, "JPOS", std::move(deviceName), "Msg_JPOS");
    py::object reply = co_await exchange;
    co_return reply.attr("jointPositions");
}

aio::Task<py::object> getJointPositionLimits(Client& c, py::object deviceName) {
    // Two separate exchanges: another coroutine's exchange may run between them.
    py::dict limits;
    auto upper = queryParam(c, "JPOSLIM", deviceName, "Msg_JPOSLIM");
    py::object upperReply = co_await upper;
    limits["JPOSLIM"] = upperReply.attr("jointPositions");
    auto lower = queryParam(c, "JNEGLIM", deviceName, "Msg_JNEGLIM");
    py::object lowerReply = co_await lower;
    limits["JNEGLIM"] = lowerReply.attr("jointPositions");
    co_return std::move(limits);
}

aio::Task<py::object> getActiveBaseTracker(Client& c) {
    auto exchange = queryArm(c, "BASEI", "Msg_BASEI");
    py::object reply = co_await exchange;
    py::object baseTracker = py::type::of<Client>().attr("BaseTracker");
    co_return baseTracker(reply.attr("baseIndex"));
}

aio::Task<void> setActiveBaseTracker(Client& c, py::object baseTracker) {
    auto exchange = c.command(Client::message("Msg_BASEI", py::arg("baseIndex") = baseTracker.attr("value")));
    co_await exchange;
}

aio::Task<py::object> getBaseToWorldTransform(Client& c, py::object deviceName) {
    auto exchange = queryParam(c, "BASE", std::move(deviceName), "Msg_BASETRANSF");
    py::object reply = co_await exchange;
    co_return pair(reply, "basePosXYZ", "baseQuatWXYZ");
}

aio::Task<py::object> getCoilToWorldTransform(Client& c) {
    auto exchange = queryArm(c, "POSITION", "Msg_POSITION");
    py::object reply = co_await exchange;
    co_return pair(reply, "posXYZ", "quatWXYZ");
}

}  // namespace

void registerParameters(ClientClass& cls) {
    cls.def("getCoilIdentifier", &getCoilIdentifier);
    cls.def("getCoilToTavikToolTransform", &getCoilToTavikToolTransform);
    cls.def("setCoilToTavikToolTransform", &setCoilToTavikToolTransform, py::arg("toolPosXYZ"),
            py::arg("toolQuatWXYZ"));
    cls.def("getForce", &getForce);
    cls.def("getCoilRawValues", &getCoilRawValues);
    cls.def("getSensitivity", &getSensitivity);
    cls.def("getWatchdogPeriod", &getWatchdogPeriod);
    cls.def("setSimulatedForceValue", &setSimulatedForceValue, py::arg("force"));
    cls.def("setSensitivity", &setSensitivity, py::arg("sensitivity"));
    cls.def("getJointPositions", &getJointPositions, py::arg("deviceName") = "TAVIK");
    cls.def("getJointPositionLimits", &getJointPositionLimits, py::arg("deviceName") = "TAVIK");
    cls.def("getActiveBaseTracker", &getActiveBaseTracker);
    cls.def("setActiveBaseTracker", &setActiveBaseTracker, py::arg("baseTracker"));
    cls.def("getBaseToWorldTransform", &getBaseToWorldTransform, py::arg("deviceName") = "ARM");
    cls.def("getCoilToWorldTransform", &getCoilToWorldTransform);
}

}  // namespace tavik::client::ops
