#include "python/host/AtomicCancellable.hpp"

#include "aio/Wait.hpp"

namespace tavik::host {

namespace detail {

namespace {
bool isDone(const py::object& task) {
    PyObject* r = PyObject_CallOneArg(aio::api().futureDone, task.ptr());
    if (!r)
        throw py::error_already_set();
    const bool done = r == Py_True;
    Py_DECREF(r);
    return done;
}
}  // namespace

aio::Task<void> awaitUninterrupted(py::object task) {
    std::optional<py::error_already_set> cancelled;
    while (!isDone(task)) {
        // shield: cancelling this wait must not cancel the task itself.
        py::object shielded = py::reinterpret_borrow<py::object>(aio::api().shield)(task);
        try {
            co_await aio::wait(std::move(shielded));
        } catch (const py::error_already_set& e) {
            const bool done = isDone(task);
            if (!done && !aio::isCancelled(e))
                throw;  // the wait itself failed
            // A CancelledError that is not the task's own is the caller's.
            if (aio::isCancelled(e) && !(done && task.attr("cancelled")().cast<bool>()) &&
                !cancelled)
                cancelled = e;
        }
    }
    if (cancelled) {
        // Mark the task's outcome as retrieved: the caller gets the cancellation.
        if (!task.attr("cancelled")().cast<bool>())
            task.attr("exception")();
        throw *cancelled;
    }
    co_await aio::wait(task);  // done: its result, or its exception raised here
}

}  // namespace detail

namespace {
aio::Task<py::object> guardAwaitable(py::object awaitable) {
    py::object task = aio::createTask(std::move(awaitable));
    co_await detail::awaitUninterrupted(task);
    co_return co_await aio::wait(task);
}
}  // namespace

py::object atomicCancellable(py::object awaitable) {
    return aio::toPython(guardAwaitable(std::move(awaitable)), {}, "asyncAtomicCancellable");
}

}  // namespace tavik::host
