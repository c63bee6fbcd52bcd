// Capability and parameter-list queries of one device.
#include "python/client/ops/Common.hpp"

namespace tavik::client::ops {
namespace {

// Shared exchange of the three list operations, which differ only in the request class they pass.
// Each expects a Msg_CAPABILITY reply, whose `capabilities` attribute is returned as it came; an
// exception from the exchange passes through to the caller.
aio::Task<py::object> listQuery(Client& c, const char* requestClass, py::object deviceName) {
    py::object request = Client::message(requestClass, py::arg("deviceName") = deviceName);
    auto exchange = c.query(std::move(request), Client::messageClass("Msg_CAPABILITY"));
    py::object reply = co_await exchange;
    co_return reply.attr("capabilities");
}

aio::Task<py::object> getCapabilities(Client& c, py::object deviceName) {
    auto exchange = listQuery(c, "Msg_GET_CAPABIL", std::move(deviceName));
    py::object names = co_await exchange;
    co_return names;
}

aio::Task<py::object> getGettableParams(Client& c, py::object deviceName) {
    // The name is copied here, not moved as in getCapabilities, because the log line after the
    // await still reads it.
    auto exchange = listQuery(c, "Msg_GETREADABLE", deviceName);
    py::object names = co_await exchange;
    // Reached only when the exchange succeeded, so a failed query leaves no info line.
    c.log().info("Gettable params for device " + strOf(deviceName) + ":\n" + strOf(names));
    co_return names;
}

aio::Task<py::object> getSettableParams(Client& c, py::object deviceName) {
    auto exchange = listQuery(c, "Msg_GETWRITABLE", deviceName);
    py::object names = co_await exchange;
    c.log().info("Settable params for device " + strOf(deviceName) + ":\n" + strOf(names));
    co_return names;
}

}  // namespace

void registerCapabilities(Registry& m) {
    defTakingClient(m, "getCapabilities", &getCapabilities, py::arg("deviceName") = "NONE");
    defTakingClient(m, "getGettableParams", &getGettableParams, py::arg("deviceName") = "NONE");
    defTakingClient(m, "getSettableParams", &getSettableParams, py::arg("deviceName") = "NONE");
}

}  // namespace tavik::client::ops
