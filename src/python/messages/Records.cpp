#include "python/messages/Records.hpp"

#include <string>
#include <unordered_map>

namespace tavik::messages {

namespace {

// Built on first use, so registration doesn't depend on the order in which static objects are
// initialised. The entries hold no references: both type and spec must outlive their use here.
std::unordered_map<PyTypeObject*, RecordSpec*>& registry() {
    static std::unordered_map<PyTypeObject*, RecordSpec*> r;
    return r;
}

// The offset counts bytes from the start of the object, hence the char* step. Returning a
// reference lets setField replace the pointer in place.
PyObject*& slotAt(PyObject* self, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
}

std::string nameList(const std::vector<PyObject*>& names) {
    // 'a' / 'a' and 'b' / 'a', 'b', and 'c', as Python words it
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() > 2 ? (i + 1 == names.size() ? ", and " : ", ") : " and ";
        out += '\'';
        out += PyUnicode_AsUTF8(names[i]);
        out += '\'';
    }
    return out;
}

Py_ssize_t fieldIndex(const RecordSpec& spec, PyObject* key) {
    const std::size_t n = spec.fields.size();
    // Identity first: initName is interned, as keyword names written in Python source are, so the
    // usual call ends here without comparing text.
    for (std::size_t i = 0; i < n; ++i)
        if (spec.fields[i].initName == key) return static_cast<Py_ssize_t>(i);
    // Keys from a ** dict may be equal but distinct strings, or no strings at all.
    // PyUnicode_Compare needs two str objects, so the others leave with -1 here and bindKeyword
    // tells the two failures apart.
    if (!PyUnicode_Check(key)) return -1;
    for (std::size_t i = 0; i < n; ++i)
        if (PyUnicode_Compare(spec.fields[i].initName, key) == 0) return static_cast<Py_ssize_t>(i);
    return -1;
}

}  // namespace

// The spec is kept by pointer, not copied. Registering a type again replaces its entry.
void registerRecord(PyTypeObject* type, RecordSpec* spec) {
    spec->type = type;
    registry()[type] = spec;
}

const RecordSpec* recordOf(PyTypeObject* type) noexcept {
    auto& r = registry();
    if (auto it = r.find(type); it != r.end()) return it->second;
    // A Python subclass: the nearest class of ours along its MRO.
    PyObject* mro = type->tp_mro;
    // tp_mro is NULL for a type that hasn't been readied.
    if (!mro) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    // Entry 0 is normally the type itself, which the lookup above has already tried. The first hit
    // wins, so the nearest registered base supplies the spec.
    for (Py_ssize_t i = 1; i < n; ++i)
        if (auto it = r.find(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))); it != r.end())
            return it->second;
    return nullptr;
}

const RecordSpec& requireRecord(PyTypeObject* type) {
    if (const RecordSpec* s = recordOf(type)) return *s;
    raise(PyExc_TypeError, "not a record class of TavikClient.Messages: " + typeName(type));
}

// Tests only that the object offers the buffer protocol. No buffer is acquired, so taking a view
// later can still fail.
void requireBytesLike(PyObject* o, const char* fn, const char* arg) {
    if (PyObject_CheckBuffer(o)) return;
    raiseTypeError("%s() argument '%s' must be a bytes-like object, not %s", fn, arg, typeName(Py_TYPE(o)).c_str());
}

// An empty slot raises AttributeError, like a missing instance attribute. The result is an owned
// reference, so the value survives if the field is replaced while the caller still uses it.
Ref getField(const Field& f, PyObject* self) {
    if (f.offset > 0) {
        PyObject* v = slotAt(self, f.offset);
        if (!v) {
            PyErr_SetObject(PyExc_AttributeError, f.name);
            throw PyErrorSet();
        }
        return Ref::borrow(v);
    }
    return check(PyObject_GetAttr(self, f.name));
}

void setField(const Field& f, PyObject* self, PyObject* value) {
    if (f.offset > 0) {
        PyObject*& slot = slotAt(self, f.offset);
        Py_INCREF(value);
        // The new value is owned and in place before the old one is released, because dropping a
        // last reference can run Python code that reads this same field.
        PyObject* old = slot;
        slot = value;
        Py_XDECREF(old);
        return;
    }
    check(PyObject_SetAttr(self, f.name, value));
}

