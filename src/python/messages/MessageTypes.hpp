#pragma once
// Msg_Base and the catalogue's message classes.

#include <Python.h>

namespace tavik::messages {

// Creates Msg_Base and every catalogue class, in declaration order, as
// attributes of `module`.
void addMessageClasses(PyObject* module);

}  // namespace tavik::messages
