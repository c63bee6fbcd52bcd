#pragma once
// Conversion between Python field values and the core's field values, at the
// edge of the body codec: Python objects in for encoding, Python objects out
// of decoding.

#include <Python.h>

#include "protocol/Catalogue.hpp"
#include "protocol/Value.hpp"

namespace tavik::messages {

// A value of the wrong kind, or one that does not fit, raises struct.error.
protocol::Value toValue(const protocol::FieldSpec& field, PyObject* o);
// New reference: triples and quadruples become tuples, lists stay lists.
PyObject* fromValue(const protocol::FieldSpec& field, protocol::Value&& v);

}  // namespace tavik::messages
