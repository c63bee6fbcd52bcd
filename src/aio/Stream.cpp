#include "aio/Stream.hpp"

namespace tavik::aio {

namespace {
py::object callNoArgs(const py::object& fn) {
    PyObject* r = PyObject_CallNoArgs(fn.ptr());
    if (!r)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
}  // namespace

StreamReader::StreamReader(py::object reader)
    : reader_(std::move(reader)), readexactly_(reader_.attr("readexactly")) {}

TypedAwait<py::bytes> StreamReader::readExactly(Py_ssize_t n) const {
    PyObject* count = PyLong_FromSsize_t(n);
    if (!count)
        throw py::error_already_set();
    PyObject* coro = PyObject_CallOneArg(readexactly_.ptr(), count);
    Py_DECREF(count);
    if (!coro)
        throw py::error_already_set();
    return TypedAwait<py::bytes>(detail::PyAwait(py::reinterpret_steal<py::object>(coro)));
}

bool StreamReader::atEof() const { return callNoArgs(reader_.attr("at_eof")).cast<bool>(); }

StreamWriter::StreamWriter(py::object writer)
    : writer_(std::move(writer)),
      transportWrite_(writer_.attr("transport").attr("write")),
      drain_(writer_.attr("drain")) {}

void StreamWriter::write(const py::bytes& data) const {
    PyObject* r = PyObject_CallOneArg(transportWrite_.ptr(), data.ptr());
    if (!r)
        throw py::error_already_set();
    Py_DECREF(r);
}

void StreamWriter::write(std::string_view data) const {
    write(py::bytes(data.data(), data.size()));
}

detail::PyAwait StreamWriter::drain() const { return detail::PyAwait(callNoArgs(drain_)); }

void StreamWriter::close() const { callNoArgs(writer_.attr("close")); }

detail::PyAwait StreamWriter::waitClosed() const {
    return detail::PyAwait(callNoArgs(writer_.attr("wait_closed")));
}

bool StreamWriter::isClosing() const {
    return callNoArgs(writer_.attr("is_closing")).cast<bool>();
}

Connection OpenConnection::await_resume() {
    py::tuple pair = detail::PyAwait::await_resume();
    return Connection{StreamReader(pair[0]), StreamWriter(pair[1])};
}

OpenConnection openConnection(const std::string& host, int port) {
    py::str h(host);
    py::int_ p(port);
    PyObject* args[] = {h.ptr(), p.ptr()};
    PyObject* coro = PyObject_Vectorcall(api().openConnection, args, 2, nullptr);
    if (!coro)
        throw py::error_already_set();
    return OpenConnection(detail::PyAwait(py::reinterpret_steal<py::object>(coro)));
}

}  // namespace tavik::aio
