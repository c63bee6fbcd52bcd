#include "python/messages/MessageTypes.hpp"

#include <structmember.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/Codec.hpp"
#include "protocol/Header.hpp"
#include "python/messages/EnumClasses.hpp"
#include "python/messages/HeaderType.hpp"
#include "python/messages/PyUtil.hpp"
#include "python/messages/Records.hpp"
#include "python/messages/Signatures.hpp"
#include "python/messages/Values.hpp"

namespace tavik::messages {

namespace {

using protocol::MessageSpec;

PyTypeObject* baseType = nullptr;
// Msg_Base's own entries, to recognise them on any subclass.
PyObject* basePackBody = nullptr;
PyObject* baseUnpackBody = nullptr;
PyObject* basePack = nullptr;
PyObject* basePostInit = nullptr;
PyObject* hookKwnames = nullptr;  // ("hdr", "body")

// Every record spec of a message class lives here for the module's lifetime.
std::vector<std::unique_ptr<RecordSpec>>& specs() {
    // Held through unique_ptr because the registered records and HookInfo::owner keep plain
    // pointers to the specs, which must not move when the vector grows.
    static std::vector<std::unique_ptr<RecordSpec>> s;
    return s;
}

// The hook objects we created, by object.
std::unordered_map<PyObject*, HookInfo>& hooks() {
    // Keyed by address, which works because addHook never gives up its reference: a freed hook's
    // address could come back as some other object.
    static std::unordered_map<PyObject*, HookInfo> h;
    return h;
}

// ----- post-construction -----------------------------------------------------

void checkTypeIsSet(PyTypeObject* t) {
    // Looked up on the class, so an attribute named type on the object itself does not count. None
    // is treated like a missing value.
    PyObject* type = classLookup(t, names.type);
    if (!type || type == Py_None) raise(PyExc_AssertionError, "type ClassVar should be set by subclass");
}

// Null for a hook that was not made by addHook, such as a Python override or one of Msg_Base's own
// methods.
const HookInfo* ourHook(PyObject* hook) {
    auto it = hooks().find(hook);
    return it == hooks().end() ? nullptr : &it->second;
}

// super().__attrs_post_init__() from the class `owner`: the base's check, or
// whatever a class later in the MRO puts in its place.
void runPostInitAfter(PyTypeObject* owner, PyObject* self) {
    // Owned: a lookup may run a key's __eq__, which may give the class new bases.
    Ref mroRef = Ref::borrow(Py_TYPE(self)->tp_mro);
    PyObject* mro = mroRef.get();
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    // Finds the owner's place in the MRO; the search for the next hook starts just behind it. With
    // the MRO (Sub, Owner, Msg_Base, object) and Owner at index 1, it starts at index 2.
    Py_ssize_t i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != reinterpret_cast<PyObject*>(owner)) ++i;
    PyObject* next = nullptr;
    for (++i; i < n && !next; ++i) {
        // Each class's own dictionary is read, without inheritance, so the first hit is the one
        // super() would find. Null can mean absent or failed, hence the test for a pending error.
        next = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict, names.postInit);
        if (!next && PyErr_Occurred()) throw PyErrorSet();
    }
    // The usual case: nothing stands between the owner and Msg_Base, so the check runs without a
    // Python call.
    if (next == basePostInit) {
        checkTypeIsSet(Py_TYPE(self));
        return;
    }
    // Anything else goes through a real super object. If it finds another hook made here, that
    // hook arrives in hookPostInit with its own owner and carries on along the MRO; if it finds
    // none, the lookup raises AttributeError.
    Ref super = check(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                   reinterpret_cast<PyObject*>(owner), self, nullptr));
    check(PyObject_CallMethodNoArgs(super.get(), names.postInit));
}

// The post-construction hook found on the object's class; ours run without a Python call.
void runPostInit(PyObject* self) {
    PyObject* hook = classLookup(Py_TYPE(self), names.postInit);
    if (hook == basePostInit) {
        checkTypeIsSet(Py_TYPE(self));
        return;
    }
    if (const HookInfo* h = ourHook(hook); h && h->kind == HookInfo::Kind::PostInit) {
        runPostInitAfter(h->owner->type, self);
        return;
    }
    // A Python override. Its return value is dropped, and an exception from it makes the
    // construction fail.
    check(PyObject_CallMethodNoArgs(self, names.postInit));
}

bool isOurPostInit(PyObject* hook) {
    if (hook == basePostInit) return true;
    const HookInfo* h = ourHook(hook);
    return h && h->kind == HookInfo::Kind::PostInit;
}

int mInit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guardedInt([&] {
        const RecordSpec& spec = requireRecord(Py_TYPE(self));
        PyObject* values[kMaxFields];
        bindArguments(spec, Py_TYPE(self), args, kwargs, values);
        storeFields(spec, self, values);
        // Runs after the fields are stored, because an override may read or change them.
        runPostInit(self);
        return 0;
    });
}

