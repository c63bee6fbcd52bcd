#include "python/host/Signal.hpp"

namespace tavik::host {

void Signal::connect(py::object slot) {
    if (!PyCallable_Check(slot.ptr()))
        throw py::type_error("Signal.connect: slot must be callable");
    slots_.push_back(std::move(slot));
}

void Signal::disconnect(const py::object& slot) {
    // Compared on a snapshot: a slot's __eq__ may connect or disconnect meanwhile.
    const std::vector<py::object> slots = slots_;
    for (const auto& candidate : slots) {
        const int eq = PyObject_RichCompareBool(candidate.ptr(), slot.ptr(), Py_EQ);
        if (eq < 0)
            throw py::error_already_set();
        if (!eq)
            continue;
        for (auto it = slots_.begin(); it != slots_.end(); ++it)
            if (it->is(candidate)) {
                // Released once the vector is consistent again: releasing may run code.
                py::object removed = std::move(*it);
                slots_.erase(it);
                return;
            }
        return;  // that __eq__ disconnected it already
    }
    throw py::value_error("Signal.disconnect: slot is not connected");
}

void Signal::disconnectAll() noexcept {
    std::vector<py::object> removed;
    removed.swap(slots_);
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

int Signal::traverse(visitproc visit, void* arg) const {
    for (const auto& slot : slots_)
        Py_VISIT(slot.ptr());
    return 0;
}

}  // namespace tavik::host
