#include "aio/Lock.hpp"

namespace tavik::aio {

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        lock_ = std::move(other.lock_);
    }
    return *this;
}

void LockGuard::unlock() noexcept {
    if (!lock_)
        return;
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
    PyObject* coro = PyObject_CallOneArg(api().lockAcquire, lock_.ptr());
    if (!coro)
        throw py::error_already_set();
    return Acquire(detail::PyAwait(py::reinterpret_steal<py::object>(coro)), lock_);
}

bool Lock::locked() const {
    PyObject* r = PyObject_CallOneArg(api().lockLocked, lock_.ptr());
    if (!r)
        throw py::error_already_set();
    const int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (truth < 0)
        throw py::error_already_set();
    return truth != 0;
}

void Lock::release() const {
    PyObject* r = PyObject_CallOneArg(api().lockRelease, lock_.ptr());
    if (!r)
        throw py::error_already_set();
    Py_DECREF(r);
}

}  // namespace tavik::aio
