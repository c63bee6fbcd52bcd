// The Python object of a C++ coroutine: drives the coroutine chain from the
// loop's send()/throw() and implements the rest of the coroutine protocol.
#include <new>

#include "aio/Asyncio.hpp"
#include "aio/Shield.hpp"
#include "aio/ShieldedFuture.hpp"

#include <structmember.h>
#include "aio/Task.hpp"
#include "aio/Wait.hpp"

namespace tavik::aio {

namespace {

enum class State : unsigned char { Created, Suspended, Running, Done };

// The proxy the runner now waits through (new reference), or none.
void setLastProxy(detail::Runner& r, PyObject* proxy) noexcept {
    PyObject* old = r.lastProxy;
    r.lastProxy = proxy;
    if (old) {
        detail::proxyForget(old, &r);
        Py_DECREF(old);
    }
}

void clearShield(detail::Runner& r) {
    Py_CLEAR(r.deferredCancel);
    setLastProxy(r, nullptr);
    r.shieldDepth = 0;
}

struct CoroObject {
    PyObject_HEAD
    PyObject* weaklist;
    PyObject* owner;
    PyObject* name;
    std::coroutine_handle<> handle;
    detail::PromiseBase* promise;
    detail::Runner runner;
    State state;
};

CoroObject* asCoro(PyObject* self) { return reinterpret_cast<CoroObject*>(self); }

// Destroys the frame chain; destructors of the frames' locals (guards) run here.
void destroyFrame(CoroObject* co) {
    if (!co->handle)
        return;
    auto h = std::exchange(co->handle, {});
    co->promise = nullptr;
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    h.destroy();
    clearShield(co->runner);
    co->runner = {};
    PyErr_Restore(type, val, tb);
}

void setStopIteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (e) {
        PyErr_SetObject(PyExc_StopIteration, e);
        Py_DECREF(e);
    }
}

// A StopIteration escaping a coroutine becomes a RuntimeError, as in Python.
void replaceStopIteration() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration))
        return;
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    PyErr_NormalizeException(&type, &val, &tb);
    if (tb)
        PyException_SetTraceback(val, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject *ntype, *nval, *ntb;
    PyErr_Fetch(&ntype, &nval, &ntb);
    PyErr_NormalizeException(&ntype, &nval, &ntb);
    PyException_SetContext(nval, Py_NewRef(val));
    PyException_SetCause(nval, val);
    PyErr_Restore(ntype, nval, ntb);
}

PySendResult finish(CoroObject* co, PyObject** result) {
    co->state = State::Done;
    PySendResult r;
    detail::PromiseBase& p = *co->promise;
    if (co->runner.background) {
        // The rest of a section whose caller was cancelled: nobody is left to
        // take its outcome (what it must report, it has logged or recorded).
        // Only a cancellation of its own task (at teardown) ends it as such.
        std::exception_ptr error = std::exchange(p.error, nullptr);
        r = PYGEN_RETURN;
        *result = nullptr;
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const py::error_already_set& e) {
                if (isCancelled(e)) {
                    restoreError(e);
                    r = PYGEN_ERROR;
                }
            } catch (...) {
            }
        }
        if (r == PYGEN_RETURN)
            *result = Py_NewRef(Py_None);
        destroyFrame(co);
        Py_CLEAR(co->owner);
        return r;
    }
    if (p.error) {
        try {
            std::rethrow_exception(std::exchange(p.error, nullptr));
        } catch (...) {
            setErrorFromCurrentException();
        }
        replaceStopIteration();
        r = PYGEN_ERROR;
    } else {
        try {
            *result = p.resultToPython(p);
            r = PYGEN_RETURN;
        } catch (...) {
            setErrorFromCurrentException();
            r = PYGEN_ERROR;
        }
    }
    destroyFrame(co);
    Py_CLEAR(co->owner);
    return r;
}

// Hands `out` (a new reference) to the loop. Inside a committed section a
// future goes out as a shield proxy; a wait that a cancellation may end (marked
// interruptible, or before any open section committed) goes out as an
// interruptible proxy, so that sections of coroutines above this one let the
// cancellation through. Proxies coming up from below go out as they are.
PySendResult yieldOut(CoroObject* co, PyObject* out, PyObject** result) {
    detail::Runner& r = co->runner;
    co->state = State::Suspended;
    // A detached section's own task waits on the futures themselves: a
    // cancellation of that task (at teardown) goes through as for any task.
    if (out != Py_None && !r.background) {
        if (detail::isProxy(out)) {
            setLastProxy(r, Py_NewRef(out));
            *result = out;
            return PYGEN_NEXT;
        }
        const bool interruptible =
            (r.awaiter && r.awaiter->interruptible()) || (r.shieldDepth == 0 && r.innermost);
        if (interruptible || r.shieldDepth > 0) {
            PyObject* proxy = detail::makeProxy(
                out, interruptible ? detail::ProxyKind::Interruptible : detail::ProxyKind::Shield, &r);
            Py_DECREF(out);
            if (!proxy)
                return PYGEN_ERROR;
            setLastProxy(r, Py_NewRef(proxy));
            *result = proxy;
            return PYGEN_NEXT;
        }
    }
    setLastProxy(r, nullptr);
    *result = out;
    return PYGEN_NEXT;
}

