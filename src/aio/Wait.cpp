#include "aio/Wait.hpp"

#include "aio/Asyncio.hpp"
#include "aio/ForcedUnwind.hpp"
#include "aio/SectionFuture.hpp"

namespace tavik::aio::detail {

// value_ is a raw owned reference, so the source must be nulled or both destructors would release
// it.
PyAwait::PyAwait(PyAwait&& other) noexcept
    : target_(std::move(other.target_)),
      value_(std::exchange(other.value_, nullptr)),
      error_(std::move(other.error_)),
      mode_(other.mode_),
      interruptible_(other.interruptible_) {}

PyAwait::~PyAwait() { Py_XDECREF(value_); }

// Takes over the caller's reference. An empty object leaves value_ null, which await_resume()
// turns into None.
PyAwait PyAwait::ready(py::object value) noexcept {
    PyAwait a{py::object()};
    a.value_ = value.release().ptr();
    a.mode_ = Mode::Ready;
    return a;
}

// Bare mode has no target: suspend() yields None to the loop, and the next send() completes the
// wait with None.
PyAwait PyAwait::yieldOnce() noexcept {
    PyAwait a{py::object()};
    a.mode_ = Mode::Bare;
    return a;
}

void PyAwait::captureError() {
    py::error_already_set e;
    // Keep the traceback on the exception object itself (e.g. for logging with exc_info).
    if (e.trace() && e.value())
        PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
    error_ = std::make_exception_ptr(std::move(e));
    mode_ = Mode::Failed;
}

PyAwait PyAwait::section(py::object proxy) noexcept {
    PyAwait a{std::move(proxy)};
    a.mode_ = Mode::Section;
    return a;
}

bool PyAwait::await_ready() {
    return stopsForcedUnwind([&] { return readyNow(); });
}

bool PyAwait::readyNow() {
    switch (mode_) {
    case Mode::Ready:
    case Mode::Failed:
        return true;
    case Mode::Bare:
        return false;
    case Mode::Section:
        // A task factory may have run the section to its end already.
        if (sectionEnded(target_.ptr())) {
            takeSectionResult();
            return true;
        }
        value_ = Py_NewRef(target_.ptr());
        return false;
    default:
        break;
    }
    PyObject* obj = target_.ptr();
    if (!obj) {
        PyErr_SetString(PyExc_TypeError, "aio::wait: nothing to await");
        captureError();
        return true;
    }
    const AsyncioApi* a;
    try {
        a = &api();
    } catch (...) {
        passForcedUnwind();
        setErrorFromCurrentException();
        captureError();
        return true;
    }
    PyTypeObject* tp = Py_TYPE(obj);
    if (reinterpret_cast<PyObject*>(tp) == a->futureType ||
        reinterpret_cast<PyObject*>(tp) == a->taskType) {
        // What Future.__await__ does, without its iterator: finished futures give
        // their result at once, pending ones are handed to the loop.
        PyObject* done = PyObject_CallOneArg(a->futureDone, obj);
        if (!done) {
            captureError();
            return true;
        }
        const bool isDone = done == Py_True;
        Py_DECREF(done);
        if (isDone) {
            value_ = PyObject_CallOneArg(a->futureResult, obj);
            if (value_)
                mode_ = Mode::Ready;
            else
                captureError();
            return true;
        }
        if (PyObject_SetAttr(obj, a->strBlocking, Py_True) < 0) {
            captureError();
            return true;
        }
        value_ = Py_NewRef(obj);
        mode_ = Mode::Future;
        return false;
    }

    PyObject* iter;
    if (PyCoro_CheckExact(obj) || PyGen_CheckExact(obj) ||
        reinterpret_cast<PyObject*>(tp) == coroutineType().ptr()) {
        iter = Py_NewRef(obj);
    } else {
        unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
        if (!getter) {
            PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                         tp->tp_name);
            captureError();
            return true;
        }
        iter = getter(obj);
        if (!iter) {
            captureError();
            return true;
        }
        if (!PyIter_Check(iter)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(iter)->tp_name);
            Py_DECREF(iter);
            captureError();
            return true;
        }
    }
    target_ = py::reinterpret_steal<py::object>(iter);
    mode_ = Mode::Iter;
    PyObject* res = nullptr;
    const int r = PyIter_Send(iter, Py_None, &res);
    if (r == PYGEN_NEXT) {
        value_ = res;  // handed to the loop by suspend()
        return false;
    }
    PyObject* unused = nullptr;
    finishIter(r, res, &unused);
    return true;
}

bool PyAwait::suspend(std::coroutine_handle<> h, Runner& runner) {
    if (interruptible_ && runner.deferredCancel) {
        // A cancellation is waiting: raise it here instead of waiting.
        const bool startedIter = mode_ == Mode::Iter && target_;
        PyObject* cancel = std::exchange(runner.deferredCancel, nullptr);
        raiseOwned(cancel);
        captureError();
        if (PyObject* y = std::exchange(value_, nullptr))
            Py_DECREF(y);
        if (startedIter) {
            // Close the started iterator, as a cancellation thrown into it would.
            PyObject* r = PyObject_CallMethod(target_.ptr(), "close", nullptr);
            if (r)
                Py_DECREF(r);
            else
                PyErr_Clear();
        }
        mode_ = Mode::Failed;
        target_ = py::object();
        return false;
    }
    runner.suspended = h;
    runner.awaiter = this;
    runner.yielded = mode_ == Mode::Bare ? Py_NewRef(Py_None) : std::exchange(value_, nullptr);
    return true;
}

