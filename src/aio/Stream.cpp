#include "aio/Stream.hpp"

namespace tavik::aio {

namespace {
py::object callNoArgs(const py::object& fn) {
    PyObject* r = PyObject_CallNoArgs(fn.ptr());
    if (!r)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A handle takes any object (a field of a stream takes what a host assigns): the
// methods are bound when it has them, and whatever is missing raises AttributeError
// where it is used. An empty handle stands for None.
py::object boundOrNull(const py::object& o, const char* name) {
    PyObject* m = PyObject_GetAttrString(o.ptr(), name);
    if (m)
        return py::reinterpret_steal<py::object>(m);
    // Any other error, such as a ValueError from a property, is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// The stream is held here: the lookup may run code that replaces the field holding it.
py::object methodOf(py::object stream, const char* name) {
    return py::getattr(stream ? stream : py::none(), name);
}
}  // namespace

// The lookup uses reader_ because the parameter has been moved from by then, so reader_ must be
// declared before readexactly_.
StreamReader::StreamReader(py::object reader)
    : reader_(std::move(reader)), readexactly_(boundOrNull(reader_, "readexactly")) {}

TypedAwait<py::bytes> StreamReader::readExactly(Py_ssize_t n) const {
    const py::object method = readexactly_ ? readexactly_ : methodOf(reader_, "readexactly");
    PyObject* count = PyLong_FromSsize_t(n);
    if (!count)
        throw py::error_already_set();
    PyObject* coro = PyObject_CallOneArg(method.ptr(), count);
    Py_DECREF(count);
    if (!coro)
        throw py::error_already_set();
    return TypedAwait<py::bytes>(detail::PyAwait(py::reinterpret_steal<py::object>(coro)));
}

bool StreamReader::atEof() const { return callNoArgs(methodOf(reader_, "at_eof")).cast<bool>(); }

// A bound method refers back to its stream, so both references are reported for the collector to
// see cycles through them.
int StreamReader::traverse(visitproc visit, void* arg) const {
    Py_VISIT(reader_.ptr());
    Py_VISIT(readexactly_.ptr());
    return 0;
}

StreamWriter::StreamWriter(py::object writer) : writer_(std::move(writer)), drain_(boundOrNull(writer_, "drain")) {
    // Caching the transport's write makes write() bypass the Python writer's own method. If either
    // attribute is missing, transportWrite_ stays empty.
    if (py::object transport = boundOrNull(writer_, "transport"))
        transportWrite_ = boundOrNull(transport, "write");
}

void StreamWriter::write(const py::bytes& data) const {
    const py::object method = transportWrite_ ? transportWrite_ : methodOf(methodOf(writer_, "transport"), "write");
    PyObject* r = PyObject_CallOneArg(method.ptr(), data.ptr());
    if (!r)
        throw py::error_already_set();
    Py_DECREF(r);
}

void StreamWriter::write(std::string_view data) const {
    // Copies the view into a new bytes object; the explicit size keeps embedded zero bytes.
    write(py::bytes(data.data(), data.size()));
}

detail::PyAwait StreamWriter::drain() const {
    return detail::PyAwait(callNoArgs(drain_ ? drain_ : methodOf(writer_, "drain")));
}

void StreamWriter::close() const { callNoArgs(methodOf(writer_, "close")); }

detail::PyAwait StreamWriter::waitClosed() const {
    return detail::PyAwait(callNoArgs(methodOf(writer_, "wait_closed")));
}

bool StreamWriter::isClosing() const { return callNoArgs(methodOf(writer_, "is_closing")).cast<bool>(); }

int StreamWriter::traverse(visitproc visit, void* arg) const {
    Py_VISIT(writer_.ptr());
    Py_VISIT(transportWrite_.ptr());
    Py_VISIT(drain_.ptr());
    return 0;
}

Connection OpenConnection::await_resume() {
    // A failed wait throws here, before either handle is built.
    py::tuple pair = detail::PyAwait::await_resume();
    return Connection{StreamReader(pair[0]), StreamWriter(pair[1])};
}

OpenConnection openConnection(const std::string& host, int port, std::optional<double> timeout) {
    py::str h(host);
    py::int_ p(port);
    // The array borrows its pointers, so h and p have to outlive the call.
    PyObject* args[] = {h.ptr(), p.ptr()};
    PyObject* coro = PyObject_Vectorcall(api().openConnection, args, 2, nullptr);
    if (!coro)
        throw py::error_already_set();
    auto opening = py::reinterpret_steal<py::object>(coro);
    if (timeout)
        return OpenConnection(waitFor(std::move(opening), *timeout));
    return OpenConnection(detail::PyAwait(std::move(opening)));
}

}  // namespace tavik::aio