namespace {

// Both counts include self. With four positional fields, two of them with defaults, most is 5 and
// the text says "from 3 to 5"; six values passed are then reported as 7 given.
[[noreturn]] void tooManyPositional(const RecordSpec& spec, PyTypeObject* type, Py_ssize_t nargs) {
    std::size_t withDefault = 0;
    for (std::size_t i : spec.positional)
        if (spec.fields[i].byDefault) ++withDefault;
    const std::size_t most = spec.positional.size() + 1;  // self included, as Python counts
    std::string takes = withDefault ? "from " + std::to_string(most - withDefault) + " to " + std::to_string(most) +
                                          " positional arguments"
                                    : std::to_string(most) + (most == 1 ? " positional argument" : " positional arguments");
    raiseTypeError("%s.__init__() takes %s but %zd %s given", typeName(type).c_str(), takes.c_str(), nargs + 1,
                   nargs + 1 == 1 ? "was" : "were");
}

void bindKeyword(const RecordSpec& spec, PyTypeObject* type, PyObject* key, PyObject* value, PyObject** values) {
    const Py_ssize_t i = fieldIndex(spec, key);
    if (i < 0) {
        if (!PyUnicode_Check(key)) raiseTypeError("%s.__init__() keywords must be strings", typeName(type).c_str());
        raiseTypeError("%s.__init__() got an unexpected keyword argument '%U'", typeName(type).c_str(), key);
    }
    // A filled entry means that a positional argument or an earlier keyword already gave this
    // field. Keywords must therefore be bound before applyDefaults, or a default would look like a
    // duplicate.
    if (values[i]) raiseTypeError("%s.__init__() got multiple values for argument '%U'", typeName(type).c_str(), key);
    values[i] = value;
}

[[noreturn]] void reportMissing(const RecordSpec& spec, PyTypeObject* type, PyObject* const* values) {
    // Python reports the missing positional parameters first, then the keyword-only ones.
    const std::size_t n = spec.fields.size();
    std::vector<bool> isPositional(n, false);
    for (std::size_t i : spec.positional) isPositional[i] = true;
    // The first group with a gap raises, so a call that lacks both kinds hears only of the
    // positional ones.
    for (int pass = 0; pass < 2; ++pass) {
        const bool positionalPass = pass == 0;
        std::vector<PyObject*> missing;
        for (std::size_t i = 0; i < n; ++i)
            if (isPositional[i] == positionalPass && !values[i] && !spec.fields[i].byDefault)
                missing.push_back(spec.fields[i].initName);
        if (!missing.empty())
            raiseTypeError("%s.__init__() missing %zu required %s argument%s: %s", typeName(type).c_str(), missing.size(),
                           positionalPass ? "positional" : "keyword-only", missing.size() == 1 ? "" : "s",
                           nameList(missing).c_str());
    }
    // Reached only if no required field is missing; applyDefaults calls this function after
    // finding one that is.
    raise(PyExc_SystemError, "no missing argument");
}

void bindPositional(const RecordSpec& spec, PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs,
                    PyObject** values) {
    const std::size_t n = spec.fields.size();
    // The array arrives uninitialised, and the later steps read NULL as "not given", so it is
    // cleared before anything else.
    for (std::size_t i = 0; i < n; ++i) values[i] = nullptr;
    if (nargs > static_cast<Py_ssize_t>(spec.positional.size())) tooManyPositional(spec, type, nargs);
    // Maps an argument's rank to its field index: with positional {2, 0}, the first argument goes
    // to values[2]. The count check above keeps this lookup in range.
    for (Py_ssize_t i = 0; i < nargs; ++i) values[spec.positional[static_cast<std::size_t>(i)]] = args[i];
}

// Stops at the first required field without a value, but reportMissing scans them all again, so
// the message names each one in its group. A default is passed on as the same object, not copied,
// so records built with it share it.
void applyDefaults(const RecordSpec& spec, PyTypeObject* type, PyObject** values) {
    const std::size_t n = spec.fields.size();
    for (std::size_t i = 0; i < n; ++i)
        if (!values[i]) {
            if (!spec.fields[i].byDefault) reportMissing(spec, type, values);
            values[i] = spec.fields[i].byDefault;
        }
}

}  // namespace

// values needs room for one pointer per field. args and kwargs may be NULL, meaning none were
// given; they own the bound objects, so they must stay alive until storeFields has run.
void bindArguments(const RecordSpec& spec, PyTypeObject* type, PyObject* args, PyObject* kwargs,
                   PyObject** values) {
    bindPositional(spec, type, args ? &PyTuple_GET_ITEM(args, 0) : nullptr, args ? PyTuple_GET_SIZE(args) : 0, values);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) bindKeyword(spec, type, key, value, values);
    }
    applyDefaults(spec, type, values);
}

void bindVectorArguments(const RecordSpec& spec, PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, PyObject** values) {
    bindPositional(spec, type, args, nargs, values);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Keyword values follow the positional ones in args: with nargs 2, the value for kwnames[0] is
    // args[2].
    for (Py_ssize_t i = 0; i < nkw; ++i) bindKeyword(spec, type, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], values);
    applyDefaults(spec, type, values);
}

