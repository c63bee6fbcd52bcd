#pragma once
// Constructor signatures of the record classes for inspect and help(), built
// from the same field tables that bind the arguments.

#include <Python.h>

namespace tavik::messages {

// Gives `type` and its subclasses a `__signature__` built on first use from
// their record spec, as long as a class still constructs through `init`; a
// subclass with a constructor of its own shows that one instead.
void addSignature(PyTypeObject* type, initproc init);

}  // namespace tavik::messages
