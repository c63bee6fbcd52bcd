#include "python/host/Background.hpp"

#include "aio/Asyncio.hpp"
#include "aio/ForcedUnwind.hpp"
#include "aio/Wait.hpp"
#include "python/host/ExceptionText.hpp"

namespace tavik::host {

namespace {

// Logs an escaped Exception; anything else (CancelledError, KeyboardInterrupt,
// SystemExit) is rethrown.
void logOrRethrow(const py::object& logger, const std::string& name) {
    py::error_already_set error = [] {
        try {
            throw;
        } catch (const py::error_already_set& e) {
            return e;
        } catch (...) {
            aio::passForcedUnwind();
            aio::setErrorFromCurrentException();
            return py::error_already_set();
        }
    }();
    if (!error.matches(PyExc_Exception))
        throw error;
    if (error.trace())
        PyException_SetTraceback(error.value().ptr(), error.trace().ptr());
    py::dict kwargs;
    kwargs["exc_info"] = error.value();
    logger.attr("error")("Exception in background task %s: %s", name, exceptionToStr(error),
                         **kwargs);
}

std::string nameOf(const py::object& fn) {
    // A method bound by pybind11 calls itself "PyCapsule.<name>"; name it after its object's class.
    py::object self = py::getattr(fn, "__self__", py::none());
    py::object name = py::getattr(fn, "__name__", py::none());
    // Gives "Client.stop" for a method `stop` bound to a Client. Modules are excluded because a
    // built-in function has its module as `__self__`.
    if (!self.is_none() && !py::isinstance<py::module_>(self) && py::isinstance<py::str>(name))
        return py::str(self.get_type().attr("__qualname__")).cast<std::string>() + "." + name.cast<std::string>();
    py::object qual = py::getattr(fn, "__qualname__", py::none());
    if (py::isinstance<py::str>(qual))
        return py::str(qual);
    // Reached by callables without a `__qualname__`, such as a functools.partial object.
    return py::str(py::repr(fn));
}

}  // namespace

aio::Task<void> runLoggingExceptions(aio::Task<void> task, py::object logger, std::string name) {
    try {
        co_await task;
    } catch (...) {
        aio::passForcedUnwind();
        logOrRethrow(logger, name);
    }
}

aio::Task<void> runLoggingExceptions(py::object coroutineFunction, py::object logger) {
    const std::string name = nameOf(coroutineFunction);
    try {
        py::object awaitable = coroutineFunction();
        co_await aio::wait(std::move(awaitable));
    } catch (...) {
        aio::passForcedUnwind();
        logOrRethrow(logger, name);
    }
}

}  // namespace tavik::host
