// Text that describes an exception, for log lines.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace tavik::host {

namespace py = pybind11;

// "<type>: <str(exc)>", or "<type>" alone when str(exc) is empty. The type is
// its qualified name, prefixed by its module unless that is builtins
// (e.g. "struct.error: unpack requires a buffer of 58 bytes", "ValueError: bad").
std::string exceptionToStr(py::handle exception);
std::string exceptionToStr(const py::error_already_set& error);

}  // namespace tavik::host
