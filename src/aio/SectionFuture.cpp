// The caller's wait on a guarded section's task.
#include "aio/SectionFuture.hpp"

#include <iterator>

#include "aio/Asyncio.hpp"
#include "aio/ForcedUnwind.hpp"
#include "aio/SectionRules.hpp"
#include "aio/Task.hpp"

namespace tavik::aio::detail {

namespace {

struct ProxyObject {
    PyObject_HEAD
    PyObject* future;     // the section's task
    PyObject* section;    // its coroutine object, while the caller waits through this proxy
    PyObject* callbacks;  // (callback, context) pairs the loop added, while they may be taken back
    PyObject* cancelMsg;  // message of the accepted cancel()
    bool blocking;
    bool cancelled;       // the caller let the section go: done, and the result is CancelledError
};

ProxyObject* asProxy(PyObject* self) { return reinterpret_cast<ProxyObject*>(self); }

// The section's task (borrowed); null with RuntimeError set once the collector
// has cleared the proxy, as asyncio's own futures report it.
PyObject* proxyFuture(PyObject* self) {
    PyObject* future = asProxy(self)->future;
    if (!future)
        PyErr_SetString(PyExc_RuntimeError, "Future object is not initialized.");
    return future;
}

PyObject* proxyForward(PyObject* self, PyObject* name, PyObject* const* args, size_t nargs,
                       PyObject* kwnames) {
    PyObject* future = proxyFuture(self);
    if (!future)
        return nullptr;
    // future.<name>(*args, **kw) without building a bound method.
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    PyObject* stack[8];
    if (nargs + nkw + 1 > std::size(stack)) {
        PyObject* meth = PyObject_GetAttr(future, name);
        if (!meth)
            return nullptr;
        PyObject* r = PyObject_Vectorcall(meth, args, nargs, kwnames);
        Py_DECREF(meth);
        return r;
    }
    stack[0] = future;
    for (size_t i = 0; i < nargs + nkw; ++i)
        stack[i + 1] = args[i];
    return PyObject_VectorcallMethod(name, stack, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames);
}

// future.done(); -1 with an error set on failure.
int futureIsDone(PyObject* future) {
    static PyObject* name = PyUnicode_InternFromString("done");
    if (!name)
        return -1;
    if (!future) {
        PyErr_SetString(PyExc_RuntimeError, "Future object is not initialized.");
        return -1;
    }
    PyObject* r = PyObject_CallMethodNoArgs(future, name);
    if (!r)
        return -1;
    const int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    return truth;
}

// Kept for the life of the process; null (with the error set) on failure.
PyObject* internedName(const char* text) { return PyUnicode_InternFromString(text); }

#define TAVIK_PROXY_METHOD(fname, pyname)                                                  \
    PyObject* fname(PyObject* self, PyObject* const* args, Py_ssize_t nargs,               \
                    PyObject* kwnames) {                                                   \
        static PyObject* name = internedName(pyname);                                      \
        if (!name)                                                                         \
            return nullptr;                                                                \
        return proxyForward(self, name, args, static_cast<size_t>(nargs), kwnames);        \
    }
TAVIK_PROXY_METHOD(forwardAddDoneCallback, "add_done_callback")
TAVIK_PROXY_METHOD(forwardRemoveDoneCallback, "remove_done_callback")
TAVIK_PROXY_METHOD(proxyGetLoop, "get_loop")
TAVIK_PROXY_METHOD(forwardDone, "done")
TAVIK_PROXY_METHOD(forwardCancelled, "cancelled")
TAVIK_PROXY_METHOD(forwardResult, "result")
TAVIK_PROXY_METHOD(forwardException, "exception")
#undef TAVIK_PROXY_METHOD

// The CancelledError of an accepted cancel(), as the current error.
PyObject* raiseCancelled(PyObject* self) {
    ProxyObject* p = asProxy(self);
    PyObject* type;
    try {
        type = api().cancelledError;
    } catch (...) {
        passForcedUnwind();
        setErrorFromCurrentException();
        return nullptr;
    }
    PyObject* exc = p->cancelMsg ? PyObject_CallOneArg(type, p->cancelMsg) : PyObject_CallNoArgs(type);
    if (!exc)
        return nullptr;
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
    return nullptr;
}

// loop.call_soon(callback, proxy, context=context)
bool scheduleCallback(PyObject* self, PyObject* callback, PyObject* context) {
    PyObject* future = proxyFuture(self);
    PyObject* loop = future ? PyObject_CallMethod(future, "get_loop", nullptr) : nullptr;
    if (!loop)
        return false;
    static PyObject* callSoon = PyUnicode_InternFromString("call_soon");
    static PyObject* kw = Py_BuildValue("(s)", "context");
    PyObject* stack[] = {loop, callback, self, context ? context : Py_None};
    PyObject* r = PyObject_VectorcallMethod(callSoon, stack, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw);
    Py_DECREF(loop);
    if (!r)
        return false;
    Py_DECREF(r);
    return true;
}

PyObject* proxyAddDoneCallback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ProxyObject* p = asProxy(self);
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, "add_done_callback() takes one callback");
        return nullptr;
    }
    PyObject* context = nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), "context") != 0) {
            PyErr_SetString(PyExc_TypeError, "add_done_callback() got an unexpected keyword argument");
            return nullptr;
        }
        context = args[nargs + i];
    }
    if (p->cancelled) {
        if (!scheduleCallback(self, args[0], context))
            return nullptr;
        Py_RETURN_NONE;
    }
    PyObject* r = forwardAddDoneCallback(self, args, nargs, kwnames);
    if (!r)
        return nullptr;
    if (!p->callbacks && !(p->callbacks = PyList_New(0))) {
        Py_DECREF(r);
        return nullptr;
    }
    PyObject* pair = PyTuple_Pack(2, args[0], context ? context : Py_None);
    if (!pair || PyList_Append(p->callbacks, pair) < 0) {
        Py_XDECREF(pair);
        Py_DECREF(r);
        return nullptr;
    }
    Py_DECREF(pair);
    return r;
}