PySendResult detachSection(CoroObject* co, PyObject* cancel, PyObject** result);
PySendResult resumeChain(CoroObject* co, PyObject* arg, bool throwing, PyObject** result);

// The current error, normalized, as a new reference to the exception object.
PyObject* fetchError() {
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    PyErr_NormalizeException(&type, &val, &tb);
    if (tb && val)
        PyException_SetTraceback(val, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return val;
}

// A cancellation inside a committed section that may not move: kept (`cancel`,
// owned) until the section ends, while the coroutine goes on waiting for what
// it waited on, or resumes when that is done already.
PySendResult holdBack(CoroObject* co, PyObject* cancel, PyObject** result) {
    detail::Runner& r = co->runner;
    if (!r.deferredCancel)
        r.deferredCancel = cancel;
    else
        Py_XDECREF(cancel);
    if (PyObject* proxy = r.lastProxy) {
        const int done = detail::proxiedFutureDone(proxy);
        if (done < 0)
            return PYGEN_ERROR;
        if (!done) {
            if (detail::proxyCancelAccepted(proxy)) {
                // The loop's callbacks came off the future with that cancel():
                // the task waits on it again through a fresh proxy.
                PyObject* fresh = detail::makeProxy(detail::proxiedFuture(proxy), detail::ProxyKind::Shield, &r);
                if (!fresh)
                    return PYGEN_ERROR;
                setLastProxy(r, fresh);
            } else {
                detail::rearmProxy(proxy);
            }
            co->state = State::Suspended;
            *result = Py_NewRef(r.lastProxy);
            return PYGEN_NEXT;
        }
    }
    return resumeChain(co, Py_None, false, result);  // woken because the awaited future is done
}

// After the coroutine chain ran: its end, or what it now waits on goes to the loop.
PySendResult afterResume(CoroObject* co, PyObject** result) {
    if (co->handle.done())
        return finish(co, result);
    PyObject* out = std::exchange(co->runner.yielded, nullptr);
    if (!out) {
        co->state = State::Suspended;
        PyErr_SetString(PyExc_SystemError, "C++ coroutine suspended outside aio::wait");
        return PYGEN_ERROR;
    }
    return yieldOut(co, out, result);
}

// One step of the coroutine: `arg` is the sent value, or null to throw the
// current Python error into it.
PySendResult drive(CoroObject* co, PyObject* arg, PyObject** result) {
    *result = nullptr;
    const bool isThrow = arg == nullptr;
    switch (co->state) {
    case State::Running:
        if (isThrow)
            PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    case State::Done:
        if (!isThrow)
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    case State::Created:
        if (isThrow) {
            // Like a Python coroutine: raised at once, the coroutine is closed.
            destroyFrame(co);
            co->state = State::Done;
            Py_CLEAR(co->owner);
            return PYGEN_ERROR;
        }
        if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        co->state = State::Running;
        detail::runFrom(co->runner, co->handle);
        break;
    case State::Suspended: {
        detail::PyAwait* aw = co->runner.awaiter;
        detail::Runner& r = co->runner;
        if (!aw) {
            if (isThrow)
                PyErr_Clear();
            PyErr_SetString(PyExc_SystemError, "C++ coroutine suspended outside aio::wait");
            return PYGEN_ERROR;
        }
        const bool passes = r.background || aw->interruptible() ||
                            (r.lastProxy && detail::isInterruptibleProxy(r.lastProxy));
        if (isThrow && r.shieldDepth > 0 && !passes && PyErr_ExceptionMatches(api().cancelledError)) {
            // Also when the awaited future completed in the same pass of the loop
            // (the proxy declined the cancel()): the caller ends here, at once,
            // and the section takes the result up in its own task. At a bare
            // yield the section keeps the caller until it ends.
            PyObject* cancel = fetchError();
            if (r.lastProxy && detail::canDetach(r))
                return detachSection(co, cancel, result);
            return holdBack(co, cancel, result);
        }
        return resumeChain(co, arg, isThrow, result);
    }
    }
    return afterResume(co, result);
}

// Passes the loop's send (`arg`) or throw (the current error) on to the awaiter
// the chain is suspended in, and runs the chain on when that one is done.
PySendResult resumeChain(CoroObject* co, PyObject* arg, bool throwing, PyObject** result) {
    detail::PyAwait* aw = co->runner.awaiter;
    co->state = State::Running;
    PyObject* out = nullptr;
    auto step = throwing ? aw->throwIn(&out) : aw->send(arg, &out);
    if (step == detail::PyAwait::Step::Yield)
        return yieldOut(co, out, result);
    co->runner.awaiter = nullptr;
    detail::runFrom(co->runner, std::exchange(co->runner.suspended, {}));
    return afterResume(co, result);
}

PySendResult amSend(PyObject* self, PyObject* arg, PyObject** result) {
    return drive(asCoro(self), arg ? arg : Py_None, result);
}

PyObject* iterNext(PyObject* self) {
    PyObject* result;
    switch (drive(asCoro(self), Py_None, &result)) {
    case PYGEN_NEXT:
        return result;
    case PYGEN_RETURN:
        if (result != Py_None)
            setStopIteration(result);
        Py_DECREF(result);
        return nullptr;
    default:
        return nullptr;
    }
}

PyObject* fromSend(PySendResult r, PyObject* result) {
    if (r == PYGEN_NEXT)
        return result;
    if (r == PYGEN_RETURN) {
        setStopIteration(result);
        Py_DECREF(result);
    }
    return nullptr;
}

PyObject* methSend(PyObject* self, PyObject* arg) {
    PyObject* result;
    auto r = drive(asCoro(self), arg, &result);
    return fromSend(r, result);
}

// throw(exc) or throw(type[, value[, traceback]]), as for Python coroutines.
PyObject* methThrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (val == Py_None)
        val = nullptr;
    if (tb == Py_None)
        tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(typ)) {
        PyObject* t = Py_NewRef(typ);
        PyObject* v = Py_XNewRef(val);
        PyObject* b = Py_XNewRef(tb);
        PyErr_NormalizeException(&t, &v, &b);
        if (b)
            PyException_SetTraceback(v, b);
        PyErr_Restore(t, v, b);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyObject* b = tb ? Py_NewRef(tb) : PyException_GetTraceback(typ);
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(typ))), Py_NewRef(typ), b);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    PyObject* result;
    auto r = drive(asCoro(self), nullptr, &result);
    return fromSend(r, result);
}

