// Shared pieces of the robot operations: registration entry points per group,
// the small request builders and the retract bookkeeping used by stop and stopContact.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "aio/Task.hpp"
#include "python/client/Client.hpp"
#include "python/client/ops/Operations.hpp"

namespace tavik::client::ops {

namespace py = pybind11;

// Where the operations are registered: the core module (functions taking the client).
using Registry = py::module_;

void registerSession(Registry& m);
void registerDriveState(Registry& m);
void registerMotion(Registry& m);
void registerContact(Registry& m);
void registerParameters(Registry& m);
void registerCapabilities(Registry& m);
void registerDeclared(Registry& m);

// Msg_GET asking `deviceName` for the parameter `paramName`.
py::object getRequest(const char* paramName, py::object deviceName);
inline py::object getRequest(const char* paramName, const char* deviceName) {
    return getRequest(paramName, py::str(deviceName));
}

// One GET exchange asking `deviceName` for `paramName`, the type string of `replyClass`.
aio::Task<py::object> queryParam(Client& c, const char* paramName, py::object deviceName, const char* replyClass);

// A query that returns one field of its reply.
struct FieldQuery {
    const char* op;
    const char* paramName;
    const char* replyClass;
    const char* field;
};
aio::Task<py::object> queryField(Client& c, const FieldQuery* q, py::object deviceName);

// Marks a requested coil retraction, after the acknowledgement of stopContact, and of
// stop while servoing. An already reported retraction ends the retracting state at once.
void markCoilRetracting(Client& c);

}  // namespace tavik::client::ops
