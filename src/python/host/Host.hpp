// The host utility services the client relies on.
#pragma once

#include <pybind11/pybind11.h>

#include "python/host/AtomicCancellable.hpp"
#include "python/host/Background.hpp"
#include "python/host/ExceptionText.hpp"
#include "python/host/Signal.hpp"

namespace tavik::host {

// Adds to `m`: the class Signal (module-local, so several modules may each
// register it), asyncTryAndLogExceptionOnError(coroutineFunction, logger=None),
// asyncAtomicCancellable(coroutineFunction) (a decorator), _atomicCancellable(awaitable),
// exceptionToStr(exception), classproperty(fget) and asyncWaitWithCancel(*awaitables, timeout=None).
void registerHost(py::module_& m);

}  // namespace tavik::host
