#pragma once
// RobotRegs: the status-register view, a record of one field `_statusReg`
// (constructor keyword `statusReg`) with the 20 flags as read-only properties.

#include <Python.h>

#include <cstdint>

namespace tavik::messages {

PyObject* createRobotRegsType();  // new reference
extern PyTypeObject* robotRegsType;

PyObject* newRobotRegs(std::uint64_t statusReg);  // new reference
// The register of a RobotRegs object (any integer-like register value is masked to 64 bits).
bool robotRegsValue(PyObject* o, std::uint64_t& out);

}  // namespace tavik::messages
