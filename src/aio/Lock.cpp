/*
 * Wraps asyncio.Lock so that a successful acquire hands out a guard.
 */
#include "aio/Lock.hpp"

namespace tavik::aio {

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
    if (this != &other) {
        // The lock held so far must be released first; overwriting lock_ would leave it acquired.
        unlock();
        lock_ = std::move(other.lock_);
    }
    return *this;
}

void LockGuard::unlock() noexcept {
    if (!lock_)
        return;
    // Emptying lock_ before the call makes a nested or later unlock() return early, so this guard
    // releases once.
    py::object lock = std::move(lock_);
    // May run while an exception unwinds: keep any pending Python error intact.
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    PyObject* r = PyObject_CallOneArg(api().lockRelease, lock.ptr());
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(lock.ptr());
    PyErr_Restore(type, val, tb);
}

Lock::Lock() : lock_(py::reinterpret_borrow<py::object>(api().lockType)()) {}

Lock::Acquire Lock::acquire() const {
    return Acquire(detail::PyAwait(detail::callOne(api().lockAcquire, lock_.ptr())), lock_);
}

bool Lock::locked() const { return detail::callTruth(api().lockLocked, lock_.ptr()); }

void Lock::release() const { detail::callOne(api().lockRelease, lock_.ptr()); }

}  // namespace tavik::aio
