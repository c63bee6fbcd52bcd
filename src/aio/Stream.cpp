#include "aio/Stream.hpp"

namespace tavik::aio {

namespace {
py::object callNoArgs(const py::object& fn) {
    PyObject* r = PyObject_CallNoArgs(fn.ptr());
    if (!r)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The method of an empty handle, looked up on None: raises its AttributeError.
void requirePresent(const py::object& stream, const char* method) {
    if (!stream)
        py::getattr(py::none(), method);
}
}  // namespace

StreamReader::StreamReader(py::object reader)
    : reader_(std::move(reader)), readexactly_(reader_.attr("readexactly")) {}

TypedAwait<py::bytes> StreamReader::readExactly(Py_ssize_t n) const {
    requirePresent(reader_, "readexactly");
    PyObject* count = PyLong_FromSsize_t(n);
    if (!count)
        throw py::error_already_set();
    PyObject* coro = PyObject_CallOneArg(readexactly_.ptr(), count);
    Py_DECREF(count);
    if (!coro)
        throw py::error_already_set();
    return TypedAwait<py::bytes>(detail::PyAwait(py::reinterpret_steal<py::object>(coro)));
}

bool StreamReader::atEof() const {
    requirePresent(reader_, "at_eof");
    return callNoArgs(reader_.attr("at_eof")).cast<bool>();
}

int StreamReader::traverse(visitproc visit, void* arg) const {
    Py_VISIT(reader_.ptr());
    Py_VISIT(readexactly_.ptr());
    return 0;
}

StreamWriter::StreamWriter(py::object writer)
    : writer_(std::move(writer)),
      transportWrite_(writer_.attr("transport").attr("write")),
      drain_(writer_.attr("drain")) {}

void StreamWriter::write(const py::bytes& data) const {
    requirePresent(writer_, "write");
    PyObject* r = PyObject_CallOneArg(transportWrite_.ptr(), data.ptr());
    if (!r)
        throw py::error_already_set();
    Py_DECREF(r);
}

void StreamWriter::write(std::string_view data) const {
    write(py::bytes(data.data(), data.size()));
}

detail::PyAwait StreamWriter::drain() const {
    requirePresent(writer_, "drain");
    return detail::PyAwait(callNoArgs(drain_));
}

void StreamWriter::close() const {
    requirePresent(writer_, "close");
    callNoArgs(writer_.attr("close"));
}

detail::PyAwait StreamWriter::waitClosed() const {
    requirePresent(writer_, "wait_closed");
    return detail::PyAwait(callNoArgs(writer_.attr("wait_closed")));
}

bool StreamWriter::isClosing() const {
    requirePresent(writer_, "is_closing");
    return callNoArgs(writer_.attr("is_closing")).cast<bool>();
}

int StreamWriter::traverse(visitproc visit, void* arg) const {
    Py_VISIT(writer_.ptr());
    Py_VISIT(transportWrite_.ptr());
    Py_VISIT(drain_.ptr());
    return 0;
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
