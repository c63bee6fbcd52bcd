#include "python/client/ops/Common.hpp"

namespace tavik::client::ops {

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0)
        throw py::error_already_set();
    return result != 0;
}

py::object getRequest(const char* paramName, py::object deviceName) {
    return Client::message("Msg_GET", py::arg("paramName") = paramName,
                           py::arg("deviceName") = std::move(deviceName));
}

void markCoilRetracting(Client& c) {
    c.coilRetractingEvent.set();
    Client::emit(c.sigServoingChanged);
    if (c.coilRetractedEvent.isSet()) {
        c.log().warning("Coil already retracted, immediately clearing retracting event");
        c.coilRetractingEvent.clear();
    }
}

}  // namespace tavik::client::ops
