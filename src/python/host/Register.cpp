#include <memory>

#include <pybind11/eval.h>

#include "python/host/Host.hpp"

namespace tavik::host {

namespace {

py::object defaultLogger(const py::object& fn) {
    py::object module = py::getattr(fn, "__module__", py::none());
    py::module_ logging = py::module_::import("logging");
    if (py::isinstance<py::str>(module))
        return logging.attr("getLogger")(module);
    return logging.attr("getLogger")("TavikClient");
}

}  // namespace

void registerHost(py::module_& m) {
    py::class_<Signal, std::shared_ptr<Signal>>(m, "Signal", py::module_local())
        .def(py::init<>())
        .def("connect", &Signal::connect, py::arg("slot"))
        .def(
            "disconnect",
            [](Signal& s, py::object slot) {
                if (slot.is_none())
                    s.disconnectAll();
                else
                    s.disconnect(slot);
            },
            py::arg("slot") = py::none())
        .def("emit",
             [](const Signal& s, py::args args, py::kwargs kwargs) { s.emit(args, kwargs); })
        .def("__len__", &Signal::connectionCount)
        .def("__bool__", [](const Signal&) { return true; });

    m.def(
        "asyncTryAndLogExceptionOnError",
        [](py::object fn, py::object logger) {
            if (logger.is_none())
                logger = defaultLogger(fn);
            return aio::toPython(runLoggingExceptions(fn, std::move(logger)), {},
                                 "asyncTryAndLogExceptionOnError");
        },
        py::arg("coroutineFunction"), py::arg("logger") = py::none());

    m.def("atomicCancellable", [](py::object aw) { return atomicCancellable(std::move(aw)); },
          py::arg("awaitable"));

    m.def("exceptionToStr", [](py::handle e) { return exceptionToStr(e); }, py::arg("exception"));

    // The decorator must stay a plain Python function so that it binds as a method.
    py::dict scope;
    scope["_atomic"] = m.attr("atomicCancellable");
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(R"(
import functools

def asyncAtomicCancellable(coroutineFunction):
    @functools.wraps(coroutineFunction)
    def guarded(*args, **kwargs):
        return _atomic(coroutineFunction(*args, **kwargs))
    return guarded
)",
             scope);
    py::object decorator = scope["asyncAtomicCancellable"];
    decorator.attr("__module__") = m.attr("__name__");
    m.attr("asyncAtomicCancellable") = decorator;
}

}  // namespace tavik::host
