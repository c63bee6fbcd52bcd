#include "aio/Lock.hpp"

#include "aio/ForcedUnwind.hpp"

namespace tavik::aio {

LockGuard& LockGuard::operator=(LockGuard&& other) {
    if (this != &other) {
        unlock();
        lock_ = std::move(other.lock_);
    }
    return *this;
}

void LockGuard::unlock() {
    if (!lock_)
        return;
    // A thread that the interpreter ends unwinds through here without the GIL:
    // the lock goes with the interpreter, untouched.
    if (!PyGILState_Check()) {
        (void)lock_.release();
        return;
    }
    py::object lock = std::move(lock_);
    // May run while an exception unwinds: keep any pending Python error intact.
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    // A KeyboardInterrupt can land inside release() (a SIGINT at its first line)
    // before the lock is free: it is raised by the coroutine afterwards, and the
    // release is tried again, so that the lock is never left held by it. Each
    // try that fails took one more interrupt (a SIGINT, or a signal handler that
    // raises); a few tries outlast any burst a person can type, and the bound
    // keeps a handler that raises at every call from holding the loop here.
    // Mostly called by a guard's destructor, which no unwind may leave: a thread
    // that the interpreter ends in release() is parked here (ForcedUnwind.hpp).
    constexpr int kReleaseTries = 8;
    stopsForcedUnwind([&] {
        for (int attempt = 0; attempt < kReleaseTries; ++attempt) {
            PyObject* r = PyObject_CallOneArg(api().lockRelease, lock.ptr());
            if (r) {
                Py_DECREF(r);
                break;
            }
            const bool interrupted =
                PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
            if (!keepInterrupt())
                PyErr_WriteUnraisable(lock.ptr());  // with no one to raise it, an interrupt is reported
            if (!interrupted)
                break;
            PyObject* held = PyObject_CallOneArg(api().lockLocked, lock.ptr());
            const int stillHeld = held ? PyObject_IsTrue(held) : -1;
            Py_XDECREF(held);
            if (stillHeld < 0 && !keepInterrupt())
                PyErr_WriteUnraisable(lock.ptr());
            if (stillHeld == 0)
                break;
        }
    });
    PyErr_Restore(type, val, tb);
}

Lock::Lock() : lock_(py::reinterpret_borrow<py::object>(api().lockType)()) {}

Lock::Acquire Lock::acquire() const {
    py::object lock = lock_;  // held: the call may run code that replaces the field holding it
    return Acquire(detail::PyAwait(detail::callOne(api().lockAcquire, lock.ptr())), lock);
}

bool Lock::locked() const { return detail::callTruth(api().lockLocked, py::object(lock_).ptr()); }

void Lock::release() const { detail::callOne(api().lockRelease, py::object(lock_).ptr()); }

}  // namespace tavik::aio
