// The asyncio callables the bridge uses, looked up once, and small helpers.
#pragma once

#include <span>
#include <string_view>

#include "aio/Task.hpp"
#include "aio/Wait.hpp"

namespace tavik::aio {

// Borrowed references, valid for the life of the process (never released, so
// nothing is decref'd after the interpreter has been finalized).
struct AsyncioApi {
    PyObject* asyncio;
    PyObject* futureType;   // asyncio.Future (C implementation when present)
    PyObject* taskType;     // asyncio.Task
    PyObject* futureDone;   // unbound asyncio.Future.done
    PyObject* futureResult; // unbound asyncio.Future.result
    PyObject* createTask;
    PyObject* sleep;
    PyObject* waitFor;
    PyObject* shield;
    PyObject* openConnection;
    PyObject* eventType;
    PyObject* eventSet;
    PyObject* eventClear;
    PyObject* eventIsSet;
    PyObject* eventWait;
    PyObject* lockType;
    PyObject* lockAcquire;
    PyObject* lockRelease;
    PyObject* lockLocked;
    PyObject* cancelledError;
    PyObject* timeoutError;
    PyObject* getRunningLoop;
    PyObject* strBlocking;  // "_asyncio_future_blocking"
    PyObject* strName;      // "name"
};

// Imports asyncio on first use; needs the GIL.
const AsyncioApi& api();

// co_await aio::sleep(s). sleep(0) yields to the loop once without creating any
// Python object.
detail::PyAwait sleep(double seconds);

// asyncio.create_task(...) on the running loop; returns the asyncio.Task.
py::object createTask(py::object awaitable, const char* name = nullptr);
template <class T>
py::object createTask(Task<T>&& task, const char* name = nullptr, py::handle owner = py::handle()) {
    return createTask(toPython(std::move(task), owner, name), name);
}

// co_await aio::waitFor(aw, timeout): asyncio.wait_for (TimeoutError on expiry).
detail::PyAwait waitFor(py::object awaitable, double timeout);
template <class T>
detail::PyAwait waitFor(Task<T>&& task, double timeout) {
    return waitFor(toPython(std::move(task)), timeout);
}

// True when `e` is an asyncio.CancelledError.
bool isCancelled(const py::error_already_set& e);
// True when `e` is a KeyboardInterrupt or SystemExit.
bool isInterrupt(const py::error_already_set& e);
// True when `e` is not an Exception: a cancellation, KeyboardInterrupt, SystemExit or
// GeneratorExit, which code that handles failures lets through as it is.
bool passesThrough(const py::error_already_set& e);

// Makes `exc` (an exception object, whose reference this takes) the current error.
void raiseOwned(PyObject* exc) noexcept;

// Raises `e` in Python again: restores it as the current Python error (the
// same exception object, with its traceback).
void restoreError(const py::error_already_set& e) noexcept;

// Sets the current Python error from the exception being handled (inside a
// catch block): py::error_already_set is restored, other C++ exceptions go
// through pybind11's registered translators.
void setErrorFromCurrentException();

// KeyboardInterrupt and SystemExit leave the loop's run as asyncio lets them
// leave it from a task. Where one is raised into code that cannot raise it (a
// guard's destructor releasing a lock), it is kept with the coroutine chain
// whose step runs (see ChainScope), which raises it at its current await or as
// its outcome; outside any chain (a loop callback) the thread keeps it.
// keepInterrupt(): when the current Python error is such an interrupt, keeps it
// (the first one, if several), clears the error and returns true; outside any
// chain's step and any loop's run it leaves it, and returns false.
bool keepInterrupt();
// For a cleanup that swallows what it meets: an interrupt is kept, anything
// else is reported as unraisable (`where` says what was being done).
void discardUnlessInterrupt(py::error_already_set& e, const char* where);
// Raises the interrupt kept where it is called (py::error_already_set): for code
// that a loop callback runs, where it leaves the loop's run at once.
void raiseKeptInterrupt();

namespace detail {
// Marks `chain` as the one whose step runs on this thread, for its lifetime.
class ChainScope {
public:
    explicit ChainScope(Runner& chain) noexcept;
    ~ChainScope();
    ChainScope(const ChainScope&) = delete;
    ChainScope& operator=(const ChainScope&) = delete;
    // The chain whose step runs now (innermost), or null.
    static Runner* current() noexcept;

private:
    Runner* outer_;
};
// The interrupt kept for `chain` (new reference), or null.
PyObject* takeInterrupt(Runner& chain) noexcept;
// One kept while no chain's step ran (new reference), or null: the next chain
// that steps raises it, rather than nobody.
PyObject* takeOrphanInterrupt() noexcept;
}  // namespace detail

namespace detail {
// fn(arg) for the cached callables; throws py::error_already_set.
py::object callOne(PyObject* fn, PyObject* arg);
// bool(fn(arg)).
bool callTruth(PyObject* fn, PyObject* arg);
}  // namespace detail

// The bytes of a bytes object, without a copy; valid while `b` lives.
inline std::string_view bytesView(const py::bytes& b) noexcept {
    return {PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// The same as unsigned bytes, for binary decoders.
inline std::span<const unsigned char> byteSpan(const py::bytes& b) noexcept {
    return {reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(b.ptr())),
            static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

}  // namespace tavik::aio
