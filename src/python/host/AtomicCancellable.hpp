// Cancellation guard: the guarded coroutine always runs to its end. A caller
// cancelled meanwhile then sees the CancelledError (also when the guarded
// coroutine failed); otherwise it gets the guarded coroutine's result or
// exception, unchanged.
#pragma once

#include "aio/Shield.hpp"
#include "aio/Task.hpp"

namespace tavik::host {

namespace py = pybind11;

// Runs in the caller's asyncio task; the futures the guarded coroutine waits on
// are never cancelled under it.
template <class T>
aio::Task<T> atomicCancellable(aio::Task<T> inner) {
    return aio::uncancellable(std::move(inner));
}

// The same for any Python awaitable; returns the guarded coroutine object.
py::object atomicCancellable(py::object awaitable);

}  // namespace tavik::host
