#include "python/host/Signal.hpp"

namespace tavik::host {

void Signal::connect(py::object slot) {
    if (!PyCallable_Check(slot.ptr()))
        throw py::type_error("Signal.connect: slot must be callable");
    slots_.push_back(std::move(slot));
}

void Signal::disconnect(const py::object& slot) {
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        const int eq = PyObject_RichCompareBool(it->ptr(), slot.ptr(), Py_EQ);
        if (eq < 0)
            throw py::error_already_set();
        if (eq) {
            slots_.erase(it);
            return;
        }
    }
    throw py::value_error("Signal.disconnect: slot is not connected");
}

void Signal::emit(const py::tuple& args, const py::dict& kwargs) const {
    if (slots_.empty())
        return;
    // A snapshot: slots that connect or disconnect during the emission take
    // effect from the next one.
    const std::vector<py::object> slots = slots_;
    const bool noArgs = PyTuple_GET_SIZE(args.ptr()) == 0 && PyDict_GET_SIZE(kwargs.ptr()) == 0;
    for (const auto& slot : slots) {
        PyObject* r = noArgs ? PyObject_CallNoArgs(slot.ptr())
                             : PyObject_Call(slot.ptr(), args.ptr(), kwargs.ptr());
        if (!r)
            throw py::error_already_set();
        Py_DECREF(r);
    }
}

}  // namespace tavik::host