PyObject* closeCoro(CoroObject* co) {
    switch (co->state) {
    case State::Created:
        destroyFrame(co);
        co->state = State::Done;
        Py_CLEAR(co->owner);
        Py_RETURN_NONE;
    case State::Done:
        Py_RETURN_NONE;
    case State::Running:
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    case State::Suspended:
        break;
    }
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* result;
    switch (drive(co, nullptr, &result)) {
    case PYGEN_NEXT:
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    case PYGEN_RETURN:
        Py_DECREF(result);
        Py_RETURN_NONE;
    default:
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
            PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return nullptr;
    }
}

PyObject* methClose(PyObject* self, PyObject*) { return closeCoro(asCoro(self)); }

// As for Python's own coroutines: one awaiter at a time.
PyObject* amAwait(PyObject* self) {
    const State state = asCoro(self)->state;
    if (state == State::Suspended || state == State::Running) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

// A coroutine that was never started is dropped silently; a suspended one is
// closed (GeneratorExit), as Python does for its own coroutines.
void finalize(PyObject* self) {
    CoroObject* co = asCoro(self);
    if (co->state == State::Created) {
        destroyFrame(co);
        co->state = State::Done;
        return;
    }
    if (co->state != State::Suspended)
        return;
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    PyObject* r = closeCoro(co);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(self);
    PyErr_Restore(type, val, tb);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    CoroObject* co = asCoro(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(co->owner);
    Py_VISIT(co->name);
    if (co->runner.awaiter)
        Py_VISIT(co->runner.awaiter->pending());
    Py_VISIT(co->runner.lastProxy);
    Py_VISIT(co->runner.deferredCancel);
    return 0;
}

int clear(PyObject* self) {
    CoroObject* co = asCoro(self);
    destroyFrame(co);  // before the owner: the frames may refer to it
    co->state = State::Done;
    Py_CLEAR(co->owner);
    Py_CLEAR(co->name);
    return 0;
}

void dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected
    CoroObject* co = asCoro(self);
    if (co->weaklist)
        PyObject_ClearWeakRefs(self);
    clear(self);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* getName(PyObject* self, void*) {
    CoroObject* co = asCoro(self);
    if (co->name)
        return Py_NewRef(co->name);
    return PyUnicode_FromString("Coroutine");
}

int setName(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(asCoro(self)->name, Py_NewRef(value));
    return 0;
}

PyObject* getRunning(PyObject* self, void*) {
    return PyBool_FromLong(asCoro(self)->state == State::Running);
}

PyObject* getSuspended(PyObject* self, void*) {
    return PyBool_FromLong(asCoro(self)->state == State::Suspended);
}

PyObject* getAwait(PyObject* self, void*) {
    CoroObject* co = asCoro(self);
    PyObject* p = co->state == State::Suspended && co->runner.awaiter
                      ? co->runner.awaiter->pending()
                      : nullptr;
    return Py_NewRef(p ? p : Py_None);
}

PyObject* repr(PyObject* self) {
    CoroObject* co = asCoro(self);
    if (co->name)
        return PyUnicode_FromFormat("<C++ coroutine object %S at %p>", co->name, self);
    return PyUnicode_FromFormat("<C++ coroutine object at %p>", self);
}

PyMethodDef methods[] = {
    {"send", methSend, METH_O, "send(value) -> next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(methThrow)),
     METH_FASTCALL, "throw(exc) -> raise the exception inside the coroutine."},
    {"close", methClose, METH_NOARGS, "close() -> raise GeneratorExit inside the coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__name__", getName, setName, nullptr, nullptr},
    {"__qualname__", getName, setName, nullptr, nullptr},
    {"cr_running", getRunning, nullptr, nullptr, nullptr},
    {"cr_suspended", getSuspended, nullptr, nullptr, nullptr},
    {"cr_await", getAwait, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* createType() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_tp_iternext, reinterpret_cast<void*>(iterNext)},
        {Py_am_await, reinterpret_cast<void*>(amAwait)},
        {Py_am_send, reinterpret_cast<void*>(amSend)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_members, members},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "tavik.aio.Coroutine",
        sizeof(CoroObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject* type = PyType_FromSpec(&spec);
    if (!type)
        throw py::error_already_set();
    // asyncio.iscoroutine() and create_task() accept what collections.abc.Coroutine knows.
    try {
        py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(type));
    } catch (...) {
        Py_DECREF(type);
        throw;
    }
    return type;
}

}  // namespace

py::handle coroutineType() {
    // Created once and kept for the life of the process.
    static PyObject* type = createType();
    return type;
}

namespace detail {

Section::Section(PromiseBase* frame, bool detachable, bool committed) noexcept
    : frame_(frame), detachable_(detachable) {
    Runner* r = runner();
    outer_ = r->innermost;
    r->innermost = this;
    if (committed)
        commit();
}

void Section::commit() noexcept {
    Runner* r = runner();
    for (Section* s = this; s && !s->committed_; s = s->outer_) {
        s->committed_ = true;
        ++r->shieldDepth;
    }
}

void Section::close() noexcept {
    if (!open_)
        return;
    open_ = false;
    Runner* r = runner();
    if (r->innermost == this)
        r->innermost = outer_;
    if (committed_ && --r->shieldDepth == 0) {
        setLastProxy(*r, nullptr);
        Py_CLEAR(r->deferredCancel);
    }
}

void Section::leave() {
    PyObject* cancel = nullptr;
    Runner* r = runner();
    if (open_ && committed_ && r->shieldDepth == 1)
        cancel = std::exchange(r->deferredCancel, nullptr);
    close();
    if (cancel) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cancel)), cancel);
        Py_DECREF(cancel);
        throw py::error_already_set();
    }
}

