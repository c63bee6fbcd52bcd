// Takes part in Python's cyclic garbage collector, for a C++ class bound with pybind11:
//
//     py::class_<T>(m, "T", host::collected<T>())
//
// T gives `int traverse(visitproc, void*)`, which visits every Python object it holds,
// and `void clear()`, which drops them all; code that runs on a cleared object later
// must raise, not crash.
#pragma once

#include <typeinfo>

#include <pybind11/pybind11.h>

namespace tavik::host {

namespace detail {
// The C++ object of `self`; null before its constructor has run. The collector may
// look at an object that is allocated but whose layout is not yet.
template <class T>
T* constructedValue(PyObject* self) {
    auto* inst = reinterpret_cast<pybind11::detail::instance*>(self);
    if (inst->simple_layout)
        return inst->simple_holder_constructed ? static_cast<T*>(inst->simple_value_holder[0]) : nullptr;
    if (!inst->nonsimple.values_and_holders)
        return nullptr;
    static const auto* info = pybind11::detail::get_type_info(typeid(T));
    auto vh = inst->get_value_and_holder(info, false);
    return vh && vh.holder_constructed() ? vh.template value_ptr<T>() : nullptr;
}
}  // namespace detail

template <class T>
pybind11::custom_type_setup collected() {
    return pybind11::custom_type_setup([](PyHeapTypeObject* heapType) {
        PyTypeObject* type = &heapType->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            Py_VISIT(Py_TYPE(self));
            T* value = detail::constructedValue<T>(self);
            return value ? value->traverse(visit, arg) : 0;
        };
        type->tp_clear = [](PyObject* self) -> int {
            if (T* value = detail::constructedValue<T>(self))
                value->clear();
            return 0;
        };
        // pybind11 destroys the C++ object while the collector still tracks it: a
        // collection meanwhile would traverse members already destroyed.
        type->tp_dealloc = [](PyObject* self) {
            PyObject_GC_UnTrack(self);
            pybind11::detail::pybind11_object_dealloc(self);
        };
    });
}

}  // namespace tavik::host
