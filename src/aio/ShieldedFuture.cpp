// Proxy of a future, handed to the loop inside shielded sections.
#include "aio/ShieldedFuture.hpp"

#include <iterator>

#include "aio/Asyncio.hpp"

namespace tavik::aio::detail {

namespace {

struct ProxyObject {
    PyObject_HEAD
    PyObject* future;
    bool blocking;
};

PyObject* proxyFuture(PyObject* self) { return reinterpret_cast<ProxyObject*>(self)->future; }

// Keyword values follow the positional ones in args, and nargs counts the positional ones alone,
// so nargs + nkw values are passed on. The result is a new reference, or null with the error set.
PyObject* proxyForward(PyObject* self, PyObject* name, PyObject* const* args, size_t nargs,
                       PyObject* kwnames) {
    // future.<name>(*args, **kw) without building a bound method.
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    PyObject* stack[8];
    // One slot goes to the future: six positional arguments and one keyword need 6 + 1 + 1 = 8
    // slots and fit; one more makes 9 and takes the path through a bound method, which needs no
    // copy.
    if (nargs + nkw + 1 > std::size(stack)) {
        PyObject* meth = PyObject_GetAttr(proxyFuture(self), name);
        if (!meth)
            return nullptr;
        PyObject* r = PyObject_Vectorcall(meth, args, nargs, kwnames);
        Py_DECREF(meth);
        return r;
    }
    stack[0] = proxyFuture(self);
    for (size_t i = 0; i < nargs + nkw; ++i)
        stack[i + 1] = args[i];
    // The count includes the future in slot 0. The offset flag allows the callee to overwrite that
    // slot during the call, which this local array permits.
    return PyObject_VectorcallMethod(name, stack, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames);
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
TAVIK_PROXY_METHOD(proxyAddDoneCallback, "add_done_callback")
TAVIK_PROXY_METHOD(proxyRemoveDoneCallback, "remove_done_callback")
TAVIK_PROXY_METHOD(proxyGetLoop, "get_loop")
TAVIK_PROXY_METHOD(proxyDone, "done")
TAVIK_PROXY_METHOD(proxyCancelled, "cancelled")
TAVIK_PROXY_METHOD(proxyResult, "result")
TAVIK_PROXY_METHOD(proxyException, "exception")
#undef TAVIK_PROXY_METHOD

PyObject* proxyCancel(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { Py_RETURN_FALSE; }

PyObject* proxyGetBlocking(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<ProxyObject*>(self)->blocking);
}

// The interpreter passes a null value for a del statement, which is refused. If the truth test of
// a value fails, the old flag stays.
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
    return PyUnicode_FromFormat("<shielded %R>", proxyFuture(self));
}

int proxyTraverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(proxyFuture(self));
    return 0;
}

int proxyClear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<ProxyObject*>(self)->future);
    return 0;
}

// Untracking comes first, so the collector does not visit a half-cleared object. The type is read
// before the memory is freed and released last.
void proxyDealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    proxyClear(self);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The detour through void (*)() avoids a compiler warning about the cast. CPython picks the real
// signature from the METH_ flags in the table, so flags and functions must agree.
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

// An asyncio task recognises a future by this attribute and would refuse a yielded proxy that
// lacked it.
PyGetSetDef proxyGetset[] = {
    {"_asyncio_future_blocking", proxyGetBlocking, proxySetBlocking, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Python code cannot instantiate the type, so it cannot make a proxy without a future; makeProxy()
// calls tp_alloc directly. The type does not allow subclasses either, which lets isProxy() compare
// types exactly.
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
        "tavik.aio.ShieldedFuture",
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
    // If creation throws, the static stays uninitialised and the next call tries again.
    static PyObject* type = createProxyType();
    return type;
}

}  // namespace

PyObject* makeProxy(PyObject* future) {
    PyObject* tp;
    try {
        tp = proxyType();
    } catch (...) {
        setErrorFromCurrentException();
        return nullptr;
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(tp);
    PyObject* self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    auto* p = reinterpret_cast<ProxyObject*>(self);
    p->future = Py_NewRef(future);
    p->blocking = true;
    return self;
}

int proxiedFutureDone(PyObject* proxy) {
    PyObject* r = PyObject_CallMethod(proxyFuture(proxy), "done", nullptr);
    if (!r)
        return -1;
    const int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    return truth;
}

// The task resets the flag when it starts to wait, so a proxy yielded a second time needs it set
// again.
void rearmProxy(PyObject* proxy) noexcept { reinterpret_cast<ProxyObject*>(proxy)->blocking = true; }

}  // namespace tavik::aio::detail