PyObject* proxyRemoveDoneCallback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ProxyObject* p = asProxy(self);
    if (p->callbacks && nargs == 1) {
        // A callback's __eq__ may add or take back callbacks: each pair is held while
        // compared, and the list is looked at again after each comparison.
        for (Py_ssize_t i = PyList_GET_SIZE(p->callbacks) - 1; i >= 0; --i) {
            if (!p->callbacks)
                break;
            if (i >= PyList_GET_SIZE(p->callbacks))
                continue;
            PyObject* pair = Py_NewRef(PyList_GET_ITEM(p->callbacks, i));
            const int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(pair, 0), args[0], Py_EQ);
            const bool inPlace = p->callbacks && i < PyList_GET_SIZE(p->callbacks) &&
                                 PyList_GET_ITEM(p->callbacks, i) == pair;
            Py_DECREF(pair);
            if (same < 0)
                return nullptr;
            if (same && inPlace && PySequence_DelItem(p->callbacks, i) < 0)
                return nullptr;
        }
    }
    if (p->cancelled)
        return PyLong_FromLong(0);
    return forwardRemoveDoneCallback(self, args, nargs, kwnames);
}

PyObject* proxyDone(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (asProxy(self)->cancelled)
        Py_RETURN_TRUE;
    return forwardDone(self, args, nargs, kwnames);
}

PyObject* proxyCancelled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (asProxy(self)->cancelled)
        Py_RETURN_TRUE;
    return forwardCancelled(self, args, nargs, kwnames);
}

PyObject* proxyResult(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (asProxy(self)->cancelled)
        return raiseCancelled(self);
    return forwardResult(self, args, nargs, kwnames);
}

PyObject* proxyException(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (asProxy(self)->cancelled)
        return raiseCancelled(self);
    return forwardException(self, args, nargs, kwnames);
}

