#pragma once
// Msg_Header: the decoded 58-byte header as a plain record of five fields.

#include <Python.h>

#include "protocol/Header.hpp"

namespace tavik::messages {

PyObject* createHeaderType();  // new reference
extern PyTypeObject* headerType;

// The one argument `hdr` of a vectorcall, by position or by name (borrowed).
PyObject* headerArgument(const char* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// TypeError unless `hdr` is a Msg_Header (or of a subclass).
void requireHeader(PyObject* hdr, const char* fn);

// A Msg_Header (or an object of the subclass `cls`) from the header bytes.
PyObject* unpackHeaderBytes(PyTypeObject* cls, PyObject* bytes);

// Text of a decoded type or device name; catalogue type strings and the
// usual device names come back as the very objects the classes hold.
PyObject* headerText(const std::string& s);
// Registers a text for headerText to hand out.
void addKnownText(PyObject* interned);

// Field values of a header-like object, fast for exact Msg_Header objects; owned,
// held in `keep` (comparing them runs Python code, which may replace the fields).
struct HeaderView {
    PyObject* type;
    PyObject* headerVersion;
    PyObject* timestamp;
    PyObject* deviceName;
};
HeaderView viewHeader(PyObject* hdr, PyObject** keep);

}  // namespace tavik::messages
