/*
 * Builds Msg_GET requests and stacks the queries on them: queryField awaits queryParam, which
 * awaits the client's exchange and returns the whole reply.
 */
#include "python/client/ops/Common.hpp"

namespace tavik::client::ops {

py::object getRequest(const char* paramName, py::object deviceName) {
    return Client::message("Msg_GET", py::arg("paramName") = paramName,
                           py::arg("deviceName") = std::move(deviceName));
}

aio::Task<py::object> queryParam(Client& c, const char* paramName, py::object deviceName,
                                 const char* replyClass) {
    auto exchange = c.query(getRequest(paramName, std::move(deviceName)), Client::messageClass(replyClass));
    py::object reply = co_await exchange;
    co_return reply;
}

// `q` is read again after the await, so the FieldQuery must outlive the task; a temporary would
// dangle.
aio::Task<py::object> queryField(Client& c, const FieldQuery* q, py::object deviceName) {
    auto exchange = queryParam(c, q->paramName, std::move(deviceName), q->replyClass);
    py::object reply = co_await exchange;
    co_return reply.attr(q->field);
}

void markCoilRetracting(Client& c) {
    c.coilRetractingEvent.set();
    Client::emit(c.sigServoingChanged);
    // The signal has already gone out with the retracting event set; this late clear is not
    // followed by another emit here.
    if (c.coilRetractedEvent.isSet()) {
        c.log().warning("Coil already retracted, immediately clearing retracting event");
        c.coilRetractingEvent.clear();
    }
}

}  // namespace tavik::client::ops
