#include "python/messages/PyUtil.hpp"

#include <cstdarg>
#include <new>

#include <pybind11/pybind11.h>

namespace tavik::messages {

// Null until initNames runs; the strong references stored there are not released here.
Names names{};
PyObject* structError = nullptr;

// Returns a new reference. Interning may replace o with an equal string that already exists, so
// the pointer must be read after that call.
PyObject* intern(std::string_view s) {
    PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw PyErrorSet();
    PyUnicode_InternInPlace(&o);
    return o;
}

void initNames() {
    names.type = intern("type");
    names.headerVersion = intern("headerVersion");
    names.timestamp = intern("timestamp");
    names.deviceName = intern("deviceName");
    names.bodyLength = intern("bodyLength");
    names.hdr = intern("hdr");
    names.body = intern("body");
    names.packBody = intern("_packBody");
    names.unpackBody = intern("_unpackBody");
    names.pack_ = intern("_pack");
    names.postInit = intern("__attrs_post_init__");
    names.emptyTuple = check(PyTuple_New(0)).release();
}

namespace {

// CPython's own decoder raises the native UnicodeDecodeError for the bytes the
// core refused; should it accept them, report the core's finding in that form.
void setTextDecodeError(const protocol::TextDecodeError& e) {
    const std::string& b = e.bytes();
    PyObject* text = PyUnicode_DecodeUTF8(b.data(), static_cast<Py_ssize_t>(b.size()), "strict");
    if (!text) return;
    Py_DECREF(text);
    PyObject* exc = PyUnicodeDecodeError_Create("utf-8", b.data(), static_cast<Py_ssize_t>(b.size()),
                                                static_cast<Py_ssize_t>(e.start()),
                                                static_cast<Py_ssize_t>(e.end()), e.reason().c_str());
    if (exc) {
        PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
        Py_DECREF(exc);
    }
}

// Without a message the exception gets empty args, which Python code can tell apart from one
// holding an empty string.
void setWithOptionalMessage(PyObject* type, const protocol::ProtocolError& e) {
    if (e.hasMessage())
        PyErr_SetString(type, e.what());
    else
        PyErr_SetNone(type);
}

}  // namespace

void setError(const protocol::ProtocolError& e) {
    using protocol::ErrorKind;
    switch (e.kind()) {
        case ErrorKind::Layout: setWithOptionalMessage(structError, e); return;
        case ErrorKind::Assertion: setWithOptionalMessage(PyExc_AssertionError, e); return;
        case ErrorKind::NotImplemented: setWithOptionalMessage(PyExc_NotImplementedError, e); return;
        case ErrorKind::EnumValue: setWithOptionalMessage(PyExc_ValueError, e); return;
        case ErrorKind::Construction: setWithOptionalMessage(PyExc_TypeError, e); return;
        case ErrorKind::TextDecode:
            // The kind alone does not prove the derived type. The fallback is UnicodeError because
            // UnicodeDecodeError cannot be built from a message only.
            if (auto* t = dynamic_cast<const protocol::TextDecodeError*>(&e)) {
                setTextDecodeError(*t);
                return;
            }
            setWithOptionalMessage(PyExc_UnicodeError, e);
            return;
    }
    PyErr_SetString(PyExc_RuntimeError, e.what());
}

void setErrorFromCurrent() {
    try {
        throw;
    } catch (const PyErrorSet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const protocol::ProtocolError& e) {
        setError(e);
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        aio::passForcedUnwind();
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PyErrorSet();
}

void raiseNoMessage(PyObject* type) {
    PyErr_SetNone(type);
    throw PyErrorSet();
}

void raiseTypeError(const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(PyExc_TypeError, format, va);
    va_end(va);
    throw PyErrorSet();
}

// The view points into the UTF-8 buffer cached by the str, so it is valid only while o is alive. A
// lone surrogate such as U+D800 cannot be encoded and ends in PyErrorSet.
std::string_view utf8Of(PyObject* o, const char* what) {
    if (!PyUnicode_Check(o)) {
        PyErr_Format(structError, "%s must be a str, not %.200s", what, Py_TYPE(o)->tp_name);
        throw PyErrorSet();
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw PyErrorSet();
    return {s, static_cast<std::size_t>(n)};
}

// Heap types store their bare name; static ones may have a dotted tp_name, so
// "collections.OrderedDict" gives "OrderedDict" and "int" stays whole.
std::string typeName(PyTypeObject* t) {
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        PyObject* n = reinterpret_cast<PyHeapTypeObject*>(t)->ht_name;
        Py_ssize_t len = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(n, &len)) return {s, static_cast<std::size_t>(len)};
        // Drops the encoding error so that the fallback to tp_name does not return with an
        // exception pending.
        PyErr_Clear();
    }
    std::string_view full = t->tp_name;
    auto dot = full.rfind('.');
    return std::string(dot == std::string_view::npos ? full : full.substr(dot + 1));
}

}  // namespace tavik::messages