// Calling a catalogue class: the work of type.__call__ with Msg_Base's
// constructor, without building an argument tuple and dict. A class whose
// construction was changed afterwards goes the ordinary way.
PyObject* constructVector(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Assigning __init__ or __new__ on the class replaces these type slots, so comparing them
    // shows whether construction was changed.
    if (type->tp_init != mInit || type->tp_new != PyType_GenericNew) {
        return guarded([&]() -> PyObject* {
            Ref tuple = check(PyTuple_New(nargs));
            // PyTuple_SET_ITEM takes over a reference while args are borrowed, so each item gets a
            // reference of its own first.
            for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Ref::borrow(args[i]).release());
            Ref kwargs;
            if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
                kwargs = check(PyDict_New());
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
                    check(PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]));
            }
            // type's tp_call is used directly. PyObject_Call would find the class's vectorcall and
            // end up in this function again, without end.
            return PyType_Type.tp_call(callable, tuple.get(), kwargs.get());
        });
    }
    return guarded([&]() -> PyObject* {
        const RecordSpec& spec = requireRecord(type);
        PyObject* values[kMaxFields];
        // Arguments are bound before the object exists, so a wrong call allocates nothing.
        bindVectorArguments(spec, type, args, nargs, kwnames, values);
        // The Ref owns the object until the end; if the post-construction hook throws, the object
        // is released.
        Ref self(type->tp_alloc(type, 0));
        if (!self) throw PyErrorSet();
        storeFields(spec, self.get(), values);
        runPostInit(self.get());
        return self.release();
    });
}

PyObject* mPostInit(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        checkTypeIsSet(Py_TYPE(self));
        Py_RETURN_NONE;
    });
}

PyObject* mRepr(PyObject* self) {
    return guarded([&] { return recordRepr(requireRecord(Py_TYPE(self)), self); });
}

PyObject* mCompare(PyObject* a, PyObject* b, int op) {
    return guarded([&] { return recordCompare(requireRecord(Py_TYPE(a)), a, b, op); });
}

// ----- packing ---------------------------------------------------------------

// Header values of a message, converted; the objects stay referenced so that
// the texts' UTF-8 stays valid.
struct HeaderInput {
    Ref version, timestamp, device, type;
    protocol::HeaderFields fields;
};

// Accepts an int or an object with __index__. A float has no __index__, so 1.5 as headerVersion
// gives "headerVersion: required argument is not an integer (got float)".
std::int64_t integerOf(PyObject* o, const char* what) {
    Ref index;
    if (!PyLong_Check(o)) {
        if (!PyIndex_Check(o)) {
            PyErr_Format(structError, "%s: required argument is not an integer (got %.200s)", what, Py_TYPE(o)->tp_name);
            throw PyErrorSet();
        }
        index = check(PyNumber_Index(o));
        // `index` keeps the converted integer alive while `o` points to it.
        o = index.get();
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // The range is that of a signed 64-bit integer: 9223372036854775807 passes and one more is
    // reported as out of range.
    if (overflow) {
        PyErr_Format(structError, "%s out of range: %R", what, o);
        throw PyErrorSet();
    }
    // -1 is also a valid result, so just the pending error tells a failure from the number.
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet();
    return v;
}

protocol::Timestamp timestampOf(PyObject* o) {
    // Integers take a path of their own so that they are not rounded to a double first, which
    // cannot hold 2**53 + 1, for example. A float stays a float even if its class defines
    // __index__.
    if (PyLong_Check(o) || (!PyFloat_Check(o) && PyIndex_Check(o)))
        return protocol::timestampFromSeconds(integerOf(o, "timestamp"));
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        // Only a TypeError, meaning "not a number", becomes structError; another exception, such
        // as one raised inside __float__, passes through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet();
        PyErr_Clear();
        PyErr_Format(structError, "timestamp: required argument is not a number (got %.200s)", Py_TYPE(o)->tp_name);
        throw PyErrorSet();
    }
    return protocol::timestampFromSeconds(d);
}

void readHeader(PyObject* self, HeaderInput& h) {
    const RecordSpec& spec = requireRecord(Py_TYPE(self));
    // Indices 0 to 2 are the order in which headerFields lists the header fields; both places have
    // to change together.
    h.version = getField(spec.fields[0], self);
    h.timestamp = getField(spec.fields[1], self);
    h.device = getField(spec.fields[2], self);
    PyObject* type = classLookup(Py_TYPE(self), names.type);
    // A plain string on the class is used as it is. Otherwise, for example when a subclass makes
    // type a property, the value is read from the object.
    h.type = type && PyUnicode_Check(type) ? Ref::borrow(type) : check(PyObject_GetAttr(self, names.type));

    // This order decides which error a caller sees when several fields are bad: version,
    // timestamp, device name, then type.
    h.fields.headerVersion = protocol::checkedHeaderVersion(integerOf(h.version.get(), "headerVersion"));
    h.fields.timestamp = timestampOf(h.timestamp.get());
    h.fields.deviceName = utf8Of(h.device.get(), "deviceName");
    h.fields.type = utf8Of(h.type.get(), "type");
}

PyObject* packWithBody(PyObject* self, protocol::ByteSpan body) {
    HeaderInput h;
    readHeader(self, h);
    // Allocated without contents and filled in below: a 10-byte body behind the 58-byte header
    // gives 68 bytes.
    Ref out = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(protocol::kHeaderSize + body.size())));
    auto* p = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.get()));
    // The pointer of an empty span may be null, which memcpy does not allow even for zero bytes.
    if (!body.empty()) std::memcpy(p + protocol::kHeaderSize, body.data(), body.size());
    // writeHeader receives the body where it lies in the output, so the copy above has to come
    // first.
    protocol::writeHeader(p, h.fields, {p + protocol::kHeaderSize, body.size()});
    return out.release();
}