// Both outcomes are moved out, so this can deliver a result or error only once.
py::object PyAwait::await_resume() {
    if (mode_ == Mode::Failed)
        std::rethrow_exception(std::exchange(error_, nullptr));
    if (!value_)
        return py::none();
    return py::reinterpret_steal<py::object>(std::exchange(value_, nullptr));
}

// What the section's task ended with, as Future.__await__ takes it: result().
void PyAwait::takeSectionResult() {
    static PyObject* name = PyUnicode_InternFromString("result");
    value_ = name ? PyObject_CallMethodNoArgs(target_.ptr(), name) : nullptr;
    if (value_)
        mode_ = Mode::Ready;
    else
        captureError();
    target_ = py::object();
}

PyAwait::Step PyAwait::finishIter(int sendResult, PyObject* res, PyObject** out) {
    if (sendResult == PYGEN_NEXT) {
        *out = res;
        return Step::Yield;
    }
    if (sendResult == PYGEN_RETURN) {
        value_ = res;
        mode_ = Mode::Ready;
    } else {
        captureError();
    }
    target_ = py::object();  // the finished iterator is of no further use
    return Step::Resume;
}

PyAwait::Step PyAwait::send(PyObject* value, PyObject** out) {
    return stopsForcedUnwind([&] { return sendNow(value, out); });
}

PyAwait::Step PyAwait::sendNow(PyObject* value, PyObject** out) {
    switch (mode_) {
    case Mode::Bare:
        value_ = Py_NewRef(Py_None);
        mode_ = Mode::Ready;
        return Step::Resume;
    case Mode::Section:
        // Woken by the section's end, or sent to by hand while it still runs.
        if (!sectionEnded(target_.ptr())) {
            rearmSectionProxy(target_.ptr());
            *out = Py_NewRef(target_.ptr());
            return Step::Yield;
        }
        takeSectionResult();
        return Step::Resume;
    case Mode::Future: {
        // Sent to while the future is still pending (a coroutine that a new task
        // took over starts this way): wait on it again, as Future.__await__ does.
        PyObject* done = PyObject_CallOneArg(api().futureDone, target_.ptr());
        if (!done) {
            captureError();
            target_ = py::object();
            return Step::Resume;
        }
        const bool isDone = done == Py_True;
        Py_DECREF(done);
        if (!isDone) {
            if (PyObject_SetAttr(target_.ptr(), api().strBlocking, Py_True) < 0) {
                captureError();
                target_ = py::object();
                return Step::Resume;
            }
            *out = Py_NewRef(target_.ptr());
            return Step::Yield;
        }
        value_ = PyObject_CallOneArg(api().futureResult, target_.ptr());
        if (value_)
            mode_ = Mode::Ready;
        else
            captureError();
        target_ = py::object();
        return Step::Resume;
    }
    case Mode::Iter: {
        PyObject* res = nullptr;
        const int r = PyIter_Send(target_.ptr(), value, &res);
        return finishIter(r, res, out);
    }
    default:
        PyErr_SetString(PyExc_SystemError, "aio::wait: resumed while not suspended");
        captureError();
        return Step::Resume;
    }
}

PyAwait::Step PyAwait::throwIn(PyObject** out) {
    return stopsForcedUnwind([&] { return throwNow(out); });
}

PyAwait::Step PyAwait::throwNow(PyObject** out) {
    if (mode_ != Mode::Iter) {
        // Futures and bare yields: the exception is raised at the co_await.
        captureError();
        target_ = py::object();
        return Step::Resume;
    }
    PyObject* iter = target_.ptr();
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        // As `yield from`: close the inner iterator, then raise GeneratorExit here.
        PyObject *type, *val, *tb;
        PyErr_Fetch(&type, &val, &tb);
        PyObject* close = PyObject_GetAttrString(iter, "close");
        if (!close) {
            PyErr_Clear();
        } else {
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) {
                Py_XDECREF(type);
                Py_XDECREF(val);
                Py_XDECREF(tb);
                captureError();
                target_ = py::object();
                return Step::Resume;
            }
            Py_DECREF(r);
        }
        PyErr_Restore(type, val, tb);
        captureError();
        target_ = py::object();
        return Step::Resume;
    }
    PyObject* meth = PyObject_GetAttrString(iter, "throw");
    if (!meth) {
        // No throw(): the exception is raised at the co_await, as `yield from` does.
        PyErr_Clear();
        captureError();
        target_ = py::object();
        return Step::Resume;
    }
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    PyErr_NormalizeException(&type, &val, &tb);
    if (tb && val)
        PyException_SetTraceback(val, tb);
    PyObject* res = PyObject_CallOneArg(meth, val);
    Py_DECREF(meth);
    Py_XDECREF(type);
    Py_XDECREF(val);
    Py_XDECREF(tb);
    if (res)
        return finishIter(PYGEN_NEXT, res, out);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *st, *sv, *stb;
        PyErr_Fetch(&st, &sv, &stb);
        PyErr_NormalizeException(&st, &sv, &stb);
        PyObject* result = sv ? PyObject_GetAttrString(sv, "value") : Py_NewRef(Py_None);
        Py_XDECREF(st);
        Py_XDECREF(sv);
        Py_XDECREF(stb);
        if (result)
            return finishIter(PYGEN_RETURN, result, out);
    }
    return finishIter(PYGEN_ERROR, nullptr, out);
}

}  // namespace tavik::aio::detail
