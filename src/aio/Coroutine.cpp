// The Python object of a C++ coroutine: drives the coroutine chain from the
// loop's send()/throw() and implements the rest of the coroutine protocol.
#include <new>
#include <optional>

#include "aio/Asyncio.hpp"
#include "aio/ForcedUnwind.hpp"
#include "aio/SectionFuture.hpp"
#include "aio/Shield.hpp"
#include "aio/Task.hpp"
#include "aio/Wait.hpp"

#include <structmember.h>  // after Python.h, which the headers above include

namespace tavik::aio {

namespace {

enum class State : unsigned char { Created, Suspended, Running, Done };

struct CoroObject {
    PyObject_HEAD
    PyObject* weaklist;
    PyObject* owner;
    PyObject* name;
    PyObject* waitingOn;  // what the chain's task waits on now (owned)
    std::coroutine_handle<> handle;
    detail::PromiseBase* promise;
    detail::Runner runner;
    // A guarded section's own coroutine object: the section's state.
    std::optional<detail::SectionState> section;
    State state;
    // False while the frame belongs to the caller's Task (a section whose caller
    // waits for it takes its outcome from the frame); true for every other.
    bool ownsFrame;
    // Being closed (close(), or the finaliser): pending signals are not raised
    // here, where the finaliser could only write them off.
    bool closing;
};

CoroObject* asCoro(PyObject* self) { return reinterpret_cast<CoroObject*>(self); }

// Destroys the frame chain (when it is this object's); destructors of the
// frames' locals (guards) run here. Returns an interrupt that they met (new
// reference), or null.
[[nodiscard]] PyObject* releaseFrame(CoroObject* co) {
    if (!co->handle)
        return nullptr;
    auto h = std::exchange(co->handle, {});
    co->promise = nullptr;
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    if (co->ownsFrame) {
        detail::ChainScope scope(co->runner);
        h.destroy();
    }
    co->section.reset();
    Py_CLEAR(co->runner.deferredCancel);
    Py_CLEAR(co->waitingOn);
    PyObject* interrupt = detail::takeInterrupt(co->runner);
    PyObject* self = co->runner.object;
    co->runner = {};
    co->runner.object = self;
    PyErr_Restore(type, val, tb);
    return interrupt;
}

// The same, where this object has no coroutine left to raise such an interrupt:
// the chain whose step released the frames (a collection, a __del__) raises it,
// or, outside any chain's step, the next chain that steps.
void destroyFrame(CoroObject* co) {
    PyObject* interrupt = releaseFrame(co);
    if (!interrupt)
        return;
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    raiseOwned(interrupt);
    if (detail::ChainScope::current() == &co->runner || !keepInterrupt())
        PyErr_WriteUnraisable(co->runner.object);
    PyErr_Restore(type, val, tb);
}

// Makes `interrupt` (owned; may be null) the outcome of a step that ends.
void becomeOutcome(PyObject* interrupt, PySendResult& r, PyObject** result) {
    if (!interrupt)
        return;
    Py_CLEAR(*result);
    PyErr_Clear();
    raiseOwned(interrupt);
    r = PYGEN_ERROR;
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

// The end of a guarded section's own coroutine: how its task ends is the
// rules' (SectionRules.cpp); the outcome stays in the frame for a caller that
// waits.
PySendResult finishSection(CoroObject* co, PyObject** result) {
    PySendResult r = PYGEN_RETURN;
    if (std::exception_ptr error = co->promise->error) {
        try {
            std::rethrow_exception(error);
        } catch (const py::error_already_set& e) {
            using detail::Outcome;
            const Outcome outcome = isCancelled(e)    ? Outcome::Cancelled
                                    : isInterrupt(e) ? Outcome::Interrupt
                                                     : Outcome::Failed;
            if (detail::sectionTaskEnd(outcome, !co->ownsFrame) != detail::TaskEnd::WithNone) {
                restoreError(e);
                r = PYGEN_ERROR;
            }
        } catch (...) {
            passForcedUnwind();
        }
    }
    *result = r == PYGEN_RETURN ? Py_NewRef(Py_None) : nullptr;
    if (co->ownsFrame)  // the caller has gone: what the frames' guards met leaves from this task
        becomeOutcome(releaseFrame(co), r, result);
    Py_CLEAR(co->owner);
    return r;
}

PySendResult finish(CoroObject* co, PyObject** result) {
    co->state = State::Done;
    Py_CLEAR(co->waitingOn);
    if (co->section)
        return finishSection(co, result);
    PySendResult r;
    detail::PromiseBase& p = *co->promise;
    if (p.error) {
        try {
            std::rethrow_exception(std::exchange(p.error, nullptr));
        } catch (...) {
            passForcedUnwind();
            setErrorFromCurrentException();
        }
        replaceStopIteration();
        r = PYGEN_ERROR;
    } else {
        try {
            *result = p.resultToPython(p);
            r = PYGEN_RETURN;
        } catch (...) {
            passForcedUnwind();
            setErrorFromCurrentException();
            r = PYGEN_ERROR;
        }
    }
    becomeOutcome(releaseFrame(co), r, result);
    Py_CLEAR(co->owner);
    // A signal that arrived during the step is raised here, where the awaiting
    // code meets it, rather than in whatever Python code the loop runs next (a
    // weak reference's callback that could only write it off).
    if (r == PYGEN_RETURN && !co->closing && PyErr_CheckSignals() < 0) {
        Py_CLEAR(*result);
        r = PYGEN_ERROR;
    }
    return r;
}

// Hands `out` (a new reference) to the loop.
PySendResult yieldOut(CoroObject* co, PyObject* out, PyObject** result) {
    co->state = State::Suspended;
    Py_XSETREF(co->waitingOn, Py_NewRef(out));
    *result = out;
    return PYGEN_NEXT;
}

// Sets what the chain is to raise at its await before it goes back to the loop:
// an interrupt kept during its step, or what a signal that arrived meanwhile
// raises (met here, it leaves the loop's run as from any task; met by the loop's
// own next Python code, it could be written off).
PyObject* interruptToRaise(detail::Runner& r) {
    PyObject* interrupt = detail::takeInterrupt(r);
    return interrupt ? interrupt : detail::takeOrphanInterrupt();
}

bool raiseBeforeYield(const CoroObject* co, detail::Runner& r) {
    if (PyObject* interrupt = interruptToRaise(r)) {
        raiseOwned(interrupt);
        return true;
    }
    return !co->closing && PyErr_CheckSignals() < 0;
}

// After the coroutine chain ran: its end, or what it now waits on goes to the
// loop. An interrupt that a guard met meanwhile (KeyboardInterrupt in a lock's
// release) is raised at the chain's await, or becomes its outcome.
PySendResult afterResume(CoroObject* co, PyObject** result) {
    detail::Runner& r = co->runner;
    while (!co->handle.done() && raiseBeforeYield(co, r)) {
        Py_CLEAR(r.yielded);
        if (!r.awaiter) {
            co->state = State::Suspended;
            PyErr_SetString(PyExc_SystemError, "C++ coroutine suspended outside aio::wait");
            return PYGEN_ERROR;
        }
        PyObject* out = nullptr;
        if (r.awaiter->throwIn(&out) == detail::PyAwait::Step::Yield) {
            r.yielded = out;  // the awaited iterator took it and went on
            continue;
        }
        r.awaiter = nullptr;
        detail::runFrom(r, std::exchange(r.suspended, {}));
    }
    if (co->handle.done()) {
        if (PyObject* interrupt = interruptToRaise(r)) {
            raiseOwned(interrupt);
            co->promise->error = std::make_exception_ptr(py::error_already_set());
        }
        return finish(co, result);
    }
    PyObject* out = std::exchange(r.yielded, nullptr);
    if (!out) {
        co->state = State::Suspended;
        PyErr_SetString(PyExc_SystemError, "C++ coroutine suspended outside aio::wait");
        return PYGEN_ERROR;
    }
    return yieldOut(co, out, result);
}

// Passes the loop's send (`arg`) or throw (the current error) on to the awaiter
// the chain is suspended in, and runs the chain on when that one is done.
PySendResult resumeChain(CoroObject* co, PyObject* arg, bool throwing, PyObject** result) {
    detail::PyAwait* aw = co->runner.awaiter;
    co->state = State::Running;
    Py_CLEAR(co->waitingOn);
    PyObject* out = nullptr;
    auto step = throwing ? aw->throwIn(&out) : aw->send(arg, &out);
    if (step == detail::PyAwait::Step::Yield)
        return yieldOut(co, out, result);
    co->runner.awaiter = nullptr;
    detail::runFrom(co->runner, std::exchange(co->runner.suspended, {}));
    return afterResume(co, result);
}

// One step of the coroutine: `arg` is the sent value, or null to throw the
// current Python error into it.
PySendResult drive(CoroObject* co, PyObject* arg, PyObject** result) {
    *result = nullptr;
    const bool isThrow = arg == nullptr;
    detail::ChainScope scope(co->runner);
    switch (co->state) {
    case State::Running:
        if (isThrow)
            PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    case State::Done:
        if (isThrow)
            PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    case State::Created:
        if (!co->handle) {
            // A section whose start failed after its task was made: the task
            // takes this step and ends, and nothing of the section runs here.
            co->state = State::Done;
            Py_CLEAR(co->owner);
            if (isThrow)
                return PYGEN_ERROR;
            *result = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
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
        return afterResume(co, result);
    case State::Suspended:
        if (!co->runner.awaiter) {
            if (isThrow)
                PyErr_Clear();
            PyErr_SetString(PyExc_SystemError, "C++ coroutine suspended outside aio::wait");
            return PYGEN_ERROR;
        }
        return resumeChain(co, arg, isThrow, result);
    }
    return PYGEN_ERROR;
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
    co->closing = true;
    const PySendResult r = drive(co, nullptr, &result);
    co->closing = false;
    switch (r) {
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
    else if (!keepInterrupt())  // an interrupt is raised by a chain that steps, not written off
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
    Py_VISIT(co->waitingOn);
    Py_VISIT(co->runner.deferredCancel);
    Py_VISIT(co->runner.keptInterrupt);
    return 0;
}

int clear(PyObject* self) {
    CoroObject* co = asCoro(self);
    destroyFrame(co);  // before the owner: the frames may refer to it
    co->state = State::Done;
    co->section.reset();
    Py_CLEAR(co->waitingOn);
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
        passForcedUnwind();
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

py::handle coroutineOwner(py::handle coro) noexcept {
    if (!coro || reinterpret_cast<PyObject*>(Py_TYPE(coro.ptr())) != coroutineType().ptr())
        return {};
    const CoroObject* co = asCoro(coro.ptr());
    return co->state == State::Done ? py::handle() : py::handle(co->owner);
}

namespace {

// A new coroutine object for `handle` (whose frame it owns), or null with an
// error set.
CoroObject* allocate(std::coroutine_handle<> handle, detail::PromiseBase& promise, PyObject* owner,
                     PyObject* name) {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(coroutineType().ptr());
    PyObject* self = tp->tp_alloc(tp, 0);
    if (!self)
        return nullptr;
    CoroObject* co = asCoro(self);
    new (&co->handle) std::coroutine_handle<>(handle);
    new (&co->runner) detail::Runner();
    new (&co->section) std::optional<detail::SectionState>();
    co->runner.object = self;
    co->promise = &promise;
    co->state = State::Created;
    co->owner = Py_XNewRef(owner);
    co->name = Py_XNewRef(name);
    co->ownsFrame = true;
    co->closing = false;
    promise.runner = &co->runner;
    return co;
}

}  // namespace

namespace detail {

SectionFacts sectionFacts(PyObject* section) noexcept {
    const CoroObject* co = asCoro(section);
    SectionFacts facts;
    facts.state = co->section ? &*co->section : nullptr;
    facts.ended = co->state == State::Done;
    if (co->state == State::Suspended) {
        const Runner& r = co->runner;
        facts.atInterruptibleWait = r.awaiter && r.awaiter->interruptible();
        if (co->waitingOn && isSectionProxy(co->waitingOn))
            facts.waitsFor = proxySection(co->waitingOn);
    }
    return facts;
}

void holdBackCancel(PyObject* section, PyObject* msg) {
    detail::Runner& r = asCoro(section)->runner;
    if (r.deferredCancel)
        return;
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    PyObject* error = msg && msg != Py_None ? PyObject_CallOneArg(api().cancelledError, msg)
                                            : PyObject_CallNoArgs(api().cancelledError);
    if (error)
        r.deferredCancel = error;
    else
        PyErr_WriteUnraisable(section);
    PyErr_Restore(type, val, tb);
}

SectionLink::SectionLink(std::coroutine_handle<> frame, PromiseBase& promise, Policy policy, const Runner& caller,
                         void* owner, void (*releaseFrame)(void*))
    : object_(nullptr), proxy_(nullptr), frame_(frame), owner_(owner), releaseFrame_(releaseFrame) {
    const CoroObject* from = caller.object ? asCoro(caller.object) : nullptr;
    CoroObject* co = allocate(frame, promise, from ? from->owner : nullptr, from ? from->name : nullptr);
    if (!co)
        throw py::error_already_set();
    object_ = reinterpret_cast<PyObject*>(co);
    co->ownsFrame = false;  // the caller's, until the caller leaves first
    co->section.emplace(policy);
    co->runner.section = &*co->section;
    // loop.create_task(): what asyncio.create_task() calls, without its Python frame.
    static PyObject* createTaskName = PyUnicode_InternFromString("create_task");
    PyObject* loop = createTaskName ? PyObject_CallNoArgs(api().getRunningLoop) : nullptr;
    PyObject* made = nullptr;
    if (loop) {
        PyObject* stack[] = {loop, object_};
        made = PyObject_VectorcallMethod(createTaskName, stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        Py_DECREF(loop);
    }
    if (!made) {
        py::error_already_set e;
        abandon();
        throw e;
    }
    auto task = py::reinterpret_steal<py::object>(made);
    proxy_ = makeSectionProxy(task.ptr(), object_);
    if (!proxy_) {
        // The task has not taken its first step: cancelled now, it ends without running the frame.
        py::error_already_set e;
        PyObject* r = PyObject_CallMethod(task.ptr(), "cancel", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        abandon();
        throw e;
    }
}

// Before anything ran: the frame stays the caller's. A task may have been made
// all the same (an interrupt in the loop's bookkeeping after it): its first
// step then ends it at once.
void SectionLink::abandon() noexcept {
    CoroObject* co = asCoro(object_);
    co->handle = {};
    co->promise = nullptr;
    co->runner.section = nullptr;
    co->section.reset();
    Py_CLEAR(object_);
}

SectionLink::~SectionLink() {
    if (!object_)
        return;
    CoroObject* co = asCoro(object_);
    if (!ended_) {
        PyObject *type, *val, *tb;
        PyErr_Fetch(&type, &val, &tb);
        forgetSection(proxy_);
        if (co->handle && co->state != State::Done) {
            // The caller leaves first: the section goes on in its task, which
            // takes the frame, unless it ends with its caller.
            PyObject* task = proxyTask(proxy_);
            if (task && endsWithLeavingCaller(object_)) {
                PyObject* r = PyObject_CallMethod(task, "cancel", nullptr);
                if (r)
                    Py_DECREF(r);
                else if (!keepInterrupt())
                    PyErr_WriteUnraisable(object_);
            }
            co->ownsFrame = true;
            releaseFrame_(owner_);
        } else {
            // Ended (or cleared) before the caller took its outcome: the frame
            // goes now, while the section's coroutine object still exists.
            co->handle = {};
            co->promise = nullptr;
            releaseFrame_(owner_);
            frame_.destroy();
        }
        PyErr_Restore(type, val, tb);
    }
    Py_XDECREF(proxy_);
    Py_DECREF(object_);
}

PyAwait SectionLink::wait() const { return PyAwait::section(py::reinterpret_borrow<py::object>(proxy_)); }

void SectionLink::ended() noexcept {
    CoroObject* co = asCoro(object_);
    co->handle = {};
    co->promise = nullptr;
    forgetSection(proxy_);
    ended_ = true;
}

py::object makeCoroutineObject(std::coroutine_handle<> handle, PromiseBase& promise,
                               py::handle owner, const char* name) {
    PyObject* nameObj = nullptr;
    if (name) {
        nameObj = PyUnicode_FromString(name);
        if (!nameObj) {
            handle.destroy();
            throw py::error_already_set();
        }
    }
    CoroObject* co = allocate(handle, promise, owner.ptr(), nameObj);
    Py_XDECREF(nameObj);
    if (!co) {
        handle.destroy();
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(co));
}

}  // namespace detail

}  // namespace tavik::aio
