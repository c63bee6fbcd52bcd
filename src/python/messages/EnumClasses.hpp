#pragma once
// The identification enumerations as real enum.Enum classes, built from the
// core's tables, with their members cached for the decoders.

#include <Python.h>

#include "protocol/Enums.hpp"
#include "protocol/Value.hpp"

namespace tavik::messages {

// Creates the Enum class of `table` (qualified by its owner class) and caches
// its members; returns a new reference.
PyObject* createEnumClass(const protocol::EnumTable& table);
// The Enum class of `table`, once created (borrowed).
PyObject* enumClass(const protocol::EnumTable& table);
// Member of the table's member at `index` (an alias gives its canonical member). Borrowed.
PyObject* enumMember(const protocol::EnumValue& v);
// If `o` is one of our members, fills `out` and returns true.
bool enumValueOf(PyObject* o, const protocol::EnumTable* table, protocol::EnumValue& out);

}  // namespace tavik::messages
