/*
 * Formats an exception as its type name and message, with the module in front unless it is a
 * builtin: "ValueError: bad", but "pkg.Error: bad".
 */
#include "python/host/ExceptionText.hpp"

namespace tavik::host {

std::string exceptionToStr(py::handle exception) {
    // Also accepts an exception class, which then serves as its own type.
    py::handle type = PyExceptionInstance_Check(exception.ptr())
                          ? py::handle(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())))
                          : exception;
    std::string text = py::str(type.attr("__qualname__"));
    py::object module = py::getattr(type, "__module__", py::none());
    if (py::isinstance<py::str>(module)) {
        std::string mod = py::str(module);
        if (mod != "builtins")
            text = mod + "." + text;
    }
    std::string message;
    try {
        message = py::str(exception);
    } catch (const py::error_already_set&) {
        message = "<exception str() failed>";  // as Python's own traceback printer says
    }
    // A class has no message of its own, and an empty one is dropped: ValueError() gives
    // "ValueError" without a trailing colon.
    if (exception.ptr() != type.ptr() && !message.empty())
        text += ": " + message;
    return text;
}

std::string exceptionToStr(const py::error_already_set& error) {
    return exceptionToStr(error.value());
}

}  // namespace tavik::host
