// Proxy of a future, handed to the loop instead of the future inside shielded
// sections. It forwards everything to the future but declines cancel(): the
// asyncio task then throws CancelledError into the coroutine at its next step,
// which the runner holds back until the section ends, and the future itself
// is never cancelled.
#pragma once

// Through pybind11, which includes Python.h the way every platform needs.
#include <pybind11/pybind11.h>

namespace tavik::aio::detail {

// New reference to a proxy of `future`, or null with an error set.
PyObject* makeProxy(PyObject* future);
// future.done() of the proxied future; -1 with an error set on failure.
int proxiedFutureDone(PyObject* proxy);
// Marks the proxy as waited on again, before it is handed back to the loop.
void rearmProxy(PyObject* proxy) noexcept;

}  // namespace tavik::aio::detail
