#pragma once
// Small helpers for the raw CPython parts of the module: owned references,
// interned names and the one place where core errors become Python exceptions.

#include <Python.h>

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "aio/ForcedUnwind.hpp"
#include "protocol/Errors.hpp"

namespace tavik::messages {

// Thrown when a CPython call has already set the Python error indicator.
struct PyErrorSet : std::exception {
    const char* what() const noexcept override { return "Python error set"; }
};

// Owned reference; released on destruction.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject* o) noexcept : p_(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* o = p_;
        p_ = nullptr;
        return o;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Result of a CPython call that returns a new reference or NULL on error.
inline Ref check(PyObject* o) {
    if (!o) throw PyErrorSet();
    return Ref(o);
}
inline void check(int status) {
    if (status < 0) throw PyErrorSet();
}

// Names used on every call, interned once at import.
struct Names {
    PyObject* type;
    PyObject* headerVersion;
    PyObject* timestamp;
    PyObject* deviceName;
    PyObject* bodyLength;
    PyObject* hdr;
    PyObject* body;
    PyObject* packBody;    // "_packBody"
    PyObject* unpackBody;  // "_unpackBody"
    PyObject* pack_;       // "_pack"
    PyObject* postInit;    // "__attrs_post_init__"
    PyObject* emptyTuple;
};
extern Names names;
void initNames();

PyObject* intern(std::string_view s);  // new reference, interned

// struct.error, looked up at import.
extern PyObject* structError;

// Sets the Python exception that matches a core failure.
void setError(const protocol::ProtocolError& e);
// Sets the Python exception for whatever is being handled in a catch block.
void setErrorFromCurrent();

// Runs `f` (returning a new reference) and turns any C++ failure into a Python
// exception and a NULL result, for functions called from CPython.
template <class F>
PyObject* guarded(F&& f) {
    try {
        return f();
    } catch (...) {
        aio::passForcedUnwind();
        setErrorFromCurrent();
        return nullptr;
    }
}

template <class F>
int guardedInt(F&& f) {
    try {
        return f();
    } catch (...) {
        aio::passForcedUnwind();
        setErrorFromCurrent();
        return -1;
    }
}

[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raiseNoMessage(PyObject* type);
[[noreturn]] void raiseTypeError(const char* format, ...);

// UTF-8 of a str, without copying; struct.error naming `what` for a non-str.
std::string_view utf8Of(PyObject* o, const char* what);

// The bytes of any bytes-like object, without copying.
class BytesView {
public:
    explicit BytesView(PyObject* o) {
        if (PyBytes_Check(o)) {
            data_ = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
            size_ = static_cast<std::size_t>(PyBytes_GET_SIZE(o));
            return;
        }
        if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) < 0) throw PyErrorSet();
        held_ = true;
        data_ = static_cast<const std::uint8_t*>(view_.buf);
        size_ = static_cast<std::size_t>(view_.len);
    }
    BytesView(const BytesView&) = delete;
    BytesView& operator=(const BytesView&) = delete;
    ~BytesView() {
        if (held_) PyBuffer_Release(&view_);
    }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

private:
    Py_buffer view_{};
    bool held_ = false;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Attribute of a class found along its MRO without invoking descriptors
// (borrowed, may be NULL).
inline PyObject* classLookup(PyTypeObject* t, PyObject* name) noexcept { return _PyType_Lookup(t, name); }

// The type's own short name as a std::string.
std::string typeName(PyTypeObject* t);

}  // namespace tavik::messages
