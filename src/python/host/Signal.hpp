// Change signal: listeners attach with connect() and are called by emit().
#pragma once

#include <cstddef>
#include <vector>

#include <pybind11/pybind11.h>

#include "python/host/Constructed.hpp"

namespace tavik::host {

namespace py = pybind11;

// - connect(slot): slot must be callable; each connect adds one connection, so a
//   slot connected twice is called twice per emit.
// - disconnect(slot): removes the earliest connection equal to slot (== compares,
//   so bound methods match); ValueError when slot is not connected.
//   disconnect() without a slot removes all connections.
// - emit(*args): calls the slots connected when emit starts, in connection order,
//   synchronously; a slot that raises stops the emission and the exception
//   propagates to the caller of emit.
class Signal {
public:
    void connect(py::object slot);
    void disconnect(const py::object& slot);
    void disconnectAll() noexcept;
    void emit() const { emit(py::tuple(), py::dict()); }
    void emit(const py::tuple& args, const py::dict& kwargs) const;
    std::size_t connectionCount() const noexcept { return slots_.size(); }

    // The garbage collector's view: a slot may refer back to the signal's owner.
    int traverse(visitproc visit, void* arg) const;
    void clear() noexcept { disconnectAll(); }

private:
    std::vector<py::object> slots_;
};

}  // namespace tavik::host

namespace pybind11::detail {
template <>
class type_caster<tavik::host::Signal> : public tavik::host::ConstructedOnly<tavik::host::Signal> {};
}  // namespace pybind11::detail
