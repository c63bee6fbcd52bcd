/*
 * Converts single message fields between Python objects and the core's Value variant. On the way
 * in, toValue picks a converter by the field's kind; on the way out, fromValue goes by the type
 * the variant holds. A failed conversion sets a Python exception and then throws PyErrorSet, so a
 * caller must catch that before it returns to the interpreter. All of it uses the Python C API and
 * needs the GIL held.
 */
#include "python/messages/Values.hpp"

#include <string>

#include "python/messages/EnumClasses.hpp"
#include "python/messages/PyUtil.hpp"
#include "python/messages/RobotRegsType.hpp"

namespace tavik::messages {

namespace {

using protocol::FieldKind;
using protocol::FieldSpec;
using protocol::Value;

// Never returns, which is why callers go straight on without a return statement after it. The type
// name is cut at 200 characters.
[[noreturn]] void wrongKind(const FieldSpec& f, const char* expected, PyObject* o) {
    PyErr_Format(structError, "field %s: required argument is not %s (got %.200s)", std::string(f.name).c_str(),
                 expected, Py_TYPE(o)->tp_name);
    throw PyErrorSet();
}

// Integers as Python's struct takes them: anything with __index__, never a float.
Value integerValue(const FieldSpec& f, PyObject* o) {
    // Keeps the result of __index__ alive until the function ends, because o is pointed at it
    // below.
    Ref index;
    if (!PyLong_Check(o)) {
        if (!PyIndex_Check(o)) wrongKind(f, "an integer", o);
        index = check(PyNumber_Index(o));
        o = index.get();
    }
    // The signed range is tried first and the unsigned one only for values above it. So 5 becomes
    // an int64, 2**63 a uint64, and both 2**64 and -2**63 - 1 end in the error at the bottom.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
        // -1 is a legal value as well as the error marker, so only a pending exception tells them
        // apart.
        if (v == -1 && PyErr_Occurred()) throw PyErrorSet();
        return std::int64_t{v};
    }
    if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(o);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return std::uint64_t{u};
        // The failed unsigned conversion left its own exception pending; it has to go before repr
        // runs more Python code.
        PyErr_Clear();
    }
    Ref shown = check(PyObject_Repr(o));
    PyErr_Format(structError, "field %s: value %U does not fit its wire field", std::string(f.name).c_str(), shown.get());
    throw PyErrorSet();
}

double floatOf(const FieldSpec& f, PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    // Turns away only objects whose type has no number support at all. A str gets past this test,
    // since its type implements the % operator, and is caught as a TypeError below.
    if (!PyFloat_Check(o) && !PyLong_Check(o) && !PyIndex_Check(o) && !Py_TYPE(o)->tp_as_number)
        wrongKind(f, "a float", o);
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        // An int such as 10**400 is too large for a double and is reported as struct.error.
        // Exceptions other than OverflowError and TypeError, raised by an object's own __float__
        // for instance, pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            Ref shown = check(PyObject_Repr(o));
            PyErr_Format(structError, "field %s: value %U does not fit a float", std::string(f.name).c_str(), shown.get());
            throw PyErrorSet();
        }
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            wrongKind(f, "a float", o);
        }
        throw PyErrorSet();
    }
    return d;
}

std::string textOf(const FieldSpec& f, PyObject* o) {
    if (!PyUnicode_Check(o)) wrongKind(f, "a str", o);
    Py_ssize_t n = 0;
    // The explicit length keeps embedded NUL characters. A str with lone surrogates has no UTF-8
    // form and leaves here with Python's own encoding error.
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw PyErrorSet();
    return {s, static_cast<std::size_t>(n)};
}

