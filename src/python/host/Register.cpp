#include <memory>

#include <pybind11/eval.h>

#include "python/host/Collected.hpp"
#include "python/host/Host.hpp"

namespace tavik::host {

namespace {

py::object defaultLogger(const py::object& fn) {
    // A callable need not have __module__, and the attribute may hold something other than text.
    // The default None and the str test below send both cases to the fallback logger.
    py::object module = py::getattr(fn, "__module__", py::none());
    py::module_ logging = py::module_::import("logging");
    if (py::isinstance<py::str>(module))
        return logging.attr("getLogger")(module);
    return logging.attr("getLogger")("TavikClient");
}

// The bare class name without its module, for error texts: the object 5 gives "int".
std::string typeName(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

}  // namespace

void registerHost(py::module_& m) {
    py::class_<Signal, std::shared_ptr<Signal>>(m, "Signal", py::module_local(), collected<Signal>())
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
            if (!PyCallable_Check(fn.ptr()))
                throw py::type_error("asyncTryAndLogExceptionOnError: coroutineFunction must be callable, "
                                     "not " + typeName(fn));
            if (logger.is_none())
                logger = defaultLogger(fn);
            return aio::toPython(runLoggingExceptions(fn, std::move(logger)), {},
                                 "asyncTryAndLogExceptionOnError");
        },
        py::arg("coroutineFunction"), py::arg("logger") = py::none(),
        "Coroutine that calls coroutineFunction(), awaits it and logs an exception escaping it.");

    m.def("_atomicCancellable", [](py::object aw) { return atomicCancellable(std::move(aw)); },
          py::arg("awaitable"), "Awaits `awaitable`, which runs from its start to its end in a task of its own; a "
          "cancellation of the caller is raised at once while `awaitable` runs on.");

    m.def(
        "exceptionToStr",
        [](py::handle e) {
            if (!PyExceptionInstance_Check(e.ptr()) && !PyExceptionClass_Check(e.ptr()))
                throw py::type_error("exceptionToStr: expected an exception, not " + typeName(e));
            return exceptionToStr(e);
        },
        py::arg("exception"), "Text that describes an exception: its qualified type name and its text.");

    // Plain Python: the decorator's wrapper must bind as a method and be a coroutine
    // function, and classproperty is a descriptor class.
    py::dict scope;
    scope["_atomicCancellable"] = m.attr("_atomicCancellable");
    scope["__builtins__"] = py::module_::import("builtins");
    scope["__name__"] = m.attr("__name__");
    py::exec(R"(
import asyncio
import functools


def asyncAtomicCancellable(coroutineFunction):
    """Decorator: a cancellation of the awaiting task never leaves the coroutine half-done.

    The coroutine runs from its start to its end in a task of its own (its time limits
    and task groups bound its own work); a cancelled caller gets its CancelledError at
    once while the coroutine runs on.

    A coroutine function marked with ``_isAtomicCancellable = True`` guards itself
    already; it is wrapped but not guarded a second time.
    """
    if getattr(coroutineFunction, "_isAtomicCancellable", False):
        @functools.wraps(coroutineFunction)
        async def guarded(*args, **kwargs):
            return await coroutineFunction(*args, **kwargs)
    else:
        @functools.wraps(coroutineFunction)
        async def guarded(*args, **kwargs):
            return await _atomicCancellable(coroutineFunction(*args, **kwargs))
    guarded._isAtomicCancellable = True
    return guarded


class classproperty:
    """Read-only property of a class: ``fget(cls)``, read through the class or an instance."""

    def __init__(self, fget):
        if not callable(fget):
            raise TypeError(f"classproperty: fget must be callable, not {type(fget).__name__}")
        self.fget = fget
        self.__doc__ = getattr(fget, "__doc__", None)
        self.__wrapped__ = fget

    def __set_name__(self, owner, name):
        self.__name__ = name

    def __get__(self, instance, owner=None):
        return self.fget(type(instance) if owner is None else owner)

    def __set__(self, instance, value):
        raise AttributeError(f"classproperty {getattr(self, '__name__', '')!r} is read-only")


async def asyncWaitWithCancel(*awaitables, timeout=None):
    """Waits for the first of ``awaitables`` to finish and cancels the others.

    Returns the first one's result or raises its exception; of several that finish
    together the earliest argument counts. With ``timeout`` (seconds) and none finished
    by then, cancels all and raises TimeoutError. The cancelled ones have ended when it
    returns.
    """
    if not awaitables:
        raise ValueError("asyncWaitWithCancel needs at least one awaitable")
    tasks = [asyncio.ensure_future(a) for a in awaitables]
    try:
        done, pending = await asyncio.wait(tasks, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
    finally:
        pending = [t for t in tasks if not t.done()]
        for t in pending:
            t.cancel()
        if pending:
            await asyncio.wait(pending)
    if not done:
        raise TimeoutError
    return next(t for t in tasks if t in done).result()
)",
             scope);
    for (const char* name : {"asyncAtomicCancellable", "classproperty", "asyncWaitWithCancel"})
        m.attr(name) = scope[name];
}

}  // namespace tavik::host
