#pragma once
// Registers the robot operations (session, drive state, motion, contact, parameters,
// capabilities, declared-only operations) as functions of the core module, each
// taking the client as its first argument.
#include <pybind11/pybind11.h>

namespace tavik::client {
class Client;
void registerOperations(pybind11::module_& m);
}  // namespace tavik::client