PyObject* packWithBodyObject(PyObject* self, PyObject* body) {
    // The view stays open for the whole packing, since readHeader may run Python code before the
    // body is copied.
    BytesView b(body);
    return packWithBody(self, b.span());
}

// The body of `self` through the codec of the class that owns the hook.
protocol::Bytes encodeBody(PyObject* self, const RecordSpec& owner) {
    const MessageSpec& row = *owner.message;
    std::vector<protocol::Value> values;
    values.reserve(row.fields.size());
    // Starts behind the header fields and uses the owner's spec, not that of self's class. Slots
    // keep their offsets in subclasses, so the owner's offsets are right for objects of a subclass
    // too.
    for (std::size_t i = owner.ownFieldsStart; i < owner.fields.size(); ++i) {
        const Field& f = owner.fields[i];
        Ref v = getField(f, self);
        values.push_back(toValue(*f.wire, v.get()));
    }
    protocol::Bytes body;
    body.reserve(64);
    protocol::Writer w(body);
    protocol::encodeBodyInto(w, row, values);
    return body;
}

// Both kinds raise NotImplementedError: the hook of Msg_Base with a text, a message that refuses
// the direction without one.
[[noreturn]] void refuse(HookInfo::Kind kind) {
    if (kind == HookInfo::Kind::BaseHook) raise(PyExc_NotImplementedError, std::string(protocol::kBaseHookText));
    raiseNoMessage(PyExc_NotImplementedError);
}

PyObject* mPack(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        PyTypeObject* type = Py_TYPE(self);
        const RecordSpec& spec = requireRecord(type);
        // Looked up on each call and compared with the hook resolved at registration, so an
        // override in a subclass or a later assignment to the class is noticed.
        PyObject* hook = classLookup(type, names.packBody);
        // _pack can be overridden separately from _packBody. When it is, the body has to be passed
        // to it as a Python object.
        const bool ownPack = classLookup(type, names.pack_) == basePack;
        if (hook && hook == spec.pack.object && spec.pack.kind != HookInfo::Kind::Foreign) {
            // What is left here is Codec, BaseHook or Refuses, and the last two end in an
            // exception.
            if (spec.pack.kind != HookInfo::Kind::Codec) refuse(spec.pack.kind);
            const protocol::Bytes body = encodeBody(self, *spec.pack.owner);
            if (ownPack) return packWithBody(self, body);
            // The encoder's buffer becomes a bytes object only for an overridden _pack; the usual
            // way copies it straight into the message.
            Ref b = check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(body.data()),
                                                    static_cast<Py_ssize_t>(body.size())));
            return PyObject_CallMethodOneArg(self, names.pack_, b.get());
        }
        // A _packBody that is not ours returns an arbitrary object; packWithBodyObject then opens
        // it as a buffer.
        Ref body = check(PyObject_CallMethodNoArgs(self, names.packBody));
        if (ownPack) return packWithBodyObject(self, body.get());
        return PyObject_CallMethodOneArg(self, names.pack_, body.get());
    });
}

PyObject* mPackPrivate(PyObject* self, PyObject* body) {
    return guarded([&] {
        // Python code can call _pack with anything, so the argument is checked here to name the
        // function and the parameter in the error.
        requireBytesLike(body, "_pack", "body");
        return packWithBodyObject(self, body);
    });
}

PyObject* mBasePackBody(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* { refuse(HookInfo::Kind::BaseHook); });
}

// ----- unpacking -------------------------------------------------------------

// (hdr, body) given by position or by name.
void parseHdrBody(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** hdr,
                  PyObject** body) {
    *hdr = nullptr;
    *body = nullptr;
    // On return both outputs are set and checked; they are borrowed from args and stay valid for
    // the length of the call.
    if (nargs > 2) raiseTypeError("%s() takes 2 positional arguments but %zd were given", fn, nargs);
    if (nargs > 0) *hdr = args[0];
    if (nargs > 1) *body = args[1];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        PyObject** slot = nullptr;
        // Keyword names are usually interned, so the pointer test mostly settles it; the text
        // comparison covers equal but separate strings.
        if (key == names.hdr || PyUnicode_Compare(key, names.hdr) == 0)
            slot = hdr;
        else if (key == names.body || PyUnicode_Compare(key, names.body) == 0)
            slot = body;
        else
            raiseTypeError("%s() got an unexpected keyword argument '%U'", fn, key);
        // The slot is already taken if the argument was also given by position, as in unpack(h, b,
        // hdr=h).
        if (*slot) raiseTypeError("%s() got multiple values for argument '%U'", fn, key);
        *slot = args[nargs + i];
    }
    // With both missing, hdr is the one reported.
    if (!*hdr || !*body)
        raiseTypeError("%s() missing 1 required positional argument: '%s'", fn, *hdr ? "body" : "hdr");
    requireHeader(*hdr, fn);
    requireBytesLike(*body, fn, "body");
}