// What the detach needs of a section's insides.
struct DetachAccess {
    static Section* outermost(const Runner& r) noexcept {
        Section* s = r.innermost;
        while (s && s->outer_)
            s = s->outer_;
        return s;
    }
    // Moves what runs inside `point`, the outermost section of `from`, to the
    // runner `to` of a new coroutine object; returns the frame of `point`, which
    // is to resume with `cancel` (owned) raised at its co_await.
    static std::coroutine_handle<> move(Runner& from, Runner& to, Section* point, PyObject* cancel) noexcept {
        int committed = 0;
        Section* lowest = nullptr;
        for (Section* s = from.innermost; s && s != point; s = s->outer_) {
            committed += s->committed_ ? 1 : 0;
            lowest = s;
        }
        to.innermost = lowest ? from.innermost : nullptr;
        if (lowest)
            lowest->outer_ = nullptr;
        to.shieldDepth = committed + 1;  // the moved coroutine stays shielded to its end
        to.background = true;
        to.suspended = std::exchange(from.suspended, {});
        to.awaiter = std::exchange(from.awaiter, nullptr);
        for (PromiseBase* q = point->innerPromise_; q; q = q->child)
            q->runner = &to;
        PromiseBase* inner = point->innerPromise_;
        inner->detachedCancel = cancel;
        point->detached_ = true;
        from.innermost = point;
        from.shieldDepth = 1;
        return std::exchange(inner->continuation, {});
    }
    static std::coroutine_handle<> inner(const Section* s) noexcept { return s->inner_; }
    static PromiseBase* innerPromise(const Section* s) noexcept { return s->innerPromise_; }
    static bool movable(const Section* s) noexcept {
        return s && s->committed_ && s->detachable_ && s->innerPromise_ && s->innerPromise_->continuation;
    }
};