// The loop's callbacks come off the task and are called now, with this proxy,
// whose result is then CancelledError: the caller goes on without the section.
// Each stays on the task until it is scheduled: one that cannot be is put back,
// and it and those after it wake when the task ends.
bool letGo(PyObject* self, PyObject* msg) {
    ProxyObject* p = asProxy(self);
    if (!proxyFuture(self))
        return false;
    p->cancelled = true;
    if (msg && msg != Py_None)
        Py_XSETREF(p->cancelMsg, Py_NewRef(msg));
    Py_CLEAR(p->section);
    while (p->callbacks && PyList_GET_SIZE(p->callbacks) > 0) {
        PyObject* pair = Py_NewRef(PyList_GET_ITEM(p->callbacks, 0));
        PyObject* callback = PyTuple_GET_ITEM(pair, 0);
        PyObject* context = PyTuple_GET_ITEM(pair, 1);
        PyObject* removed = PyObject_CallMethod(p->future, "remove_done_callback", "O", callback);
        bool ok = removed != nullptr;
        Py_XDECREF(removed);
        if (ok && !scheduleCallback(self, callback, context)) {
            // Back on the task: it still wakes its caller, at the task's end.
            PyObject *type, *val, *tb;
            PyErr_Fetch(&type, &val, &tb);
            static PyObject* add = internedName("add_done_callback");
            static PyObject* kw = Py_BuildValue("(s)", "context");
            PyObject* stack[] = {p->future, callback, context};
            PyObject* again = add && kw ? PyObject_VectorcallMethod(add, stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw)
                                        : nullptr;
            if (again)
                Py_DECREF(again);
            else
                PyErr_Clear();
            PyErr_Restore(type, val, tb);
            ok = false;
        }
        if (!ok) {
            Py_DECREF(pair);
            return false;
        }
        // The list may have changed meanwhile (a callback's __eq__ runs code).
        if (p->callbacks && PyList_GET_SIZE(p->callbacks) > 0 && PyList_GET_ITEM(p->callbacks, 0) == pair &&
            PySequence_DelItem(p->callbacks, 0) < 0)
            PyErr_Clear();
        Py_DECREF(pair);
    }
    return true;
}

// Task.cancel() calls this on what its task waits on: cancel(msg=None).
PyObject* proxyCancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ProxyObject* p = asProxy(self);
    PyObject* msg = nargs > 0 ? args[0] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), "msg") != 0 || msg) {
            PyErr_SetString(PyExc_TypeError, "cancel() takes one optional argument, msg");
            return nullptr;
        }
        msg = args[nargs + i];
    }
    if (nargs > 1) {
        PyErr_SetString(PyExc_TypeError, "cancel() takes one optional argument, msg");
        return nullptr;
    }
    if (p->cancelled)
        Py_RETURN_FALSE;
    // A done task has scheduled its callbacks already, the caller's wakeup among
    // them: declined, the cancellation reaches the caller at that wakeup, as it
    // does for a plain future.
    const int done = futureIsDone(p->future);
    if (done < 0)
        return nullptr;
    if (done)
        Py_RETURN_FALSE;
    // A caller that no longer waits through this proxy (driven by hand
    // meanwhile) lets go, as a plain future would cancel, so that its task can end.
    PyObject* section = p->section;
    switch (section ? onCallerCancel(section) : OnCancel::LetGo) {
    case OnCancel::PassOn: {
        static PyObject* name = internedName("cancel");
        if (!name)
            return nullptr;
        PyObject* stack[] = {p->future, msg ? msg : Py_None};
        return PyObject_VectorcallMethod(name, stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    case OnCancel::HoldBack:
        holdBackCancel(section, msg);
        Py_RETURN_FALSE;
    case OnCancel::LetGo:
        break;
    }
    if (!letGo(self, msg))
        return nullptr;
    Py_RETURN_TRUE;
}

PyObject* proxyGetBlocking(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<ProxyObject*>(self)->blocking);
}

int proxySetBlocking(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete _asyncio_future_blocking");
        return -1;
    }
    const int truth = PyObject_IsTrue(value);
    if (truth < 0)
        return -1;
    reinterpret_cast<ProxyObject*>(self)->blocking = truth != 0;
    return 0;
}

