/*
 * Defines the Python type Msg_Header as a C struct of five object slots and builds its objects
 * from header bytes. createHeaderType has to run first: it sets headerType and describes the slots
 * in the record spec that construction, repr and comparison share. The functions at the end serve
 * the message classes: they check arguments, hand out shared text objects and read the fields of a
 * header under references of their own.
 */
#include "python/messages/HeaderType.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "python/messages/PyUtil.hpp"
#include "python/messages/Records.hpp"
#include "python/messages/Signatures.hpp"

namespace tavik::messages {

// Null until createHeaderType runs. It holds no reference of its own; the one reference goes to
// the caller of createHeaderType.
PyTypeObject* headerType = nullptr;

namespace {

// A slot is null until it is filled, since allocation zeroes the memory, and again after hClear.
// Reading a null slot from Python raises AttributeError, which is what T_OBJECT_EX does.
struct HeaderObject {
    PyObject_HEAD
    PyObject* type;
    PyObject* headerVersion;
    PyObject* timestamp;
    PyObject* deviceName;
    PyObject* bodyLength;
};

RecordSpec& spec() {
    // Registered by address in createHeaderType, so it has to stay in one place for the life of
    // the process.
    static RecordSpec s;
    return s;
}

std::unordered_map<std::string_view, PyObject*>& knownTexts() {
    // The keys point into the UTF-8 buffers of the str objects they map to. An entry's object must
    // stay referenced for as long as the entry exists.
    static std::unordered_map<std::string_view, PyObject*> m;
    return m;
}

int hInit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guardedInt([&] {
        PyObject* values[kMaxFields];
        // The binding step does not receive self, so a call with wrong arguments leaves the fields
        // of an existing object as they were.
        bindArguments(spec(), Py_TYPE(self), args, kwargs, values);
        storeFields(spec(), self, values);
        return 0;
    });
}

PyObject* hRepr(PyObject* self) {
    return guarded([&] { return recordRepr(spec(), self); });
}

PyObject* hCompare(PyObject* a, PyObject* b, int op) {
    return guarded([&] { return recordCompare(spec(), a, b, op); });
}

int hTraverse(PyObject* self, visitproc visit, void* arg) {
    auto* h = reinterpret_cast<HeaderObject*>(self);
    Py_VISIT(h->type);
    Py_VISIT(h->headerVersion);
    Py_VISIT(h->timestamp);
    Py_VISIT(h->deviceName);
    Py_VISIT(h->bodyLength);
    // An object of a heap type owns a reference to its type. Without this visit the collector
    // could not free a cycle that runs through the type.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int hClear(PyObject* self) {
    auto* h = reinterpret_cast<HeaderObject*>(self);
    Py_CLEAR(h->type);
    Py_CLEAR(h->headerVersion);
    Py_CLEAR(h->timestamp);
    Py_CLEAR(h->deviceName);
    Py_CLEAR(h->bodyLength);
    return 0;
}

void hDealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // Untracked first, so that the collector cannot come across the object while its slots are
    // being cleared.
    PyObject_GC_UnTrack(self);
    hClear(self);
    tp->tp_free(self);
    // The type is released last, because tp_free is still read from it and the object held a
    // reference to it.
    Py_DECREF(tp);
}

PyObject* hUnpack(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // cls is the class that unpack was called on, so a call through a subclass builds an
        // object of that subclass.
        PyObject* hdr = headerArgument("unpack", args, nargs, kwnames);
        requireBytesLike(hdr, "unpack", "hdr");
        return unpackHeaderBytes(reinterpret_cast<PyTypeObject*>(cls), hdr);
    });
}

