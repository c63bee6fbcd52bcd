// Protocol-extension handshake and the identification queries.
#include "python/client/Client.hpp"

namespace tavik::client {

aio::Task<py::object> Client::handshakeProtocolExtension() {
    py::object request = message("Msg_PROTOCOL_EXT");
    // The false means that no acknowledgement is expected: the reply message itself answers the
    // request.
    auto t = exchange(request, false, messageClass("Msg_PROTOCOL_EXT"));
    py::object reply = co_await t;
    // Reached only when the exchange did not throw. The watchdog loop waits for this event before
    // it feeds.
    handshakedEvent.set();
    co_return py::make_tuple(reply.attr("major"), reply.attr("minor"));
}

aio::Task<py::object> Client::getControllerID() {
    py::object request = message("Msg_GET", py::arg("paramName") = "ID", py::arg("deviceName") = "NONE");
    auto t = query(request, messageClass("Msg_ControllerID"));
    co_return co_await t;
}

// Differs from getControllerID only in the device name and the reply class.
aio::Task<py::object> Client::getRobotID() {
    py::object request = message("Msg_GET", py::arg("paramName") = "ID", py::arg("deviceName") = "ARM");
    auto t = query(request, messageClass("Msg_RobotID"));
    co_return co_await t;
}

}  // namespace tavik::client