// Any iterable: tuples, lists, arrays alike; each item converted by `item`. The
// items are those of a tuple of our own: an item's __float__ or __index__ may change
// the caller's list while it runs.
template <class List, class Item>
List listOf(const FieldSpec& f, PyObject* o, const char* expected, Item item) {
    // Both are iterable, so without this test "abc" would be taken as a list of three one-letter
    // texts.
    if (PyUnicode_Check(o) || PyBytes_Check(o)) wrongKind(f, expected, o);
    Ref seq(PySequence_Tuple(o));
    if (!seq) {
        // Only a TypeError is read as "not iterable"; anything else raised while iterating reaches
        // the caller as it is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet();
        PyErr_Clear();
        wrongKind(f, expected, o);
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
    List out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(item(f, PyTuple_GET_ITEM(seq.get(), i)));
    return out;
}

protocol::FloatList floatsOf(const FieldSpec& f, PyObject* o) {
    return listOf<protocol::FloatList>(f, o, "a sequence of numbers", floatOf);
}

protocol::TextList textsOf(const FieldSpec& f, PyObject* o) {
    return listOf<protocol::TextList>(f, o, "a sequence of str", textOf);
}

// SET_ITEM takes over the reference, hence the release(). If a float cannot be created halfway,
// the unfilled slots are still null and the tuple can be freed normally.
Ref floatTuple(const protocol::FloatList& v) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(v[i])).release());
    return t;
}

Ref floatList(const protocol::FloatList& v) {
    Ref l = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(v[i])).release());
    return l;
}

// Texts from the core are valid UTF-8 already; CPython still decodes them itself.
Ref text(const std::string& s) {
    return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

}  // namespace

// Each case returns or throws. Enum and register fields try their own Python class first and then
// fall back to the plain text or integer form.
Value toValue(const FieldSpec& f, PyObject* o) {
    switch (f.kind) {
        case FieldKind::Integer: return integerValue(f, o);
        case FieldKind::Float: return floatOf(f, o);
        case FieldKind::Bool: {
            // A flag byte takes any object's truth value, as struct's '?' does.
            const int t = PyObject_IsTrue(o);
            if (t < 0) throw PyErrorSet();
            return t != 0;
        }
        case FieldKind::Text: return textOf(f, o);
        case FieldKind::OptionalText:
            // None travels as monostate, which fromValue turns back into None.
            if (o == Py_None) return std::monostate{};
            return textOf(f, o);
        case FieldKind::FloatTriple:
        case FieldKind::FloatQuad:
        case FieldKind::FloatList: return floatsOf(f, o);
        case FieldKind::TextList: return textsOf(f, o);
        case FieldKind::Enum: {
            protocol::EnumValue ev;
            if (enumValueOf(o, f.enumTable, ev)) return ev;
            // A field without an enum table, or with one not marked as text valued, falls through
            // to the integer form.
            if (f.enumTable && f.enumTable->textValued) return textOf(f, o);
            return integerValue(f, o);
        }
        case FieldKind::StatusRegister: {
            std::uint64_t reg = 0;
            if (robotRegsValue(o, reg)) return protocol::RobotRegs(reg);
            return integerValue(f, o);
        }
    }
    wrongKind(f, "a value of its kind", o);
}

// The tests below compare exact types, so a bool is not mistaken for an integer. A failing check
// throws rather than returning null.
PyObject* fromValue(const FieldSpec& f, Value&& v) {
    return std::visit(
        [&](auto&& x) -> PyObject* {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                Py_RETURN_NONE;
            } else if constexpr (std::is_same_v<T, bool>) {
                return PyBool_FromLong(x);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return check(PyLong_FromLongLong(x)).release();
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                return check(PyLong_FromUnsignedLongLong(x)).release();
            } else if constexpr (std::is_same_v<T, double>) {
                return check(PyFloat_FromDouble(x)).release();
            } else if constexpr (std::is_same_v<T, std::string>) {
                return text(x).release();
            } else if constexpr (std::is_same_v<T, protocol::TextList>) {
                Ref l = check(PyList_New(static_cast<Py_ssize_t>(x.size())));
                for (std::size_t i = 0; i < x.size(); ++i)
                    PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), text(x[i]).release());
                return l.release();
            } else if constexpr (std::is_same_v<T, protocol::FloatList>) {
                // The one place where the field's kind matters on the way out: triples and
                // quadruples share the FloatList type, and only the kind tells them from real
                // lists.
                return (f.kind == FieldKind::FloatList ? floatList(x) : floatTuple(x)).release();
            } else if constexpr (std::is_same_v<T, protocol::EnumValue>) {
                return Ref::borrow(enumMember(x)).release();
            } else {
                // A new alternative added to Value stops compilation here until it gets a branch
                // of its own.
                static_assert(std::is_same_v<T, protocol::RobotRegs>);
                return newRobotRegs(x.statusReg());
            }
        },
        std::move(v));
}

}  // namespace tavik::messages
