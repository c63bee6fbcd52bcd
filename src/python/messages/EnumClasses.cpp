/*
 * Turns the protocol's enumeration tables into Python Enum classes and translates between table
 * positions and member objects. createEnumClass has to run first for a table: it adds the entry to
 * a process-wide cache that the lookups read. Tables are matched by address and members by object
 * identity.
 */
#include "python/messages/EnumClasses.hpp"

#include <string>
#include <vector>

#include "python/messages/PyUtil.hpp"

namespace tavik::messages {

namespace {

struct CachedEnum {
    const protocol::EnumTable* table;
    PyObject* cls;                  // owned
    // One entry per table row, so an alias repeats the object of its canonical member.
    std::vector<PyObject*> members;  // owned, by table index
};

std::vector<CachedEnum>& cache() {
    // The entries hold raw pointers and have no destructor, so no reference is dropped at process
    // exit, when the interpreter may be gone.
    static std::vector<CachedEnum> c;
    return c;
}

const CachedEnum* find(const protocol::EnumTable* t) noexcept {
    for (const auto& e : cache())
        if (e.table == t) return &e;
    return nullptr;
}

}  // namespace

PyObject* createEnumClass(const protocol::EnumTable& table) {
    Ref enumModule = check(PyImport_ImportModule("enum"));
    Ref enumType = check(PyObject_GetAttrString(enumModule.get(), "Enum"));

    // Aliases go in as repeated values, which Enum turns into aliases itself.
    Ref pairs = check(PyList_New(0));
    for (const auto& m : table.members) {
        Ref value = table.textValued
                        ? check(PyUnicode_FromStringAndSize(m.text.data(), static_cast<Py_ssize_t>(m.text.size())))
                        : check(PyLong_FromLongLong(m.number));
        Ref name = check(PyUnicode_FromStringAndSize(m.name.data(), static_cast<Py_ssize_t>(m.name.size())));
        Ref pair = check(PyTuple_Pack(2, name.get(), value.get()));
        check(PyList_Append(pairs.get(), pair.get()));
    }
    // Owner "A" and table "B" give "A.B", the name of a class nested in its owner.
    const std::string qualname = std::string(table.owner) + "." + std::string(table.name);
    Ref kwargs = check(Py_BuildValue("{s:s,s:s#}", "module", "TavikClient.Messages", "qualname", qualname.data(),
                                     static_cast<Py_ssize_t>(qualname.size())));
    Ref name = check(PyUnicode_FromStringAndSize(table.name.data(), static_cast<Py_ssize_t>(table.name.size())));
    Ref args = check(PyTuple_Pack(2, name.get(), pairs.get()));
    Ref cls = check(PyObject_Call(enumType.get(), args.get(), kwargs.get()));

    // A second reference for the cache; the first goes to the caller at the end.
    CachedEnum entry{&table, Ref::borrow(cls.get()).release(), {}};
    // Read back by name in table order, so that a table index addresses this vector directly.
    for (const auto& m : table.members)
        entry.members.push_back(check(PyObject_GetAttrString(cls.get(), std::string(m.name).c_str())).release());
    cache().push_back(std::move(entry));
    return cls.release();
}

PyObject* enumClass(const protocol::EnumTable& table) {
    const CachedEnum* e = find(&table);
    if (!e) raise(PyExc_SystemError, "enumeration not initialised");
    return e->cls;
}

PyObject* enumMember(const protocol::EnumValue& v) {
    const CachedEnum* e = find(v.table);
    if (!e || v.index >= e->members.size()) raise(PyExc_SystemError, "enumeration not initialised");
    return e->members[v.index];
}

bool enumValueOf(PyObject* o, const protocol::EnumTable* table, protocol::EnumValue& out) {
    const CachedEnum* e = find(table);
    if (!e) return false;
    // The first match wins, so an alias comes out as its canonical row: with X=1, Y=2, Z=1 the
    // member Z is the object X and gives index 0.
    for (std::size_t i = 0; i < e->members.size(); ++i)
        if (e->members[i] == o) {
            out = {table, i};
            return true;
        }
    return false;
}

}  // namespace tavik::messages
