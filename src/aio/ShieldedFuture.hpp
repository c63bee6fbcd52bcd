// Proxy of a future, handed to the loop instead of the future inside guarded
// sections. It forwards everything to the future. A shield proxy declines a
// cancel(), so the future itself is never cancelled: the runner holds the
// CancelledError back until the section ends or, when the section may move to
// a task of its own, accepts it at once (the loop's callbacks are taken off the
// future and called with the proxy, whose result is then the CancelledError).
// An interruptible proxy marks a wait that a cancellation may end (an idle pause,
// or a wait before the section committed): it passes cancel() on to the future,
// and the sections of the coroutines above it let it through as it is.
#pragma once

// Through pybind11, which includes Python.h the way every platform needs.
#include <pybind11/pybind11.h>

namespace tavik::aio::detail {

struct Runner;

enum class ProxyKind : unsigned char { Shield, Interruptible };

// New reference to a proxy of `future`, or null with an error set. A shield
// proxy refers to the runner that made it, until proxyForget().
PyObject* makeProxy(PyObject* future, ProxyKind kind, Runner* runner);
bool isProxy(PyObject* obj) noexcept;
bool isInterruptibleProxy(PyObject* proxy) noexcept;
// True once a shield proxy accepted a cancel() on behalf of its runner.
bool proxyCancelAccepted(PyObject* proxy) noexcept;
// The runner no longer waits through this proxy.
void proxyForget(PyObject* proxy, const Runner* runner) noexcept;
// The proxied future (borrowed).
PyObject* proxiedFuture(PyObject* proxy) noexcept;
// future.done() of the proxied future itself (an accepted cancel() aside); -1
// with an error set on failure.
int proxiedFutureDone(PyObject* proxy);
// Marks the proxy as waited on again, before it is handed back to the loop.
void rearmProxy(PyObject* proxy) noexcept;

// Implemented by the coroutine driver: whether a cancellation of the task that
// drives `runner` may move its outermost section to a task of its own now.
bool canDetach(const Runner& runner) noexcept;

}  // namespace tavik::aio::detail
