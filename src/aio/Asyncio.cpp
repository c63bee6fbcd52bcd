#include "aio/Asyncio.hpp"

#include "aio/ForcedUnwind.hpp"

namespace tavik::aio {

namespace {

// Gives up the wrapper's reference without a decref, so the raw pointer owns it from here on.
PyObject* keep(py::object o) { return o.release().ptr(); }

AsyncioApi* load() {
    auto* a = new AsyncioApi{};
    py::module_ asyncio = py::module_::import("asyncio");
    py::object future = asyncio.attr("Future");
    py::object task = asyncio.attr("Task");
    py::object event = asyncio.attr("Event");
    py::object lock = asyncio.attr("Lock");
    // Taken from the class, so it is unbound: the future itself is passed as the one argument, as
    // callOne() does.
    a->futureDone = keep(future.attr("done"));
    a->futureResult = keep(future.attr("result"));
    a->createTask = keep(asyncio.attr("create_task"));
    a->sleep = keep(asyncio.attr("sleep"));
    a->waitFor = keep(asyncio.attr("wait_for"));
    a->shield = keep(asyncio.attr("shield"));
    a->openConnection = keep(asyncio.attr("open_connection"));
    a->eventSet = keep(event.attr("set"));
    a->eventClear = keep(event.attr("clear"));
    a->eventIsSet = keep(event.attr("is_set"));
    a->eventWait = keep(event.attr("wait"));
    a->lockAcquire = keep(lock.attr("acquire"));
    a->lockRelease = keep(lock.attr("release"));
    a->lockLocked = keep(lock.attr("locked"));
    a->cancelledError = keep(asyncio.attr("CancelledError"));
    a->timeoutError = keep(asyncio.attr("TimeoutError"));
    a->getRunningLoop = keep(asyncio.attr("get_running_loop"));
    // Moved last, because keep() empties these wrappers and the method lookups above still read
    // from them.
    a->futureType = keep(std::move(future));
    a->taskType = keep(std::move(task));
    a->eventType = keep(std::move(event));
    a->lockType = keep(std::move(lock));
    a->strBlocking = PyUnicode_InternFromString("_asyncio_future_blocking");
    a->strName = PyUnicode_InternFromString("name");
    // The C API reports failure by returning null, unlike attr(), which throws by itself.
    if (!a->strBlocking || !a->strName)
        throw py::error_already_set();
    a->asyncio = keep(std::move(asyncio));
    return a;
}

}  // namespace

namespace detail {

py::object callOne(PyObject* fn, PyObject* arg) {
    PyObject* r = PyObject_CallOneArg(fn, arg);
    if (!r)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool callTruth(PyObject* fn, PyObject* arg) {
    py::object r = callOne(fn, arg);
    const int truth = PyObject_IsTrue(r.ptr());
    // -1 means that the truth test itself raised; without this check it would count as true.
    if (truth < 0)
        throw py::error_already_set();
    return truth != 0;
}

}  // namespace detail

// If load() throws, the static stays uninitialized and the next call tries the import again.
const AsyncioApi& api() {
    // Never released: these outlive every coroutine, including those finalized
    // while the interpreter shuts down.
    static const AsyncioApi* instance = load();
    return *instance;
}

detail::PyAwait sleep(double seconds) {
    // Negative delays also take this path.
    if (seconds <= 0)
        return detail::PyAwait::yieldOnce();
    py::float_ s(seconds);
    return detail::PyAwait(detail::callOne(api().sleep, s.ptr()));
}

py::object createTask(py::object awaitable, const char* name) {
    const auto& a = api();
    if (!name)
        return detail::callOne(a.createTask, awaitable.ptr());
    py::str n(name);
    PyObject* args[] = {awaitable.ptr(), n.ptr()};
    py::tuple kwnames = py::make_tuple(py::reinterpret_borrow<py::object>(a.strName));
    // The count covers positional arguments alone: with 1, args[0] is the awaitable and args[1] is
    // the value for kwnames[0], "name".
    PyObject* r = PyObject_Vectorcall(a.createTask, args, 1, kwnames.ptr());
    if (!r)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

detail::PyAwait waitFor(py::object awaitable, double timeout) {
    py::float_ t(timeout);
    PyObject* args[] = {awaitable.ptr(), t.ptr()};
    PyObject* r = PyObject_Vectorcall(api().waitFor, args, 2, nullptr);
    if (!r)
        throw py::error_already_set();
    return detail::PyAwait(py::reinterpret_steal<py::object>(r));
}

namespace {
// Per thread: each thread runs its own loop and drives its own coroutines.
thread_local detail::Runner* runningChain = nullptr;
thread_local PyObject* threadInterrupt = nullptr;  // kept outside any chain

PyObject*& interruptSlot() noexcept { return runningChain ? runningChain->keptInterrupt : threadInterrupt; }
}  // namespace

namespace detail {
ChainScope::ChainScope(Runner& chain) noexcept : outer_(std::exchange(runningChain, &chain)) {}
ChainScope::~ChainScope() { runningChain = outer_; }
Runner* ChainScope::current() noexcept { return runningChain; }
PyObject* takeInterrupt(Runner& chain) noexcept { return std::exchange(chain.keptInterrupt, nullptr); }
PyObject* takeOrphanInterrupt() noexcept { return std::exchange(threadInterrupt, nullptr); }
}  // namespace detail

namespace {
// Whether an event loop runs in this thread (the current error left as it is).
bool loopRunsHere() {
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    PyObject* loop = PyObject_CallNoArgs(api().getRunningLoop);
    Py_XDECREF(loop);
    if (!loop)
        PyErr_Clear();  // RuntimeError: none
    PyErr_Restore(type, val, tb);
    return loop != nullptr;
}
}  // namespace

bool keepInterrupt() {
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && !PyErr_ExceptionMatches(PyExc_SystemExit))
        return false;
    // Outside any chain's step and any loop's run, no chain would raise it soon.
    if (!runningChain && !loopRunsHere())
        return false;
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    PyErr_NormalizeException(&type, &val, &tb);
    if (tb && val)
        PyException_SetTraceback(val, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyObject*& slot = interruptSlot();
    if (slot)
        Py_XDECREF(val);
    else
        slot = val;
    return true;
}

void discardUnlessInterrupt(py::error_already_set& e, const char* where) {
    if (isInterrupt(e)) {
        restoreError(e);
        keepInterrupt();
        return;
    }
    e.discard_as_unraisable(where);
}

void raiseKeptInterrupt() {
    if (PyObject* interrupt = std::exchange(interruptSlot(), nullptr)) {
        raiseOwned(interrupt);
        throw py::error_already_set();
    }
}

bool isCancelled(const py::error_already_set& e) { return e.matches(api().cancelledError); }

bool isInterrupt(const py::error_already_set& e) {
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

bool passesThrough(const py::error_already_set& e) { return !e.matches(PyExc_Exception); }

void raiseOwned(PyObject* exc) noexcept {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
}

// PyErr_Restore steals three references, hence the inc_ref() calls: `e` keeps its own and can be
// restored again.
void restoreError(const py::error_already_set& e) noexcept {
    // Not e.restore(): that may be called only once per error, and an error may
    // pass through several coroutines.
    PyErr_Restore(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(), e.trace().inc_ref().ptr());
}

void setErrorFromCurrentException() {
    try {
        try {
            throw;
        } catch (const py::error_already_set& e) {
            restoreError(e);
        } catch (...) {
            passForcedUnwind();
            if (py::detail::apply_exception_translators(
                    py::detail::get_local_internals().registered_exception_translators))
                return;
            if (py::detail::apply_exception_translators(
                    py::detail::get_internals().registered_exception_translators))
                return;
            PyErr_SetString(PyExc_SystemError,
                            "Exception escaped from default exception translator!");
        }
    } catch (...) {
        passForcedUnwind();
        PyErr_SetString(PyExc_SystemError, "aio: failed to translate a C++ exception");
    }
}

}  // namespace tavik::aio
