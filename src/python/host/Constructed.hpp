// Argument conversion for the C++ classes bound to Python: only a constructed object of
// the class converts; anything else fails the call with TypeError. pybind11 alone would
// take None as a null `this` for a bound member function, and hand out raw storage for an
// object made by __new__ alone.
//
//     namespace pybind11::detail {
//     template <> class type_caster<MyClass> : public tavik::host::ConstructedOnly<MyClass> {};
//     }
#pragma once

#include <pybind11/pybind11.h>

namespace tavik::host {

template <class T>
class ConstructedOnly : public pybind11::detail::type_caster_base<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        if (src.is_none() || !pybind11::detail::type_caster_base<T>::load(src, convert))
            return false;
        auto* inst = reinterpret_cast<pybind11::detail::instance*>(src.ptr());
        return inst->get_value_and_holder(this->typeinfo).holder_constructed();
    }
};

}  // namespace tavik::host
