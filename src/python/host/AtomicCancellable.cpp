/*
 * Wraps a Python awaitable in a C++ task, guards that task from its start and hands it back as a
 * Python coroutine object.
 */
#include "python/host/AtomicCancellable.hpp"

#include "aio/Wait.hpp"

namespace tavik::host {

namespace {
aio::Task<py::object> awaitIt(py::object awaitable) {
    co_return co_await aio::wait(std::move(awaitable));
}
}  // namespace

py::object atomicCancellable(py::object awaitable) {
    return aio::toPython(aio::guardedFromStart(awaitIt(std::move(awaitable))), {},
                         "asyncAtomicCancellable");
}

}  // namespace tavik::host