PyObject* mBaseUnpackBody(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* hdr;
        PyObject* body;
        // Arguments are checked before refusing: a wrong call gets a TypeError, a right one
        // NotImplementedError.
        parseHdrBody("_unpackBody", args, nargs, kwnames, &hdr, &body);
        refuse(HookInfo::Kind::BaseHook);
    });
}

std::vector<protocol::Value> decodeWith(const RecordSpec& owner, PyObject* body) {
    BytesView b(body);
    return protocol::decodeBody(*owner.message, b.span());
}

// The decoder's mapping: the owner's body fields by name.
PyObject* mappingOf(const RecordSpec& owner, std::vector<protocol::Value>& values) {
    Ref d = check(PyDict_New());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Decoded values cover the body only, so value 0 belongs to the field at ownFieldsStart,
        // which is index 3 behind the header fields.
        const Field& f = owner.fields[owner.ownFieldsStart + i];
        // The value is moved out, so the caller must not use the vector afterwards.
        Ref v(fromValue(*f.wire, std::move(values[i])));
        check(PyDict_SetItem(d.get(), f.name, v.get()));
    }
    return d.release();
}

// Releases what viewHeader stored. The entries start as null and Py_XDECREF skips null, so a view
// that failed halfway is cleaned up correctly.
struct Keep {
    PyObject* refs[4] = {};
    ~Keep() {
        for (PyObject* r : refs) Py_XDECREF(r);
    }
};

// cls(headerVersion=..., timestamp=..., deviceName=..., **mapping)
PyObject* constructFromMapping(PyTypeObject* cls, const HeaderView& h, PyObject* mapping) {
    Ref kwargs = check(PyDict_New());
    check(PyDict_SetItem(kwargs.get(), names.headerVersion, h.headerVersion));
    check(PyDict_SetItem(kwargs.get(), names.timestamp, h.timestamp));
    check(PyDict_SetItem(kwargs.get(), names.deviceName, h.deviceName));
    Ref items;
    if (!PyDict_Check(mapping)) {
        Ref keys = check(PyMapping_Keys(mapping));
        items = check(PyDict_New());
        Ref it = check(PyObject_GetIter(keys.get()));
        while (PyObject* k = PyIter_Next(it.get())) {
            Ref key(k);
            Ref value = check(PyObject_GetItem(mapping, key.get()));
            check(PyDict_SetItem(items.get(), key.get(), value.get()));
        }
        if (PyErr_Occurred()) throw PyErrorSet();
        mapping = items.get();
    }
    // A snapshot of the pairs: a key's __eq__ may change the mapping while kwargs takes it.
    Ref pairs = check(PyDict_Items(mapping));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        // Held: the key's __hash__ and __eq__ may reach the snapshot too.
        Ref pair = Ref::borrow(PyList_GET_ITEM(pairs.get(), i));
        PyObject* key = PyTuple_GET_ITEM(pair.get(), 0);
        PyObject* value = PyTuple_GET_ITEM(pair.get(), 1);
        if (!PyUnicode_Check(key)) raiseTypeError("%s() keywords must be strings", typeName(cls).c_str());
        const int present = PyDict_Contains(kwargs.get(), key);
        check(present);
        if (present) raiseTypeError("%s() got multiple values for keyword argument '%U'", typeName(cls).c_str(), key);
        check(PyDict_SetItem(kwargs.get(), key, value));
    }
    return PyObject_Call(reinterpret_cast<PyObject*>(cls), names.emptyTuple, kwargs.get());
}

