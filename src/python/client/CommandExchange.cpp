// The command exchange: one request, its acknowledgement and its typed reply at
// a time, under _syncCommLock.
#include <array>

#include "python/client/Client.hpp"
#include "python/host/AtomicCancellable.hpp"

namespace tavik::client {

namespace {

// Outcome of a failed acknowledgement by its text (compared whole, in order);
// a text outside the table is a RuntimeError "ACK error: <text>".
struct AckOutcome {
    std::string_view text;
    ClientError error;
};
constexpr std::array<AckOutcome, 6> kAckOutcomes{{
    {"ETooFarFromCurrentPosition", ClientError::TooFarFromCurrentPosition},
    {"EIncompatibleState", ClientError::IncompatibleState},
    {"EOutOfReach", ClientError::OutOfReach},
    {"EJointOutOfRange", ClientError::JointOutOfRange},
    {"ESensorMissing", ClientError::SensorMissing},
    {"EHomingNotDone", ClientError::HomingNotDone},
}};

const py::object& ackClass() {
    static auto* cls = new py::object(Client::messageClass("Msg_ACK"));
    return *cls;
}

// readexactly() that reports a channel closed by the controller as such.
aio::Task<py::bytes> readExactly(const aio::StreamReader& reader, Py_ssize_t n) {
    bool closed = false;
    try {
        auto read = reader.readExactly(n);
        co_return co_await read;
    } catch (py::error_already_set& e) {
        static auto* incomplete =
            new py::object(py::module_::import("asyncio").attr("IncompleteReadError"));
        if (!e.matches(*incomplete))
            throw;
        closed = true;
    }
    if (closed) {
        PyErr_SetString(PyExc_ConnectionResetError, "Command channel closed by the controller");
        throw py::error_already_set();
    }
    co_return py::bytes();
}

}  // namespace

aio::Task<py::object> Client::exchange(py::object writeMsg, bool doExpectAck, py::object readMsg) {
    return host::atomicCancellable(exchangeUnguarded(std::move(writeMsg), doExpectAck, std::move(readMsg)));
}

aio::Task<void> Client::command(py::object writeMsg) {
    auto t = exchange(std::move(writeMsg), true, py::none());
    co_await t;
}

aio::Task<py::object> Client::query(py::object writeMsg, py::object readMsg) {
    auto t = exchange(std::move(writeMsg), true, std::move(readMsg));
    co_return co_await t;
}

aio::Task<py::object> Client::exchangeUnguarded(py::object writeMsg, bool doExpectAck, py::object readMsg) {
    auto acquire = syncCommLock.acquire();
    aio::LockGuard held = co_await acquire;
    if (!syncWriter)
        raise(ClientError::NotConnected);
    auto write = writeSyncMsg(std::move(writeMsg));
    co_await write;
    if (doExpectAck) {
        auto ack = readSyncACK();
        co_await ack;
    }
    if (readMsg.is_none())
        co_return py::none();
    auto read = readSyncMsg(std::move(readMsg));
    co_return co_await read;
}

aio::Task<void> Client::writeSyncMsg(py::object msg) {
    assertThat(syncCommLock.locked());
    if (log().debugEnabled())
        log().debug("Writing sync msg " + strOf(msg));
    py::bytes data = msg.attr("pack")();
    syncWriter.write(data);
    auto drain = syncWriter.drain();
    co_await drain;
}

aio::Task<py::object> Client::readSyncMsg(py::object msgClass) {
    assertThat(syncCommLock.locked());
    const bool debug = log().debugEnabled();
    py::object expected = msgClass.attr("type");
    if (debug)
        log().debug("Waiting for header of message of type " + strOf(expected));
    const Py_ssize_t headerLength = msgClass.attr("headerLength").cast<Py_ssize_t>();
    auto readHeader = readExactly(syncReader, headerLength);
    py::bytes headerBytes = co_await readHeader;
    if (debug)
        log().debug("Unpacking header");
    py::object header = msgClass.attr("unpackHeader")(headerBytes);
    py::object type = header.attr("type");
    if (debug)
        log().debug("Received header for message of type " + strOf(type));
    if (!type.equal(expected))
        raiseRuntime("Unexpected message type " + strOf(type) + " (expected " + strOf(expected) + ")");
    if (debug)
        log().debug("Waiting for body of message of type " + strOf(type));
    const Py_ssize_t bodyLength = header.attr("bodyLength").cast<Py_ssize_t>();
    py::bytes body("", 0);
    if (bodyLength > 0) {
        auto readBody = readExactly(syncReader, bodyLength);
        body = co_await readBody;
    }
    if (debug)
        log().debug("Unpacking body");
    co_return msgClass.attr("unpack")(header, body);
}

aio::Task<py::object> Client::readSyncACK() {
    assertThat(syncCommLock.locked());
    auto read = readSyncMsg(ackClass());
    py::object ack = co_await read;
    py::object code = ack.attr("statusCode");
    if (code.equal(py::int_(1)))
        co_return ack;
    const std::string text = strOf(ack.attr("message"));
    log().error("ACK error: " + text);
    for (const auto& row : kAckOutcomes)
        if (row.text == text)
            raise(row.error);
    raiseRuntime("ACK error: " + text);
}

}  // namespace tavik::client
