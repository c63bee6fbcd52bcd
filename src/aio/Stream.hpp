// Typed handles on asyncio's StreamReader and StreamWriter. A handle takes any object;
// an operation it lacks raises AttributeError where it is used. An empty handle stands
// for None.
#pragma once

#include <optional>
#include <string_view>

#include "aio/Asyncio.hpp"

namespace tavik::aio {

class StreamReader {
public:
    StreamReader() noexcept = default;
    explicit StreamReader(py::object reader);

    // co_await reader.readExactly(n) -> py::bytes of exactly n bytes; raises
    // asyncio.IncompleteReadError when the stream ends first. Use
    // aio::bytesView() on the result to look at the bytes without a copy.
    TypedAwait<py::bytes> readExactly(Py_ssize_t n) const;
    bool atEof() const;

    explicit operator bool() const noexcept { return bool(reader_); }
    const py::object& object() const noexcept { return reader_; }
    // Visits every object held, for the garbage collector's traverse of a holder.
    int traverse(visitproc visit, void* arg) const;

private:
    py::object reader_;
    py::object readexactly_;  // bound method
};

class StreamWriter {
public:
    StreamWriter() noexcept = default;
    explicit StreamWriter(py::object writer);

    void write(const py::bytes& data) const;
    void write(std::string_view data) const;
    // co_await writer.drain()
    detail::PyAwait drain() const;
    void close() const;
    // co_await writer.waitClosed()
    detail::PyAwait waitClosed() const;
    bool isClosing() const;

    explicit operator bool() const noexcept { return bool(writer_); }
    const py::object& object() const noexcept { return writer_; }
    int traverse(visitproc visit, void* arg) const;

private:
    py::object writer_;
    py::object transportWrite_;  // bound transport.write: skips StreamWriter.write
    py::object drain_;           // bound method
};

struct Connection {
    StreamReader reader;
    StreamWriter writer;
};

// auto [reader, writer] = co_await aio::openConnection(host, port);
// Raises the connection error (ConnectionRefusedError, ...) at the co_await; with a
// timeout, asyncio.TimeoutError (without an errno) once it has passed.
class OpenConnection : public detail::PyAwait {
public:
    using detail::PyAwait::PyAwait;
    explicit OpenConnection(detail::PyAwait&& base) noexcept : detail::PyAwait(std::move(base)) {}
    Connection await_resume();
};
OpenConnection openConnection(const std::string& host, int port, std::optional<double> timeout = std::nullopt);

}  // namespace tavik::aio