PyObject* proxyRepr(PyObject* self) {
    PyObject* future = proxyFuture(self);
    return future ? PyUnicode_FromFormat("<section of %R>", future) : nullptr;
}

int proxyTraverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(asProxy(self)->future);
    Py_VISIT(asProxy(self)->section);
    Py_VISIT(asProxy(self)->callbacks);
    Py_VISIT(asProxy(self)->cancelMsg);
    return 0;
}

int proxyClear(PyObject* self) {
    ProxyObject* p = asProxy(self);
    Py_CLEAR(p->future);
    Py_CLEAR(p->section);
    Py_CLEAR(p->callbacks);
    Py_CLEAR(p->cancelMsg);
    return 0;
}

void proxyDealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    proxyClear(self);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

#define TAVIK_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
PyMethodDef proxyMethods[] = {
    {"add_done_callback", TAVIK_FASTCALL(proxyAddDoneCallback), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"remove_done_callback", TAVIK_FASTCALL(proxyRemoveDoneCallback), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"get_loop", TAVIK_FASTCALL(proxyGetLoop), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"done", TAVIK_FASTCALL(proxyDone), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"cancelled", TAVIK_FASTCALL(proxyCancelled), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"result", TAVIK_FASTCALL(proxyResult), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"exception", TAVIK_FASTCALL(proxyException), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"cancel", TAVIK_FASTCALL(proxyCancel), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#undef TAVIK_FASTCALL

PyGetSetDef proxyGetset[] = {
    {"_asyncio_future_blocking", proxyGetBlocking, proxySetBlocking, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* createProxyType() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(proxyDealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(proxyTraverse)},
        {Py_tp_clear, reinterpret_cast<void*>(proxyClear)},
        {Py_tp_repr, reinterpret_cast<void*>(proxyRepr)},
        {Py_tp_methods, proxyMethods},
        {Py_tp_getset, proxyGetset},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "tavik.aio.SectionFuture",
        sizeof(ProxyObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject* type = PyType_FromSpec(&spec);
    if (!type)
        throw py::error_already_set();
    return type;
}

PyObject* proxyType() {
    static PyObject* type = createProxyType();
    return type;
}

}  // namespace

PyObject* makeSectionProxy(PyObject* task, PyObject* section) {
    PyObject* tp;
    try {
        tp = proxyType();
    } catch (...) {
        passForcedUnwind();
        setErrorFromCurrentException();
        return nullptr;
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(tp);
    PyObject* self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    auto* p = reinterpret_cast<ProxyObject*>(self);
    p->future = Py_NewRef(task);
    p->section = Py_NewRef(section);
    p->callbacks = nullptr;
    p->cancelMsg = nullptr;
    p->blocking = true;
    p->cancelled = false;
    return self;
}

bool isSectionProxy(PyObject* obj) noexcept {
    PyObject* tp;
    try {
        tp = proxyType();
    } catch (...) {
        passForcedUnwind();
        return false;
    }
    return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == tp;
}

PyObject* proxySection(PyObject* proxy) noexcept { return asProxy(proxy)->section; }

PyObject* proxyTask(PyObject* proxy) noexcept { return asProxy(proxy)->future; }

void forgetSection(PyObject* proxy) noexcept { Py_CLEAR(asProxy(proxy)->section); }

bool sectionEnded(PyObject* proxy) {
    ProxyObject* p = asProxy(proxy);
    if (p->cancelled)
        return true;
    PyObject *type, *val, *tb;
    PyErr_Fetch(&type, &val, &tb);
    const int done = futureIsDone(p->future);
    if (done < 0)
        PyErr_Clear();
    PyErr_Restore(type, val, tb);
    return done != 0;  // a task that cannot say counts as ended: its result() tells
}

void rearmSectionProxy(PyObject* proxy) noexcept { asProxy(proxy)->blocking = true; }

}  // namespace tavik::aio::detail
