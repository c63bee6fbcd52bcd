// The client's fields as Python sees them: name, read, write, shown in the
// record form or not, declared kind and docstring; in declaration order (the order
// of repr and equality).
#pragma once

#include <span>

#include "python/client/Client.hpp"

namespace tavik::client {

struct FieldDef {
    const char* name;
    py::object (*get)(const Client&);
    void (*set)(Client&, py::object);
    bool inRepr;
    const char* kind;  // the declared kind, as the class's annotations show it
    const char* doc;   // what help() shows for it (null for a private field)
};

std::span<const FieldDef> fields();

}  // namespace tavik::client
