#include "aio/Event.hpp"

namespace tavik::aio {

namespace {
py::object call(PyObject* fn, PyObject* arg) {
    PyObject* r = PyObject_CallOneArg(fn, arg);
    if (!r)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
}  // namespace

Event::Event() : event_(py::reinterpret_borrow<py::object>(api().eventType)()) {}

void Event::set() const { call(api().eventSet, event_.ptr()); }

void Event::clear() const { call(api().eventClear, event_.ptr()); }

bool Event::isSet() const {
    PyObject* r = PyObject_CallOneArg(api().eventIsSet, event_.ptr());
    if (!r)
        throw py::error_already_set();
    const int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (truth < 0)
        throw py::error_already_set();
    return truth != 0;
}

detail::PyAwait Event::wait() const {
    // A set event needs no coroutine at all.
    if (isSet())
        return detail::PyAwait::ready(py::bool_(true));
    return detail::PyAwait(call(api().eventWait, event_.ptr()));
}

}  // namespace tavik::aio