PyMemberDef members[] = {
    {"type", T_OBJECT_EX, offsetof(HeaderObject, type), 0, nullptr},
    {"headerVersion", T_OBJECT_EX, offsetof(HeaderObject, headerVersion), 0, nullptr},
    {"timestamp", T_OBJECT_EX, offsetof(HeaderObject, timestamp), 0, nullptr},
    {"deviceName", T_OBJECT_EX, offsetof(HeaderObject, deviceName), 0, nullptr},
    {"bodyLength", T_OBJECT_EX, offsetof(HeaderObject, bodyLength), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef methods[] = {
    {"unpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hUnpack)),
     METH_CLASS | METH_FASTCALL | METH_KEYWORDS, "unpack($type, /, hdr)\n--\n\nThe Msg_Header of the 58 header bytes."},
    {"__reduce__", recordReduce, METH_NOARGS, kReduceDoc},
    {"__setstate__", recordSetState, METH_O, kSetStateDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Hashing is refused: the members are writable, so a hash based on them could change while the
// object is a dictionary key.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("The decoded message header.")},
    {Py_tp_init, reinterpret_cast<void*>(hInit)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_repr, reinterpret_cast<void*>(hRepr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(hCompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_traverse, reinterpret_cast<void*>(hTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(hClear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(hDealloc)},
    {Py_tp_members, members},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Python splits this name at the last dot into module and class name. Py_TPFLAGS_BASETYPE allows
// subclasses, which is why unpackHeaderBytes and viewHeader each have a second, slower way.
PyType_Spec typeSpec = {"TavikClient.Messages.Msg_Header", sizeof(HeaderObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};

Ref newText(const std::string& s) {
    // With "strict", bytes that are not valid UTF-8 raise UnicodeDecodeError and are not replaced.
    return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

}  // namespace

PyObject* headerArgument(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs > 1) raiseTypeError("%s() takes 1 positional argument but %zd were given", fn, nargs);
    PyObject* hdr = nargs > 0 ? args[0] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Compare(key, names.hdr) != 0) raiseTypeError("%s() got an unexpected keyword argument '%U'", fn, key);
        if (hdr) raiseTypeError("%s() got multiple values for argument 'hdr'", fn);
        // In a vectorcall the keyword values follow the positional ones. For unpack(hdr=b), nargs
        // is 0 and the value is args[0].
        hdr = args[nargs + i];
    }
    if (!hdr) raiseTypeError("%s() missing 1 required positional argument: 'hdr'", fn);
    return hdr;
}

void requireHeader(PyObject* hdr, const char* fn) {
    if (PyObject_TypeCheck(hdr, headerType)) return;
    raiseTypeError("%s() argument 'hdr' must be Msg_Header, not %s", fn, typeName(Py_TYPE(hdr)).c_str());
}

// Returns a new reference in both cases, whether the text is known or freshly made.
PyObject* headerText(const std::string& s) {
    auto& m = knownTexts();
    if (auto it = m.find(s); it != m.end()) {
        Py_INCREF(it->second);
        return it->second;
    }
    return newText(s).release();
}

void addKnownText(PyObject* interned) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(interned, &n);
    if (!s) throw PyErrorSet();
    // This reference also keeps the buffer alive that the key points into.
    Py_INCREF(interned);
    // emplace keeps an existing entry, so registering an equal text again does not change the
    // object that is handed out.
    knownTexts().emplace(std::string_view(s, static_cast<std::size_t>(n)), interned);
}

PyObject* createHeaderType() {
    Ref type = check(PyType_FromSpec(&typeSpec));
    headerType = reinterpret_cast<PyTypeObject*>(type.get());
    const struct {
        PyObject* name;
        Py_ssize_t offset;
        PyTypeObject* kind;
    } fields[] = {
        {names.type, offsetof(HeaderObject, type), &PyUnicode_Type},
        {names.headerVersion, offsetof(HeaderObject, headerVersion), &PyLong_Type},
        {names.timestamp, offsetof(HeaderObject, timestamp), &PyFloat_Type},
        {names.deviceName, offsetof(HeaderObject, deviceName), &PyUnicode_Type},
        {names.bodyLength, offsetof(HeaderObject, bodyLength), &PyLong_Type},
    };
    auto& s = spec();
    for (const auto& [name, offset, kind] : fields) {
        Field f;
        f.name = name;
        f.initName = name;
        f.offset = offset;
        f.annotation = reinterpret_cast<PyObject*>(kind);
        // The index is taken before the field is appended, which gives 0 to 4: all five fields may
        // be passed by position, in this order.
        s.positional.push_back(s.fields.size());
        s.fields.push_back(f);
    }
    registerRecord(headerType, &s);
    addSignature(headerType, hInit);
    return type.release();
}

PyObject* unpackHeaderBytes(PyTypeObject* cls, PyObject* bytes) {
    // The view of the bytes ends with this statement; the rest works on the parsed Header alone.
    const protocol::Header h = protocol::parseHeader(BytesView(bytes).span());
    Ref type(headerText(h.type));
    Ref version = check(PyLong_FromLong(h.headerVersion));
    Ref timestamp = check(PyFloat_FromDouble(h.timestamp()));
    Ref device(headerText(h.deviceName));
    Ref length = check(PyLong_FromUnsignedLongLong(h.bodySize));

    // All values exist before the object is allocated, so nothing can fail between the allocation
    // and the last slot, and the slots simply take over the references.
    if (cls == headerType) {
        PyObject* o = cls->tp_alloc(cls, 0);
        if (!o) throw PyErrorSet();
        auto* ho = reinterpret_cast<HeaderObject*>(o);
        ho->type = type.release();
        ho->headerVersion = version.release();
        ho->timestamp = timestamp.release();
        ho->deviceName = device.release();
        ho->bodyLength = length.release();
        return o;
    }
    // A subclass is built through its own constructor.
    Ref kwargs = check(PyDict_New());
    check(PyDict_SetItem(kwargs.get(), names.type, type.get()));
    check(PyDict_SetItem(kwargs.get(), names.headerVersion, version.get()));
    check(PyDict_SetItem(kwargs.get(), names.timestamp, timestamp.get()));
    check(PyDict_SetItem(kwargs.get(), names.deviceName, device.get()));
    check(PyDict_SetItem(kwargs.get(), names.bodyLength, length.get()));
    return PyObject_Call(reinterpret_cast<PyObject*>(cls), names.emptyTuple, kwargs.get());
}

// `keep` must have room for four pointers, null at the start. If an attribute lookup fails, the
// references taken so far stay there for the caller to release.
HeaderView viewHeader(PyObject* hdr, PyObject** keep) {
    // Exact type only: a subclass may replace a field by a property, which a direct read of the
    // slot would miss.
    if (Py_TYPE(hdr) == headerType) {
        auto* h = reinterpret_cast<HeaderObject*>(hdr);
        // With an empty slot the code goes on to the attribute lookups, which raise the
        // AttributeError.
        if (h->type && h->headerVersion && h->timestamp && h->deviceName) {
            PyObject* const values[] = {h->type, h->headerVersion, h->timestamp, h->deviceName};
            for (int i = 0; i < 4; ++i) keep[i] = Py_NewRef(values[i]);
            return {keep[0], keep[1], keep[2], keep[3]};
        }
    }
    PyObject* const attrs[] = {names.type, names.headerVersion, names.timestamp, names.deviceName};
    for (int i = 0; i < 4; ++i) keep[i] = check(PyObject_GetAttr(hdr, attrs[i])).release();
    return {keep[0], keep[1], keep[2], keep[3]};
}

}  // namespace tavik::messages