bool canDetach(const Runner& r) noexcept {
    return !r.background && r.awaiter && DetachAccess::movable(DetachAccess::outermost(r));
}

void throwDetached(PromiseBase& promise) {
    PyObject* cancel = std::exchange(promise.detachedCancel, nullptr);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cancel)), cancel);
    Py_DECREF(cancel);
    throw py::error_already_set();
}

py::object makeCoroutineObject(std::coroutine_handle<> handle, PromiseBase& promise,
                               py::handle owner, const char* name) {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(coroutineType().ptr());
    PyObject* nameObj = nullptr;
    if (name) {
        nameObj = PyUnicode_FromString(name);
        if (!nameObj) {
            handle.destroy();
            throw py::error_already_set();
        }
    }
    PyObject* self = tp->tp_alloc(tp, 0);
    if (!self) {
        Py_XDECREF(nameObj);
        handle.destroy();
        throw py::error_already_set();
    }
    CoroObject* co = asCoro(self);
    new (&co->handle) std::coroutine_handle<>(handle);
    new (&co->runner) Runner();
    co->promise = &promise;
    co->state = State::Created;
    co->owner = owner ? Py_NewRef(owner.ptr()) : nullptr;
    co->name = nameObj;
    promise.runner = &co->runner;
    return py::reinterpret_steal<py::object>(self);
}

}  // namespace detail

namespace {

// The caller of a committed guarded section was cancelled (`cancel`, owned):
// the section goes on in a new coroutine object run by a task of its own, and
// the caller's frame resumes at once with the CancelledError. The task is made
// before anything moves: should that fail, the cancellation is held back
// instead, and no frame changes hands.
PySendResult detachSection(CoroObject* co, PyObject* cancel, PyObject** result) {
    using detail::DetachAccess;
    detail::Runner& r = co->runner;
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(coroutineType().ptr());
    PyObject* self = tp->tp_alloc(tp, 0);
    if (!self) {
        PyErr_WriteUnraisable(nullptr);
        return holdBack(co, cancel, result);
    }
    CoroObject* moved = asCoro(self);
    new (&moved->handle) std::coroutine_handle<>();
    new (&moved->runner) detail::Runner();
    moved->promise = nullptr;
    // Until the chain is in it, a step of the new object (a task factory that
    // drives what it is given) fails as for a running coroutine.
    moved->state = State::Running;
    moved->owner = Py_XNewRef(co->owner);
    moved->name = Py_XNewRef(co->name);
    try {
        createTask(py::reinterpret_borrow<py::object>(self));
    } catch (...) {
        setErrorFromCurrentException();
        PyErr_WriteUnraisable(self);
        moved->state = State::Done;
        Py_DECREF(self);
        return holdBack(co, cancel, result);
    }
    detail::Section* point = DetachAccess::outermost(r);
    moved->handle = DetachAccess::inner(point);
    moved->promise = DetachAccess::innerPromise(point);
    // The coroutine's wait is taken up again by the new task: the future must
    // look as if nobody waits on it yet.
    if (r.lastProxy &&
        PyObject_SetAttr(detail::proxiedFuture(r.lastProxy), api().strBlocking, Py_False) < 0)
        PyErr_WriteUnraisable(nullptr);
    std::coroutine_handle<> resumeAt = DetachAccess::move(r, moved->runner, point, cancel);
    moved->state = State::Suspended;
    Py_DECREF(self);  // the task holds it
    setLastProxy(r, nullptr);
    Py_CLEAR(r.deferredCancel);
    co->state = State::Running;
    detail::runFrom(r, resumeAt);
    return afterResume(co, result);
}

}  // namespace

}  // namespace tavik::aio