PyObject* mUnpack(PyObject* clsObj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* hdr;
        PyObject* body;
        parseHdrBody("unpack", args, nargs, kwnames, &hdr, &body);
        auto* cls = reinterpret_cast<PyTypeObject*>(clsObj);

        Keep keep;
        const HeaderView h = viewHeader(hdr, keep.refs);
        // Owned: the comparison below runs the header type's __eq__, which may replace it.
        Ref clsTypeRef = Ref::borrow(classLookup(cls, names.type));
        PyObject* clsType = clsTypeRef.get();
        // A class attribute that is neither text nor None may be a descriptor; reading it through
        // the class gives the value it computes.
        if (clsType && !PyUnicode_Check(clsType) && clsType != Py_None) {
            clsTypeRef = check(PyObject_GetAttr(clsObj, names.type));
            clsType = clsTypeRef.get();
        }
        // Raised without a message, like a bare assert statement.
        if (!clsType || clsType == Py_None) raiseNoMessage(PyExc_AssertionError);
        // Identical objects count as equal without a comparison. headerText hands out the string
        // object the class holds, so for a matching header this is normally a pointer test.
        const int same = PyObject_RichCompareBool(h.type, clsType, Py_EQ);
        check(same);
        if (!same) raiseNoMessage(PyExc_AssertionError);

        const RecordSpec& spec = requireRecord(cls);
        PyObject* hook = classLookup(cls, names.unpackBody);
        const bool ours = hook && hook == spec.unpack.object && spec.unpack.kind != HookInfo::Kind::Foreign;
        if (!ours) {
            Ref fn = check(PyObject_GetAttr(clsObj, names.unpackBody));
            PyObject* callArgs[] = {hdr, body};
            // No positional arguments and two keywords: an override has to call its parameters hdr
            // and body.
            Ref mapping = check(PyObject_Vectorcall(fn.get(), callArgs, 0, hookKwnames));
            return constructFromMapping(cls, h, mapping.get());
        }
        // As in mPack, the kinds other than Codec refuse.
        if (spec.unpack.kind != HookInfo::Kind::Codec) refuse(spec.unpack.kind);

        const RecordSpec& owner = *spec.unpack.owner;
        std::vector<protocol::Value> values = decodeWith(owner, body);

        // Storing fields directly is right only if nothing could tell the difference: constructor
        // and post-construction hook are ours, and the class has exactly the fields the decoder
        // fills. The field tables are compared by address, so another table of the same length
        // does not pass.
        const bool plainConstruction = cls->tp_init == mInit && cls->tp_new == PyType_GenericNew &&
                                       isOurPostInit(classLookup(cls, names.postInit)) &&
                                       spec.fields.size() == owner.fields.size() &&
                                       spec.message && spec.message->fields.data() == owner.message->fields.data();
        if (!plainConstruction) {
            // A subclass with its own constructor, hook or fields receives the decoded values as
            // keyword arguments.
            Ref mapping(mappingOf(owner, values));
            return constructFromMapping(cls, h, mapping.get());
        }
        // The class builds as Msg_Base's constructor would: store the fields directly.
        Ref obj(cls->tp_alloc(cls, 0));
        if (!obj) throw PyErrorSet();
        setField(spec.fields[0], obj.get(), h.headerVersion);
        setField(spec.fields[1], obj.get(), h.timestamp);
        setField(spec.fields[2], obj.get(), h.deviceName);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Values come in table order, the same order in which addMessageClasses appended the
            // fields to the spec.
            const Field& f = spec.fields[spec.ownFieldsStart + i];
            Ref v(fromValue(*f.wire, std::move(values[i])));
            setField(f, obj.get(), v.get());
        }
        // As in mInit, the hook runs once all fields are in place.
        runPostInit(obj.get());
        return obj.release();
    });
}

PyObject* mUnpackHeader(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        PyObject* hdr = headerArgument("unpackHeader", args, nargs, kwnames);
        requireBytesLike(hdr, "unpackHeader", "hdr");
        // A static method, so it gives a plain Msg_Header whichever message class it is called on.
        return unpackHeaderBytes(headerType, hdr);
    });
}

// ----- per-class hooks ----------------------------------------------------------
// Each hook is a method (or class method) descriptor of the class that owns
// it, so CPython checks the object or class it is called with before the hook
// reads a field slot at that class's offsets; the owner arrives as the
// defining class.

constexpr int kHookFlags = METH_METHOD | METH_FASTCALL | METH_KEYWORDS;

// CPython accepts METH_METHOD only together with METH_FASTCALL and METH_KEYWORDS, so a hook
// without parameters has to refuse arguments itself.
void noArguments(const char* fn, size_t nargsf, PyObject* kwnames) {
    // nargsf can carry a flag bit besides the count; PyVectorcall_NARGS removes it.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) raiseTypeError("%s() takes no keyword arguments", fn);
    if (nargs != 0) raiseTypeError("%s() takes no arguments (%zd given)", fn, nargs);
}

PyObject* hookEncode(PyObject* self, PyTypeObject* owner, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        noArguments("_packBody", nargsf, kwnames);
        // Encodes with the codec of the class that defines the hook, so super()._packBody() in an
        // override gives the parent's body.
        const protocol::Bytes body = encodeBody(self, requireRecord(owner));
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(body.data()), static_cast<Py_ssize_t>(body.size()));
    });
}

PyObject* hookRefuseEncode(PyObject*, PyTypeObject*, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        noArguments("_packBody", nargsf, kwnames);
        refuse(HookInfo::Kind::Refuses);
    });
}

PyObject* hookDecode(PyObject*, PyTypeObject* owner, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* hdr;
        PyObject* body;
        parseHdrBody("_unpackBody", args, PyVectorcall_NARGS(nargsf), kwnames, &hdr, &body);
        // The owner's spec again: called from a subclass's override through super(), this returns
        // the parent's fields only.
        const RecordSpec& spec = requireRecord(owner);
        std::vector<protocol::Value> values = decodeWith(spec, body);
        return mappingOf(spec, values);
    });
}

PyObject* hookRefuseDecode(PyObject*, PyTypeObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* hdr;
        PyObject* body;
        parseHdrBody("_unpackBody", args, PyVectorcall_NARGS(nargsf), kwnames, &hdr, &body);
        refuse(HookInfo::Kind::Refuses);
    });
}

PyObject* hookPostInit(PyObject* self, PyTypeObject* owner, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        noArguments("__attrs_post_init__", nargsf, kwnames);
        // Continues behind the owner and not behind self's class; otherwise a hook reached through
        // super() would find itself again.
        runPostInitAfter(owner, self);
        Py_RETURN_NONE;
    });
}

template <auto F>
PyCFunction hookFunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// One static definition serves all classes. The descriptors made from it keep a pointer to it, so
// it must outlive them, and the owner passed at the call tells the classes apart.
PyMethodDef encodeDef = {"_packBody", hookFunction<hookEncode>(), kHookFlags,
                         "_packBody($self, /)\n--\n\nThe body bytes of this message."};
