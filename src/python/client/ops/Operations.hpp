#pragma once
// Registers the robot operations (session, drive state, motion, contact, parameters,
// capabilities, declared-only operations) as functions of the core module, each
// taking the client as its first argument.
#include <pybind11/pybind11.h>

#include <utility>

namespace tavik::client {
class Client;
void registerOperations(pybind11::module_& m);

// Defines a function of the core module whose first parameter is the client, by position
// only: the coroutine an operation returns keeps the call's first positional argument
// alive, and a client given by keyword would be left without an owner.
template <class F, class... Extra>
void defTakingClient(pybind11::module_& m, const char* name, F&& f, const Extra&... extra) {
    m.def(name, std::forward<F>(f), pybind11::arg("client"), pybind11::pos_only(), extra...);
}
}  // namespace tavik::client
