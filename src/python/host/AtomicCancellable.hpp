// Cancellation guard. The guarded coroutine runs in a task of its own from its
// start to its end. Until it commits (aio::commit()), a cancellation of its
// caller ends it like any coroutine. After that it runs to its end: a caller
// cancelled meanwhile gets its CancelledError at once; otherwise the caller gets
// the guarded coroutine's result or exception, unchanged.
#pragma once

#include "aio/Shield.hpp"
#include "aio/Task.hpp"

namespace tavik::host {

namespace py = pybind11;

// The futures the guarded coroutine waits on after its commit are never cancelled.
template <class T>
aio::Task<T> atomicCancellable(aio::Task<T> inner) {
    return aio::guarded(std::move(inner));
}

// The same for any Python awaitable, committed from its start (the waits that
// it marks as interruptible stay so); returns the guarded coroutine object.
py::object atomicCancellable(py::object awaitable);

}  // namespace tavik::host