PyMethodDef refuseEncodeDef = {"_packBody", hookFunction<hookRefuseEncode>(), kHookFlags,
                               "_packBody($self, /)\n--\n\nRefuses: this message is never sent."};
PyMethodDef decodeDef = {"_unpackBody", hookFunction<hookDecode>(), kHookFlags,
                         "_unpackBody($type, /, hdr, body)\n--\n\nThe body's fields by name."};
PyMethodDef refuseDecodeDef = {"_unpackBody", hookFunction<hookRefuseDecode>(), kHookFlags,
                               "_unpackBody($type, /, hdr, body)\n--\n\nRefuses: this message is never received."};
PyMethodDef postInitDef = {"__attrs_post_init__", hookFunction<hookPostInit>(), kHookFlags,
                           "__attrs_post_init__($self, /)\n--\n\nRuns the base's post-construction check."};

// ----- Msg_Base ----------------------------------------------------------------

PyMethodDef baseMethods[] = {
    {"__attrs_post_init__", mPostInit, METH_NOARGS,
     "__attrs_post_init__($self, /)\n--\n\nChecks that the class sets its type."},
    {"unpackHeader", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mUnpackHeader)),
     METH_STATIC | METH_FASTCALL | METH_KEYWORDS, "unpackHeader(hdr)\n--\n\nMsg_Header.unpack(hdr)."},
    {"_pack", mPackPrivate, METH_O, "_pack($self, body, /)\n--\n\nThe header for body, followed by body."},
    {"_packBody", mBasePackBody, METH_NOARGS, "_packBody($self, /)\n--\n\nThe body bytes; set by each subclass."},
    {"pack", mPack, METH_NOARGS, "pack($self, /)\n--\n\nThe whole message as bytes."},
    {"_unpackBody", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mBaseUnpackBody)),
     METH_CLASS | METH_FASTCALL | METH_KEYWORDS,
     "_unpackBody($type, /, hdr, body)\n--\n\nThe body's fields; set by each subclass."},
    {"unpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mUnpack)),
     METH_CLASS | METH_FASTCALL | METH_KEYWORDS,
     "unpack($type, /, hdr, body)\n--\n\nA message of this class from a header and body."},
    {"__reduce__", recordReduce, METH_NOARGS, kReduceDoc},
    {"__setstate__", recordSetState, METH_O, kSetStateDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The header fields live in slots of Msg_Base; each class adds slots for its own.
struct BaseObject {
    // The three slots are null until the constructor or unpack fills them; a class's own slots are
    // laid out by CPython behind this struct.
    PyObject_HEAD
    PyObject* headerVersion;
    PyObject* timestamp;
    PyObject* deviceName;
};

// Covers only the slots of this struct. The traverse function that CPython gives the catalogue
// classes visits the slots they add and then calls this one.
int baseTraverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = reinterpret_cast<BaseObject*>(self);
    Py_VISIT(o->headerVersion);
    Py_VISIT(o->timestamp);
    Py_VISIT(o->deviceName);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int baseClear(PyObject* self) {
    auto* o = reinterpret_cast<BaseObject*>(self);
    Py_CLEAR(o->headerVersion);
    Py_CLEAR(o->timestamp);
    Py_CLEAR(o->deviceName);
    return 0;
}

void baseDealloc(PyObject* self) {
    // Kept in a variable because the type is still needed after tp_free has released the object's
    // memory.
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    baseClear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMemberDef baseMembers[] = {
    {"headerVersion", T_OBJECT_EX, offsetof(BaseObject, headerVersion), 0, nullptr},
    {"timestamp", T_OBJECT_EX, offsetof(BaseObject, timestamp), 0, nullptr},
    {"deviceName", T_OBJECT_EX, offsetof(BaseObject, deviceName), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Unhashable like Msg_Header, for the same reason: equal field values can change during the
// object's life.
PyType_Slot baseSlots[] = {
    {Py_tp_doc, const_cast<char*>("Base of every message class.")},
    {Py_tp_init, reinterpret_cast<void*>(mInit)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_repr, reinterpret_cast<void*>(mRepr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(mCompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_dealloc, reinterpret_cast<void*>(baseDealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(baseTraverse)},
    {Py_tp_clear, reinterpret_cast<void*>(baseClear)},
    {Py_tp_members, baseMembers},
    {Py_tp_methods, baseMethods},
    {0, nullptr},
};

PyType_Spec baseSpec = {"TavikClient.Messages.Msg_Base", sizeof(BaseObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, baseSlots};

// The spec takes over the reference in byDefault; null means that the field has no default and
// must be given.
Field headerField(PyObject* name, PyObject* byDefault, Py_ssize_t offset, PyTypeObject& kind) {
    Field f;
    f.name = name;
    f.initName = name;
    f.byDefault = byDefault;
    f.offset = offset;
    f.annotation = reinterpret_cast<PyObject*>(&kind);
    return f;
}

// A timestamp is declared in whole seconds, but packing takes a fraction too and
// decoding gives the header's float: float covers both.
std::vector<Field> headerFields(PyObject* one, PyObject* zero, PyObject* device) {
    return {headerField(names.headerVersion, Ref::borrow(one).release(), offsetof(BaseObject, headerVersion), PyLong_Type),
            headerField(names.timestamp, Ref::borrow(zero).release(), offsetof(BaseObject, timestamp), PyFloat_Type),
            headerField(names.deviceName, device, offsetof(BaseObject, deviceName), PyUnicode_Type)};
}

// Offset of the slot a class declared for `name`.
Py_ssize_t slotOffset(PyTypeObject* cls, PyObject* name) {
    // Reads the class's own dictionary, so a field inherited from a base is not found here and the
    // caller must pass the class that declared it. Each name in __slots__ becomes a member
    // descriptor, which holds the offset.
    PyObject* d = PyDict_GetItem(cls->tp_dict, name);
    if (!d || Py_TYPE(d) != &PyMemberDescr_Type) raise(PyExc_SystemError, "field slot missing");
    return reinterpret_cast<PyMemberDescrObject*>(d)->d_member->offset;
}

// Gives an owned reference, or null for a field that has to be given.
PyObject* defaultOf(const protocol::FieldSpec& f) {
    switch (f.byDefault.kind) {
        case protocol::DefaultKind::Required: return nullptr;
        case protocol::DefaultKind::None: return Ref::borrow(Py_None).release();
        case protocol::DefaultKind::Integer: return check(PyLong_FromLongLong(f.byDefault.integer)).release();
        case protocol::DefaultKind::Text: return intern(f.byDefault.text);
    }
    return nullptr;
}

// An inherited hook is found as well and brings its HookInfo along, so the owner is the class that
// defined it and not cls.
HookInfo resolveHook(PyTypeObject* cls, PyObject* name, PyObject* baseHook) {
    HookInfo info;
    info.object = classLookup(cls, name);
    if (info.object == baseHook) {
        info.kind = HookInfo::Kind::BaseHook;
    } else if (auto it = hooks().find(info.object); it != hooks().end()) {
        info = it->second;
    }
    return info;
}

// Puts a hook of `cls` in its namespace.
void addHook(PyTypeObject* cls, PyMethodDef* def, HookInfo::Kind kind, bool classLevel) {
    Ref hook = check(classLevel ? PyDescr_NewClassMethod(cls, def) : PyDescr_NewMethod(cls, def));
    // Set as an attribute and not written into tp_dict, so that CPython also drops its cached
    // lookups for the class.
    check(PyObject_SetAttrString(reinterpret_cast<PyObject*>(cls), def->ml_name, hook.get()));
    // recordOf(cls) needs the class to be registered already, so addHook must come after
    // registerRecord.
    hooks()[hook.get()] = {hook.get(), kind, recordOf(cls)};
    hook.release();  // recognised by identity: never freed, see above
}

}  // namespace

void addMessageClasses(PyObject* module) {
    hookKwnames = check(Py_BuildValue("(OO)", names.hdr, names.body)).release();

    Ref base = check(PyType_FromSpec(&baseSpec));
    baseType = reinterpret_cast<PyTypeObject*>(base.get());
    Ref headerLength = check(PyLong_FromSize_t(protocol::kHeaderSize));
    check(PyObject_SetAttrString(base.get(), "headerLength", headerLength.get()));
    PyObject* dict = baseType->tp_dict;
    basePackBody = PyDict_GetItem(dict, names.packBody);
    baseUnpackBody = PyDict_GetItem(dict, names.unpackBody);
    basePack = PyDict_GetItem(dict, names.pack_);
    basePostInit = PyDict_GetItem(dict, names.postInit);
    // Held for good: the hooks are recognised by identity, so they must never be freed and reused.
    for (PyObject* o : {basePackBody, baseUnpackBody, basePack, basePostInit}) Py_XINCREF(o);

    Ref one = check(PyLong_FromLong(1));
    Ref zero = check(PyLong_FromLong(0));
    PyObject* none = intern("NONE");
    addKnownText(none);

    auto baseRecord = std::make_unique<RecordSpec>();
    baseRecord->fields = headerFields(one.get(), zero.get(), Ref::borrow(none).release());
    // Index 3 is behind the three header fields; Msg_Base has no fields of its own.
    baseRecord->ownFieldsStart = 3;
    baseRecord->pack = {basePackBody, HookInfo::Kind::BaseHook, nullptr};
    baseRecord->unpack = {baseUnpackBody, HookInfo::Kind::BaseHook, nullptr};
    registerRecord(baseType, baseRecord.get());
    addSignature(baseType, mInit);
    // Moving the unique_ptr leaves the spec at its address, so the pointer registered above stays
    // valid.
    specs().push_back(std::move(baseRecord));
    check(PyModule_AddObjectRef(module, "Msg_Base", base.get()));

    std::unordered_map<std::string_view, PyObject*> created;  // borrowed from the module
    Ref moduleName = check(PyUnicode_FromString("TavikClient.Messages"));
    for (const MessageSpec& row : protocol::catalogue()) {
        auto record = std::make_unique<RecordSpec>();
        RecordSpec* rec = record.get();
        // The spec points into the catalogue and copies nothing from it.
        rec->message = &row;
        // A row without a device name leaves this null, and deviceName then has no default in that
        // class.
        PyObject* device = row.deviceName ? intern(*row.deviceName) : nullptr;
        if (device) addKnownText(device);
        rec->fields = headerFields(one.get(), zero.get(), device);
        rec->ownFieldsStart = 3;
        for (const auto& f : row.fields) {
            Field field;
            field.name = intern(f.name);
            field.initName = field.name;
            field.byDefault = defaultOf(f);
            field.wire = &f;
            rec->fields.push_back(field);
        }
        // The handshake message alone takes its own fields by position too.
        if (row.id == protocol::MessageId::PROTOCOL_EXT)
            for (std::size_t i = rec->ownFieldsStart; i < rec->fields.size(); ++i) rec->positional.push_back(i);

        // at() throws for an unknown name, so the catalogue has to list a base class before the
        // classes derived from it.
        PyObject* baseClass = row.baseName == "Msg_Base" ? base.get() : created.at(row.baseName);
        Ref ns = check(PyDict_New());
        Ref qualname = check(PyUnicode_FromStringAndSize(row.className.data(), static_cast<Py_ssize_t>(row.className.size())));
        Ref typeString(intern(row.type));
        addKnownText(typeString.get());
        check(PyDict_SetItemString(ns.get(), "__module__", moduleName.get()));
        check(PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()));
        // This entry is what checkTypeIsSet finds and what unpack compares with the header.
        check(PyDict_SetItemString(ns.get(), "type", typeString.get()));
        Ref doc = check(PyUnicode_FromStringAndSize(row.doc.data(), static_cast<Py_ssize_t>(row.doc.size())));
        check(PyDict_SetItemString(ns.get(), "__doc__", doc.get()));
        // Fields in slots; a class directly below Msg_Base also takes other attributes, as records do.
        {
            // A row that declares no fields gets an empty __slots__ and uses the slots of its base
            // class.
            const bool direct = row.declaresFields();
            Ref slots = check(PyList_New(0));
            if (direct)
                for (const auto& f : row.fields) {
                    Ref n(intern(f.name));
                    check(PyList_Append(slots.get(), n.get()));
                }
            if (direct) {
                // Msg_Base has neither of these slots. They are added just where fields are
                // declared, because Python refuses a second __dict__ slot further down the
                // hierarchy.
                Ref dictSlot = check(PyUnicode_FromString("__dict__"));
                Ref weakSlot = check(PyUnicode_FromString("__weakref__"));
                check(PyList_Append(slots.get(), dictSlot.get()));
                check(PyList_Append(slots.get(), weakSlot.get()));
            }
            Ref slotTuple = check(PyList_AsTuple(slots.get()));
            check(PyDict_SetItemString(ns.get(), "__slots__", slotTuple.get()));
        }
        for (const auto& f : row.fields)
            if (f.kind == protocol::FieldKind::Enum && f.enumTable->owner == row.className) {
                Ref e(createEnumClass(*f.enumTable));
                check(PyDict_SetItemString(ns.get(), std::string(f.enumTable->name).c_str(), e.get()));
            }
        Ref bases = check(PyTuple_Pack(1, baseClass));
        Ref cls = check(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), qualname.get(),
                                                     bases.get(), ns.get(), nullptr));
        auto* clsType = reinterpret_cast<PyTypeObject*>(cls.get());
        // Set by hand on each class, because CPython does not inherit tp_vectorcall: a Python
        // subclass is built by the ordinary type call and reaches mInit from there.
        clsType->tp_vectorcall = constructVector;
        // The offsets are known only now, since CPython lays out the slots while it creates the
        // class.
        for (std::size_t i = rec->ownFieldsStart; i < rec->fields.size(); ++i) {
            PyTypeObject* owner = clsType;
            // Without slots of its own the class uses those of its direct base, which therefore
            // has to be the one that declares them.
            if (!row.declaresFields()) owner = reinterpret_cast<PyTypeObject*>(baseClass);
            rec->fields[i].offset = slotOffset(owner, rec->fields[i].name);
        }
        registerRecord(clsType, rec);
        if (row.ownPostInit) addHook(clsType, &postInitDef, HookInfo::Kind::PostInit, false);
        if (row.declaresFields()) {
            using protocol::Hook;
            using Kind = HookInfo::Kind;
            // For BaseHook nothing is added, so the lookup ends at the hook of the base class.
            if (row.encode != Hook::BaseHook) {
                const bool codec = row.encode == Hook::Codec;
                addHook(clsType, codec ? &encodeDef : &refuseEncodeDef, codec ? Kind::Codec : Kind::Refuses, false);
            }
            if (row.decode != Hook::BaseHook) {
                const bool codec = row.decode == Hook::Codec;
                // Class level, unlike the encoder: decoding starts without an object.
                addHook(clsType, codec ? &decodeDef : &refuseDecodeDef, codec ? Kind::Codec : Kind::Refuses, true);
            }
        }
        // Resolved after the hooks above are in place. mPack and mUnpack compare later lookups
        // with these objects, so a hook added after this point would look like an override.
        rec->pack = resolveHook(clsType, names.packBody, basePackBody);
        rec->unpack = resolveHook(clsType, names.unpackBody, baseUnpackBody);
        specs().push_back(std::move(record));
        check(PyModule_AddObjectRef(module, std::string(row.className).c_str(), cls.get()));
        // A borrowed pointer is enough, since the module now holds a reference; rows further on
        // use the entry as their base class.
        created[row.className] = cls.get();
    }
}

}  // namespace tavik::messages