void storeFields(const RecordSpec& spec, PyObject* self, PyObject* const* values) {
    // Each setting releases the field's old value (a second __init__), whose __del__ may
    // drop the caller's references to the values still to be stored: they are held first.
    const std::size_t n = spec.fields.size();
    Ref held[kMaxFields];
    for (std::size_t i = 0; i < n; ++i) held[i] = Ref::borrow(values[i]);
    for (std::size_t i = 0; i < n; ++i) setField(spec.fields[i], self, held[i].get());
}

PyObject* recordRepr(const RecordSpec& spec, PyObject* self) {
    const int entered = Py_ReprEnter(self);
    if (entered < 0) throw PyErrorSet();
    // Positive means this object is already being printed further up the stack, through a field
    // that leads back to it; the dots end the recursion.
    if (entered > 0) return PyUnicode_FromString("...");
    // Runs on a throw as well. Otherwise a failed repr would leave the object marked as in
    // progress, and later ones would print only dots.
    struct Leave {
        PyObject* o;
        ~Leave() { Py_ReprLeave(o); }
    } leave{self};

    const std::size_t n = spec.fields.size();
    Ref parts = check(PyList_New(0));
    for (std::size_t i = 0; i < n; ++i) {
        Ref value = getField(spec.fields[i], self);
        Ref shown = check(PyObject_Repr(value.get()));
        Ref part = check(PyUnicode_FromFormat("%U=%U", spec.fields[i].name, shown.get()));
        check(PyList_Append(parts.get(), part.get()));
    }
    Ref sep = check(PyUnicode_FromString(", "));
    Ref joined = check(PyUnicode_Join(sep.get(), parts.get()));
    const std::string name = typeName(Py_TYPE(self));
    return PyUnicode_FromFormat("%s(%U)", name.c_str(), joined.get());
}

PyObject* recordCompare(const RecordSpec& spec, PyObject* a, PyObject* b, int op) {
    // The types must match exactly, so a subclass object is never compared by fields with one of
    // its base class.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
    const auto n = static_cast<Py_ssize_t>(spec.fields.size());
    Ref ta = check(PyTuple_New(n));
    Ref tb = check(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PyTuple_SET_ITEM takes over the reference, hence release(). If a field throws midway,
        // the entries still NULL do no harm when the tuples are freed.
        PyTuple_SET_ITEM(ta.get(), i, getField(spec.fields[static_cast<std::size_t>(i)], a).release());
        PyTuple_SET_ITEM(tb.get(), i, getField(spec.fields[static_cast<std::size_t>(i)], b).release());
    }
    // Tuple comparison counts identical items as equal without calling ==, so two records that
    // share one NaN object can be equal.
    return PyObject_RichCompare(ta.get(), tb.get(), op);
}

PyObject* recordReduce(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const RecordSpec& spec = requireRecord(Py_TYPE(self));
        Ref state = check(PyDict_New());
        for (const Field& f : spec.fields) {
            PyObject* v = f.offset > 0 ? *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + f.offset) : nullptr;
            // An empty slot goes on to ordinary attribute lookup, and only an AttributeError there
            // counts as unset; other errors end the pickling.
            Ref owned = v ? Ref::borrow(v) : Ref(PyObject_GetAttr(self, f.name));
            if (!owned) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet();
                PyErr_Clear();  // an unset field stays unset
                continue;
            }
            check(PyDict_SetItem(state.get(), f.name, owned.get()));
        }
        // Nonzero when instances have a __dict__. It is merged after the fields, so its value wins
        // where a key occurs in both.
        if (Py_TYPE(self)->tp_dictoffset != 0) {
            Ref dict(PyObject_GenericGetDict(self, nullptr));
            if (!dict) throw PyErrorSet();
            check(PyDict_Update(state.get(), dict.get()));
        }
        // Looked up once and then held for the life of the process.
        static PyObject* newobj = nullptr;
        if (!newobj) {
            Ref copyreg = check(PyImport_ImportModule("copyreg"));
            newobj = check(PyObject_GetAttrString(copyreg.get(), "__newobj__")).release();
        }
        return Py_BuildValue("(O(O)O)", newobj, reinterpret_cast<PyObject*>(Py_TYPE(self)), state.get());
    });
}

PyObject* recordSetState(PyObject* self, PyObject* state) {
    return guarded([&]() -> PyObject* {
        if (!PyDict_Check(state)) raiseTypeError("state must be a dict, not %.200s", Py_TYPE(state)->tp_name);
        // A snapshot of the pairs: setting a field may run code that changes the state.
        Ref pairs = check(PyDict_Items(state));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
            PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
            // Goes through normal attribute setting, so slots, instance attributes and a
            // subclass's own setters all work. A failure leaves the earlier attributes set.
            check(PyObject_SetAttr(self, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)));
        }
        Py_RETURN_NONE;
    });
}

}  // namespace tavik::messages
