#pragma once
// Registers the robot operations (session, drive state, motion, contact, parameters,
// capabilities, declared-only operations) on the client's Python class.
#include <pybind11/pybind11.h>

namespace tavik::client {
class Client;
void registerOperations(pybind11::class_<Client>& cls);
}  // namespace tavik::client
