#include "python/messages/RobotRegsType.hpp"

#include <structmember.h>

#include <cstddef>

#include "protocol/RobotRegs.hpp"
#include "python/messages/PyUtil.hpp"
#include "python/messages/Records.hpp"
#include "python/messages/Signatures.hpp"

namespace tavik::messages {

// Set without taking a reference, so the type has to be kept alive elsewhere.
PyTypeObject* robotRegsType = nullptr;

namespace {

struct RobotRegsObject {
    PyObject_HEAD
    PyObject* statusReg;
};

// Static, because the registry keeps this address.
RecordSpec& spec() {
    static RecordSpec s;
    return s;
}

// The register as 64 bits, computed on every read from the stored value.
std::uint64_t registerOf(PyObject* self) {
    PyObject* v = reinterpret_cast<RobotRegsObject*>(self)->statusReg;
    // NULL until a value is stored, for instance after a bare __new__ without __init__, or once
    // the attribute has been deleted.
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "_statusReg");
        throw PyErrorSet();
    }
    if (PyLong_Check(v)) {
        // Keeps the low 64 bits and raises no overflow: 2**64 + 5 gives 5, and -1 gives all ones.
        // All ones is also the error result, so only PyErr_Occurred tells the two apart.
        const unsigned long long r = PyLong_AsUnsignedLongLongMask(v);
        if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet();
        return r;
    }
    // Lets in objects with __index__; a float or a str raises TypeError here.
    Ref index = check(PyNumber_Index(v));
    const unsigned long long r = PyLong_AsUnsignedLongLongMask(index.get());
    if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet();
    return r;
}

// One getter serves all the flags: closure points to the flag's entry in kRobotFlags, which
// supplies the mask.
PyObject* getFlag(PyObject* self, void* closure) {
    return guarded([&]() -> PyObject* {
        const auto* flag = static_cast<const protocol::RobotFlag*>(closure);
        return PyBool_FromLong((registerOf(self) & flag->mask()) != 0);
    });
}

int rrInit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guardedInt([&] {
        // Holds borrowed references that args and kwargs keep alive until storeFields takes its
        // own. Calling __init__ again simply replaces the value.
        PyObject* values[kMaxFields];
        bindArguments(spec(), Py_TYPE(self), args, kwargs, values);
        storeFields(spec(), self, values);
        return 0;
    });
}

// The text form lists the view's public members, the flags, in name order,
// so that a flag added to the class or by a subclass takes its place.
PyObject* listPublicMembers(PyObject* self) {
    Ref all = check(PyObject_Dir(self));
    check(PyList_Sort(all.get()));
    // A tuple of the names: reading a member may run a property that changes the list.
    Ref names = check(PyList_AsTuple(all.get()));
    Ref lines = check(PyList_New(0));
    const Py_ssize_t n = PyTuple_GET_SIZE(names.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.get(), i);
        if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) == 0 || PyUnicode_READ_CHAR(name, 0) == '_') continue;
        Ref value = check(PyObject_GetAttr(self, name));
        Ref line = check(PyUnicode_FromFormat("%U: %S\n", name, value.get()));
        check(PyList_Append(lines.get(), line.get()));
    }
    Ref empty = check(PyUnicode_FromString(""));
    return PyUnicode_Join(empty.get(), lines.get());
}

PyObject* rrStr(PyObject* self) {
    return guarded([&] { return listPublicMembers(self); });
}

PyObject* rrRepr(PyObject* self) {
    return guarded([&] { return recordRepr(spec(), self); });
}

PyObject* rrCompare(PyObject* a, PyObject* b, int op) {
    return guarded([&] { return recordCompare(spec(), a, b, op); });
}

int rrTraverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<RobotRegsObject*>(self)->statusReg);
    // An instance of a heap type owns a reference to its type, so the collector must see that one
    // too.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int rrClear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<RobotRegsObject*>(self)->statusReg);
    return 0;
}

// Untracking comes first, so the collector can't visit a half-cleared object. The type is saved
// beforehand and released last, because self is gone after tp_free.
void rrDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    rrClear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef methods[] = {
    {"__reduce__", recordReduce, METH_NOARGS, kReduceDoc},
    {"__setstate__", recordSetState, METH_O, kSetStateDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Flag 0 leaves _statusReg writable from Python, which is why the flags are worked out on each
// read.
PyMemberDef members[] = {
    {"_statusReg", T_OBJECT_EX, offsetof(RobotRegsObject, statusReg), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

PyObject* createRobotRegsType() {
    // Static because the type keeps using this array after creation rather than a copy. Each flag
    // name is passed as a C string and so must end in a null byte.
    static std::vector<PyGetSetDef> getsets;
    getsets.clear();
    for (const auto& flag : protocol::kRobotFlags)
        getsets.push_back({flag.name.data(), getFlag, nullptr, nullptr, const_cast<protocol::RobotFlag*>(&flag)});
    getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    // Equality depends on a value that can change, so hashing is switched off: a dict key whose
    // hash moved could no longer be found.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("View over the controller's 64-bit status register.")},
        {Py_tp_init, reinterpret_cast<void*>(rrInit)},
        {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
        {Py_tp_repr, reinterpret_cast<void*>(rrRepr)},
        {Py_tp_str, reinterpret_cast<void*>(rrStr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(rrCompare)},
        {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
        {Py_tp_traverse, reinterpret_cast<void*>(rrTraverse)},
        {Py_tp_clear, reinterpret_cast<void*>(rrClear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(rrDealloc)},
        {Py_tp_members, members},
        {Py_tp_methods, methods},
        {Py_tp_getset, nullptr},
        {0, nullptr},
    };
    // The address is taken only after the last push_back, since growth could move the array.
    for (auto& s : slots)
        if (s.slot == Py_tp_getset) s.pfunc = getsets.data();
    static PyType_Spec typeSpec = {"TavikClient.Messages.RobotRegs", sizeof(RobotRegsObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    Ref type = check(PyType_FromSpec(&typeSpec));
    robotRegsType = reinterpret_cast<PyTypeObject*>(type.get());

    Field f;
    f.name = intern("_statusReg");
    f.initName = intern("statusReg");
    f.offset = offsetof(RobotRegsObject, statusReg);
    f.annotation = reinterpret_cast<PyObject*>(&PyLong_Type);
    // With no default set, the field is required: RobotRegs() raises TypeError, while RobotRegs(5)
    // and RobotRegs(statusReg=5) both work.
    spec().fields = {f};
    spec().positional = {0};
    registerRecord(robotRegsType, &spec());
    addSignature(robotRegsType, rrInit);
    return type.release();
}

PyObject* newRobotRegs(std::uint64_t statusReg) {
    // Skips __init__ and argument binding. tp_alloc zeroes the object, so the error path below can
    // release it with its slot still NULL.
    PyObject* o = robotRegsType->tp_alloc(robotRegsType, 0);
    if (!o) throw PyErrorSet();
    PyObject* v = PyLong_FromUnsignedLongLong(statusReg);
    if (!v) {
        Py_DECREF(o);
        throw PyErrorSet();
    }
    // The new reference moves into the slot, so no increment is needed.
    reinterpret_cast<RobotRegsObject*>(o)->statusReg = v;
    return o;
}

// Accepts subclasses too. False means another type and leaves out untouched; an object of the
// right type still throws if its value is unset or not an integer.
bool robotRegsValue(PyObject* o, std::uint64_t& out) {
    if (!PyObject_TypeCheck(o, robotRegsType)) return false;
    out = registerOf(o);
    return true;
}

}  // namespace tavik::messages
