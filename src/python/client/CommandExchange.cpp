// The command exchange: one request, its acknowledgement and its typed reply at
// a time, under _syncCommLock.
//
// Headers, acknowledgements and status replies are decoded by the protocol core
// directly. When the core refuses some bytes, the message module decodes the
// same bytes again to raise the Python error that belongs to the failure (it
// runs the same core, so both always agree).
#include <array>

#include "protocol/Bodies.hpp"
#include "protocol/Errors.hpp"
#include "protocol/Header.hpp"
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

struct Classes {
    py::object ack = Client::messageClass("Msg_ACK");
    py::object robotRegsReply = Client::messageClass("Msg_ROBOTREGS");
    py::object robotRegs = Client::messages().attr("RobotRegs");
    py::object robotRegsRequest =
        Client::message("Msg_GET", py::arg("paramName") = "ROBOTREGS", py::arg("deviceName") = "ARM");
    py::bytes robotRegsRequestBytes = robotRegsRequest.attr("pack")();
    py::object incompleteRead = py::module_::import("asyncio").attr("IncompleteReadError");
};
const Classes& classes() {
    static auto* c = new Classes;
    return *c;
}

// readexactly() that reports a channel closed by the controller as such.
aio::Task<py::bytes> readExactly(const aio::StreamReader& reader, Py_ssize_t n) {
    bool closed = false;
    try {
        auto read = reader.readExactly(n);
        co_return co_await read;
    } catch (py::error_already_set& e) {
        if (!e.matches(classes().incompleteRead))
            throw;
        closed = true;
    }
    if (closed) {
        PyErr_SetString(PyExc_ConnectionResetError, "Command channel closed by the controller");
        throw py::error_already_set();
    }
    co_return py::bytes();
}

// Decodes again through the message module, which raises the Python error of
// the failure; should it not, the core's own text is raised.
[[noreturn]] void raiseDecodeFailure(const py::object& msgClass, const py::bytes& header, const py::bytes* body,
                                     const protocol::ProtocolError& e) {
    py::object h = msgClass.attr("unpackHeader")(header);
    if (body)
        msgClass.attr("unpack")(h, *body);
    raiseRuntime(e.what());
}

protocol::ByteSpan span(const py::bytes& b) {
    const std::string_view v = aio::bytesView(b);
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

}  // namespace

void raiseAckError(const std::string& text) {
    log().error("ACK error: " + text);
    for (const auto& row : kAckOutcomes)
        if (row.text == text)
            raise(row.error);
    raiseRuntime("ACK error: " + text);
}

aio::Task<Client::RawMessage> Client::readRaw(const py::object& msgClass, std::string_view expected, bool debug) {
    assertThat(syncCommLock.locked());
    if (debug)
        log().debug("Waiting for header of message of type " + std::string(expected));
    auto readHeader = readExactly(syncReader, protocol::kHeaderSize);
    RawMessage raw;
    raw.headerBytes = co_await readHeader;
    if (debug)
        log().debug("Unpacking header");
    try {
        raw.header = protocol::parseHeader(span(raw.headerBytes));
    } catch (const protocol::ProtocolError& e) {
        raiseDecodeFailure(msgClass, raw.headerBytes, nullptr, e);
    }
    if (debug)
        log().debug("Received header for message of type " + raw.header.type);
    if (raw.header.type != expected)
        raiseRuntime("Unexpected message type " + raw.header.type + " (expected " + std::string(expected) + ")");
    if (debug)
        log().debug("Waiting for body of message of type " + raw.header.type);
    if (raw.header.bodySize > 0) {
        auto readBody = readExactly(syncReader, static_cast<Py_ssize_t>(raw.header.bodySize));
        raw.body = co_await readBody;
    } else {
        raw.body = py::bytes("", 0);
    }
    if (debug)
        log().debug("Unpacking body");
    co_return raw;
}

aio::Task<void> Client::expectAck(bool debug) {
    const Classes& k = classes();
    auto read = readRaw(k.ack, "ACK", debug);
    RawMessage raw = co_await read;
    protocol::body::Ack ack;
    try {
        ack = protocol::body::Ack::decode(span(raw.body));
    } catch (const protocol::ProtocolError& e) {
        raiseDecodeFailure(k.ack, raw.headerBytes, &raw.body, e);
    }
    if (ack.statusCode != 1)
        raiseAckError(ack.message.value_or(std::string()));
}

aio::Task<void> Client::writeRequest(const py::object& msg, const py::bytes* packed, bool debug) {
    assertThat(syncCommLock.locked());
    if (debug)
        log().debug("Writing sync msg " + strOf(msg));
    if (packed) {
        syncWriter.write(*packed);
    } else {
        py::bytes data = msg.attr("pack")();
        syncWriter.write(data);
    }
    auto drain = syncWriter.drain();
    co_await drain;
}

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
    co_await aio::commit();  // from here on the exchange runs to its end
    const bool debug = log().debugEnabled();
    auto write = writeRequest(writeMsg, nullptr, debug);
    co_await write;
    if (doExpectAck) {
        auto ack = expectAck(debug);
        co_await ack;
    }
    if (readMsg.is_none())
        co_return py::none();
    const std::string expected = strOf(readMsg.attr("type"));
    auto read = readRaw(readMsg, expected, debug);
    RawMessage raw = co_await read;
    py::object header = readMsg.attr("unpackHeader")(raw.headerBytes);
    co_return readMsg.attr("unpack")(header, raw.body);
}

aio::Task<std::uint64_t> Client::pollStatusRegisterUnguarded() {
    const Classes& k = classes();
    auto acquire = syncCommLock.acquire();
    aio::LockGuard held = co_await acquire;
    if (!syncWriter)
        raise(ClientError::NotConnected);
    co_await aio::commit();
    const bool debug = log().debugEnabled();
    auto write = writeRequest(k.robotRegsRequest, &k.robotRegsRequestBytes, debug);
    co_await write;
    auto ack = expectAck(debug);
    co_await ack;
    auto read = readRaw(k.robotRegsReply, "ROBOTREGS", debug);
    RawMessage raw = co_await read;
    try {
        co_return protocol::body::RobotRegsBody::decode(span(raw.body)).statusReg.statusReg();
    } catch (const protocol::ProtocolError& e) {
        raiseDecodeFailure(k.robotRegsReply, raw.headerBytes, &raw.body, e);
    }
}

py::object Client::robotRegsObject(std::uint64_t statusReg) {
    return classes().robotRegs(py::arg("statusReg") = statusReg);
}

// ---- the three steps, as Python sees them ---------------------------------------

aio::Task<void> Client::writeSyncMsg(py::object msg) {
    auto write = writeRequest(msg, nullptr, log().debugEnabled());
    co_await write;
}

aio::Task<py::object> Client::readSyncMsg(py::object msgClass) {
    assertThat(syncCommLock.locked());
    const std::string expected = strOf(msgClass.attr("type"));
    auto read = readRaw(msgClass, expected, log().debugEnabled());
    RawMessage raw = co_await read;
    py::object header = msgClass.attr("unpackHeader")(raw.headerBytes);
    co_return msgClass.attr("unpack")(header, raw.body);
}

aio::Task<py::object> Client::readSyncACK() {
    assertThat(syncCommLock.locked());
    auto read = readSyncMsg(classes().ack);
    py::object ack = co_await read;
    py::object code = ack.attr("statusCode");
    if (!code.equal(py::int_(1)))
        raiseAckError(strOf(ack.attr("message")));
    co_return ack;
}

}  // namespace tavik::client
