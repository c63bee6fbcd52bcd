// Background-task wrapper: runs a coroutine, logs any exception escaping it and
// ends; cancellation (and other BaseExceptions) pass through.
#pragma once

#include <string>

#include "aio/Task.hpp"

namespace tavik::host {

namespace py = pybind11;

// The log line, at ERROR level on `logger` with the exception's traceback:
//   "Exception in background task <name>: <exceptionToStr(exc)>"
aio::Task<void> runLoggingExceptions(aio::Task<void> task, py::object logger, std::string name);

// Calls `coroutineFunction()` and awaits the result; an exception raised by the
// call itself is logged the same way. `name` defaults to its __qualname__.
aio::Task<void> runLoggingExceptions(py::object coroutineFunction, py::object logger);

}  // namespace tavik::host
