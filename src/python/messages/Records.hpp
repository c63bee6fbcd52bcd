#pragma once
// Declarative record classes implemented in C: a table of fields (names,
// defaults, which may be given by position) drives construction, the record
// form and field-by-field equality of Msg_Header, RobotRegs and every message
// class, including Python subclasses of them.

#include <Python.h>

#include <cstddef>
#include <vector>

#include "protocol/Catalogue.hpp"
#include "python/messages/PyUtil.hpp"

namespace tavik::messages {

struct Field {
    PyObject* name = nullptr;       // attribute name, interned
    PyObject* initName = nullptr;   // constructor keyword, interned
    PyObject* byDefault = nullptr;  // owned; NULL when the field is required
    const protocol::FieldSpec* wire = nullptr;  // body field; NULL for header fields
    Py_ssize_t offset = 0;          // > 0: object slot at that offset; 0: instance attribute
    PyObject* annotation = nullptr;  // declared kind of a header field (borrowed); body fields take theirs from `wire`
};

struct RecordSpec;

// How a message class answers one direction: which object its hook name
// resolves to on the class, and what that object does when it is ours.
struct HookInfo {
    enum class Kind { Foreign, Codec, Refuses, BaseHook, PostInit };
    PyObject* object = nullptr;  // borrowed; the class keeps it alive
    Kind kind = Kind::Foreign;
    const RecordSpec* owner = nullptr;  // the class whose hook it is (its codec runs)
};

struct RecordSpec {
    PyTypeObject* type = nullptr;          // the class it describes (set on registration)
    std::vector<Field> fields;             // field order: header fields first for messages
    std::vector<std::size_t> positional;   // fields also accepted by position, in order
    // Message classes only.
    const protocol::MessageSpec* message = nullptr;
    std::size_t ownFieldsStart = 0;        // index of the first body field
    HookInfo pack;
    HookInfo unpack;
    mutable PyObject* signature = nullptr;  // its constructor's inspect.Signature, built on first use
};

inline constexpr std::size_t kMaxFields = 16;

// Registers the spec of a class we created; Python subclasses find it along their MRO.
void registerRecord(PyTypeObject* type, RecordSpec* spec);
const RecordSpec* recordOf(PyTypeObject* type) noexcept;
const RecordSpec& requireRecord(PyTypeObject* type);

// TypeError naming the argument unless `o` is a bytes-like object.
void requireBytesLike(PyObject* o, const char* fn, const char* arg);

// Field access by the field's storage kind.
Ref getField(const Field& f, PyObject* self);
void setField(const Field& f, PyObject* self, PyObject* value);

// Binds constructor arguments to the fields; `values` receives borrowed
// references in field order. Raises TypeError as Python's own argument
// binding would.
void bindArguments(const RecordSpec& spec, PyTypeObject* type, PyObject* args, PyObject* kwargs,
                   PyObject** values);
// The same for a vectorcall: positional values, then the values of `kwnames`.
void bindVectorArguments(const RecordSpec& spec, PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, PyObject** values);
// Stores bound values on the object.
void storeFields(const RecordSpec& spec, PyObject* self, PyObject* const* values);

// "Name(field=repr, ...)", built from Python's repr of each value.
PyObject* recordRepr(const RecordSpec& spec, PyObject* self);
// == and != over the field tuples of two objects of the same class.
PyObject* recordCompare(const RecordSpec& spec, PyObject* a, PyObject* b, int op);

// Pickling and copying: (copyreg.__newobj__, (cls,), {field: value, ...}),
// with the object's other attributes in the state too; the state is set back
// attribute by attribute.
PyObject* recordReduce(PyObject* self, PyObject*);
PyObject* recordSetState(PyObject* self, PyObject* state);
inline constexpr const char* kReduceDoc = "__reduce__($self, /)\n--\n\nHelper for pickle and copy.";
inline constexpr const char* kSetStateDoc = "__setstate__($self, state, /)\n--\n\nSets back the attributes of a pickled state.";

}  // namespace tavik::messages
